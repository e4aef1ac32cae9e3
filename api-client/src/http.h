// The HTTP transfer under the service client: fixed settings, one shared connection pool.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api-client/client.h"

namespace vantrel::api {

// The library's one global set-up, done once before the first transfer.
void init_curl();

struct HttpSettings {
  std::string user_agent;
  std::string ca_file;  // empty: the system's trust store
  std::chrono::milliseconds connect_timeout{kConnectTimeout};
  std::chrono::milliseconds total_timeout{kTotalTimeout};
};

// The HTTP client shared by every copy of an ApiClient: fixed settings and one connection pool.
// Certificate checks are always on and redirects are never followed; nothing can change that.
class HttpClient {
 public:
  static std::shared_ptr<const HttpClient> create(HttpSettings settings);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  ApiResult<Reply> perform(const Request& request) const;

 private:
  explicit HttpClient(HttpSettings settings);
  struct Shared;
  HttpSettings settings_;
  std::unique_ptr<Shared> shared_;
};

struct ClientFactory {
  // ca_file: none trusts the built-in bundle.
  static Result<ApiClient, ClientBuildError> make(std::string_view base, HttpSettings settings,
                                                  std::optional<std::string> ca_file = {});
};

}  // namespace vantrel::api
