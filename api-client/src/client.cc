/*
 * Builds, sends and judges requests to the service. ClientFactory::make checks and normalises the
 * base address once, so request() can join a path to it by plain concatenation. send() hands the
 * request to the shared HTTP client, and check_status() passes a 2xx reply on or turns it into an
 * ApiError, using the status, the code in the body and the Retry-After header. Bodies are taken
 * through BodyReader, which applies the caller's cap. Addresses are parsed by libcurl, reached
 * through curl_lib().
 */
#include "api-client/client.h"

#include <fmt/format.h>
#include "curl_lib.h"

#include <charconv>
#include <limits>

#include "client_internal.h"
#include "http.h"
#include "text.h"

namespace vantrel::api {

std::string_view to_text(ClientBuildError e) {
  switch (e) {
    case ClientBuildError::invalid_url:
      return "the API address is not a valid URL";
    case ClientBuildError::not_https:
      return "the API address must use https";
    case ClientBuildError::forbidden_parts:
      return "the API address must not contain credentials, a query or a fragment";
    case ClientBuildError::http_client:
      return "the HTTP client could not be created";
  }
  return "the HTTP client could not be created";
}

std::string ApiError::text() const {
  switch (kind) {
    case Kind::unauthorized:
      return "the sign-in is no longer accepted";
    case Kind::account_deleted:
      return "this account's app data has been deleted";
    case Kind::invalid_credentials:
      return "email or password is incorrect";
    case Kind::invalid_refresh_token:
      return "the stored sign-in has expired";
    case Kind::mfa_required:
      return "the sign-in needs the authenticator code";
    case Kind::invalid_mfa_code:
      return "the authenticator code is not right";
    case Kind::run_id_conflict:
      return "the run id cannot be used";
    case Kind::payload_too_large:
      return "the upload is too large";
    case Kind::rate_limited:
      return "too many requests";
    case Kind::refused:
      // A code that came through check_status has passed printable_code, so it cannot bring line
      // breaks or control characters into the log line.
      return fmt::format("the request was refused ({} {})", status, code);
    case Kind::server_error:
      return fmt::format("the service had a problem ({})", status);
    case Kind::network:
      return "could not reach the service";
    case Kind::unexpected:
      return "the service answered in an unexpected way";
  }
  return "the service answered in an unexpected way";
}

// Appends without looking for an earlier Authorization header, so call it once per request.
void Request::bearer(std::string_view token) {
  headers.emplace_back("Authorization", "Bearer " + std::string(token));
}

void Request::json_body(std::string json) {
  headers.emplace_back("Content-Type", "application/json");
  body = std::move(json);
}

// Only the asked name is lowered here, so a match relies on headers_ holding its names in lower
// case. With repeated headers the first one wins.
std::optional<std::string> Reply::header(std::string_view name) const {
  std::string lower = detail::ascii_lower(name);
  for (const auto& [n, v] : headers_) {
    if (n == lower) return v;
  }
  return std::nullopt;
}

// A friend of Reply, so that read_body_limited can reach the private body and its flags.
struct BodyReader {
  static ApiResult<BodyRead> read(const Reply& r, std::size_t cap) {
    // The announced length alone is enough to refuse: with a cap of 16384, an announced 20000 is
    // OverCap however little arrived. A length equal to the cap passes.
    if (r.content_length_ && *r.content_length_ > cap) return BodyRead{OverCap{}};
    // A body dropped once it passed the request's read limit is over any cap up to that limit;
    // a larger cap cannot be served from it and counts as over too.
    if (r.stopped_over_limit_ || r.body_.size() > cap) return BodyRead{OverCap{}};
    // Tested after the caps, so a reply already known to be too large answers OverCap even if
    // reading also failed. A partly read body is never handed out as a whole one.
    if (r.read_failed_) return fail(ApiError::of(ApiError::Kind::network));
    return BodyRead{r.body_};
  }
};

ApiResult<BodyRead> read_body_limited(const Reply& reply, std::size_t cap) {
  return BodyReader::read(reply, cap);
}

// The status is not looked at here, so pass the reply through check_status first.
ApiResult<Session> read_json(const Reply& reply) {
  auto body = read_body_limited(reply, kSuccessBodyCap);
  if (!body) return fail(std::move(body).error());
  const auto* bytes = std::get_if<std::string>(&*body);
  if (!bytes) return fail(ApiError::of(ApiError::Kind::unexpected));
  auto session = read_session(*bytes);
  if (!session) return fail(ApiError::of(ApiError::Kind::unexpected));
  return std::move(*session);
}

// Unsuitable bytes are dropped, not replaced, and only kept ones count towards the limit: "bad
// code" becomes "badcode". The unsigned char makes bytes above 0x7e compare as large values, so
// they are dropped too.
std::string printable_code(std::string_view code) {
  std::string out;
  for (unsigned char c : code) {
    if (out.size() == kMaxCodeChars) break;
    if (c >= 0x21 && c <= 0x7e) out.push_back(static_cast<char>(c));
  }
  return out;
}

// Accepts digits with at most one leading plus: "+120" gives 120, while "-3", "1.5", "++5" and the
// HTTP date form give none.
std::optional<std::uint64_t> retry_after_hint(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  for (unsigned char c : *value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  }
  std::string_view v = detail::trim_white_space(*value);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // Only digits are left by now, so this catches overflow: 18446744073709551616, one past the
  // largest 64-bit value, gives none instead of a wrapped number.
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return n;
}

namespace {

// Owns one libcurl URL handle and frees it on scope exit; a copy would free it twice. The handle
// may be null when allocation fails, so test u before using it.
struct UrlHandle {
  CURLU* u = detail::curl_lib().url();
  ~UrlHandle() {
    if (u) detail::curl_lib().url_cleanup(u);
  }
  std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    // libcurl reports a part the URL lacks as an error code, so none means absent as well as
    // failed. A returned string belongs to libcurl and is copied before being freed.
    if (detail::curl_lib().url_get(u, part, &out, flags) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    detail::curl_lib().free(out);
    return s;
  }
};

}  // namespace

// Answers an empty key when the address cannot be parsed. The path plays no part, so two addresses
// on the same host and port share a key.
std::string api_host_key(std::string_view base) {
  UrlHandle url;
  if (!url.u) return {};
  std::string text(detail::trim_white_space(base));
  if (detail::curl_lib().url_set(url.u, CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return {};
  auto host = url.get(CURLUPART_HOST);
  if (!host) return {};
  std::string key = detail::ascii_lower(*host);
  // An explicit port equal to the scheme's default is left out too: under https, 8443 adds ":8443"
  // but 443 adds nothing, so both spellings of the default give the same key.
  if (auto port = url.get(CURLUPART_PORT, CURLU_NO_DEFAULT_PORT)) key += ":" + *port;
  return key;
}

// Checks the 8-4-4-4-12 shape with hex digits of either case; the version and variant digits are
// not examined.
bool is_uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// The checks run in a fixed order and the first failure decides the error, so an http address with
// a query answers not_https, not forbidden_parts.
Result<ApiClient, ClientBuildError> ClientFactory::make(std::string_view base,
                                                        HttpSettings settings,
                                                        std::optional<std::string> ca_file) {
  std::string text(detail::trim_white_space(base));
  UrlHandle url;
  if (!url.u) return fail(ClientBuildError::http_client);
  // The flag lets a scheme libcurl does not support still parse, so it is refused below as
  // not_https and not as a malformed address.
  if (detail::curl_lib().url_set(url.u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    return fail(ClientBuildError::invalid_url);
  }
  auto scheme = url.get(CURLUPART_SCHEME);
  if (!scheme) return fail(ClientBuildError::invalid_url);
  if (detail::ascii_lower(*scheme) != "https") return fail(ClientBuildError::not_https);
  auto host = url.get(CURLUPART_HOST);
  if (!host || host->empty()) return fail(ClientBuildError::invalid_url);
  auto user = url.get(CURLUPART_USER);
  auto password = url.get(CURLUPART_PASSWORD);
  // An empty query or fragment ("?" or "#" at the end) is refused too, and the parser may not
  // report those, so the text is looked at as well: neither sign can stand elsewhere in a URL
  // that parsed.
  if ((user && !user->empty()) || (password && !password->empty()) || url.get(CURLUPART_QUERY) ||
      url.get(CURLUPART_FRAGMENT) || text.find_first_of("?#") != std::string::npos) {
    return fail(ClientBuildError::forbidden_parts);
  }
  // Host names are case-insensitive; the saved sign-in and the base use the lower-case form.
  std::string lower_host = detail::ascii_lower(*host);
  if (detail::curl_lib().url_set(url.u, CURLUPART_HOST, lower_host.c_str(), 0) != CURLUE_OK) {
    return fail(ClientBuildError::invalid_url);
  }
  auto normal = url.get(CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
  if (!normal) return fail(ClientBuildError::invalid_url);
  while (!normal->empty() && normal->back() == '/') normal->pop_back();

  // Only an absent ca_file selects the built-in bundle; a given path, even an empty one, replaces
  // it.
  settings.ca_file = ca_file ? std::move(*ca_file) : std::string(builtin_ca_file());
  auto http = HttpClient::create(std::move(settings));
  if (!http) return fail(ClientBuildError::http_client);
  return ApiClient(std::move(*normal), std::move(http));
}

Result<ApiClient, ClientBuildError> ApiClient::create(std::string_view base,
                                                      std::string_view user_agent) {
  HttpSettings settings;
  settings.user_agent = std::string(user_agent);
  return ClientFactory::make(base, std::move(settings));
}

Result<ApiClient, ClientBuildError> ApiClient::create(std::string_view base,
                                                      std::string_view user_agent,
                                                      std::string ca_file) {
  HttpSettings settings;
  settings.user_agent = std::string(user_agent);
  return ClientFactory::make(base, std::move(settings), std::move(ca_file));
}

#ifdef VANTREL_API_TEST_BUILD
namespace detail {
// Goes through the same address checks as create(); only the two time-outs differ.
Result<ApiClient, ClientBuildError> create_with_timeouts(std::string_view base,
                                                         std::string_view user_agent,
                                                         std::chrono::milliseconds connect,
                                                         std::chrono::milliseconds total) {
  HttpSettings settings;
  settings.user_agent = std::string(user_agent);
  settings.connect_timeout = connect;
  settings.total_timeout = total;
  return ClientFactory::make(base, std::move(settings));
}
}  // namespace detail
#endif

// The path must start with "/", because the base has lost its trailing slashes, and must already
// be escaped, because it is appended as it stands.
Request ApiClient::request(std::string_view method, std::string_view path) const {
  Request r;
  r.method = std::string(method);
  r.url = base_ + std::string(path);
  return r;
}

ApiResult<Reply> ApiClient::send(Request request) const { return http_->perform(request); }

// The status picks the error and the body's code only refines it.
ApiResult<Reply> ApiClient::check_status(Reply reply) const {
  const std::uint16_t status = reply.status();
  if (status >= 200 && status <= 299) return reply;
  auto hint = retry_after_hint(reply.header("retry-after"));
  std::string code;
  // A body that is over the cap, failed to arrive or is no error record leaves the code empty, and
  // the status alone decides.
  auto body = read_body_limited(reply, kErrorBodyCap);
  if (body) {
    if (const auto* bytes = std::get_if<std::string>(&*body)) {
      if (auto e = read_error_body(*bytes)) code = std::move(e->code);
    }
  }
  using K = ApiError::Kind;
  if (status == 401) {
    if (code == "mfa_required") return fail(ApiError::of(K::mfa_required));
    if (code == "account_deleted") return fail(ApiError::of(K::account_deleted));
    if (code == "invalid_mfa_code") return fail(ApiError::of(K::invalid_mfa_code));
    if (code == "invalid_credentials") return fail(ApiError::of(K::invalid_credentials));
    if (code == "invalid_refresh_token") return fail(ApiError::of(K::invalid_refresh_token));
    // A 401 with an unknown or missing code lands here.
    return fail(ApiError::of(K::unauthorized));
  }
  // A 409 with another code falls through to refused.
  if (status == 409 && code == "run_id_conflict") return fail(ApiError::of(K::run_id_conflict));
  if (status == 413) return fail(ApiError::of(K::payload_too_large));
  if (status == 429) return fail(ApiError::rate_limited(hint));
  // Everything else outside 2xx and below 500 ends here, redirects included: a 302 becomes refused
  // with status 302.
  if (status < 500) return fail(ApiError::refused(status, printable_code(code)));
  return fail(ApiError::server_error(status));
}

}  // namespace vantrel::api
