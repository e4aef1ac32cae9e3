#include "app/updates/fetch.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace vantrel::app::updates {
namespace {

struct Transfer {
  CURL* easy = nullptr;
  const FetchLimits* limits = nullptr;
  const OnPiece* on_piece = nullptr;
  std::string body;
  bool over_cap = false;

  static size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<Transfer*>(user);
    std::size_t len = size * n;
    if (self->body.size() + len > self->limits->body_cap) {
      self->over_cap = true;
      return 0;
    }
    self->body.append(data, len);
    long status = 0;
    curl_easy_getinfo(self->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status == 200 && self->on_piece && *self->on_piece) {
      curl_off_t total = -1;
      curl_easy_getinfo(self->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
      std::optional<std::uint64_t> announced;
      if (total > 0) announced = static_cast<std::uint64_t>(total);
      (*self->on_piece)(len, announced);
    }
    return len;
  }
};

}  // namespace

std::variant<FetchReply, std::string> fetch(const std::string& url, const std::string& ca_file,
                                            const FetchLimits& limits, const OnPiece& on_piece) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  if (!easy) return std::string("the download could not be prepared");
  Transfer t;
  t.easy = easy.get();
  t.limits = &limits;
  t.on_piece = &on_piece;
  CURL* h = easy.get();
  bool ok = true;
  auto set = [&](CURLoption opt, auto value) {
    ok = curl_easy_setopt(h, opt, value) == CURLE_OK && ok;
  };
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, 5L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_file.empty()) set(CURLOPT_CAINFO, ca_file.c_str());
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()));
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total_timeout.count()));
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.body_cap));
  set(CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  set(CURLOPT_WRITEDATA, &t);
  if (!ok) return std::string("the download could not be prepared");
  CURLcode rc = curl_easy_perform(h);
  if (t.over_cap || rc == CURLE_FILESIZE_EXCEEDED) return std::string("the download is too large");
  if (rc != CURLE_OK) return std::string(curl_easy_strerror(rc));
  FetchReply reply;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.body = std::move(t.body);
  return reply;
}

}  // namespace vantrel::app::updates
