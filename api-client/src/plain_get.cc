/*
 * Performs one blocking HTTP GET through libcurl and keeps the body in memory up to a cap.
 * plain_get checks the URL, sets the options and runs the transfer; append_body receives the
 * pieces and stops the transfer when the cap would be passed, and report_piece passes progress on.
 * An error status such as 404 still counts as a reply, so callers must look at the status
 * themselves. Failures are sorted into a bad URL, a body too large, a failed transfer and a
 * libcurl setup error.
 */
#include "api-client/plain_get.h"

#include "curl_lib.h"

#include <memory>
#include <utility>

#include "http.h"

namespace vantrel::api {
namespace {

// The body as it arrives, decoded: the cap counts what it expands to, not what was sent.
struct CappedBody {
  CURL* easy = nullptr;
  std::string bytes;
  std::size_t cap = 0;
  bool over = false;
  const OnPiece* on_piece = nullptr;
};

// Only a 200 answer is reported, so the body of a redirect or an error page does not count as
// progress.
void report_piece(const CappedBody& body, std::size_t n) {
  long status = 0;
  detail::curl_lib().easy_getinfo(body.easy, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return;
  curl_off_t total = -1;
  detail::curl_lib().easy_getinfo(body.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
  std::optional<std::uint64_t> announced;
  // libcurl gives -1 for an unknown length; a length of 0 is left unannounced too.
  if (total > 0) announced = static_cast<std::uint64_t>(total);
  (*body.on_piece)(n, announced);
}

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* out) {
  auto* body = static_cast<CappedBody*>(out);
  const std::size_t n = size * count;
  // bytes never grows past cap, so the subtraction cannot wrap, as adding n to the size might.
  // With a cap of 100 and 90 bytes held, a piece of 10 fits and one of 11 ends the transfer.
  if (n > body->cap - body->bytes.size()) {
    body->over = true;
    return 0;  // ends the transfer
  }
  body->bytes.append(data, n);
  if (body->on_piece && *body->on_piece) report_piece(*body, n);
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

// Gives 404 as "404 Not Found" and a code missing from the table, such as 299, as the number
// alone.
std::string status_text(std::uint16_t status) {
  std::string out = std::to_string(status);
  if (auto reason = reason_phrase(status); !reason.empty()) {
    out += ' ';
    out += reason;
  }
  return out;
}

Result<PlainReply, PlainGetFailure> plain_get(std::string_view url, std::string_view user_agent,
                                              std::chrono::milliseconds total_timeout,
                                              std::size_t body_cap,
                                              const PlainGetOptions& options) {
  const auto& curl = detail::curl_lib();
  init_curl();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl.url(), curl.url_cleanup);
  if (!parsed) return fail(PlainGetFailure{PlainGetError::client, {}});
  const std::string url_text(url);
  if (auto rc = curl.url_set(parsed.get(), CURLUPART_URL, url_text.c_str(), 0); rc != CURLUE_OK)
    return fail(PlainGetFailure{PlainGetError::url, curl.url_strerror(rc)});
  // Declared after parsed, so it is destroyed first: the transfer handle refers to the URL handle
  // and must not outlive it.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl.easy_init(), curl.easy_cleanup);
  if (!easy) return fail(PlainGetFailure{PlainGetError::client, {}});
  CURL* h = easy.get();
  const std::string agent(user_agent);
  // The same list limits redirects, so with https_only a redirect to plain http fails.
  const char* protocols = options.https_only ? "https" : "http,https";
  CappedBody body;
  body.easy = h;
  body.cap = body_cap;
  body.on_piece = &options.on_piece;
  bool ok = true;
  // One refused option clears ok and the request is never sent, so a setting such as the protocol
  // limit cannot be lost silently.
  auto set = [&](CURLoption opt, auto value) {
    if (curl.easy_setopt(h, opt, value) != CURLE_OK) ok = false;
  };
  set(CURLOPT_CURLU, parsed.get());
  set(CURLOPT_PROTOCOLS_STR, protocols);
  set(CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, 10L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) set(CURLOPT_CAINFO, options.ca_file.c_str());
  if (options.connect_timeout.count() > 0)
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(total_timeout.count()));
  set(CURLOPT_NOSIGNAL, 1L);
  if (!agent.empty()) set(CURLOPT_USERAGENT, agent.c_str());
  // With a progress callback no compressed answer is asked for, so the piece sizes and the
  // announced length count the same bytes.
  if (!options.on_piece) set(CURLOPT_ACCEPT_ENCODING, "");
  set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(body_cap));
  set(CURLOPT_WRITEFUNCTION, &append_body);
  set(CURLOPT_WRITEDATA, &body);
  if (!ok) return fail(PlainGetFailure{PlainGetError::client, {}});
  const CURLcode rc = curl.easy_perform(h);
  // Tested before the general failure: a stop from append_body reaches rc as a write error, and a
  // length announced above the cap as CURLE_FILESIZE_EXCEEDED.
  if (body.over || rc == CURLE_FILESIZE_EXCEEDED)
    return fail(PlainGetFailure{PlainGetError::too_large, {}});
  if (rc != CURLE_OK) return fail(PlainGetFailure{PlainGetError::send, curl.easy_strerror(rc)});
  long code = 0;
  curl.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  PlainReply reply;
  reply.status = static_cast<std::uint16_t>(code);
  reply.body = std::move(body.bytes);
  return reply;
}

}  // namespace vantrel::api
