// The one client of the maker's service: how a request is made, sent and judged, and the
// account endpoints.
//
// The api-client library's one error form at its boundary is a value, never an exception:
// each operation answers a Result<T, E> (result.h) whose error is that operation's error type
// (ApiError for every call through the client; ClientBuildError, KeychainError, AuthError and
// the others where their headers say); it throws no exception of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "api-client/records.h"
#include "api-client/result.h"

namespace vantrel::api {

inline constexpr std::size_t kSuccessBodyCap = 65'536;
inline constexpr std::size_t kErrorBodyCap = 16'384;
inline constexpr std::size_t kMaxCodeChars = 64;
inline constexpr std::chrono::seconds kConnectTimeout{8};
inline constexpr std::chrono::seconds kTotalTimeout{20};

// Why ApiClient::create refuses an address or a User-Agent.
enum class ClientBuildError { InvalidUrl, NotHttps, ForbiddenParts, HttpClient };
std::string_view to_text(ClientBuildError e);

// The one error of every call through the client.
struct ApiError {
  enum class Kind {
    Unauthorized,
    AccountDeleted,
    InvalidCredentials,
    InvalidRefreshToken,
    MfaRequired,
    InvalidMfaCode,
    RunIdConflict,
    PayloadTooLarge,
    RateLimited,
    Refused,
    ServerError,
    Network,
    Unexpected,
  };
  Kind kind = Kind::Unexpected;
  std::optional<std::uint64_t> retry_after;  // RateLimited only
  std::uint16_t status = 0;                  // Refused and ServerError
  std::string code;                          // Refused only, printable, at most 64 characters

  static ApiError of(Kind k) { return ApiError{k, std::nullopt, 0, {}}; }
  static ApiError refused(std::uint16_t status, std::string code) {
    return ApiError{Kind::Refused, std::nullopt, status, std::move(code)};
  }
  static ApiError server_error(std::uint16_t status) {
    return ApiError{Kind::ServerError, std::nullopt, status, {}};
  }
  static ApiError rate_limited(std::optional<std::uint64_t> hint) {
    return ApiError{Kind::RateLimited, hint, 0, {}};
  }

  // The display text, for log lines only.
  std::string text() const;
  bool operator==(const ApiError&) const = default;
};

template <class T>
using ApiResult = Result<T, ApiError>;

// One request, built by ApiClient::request. Headers belong to this request only.
struct Request {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  // The most any reader of the reply will take; the body is read while it arrives and the
  // transfer stops once it passes this. Callers with their own cap (the server list) raise it.
  std::size_t read_limit = kSuccessBodyCap;

  void bearer(std::string_view token);
  void json_body(std::string json);
};

// A reply: status and headers, with the body as far as it was read.
class Reply {
 public:
  std::uint16_t status() const { return status_; }
  // First value of a header (name compared without case), none when absent.
  std::optional<std::string> header(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }

 private:
  friend class HttpTransfer;
  friend struct BodyReader;
  std::uint16_t status_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::optional<std::uint64_t> content_length_;
  std::string body_;
  std::size_t read_limit_ = 0;
  bool stopped_over_limit_ = false;  // the body passed read_limit_ and was dropped
  bool read_failed_ = false;         // the client failed while the body arrived
};

struct OverCap {};
using BodyRead = std::variant<std::string, OverCap>;

// The body bytes, or OverCap when it is larger than cap (an ordinary answer), or Network when
// reading it failed.
ApiResult<BodyRead> read_body_limited(const Reply& reply, std::size_t cap);

// The body read with the success cap as one Session; over the cap or not a Session: Unexpected.
ApiResult<Session> read_json(const Reply& reply);

// The visible ASCII characters of a service code, at most 64 of them.
std::string printable_code(std::string_view code);

// The Retry-After hint in whole seconds, none when the header is absent or not a plain number.
std::optional<std::uint64_t> retry_after_hint(const std::optional<std::string>& value);

// The host key of the saved sign-in: lower-case host, ":port" when not the default one.
std::string api_host_key(std::string_view base);

bool is_uuid_text(std::string_view text);

struct MfaChallenge {
  std::string mfa_token;
  std::string factor_id;
};
using SignInAnswer = std::variant<MfaChallenge, Session>;

enum class SignUpAnswer { ConfirmCode, Ready };

class HttpClient;

// The one client of the maker's service. Copies share the HTTP client. Every call blocks the
// calling thread for at most the total time-out; callers on the async runtime use its blocking
// pool.
class ApiClient {
 public:
  // Builds a client for base with the given User-Agent (ApiClient::new).
  static Result<ApiClient, ClientBuildError> create(std::string_view base,
                                                    std::string_view user_agent);
  // The same, trusting the certificates of the PEM bundle ca_file instead of the built-in ones.
  static Result<ApiClient, ClientBuildError> create(std::string_view base,
                                                    std::string_view user_agent,
                                                    std::string ca_file);

  const std::string& base() const { return base_; }

  Request request(std::string_view method, std::string_view path) const;
  ApiResult<Reply> send(Request request) const;
  ApiResult<Reply> check_status(Reply reply) const;

  ApiResult<SignInAnswer> sign_in(std::string_view email, std::string_view password) const;
  ApiResult<Session> verify_mfa(std::string_view code, std::string_view factor_id,
                                std::string_view mfa_token) const;
  ApiResult<SignUpAnswer> sign_up(std::string_view email, const std::optional<std::string>& name,
                                  std::string_view password) const;
  ApiResult<Done> confirm_sign_up(std::string_view code, std::string_view email,
                                  std::string_view password) const;
  ApiResult<Done> forgot_password(std::string_view email) const;
  ApiResult<Done> reset_password(std::string_view code, std::string_view email,
                                 std::string_view password) const;
  ApiResult<Session> refresh(std::string_view refresh_token) const;
  ApiResult<Done> sign_out(std::string_view access_token) const;
  ApiResult<Saved> set_name(std::string_view access_token, std::string_view name) const;
  ApiResult<MfaStatus> mfa_status(std::string_view access_token) const;
  ApiResult<MfaEnrollment> enroll_mfa(std::string_view access_token) const;
  ApiResult<Session> confirm_mfa(std::string_view access_token, std::string_view code,
                                 std::string_view factor_id) const;
  ApiResult<Done> disable_mfa(std::string_view access_token) const;
  ApiResult<Done> delete_account(std::string_view access_token) const;
  // body is the upload record, already written as JSON.
  ApiResult<Done> put_run(std::string_view access_token, std::string_view run_id,
                          std::string body) const;

 private:
  friend struct ClientFactory;
  ApiClient(std::string base, std::shared_ptr<const HttpClient> http)
      : base_(std::move(base)), http_(std::move(http)) {}
  ApiResult<Done> send_unread(Request request) const;

  std::string base_;
  std::shared_ptr<const HttpClient> http_;
};

// The client of the built-in service address, with the User-Agent
// "OrbelenTrafficGenerator/<version>"; none (after one error log line) when it cannot be built.
std::optional<ApiClient> build_api_client(std::string_view app_version);

// The built-in address and CA bundle (empty: the system's) this library was compiled with.
std::string_view builtin_service_base();
std::string_view builtin_ca_file();

}  // namespace vantrel::api
