#include "api-client/plain_get.h"

#include "curl_lib.h"

#include <memory>
#include <utility>

#include "http.h"

namespace vantrel::api {
namespace {

// The body as it arrives, decoded: the cap counts what it expands to, not what was sent.
struct CappedBody {
  std::string bytes;
  std::size_t cap = 0;
  bool over = false;
};

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* out) {
  auto* body = static_cast<CappedBody*>(out);
  const std::size_t n = size * count;
  if (n > body->cap - body->bytes.size()) {
    body->over = true;
    return 0;  // ends the transfer
  }
  body->bytes.append(data, n);
  return n;
}

std::string_view reason_phrase(std::uint16_t status) {
  static constexpr std::pair<std::uint16_t, std::string_view> kReasons[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [code, text] : kReasons)
    if (code == status) return text;
  return {};
}

}  // namespace

std::string status_text(std::uint16_t status) {
  std::string out = std::to_string(status);
  if (auto reason = reason_phrase(status); !reason.empty()) {
    out += ' ';
    out += reason;
  }
  return out;
}

Result<PlainReply, PlainGetError> plain_get(std::string_view url, std::string_view user_agent,
                                            std::chrono::milliseconds total_timeout,
                                            std::size_t body_cap) {
  init_curl();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(detail::curl_lib().url(),
                                                             detail::curl_lib().url_cleanup);
  if (!parsed) return fail(PlainGetError::client);
  const std::string url_text(url);
  if (detail::curl_lib().url_set(parsed.get(), CURLUPART_URL, url_text.c_str(), 0) != CURLUE_OK)
    return fail(PlainGetError::url);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(detail::curl_lib().easy_init(),
                                                           detail::curl_lib().easy_cleanup);
  if (!easy) return fail(PlainGetError::client);
  CURL* h = easy.get();
  const std::string agent(user_agent);
  CappedBody body;
  body.cap = body_cap;
  bool ok = true;
  auto set = [&](CURLoption opt, auto value) {
    if (detail::curl_lib().easy_setopt(h, opt, value) != CURLE_OK) ok = false;
  };
  set(CURLOPT_CURLU, parsed.get());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, 10L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(total_timeout.count()));
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_USERAGENT, agent.c_str());
  set(CURLOPT_ACCEPT_ENCODING, "");
  set(CURLOPT_WRITEFUNCTION, &append_body);
  set(CURLOPT_WRITEDATA, &body);
  if (!ok) return fail(PlainGetError::client);
  const CURLcode rc = detail::curl_lib().easy_perform(h);
  if (body.over) return fail(PlainGetError::too_large);
  if (rc != CURLE_OK) return fail(PlainGetError::send);
  long code = 0;
  detail::curl_lib().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  PlainReply reply;
  reply.status = static_cast<std::uint16_t>(code);
  reply.body = std::move(body.bytes);
  return reply;
}

}  // namespace vantrel::api
