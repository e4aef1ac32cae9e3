/*
 * Runs one HTTPS request per perform call over libcurl and returns what arrived as a Reply. Each
 * call makes its own easy handle and its own HttpTransfer, whose static callbacks curl feeds with
 * header lines and body chunks; finish then decides between a Reply and a network error. Calls
 * have in common only the settings and the Shared pool, which is made at the first request and
 * guarded by its mutexes. A status such as 404 is still a Reply here.
 */
#include "http.h"

#include "curl_lib.h"

#include <array>
#include <charconv>
#include <mutex>

#include "text.h"

namespace vantrel::api {

void init_curl() {
  static std::once_flag once;
  std::call_once(once, [] { detail::curl_lib().global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {

bool starts_with_https(std::string_view url) {
  return url.size() >= 8 && detail::ascii_lower(url.substr(0, 8)) == "https://";
}

// Line ends are cut only from the back, so the bare line end that closes a header block trims to
// nothing; header_line relies on that.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

// The connection pool, made at the first request: making it opens the HTTP library, which the
// program's start-up has no use for.
struct HttpClient::Shared {
  std::once_flag made;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  CURLSH* get() {
    // A null result is kept as well: if the pool cannot be made, later requests of this client
    // fail as network too.
    std::call_once(made, [this] { share = make_share(this); });
    return share;
  }
  static CURLSH* make_share(Shared* self);

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

// One transfer: runs the request and fills a Reply as the headers and the body arrive.
class HttpTransfer {
 public:
  explicit HttpTransfer(std::size_t limit) { reply_.read_limit_ = limit; }

  static size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<HttpTransfer*>(user);
    std::string_view line(data, size * n);
    self->header_line(line);
    // Returning less than was handed over ends the transfer before any body byte is read.
    return self->reply_.stopped_over_limit_ ? 0 : size * n;
  }

  static size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<HttpTransfer*>(user);
    Reply& r = self->reply_;
    r.body_.append(data, size * n);
    // The limit itself is allowed: with a limit of 10, chunks of 6 and 4 pass, while 6 and 5 make
    // 11, drop the body and end the transfer.
    if (r.body_.size() > r.read_limit_) {
      self->stop_over_limit();
      return 0;
    }
    return size * n;
  }

  void header_line(std::string_view line) {
    if (line.rfind("HTTP/", 0) == 0) {
      // A new status line: an interim (1xx) reply's headers are dropped.
      reply_.headers_.clear();
      reply_.content_length_.reset();
      headers_done_ = false;
      auto sp = line.find(' ');
      unsigned code = 0;
      // Three characters must follow the space: in "HTTP/1.1 200 OK" the space is at 8 and the
      // code is read from 9 to 11. A line too short leaves status 0, which never completes the
      // headers.
      if (sp != std::string_view::npos && sp + 4 <= line.size()) {
        std::from_chars(line.data() + sp + 1, line.data() + sp + 4, code);
      }
      reply_.status_ = static_cast<std::uint16_t>(code);
      return;
    }
    std::string_view t = trim_ows(line);
    if (t.empty()) {
      if (reply_.status_ >= 200) headers_done_ = true;
      // An announced body over the limit is refused without reading it; 204 and 304 carry none.
      if (headers_done_ && reply_.status_ != 204 && reply_.status_ != 304 &&
          reply_.content_length_ && *reply_.content_length_ > reply_.read_limit_) {
        stop_over_limit();
      }
      return;
    }
    auto colon = t.find(':');
    if (colon == std::string_view::npos) return;
    std::string name = detail::ascii_lower(t.substr(0, colon));
    std::string value(trim_ows(t.substr(colon + 1)));
    if (name == "content-length") {
      std::uint64_t len = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), len);
      // The whole value must be a number: "120x" stops at the x and is ignored, as is a number too
      // large for 64 bits. The count in on_body then enforces the limit.
      if (ec == std::errc() && p == value.data() + value.size()) reply_.content_length_ = len;
    }
    reply_.headers_.emplace_back(std::move(name), std::move(value));
  }

  void stop_over_limit() {
    reply_.stopped_over_limit_ = true;
    reply_.body_.clear();
    reply_.body_.shrink_to_fit();
  }

  ApiResult<Reply> finish(CURLcode rc) {
    // A stop over the limit makes curl report an error, yet it yields a Reply with its flag set,
    // so it is tested along with success.
    if (rc == CURLE_OK || reply_.stopped_over_limit_) {
      if (!headers_done_ && !reply_.stopped_over_limit_)
        return fail(ApiError::of(ApiError::Kind::network));
      return std::move(reply_);
    }
    // The reply arrived but its body did not: the reader of the body reports it.
    if (headers_done_) {
      reply_.read_failed_ = true;
      return std::move(reply_);
    }
    return fail(ApiError::of(ApiError::Kind::network));
  }

 private:
  Reply reply_;
  bool headers_done_ = false;
};

CURLSH* HttpClient::Shared::make_share(Shared* self) {
  init_curl();
  const auto& curl = detail::curl_lib();
  CURLSH* share = curl.share_init();
  if (!share) return nullptr;
  // Curl keeps self and passes it to the lock callbacks, so Shared must stay at its address;
  // HttpClient holds it by unique_ptr. One refused option gives up the whole pool.
  if (curl.share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock) != CURLSHE_OK ||
      curl.share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock) != CURLSHE_OK ||
      curl.share_setopt(share, CURLSHOPT_USERDATA, self) != CURLSHE_OK ||
      curl.share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK ||
      curl.share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK ||
      curl.share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
    curl.share_cleanup(share);
    return nullptr;
  }
  return share;
}

std::shared_ptr<const HttpClient> HttpClient::create(HttpSettings settings) {
  // A line break in the user agent would start another header line, so control characters other
  // than tab are refused. The unsigned type matters: as a signed char, a byte of 0x80 or above
  // would be negative and refused too.
  for (unsigned char c : settings.user_agent) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return nullptr;
  }
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(settings)));
}

HttpClient::HttpClient(HttpSettings settings)
    : settings_(std::move(settings)), shared_(std::make_unique<Shared>()) {}

HttpClient::~HttpClient() {
  // Without a request there is no share, and the library is not opened just to close.
  if (shared_ && shared_->share) detail::curl_lib().share_cleanup(shared_->share);
}

ApiResult<Reply> HttpClient::perform(const Request& request) const {
  const auto network = ApiError::of(ApiError::Kind::network);
  if (!starts_with_https(request.url)) return fail(network);
  CURLSH* share = shared_->get();
  if (!share) return fail(network);

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(detail::curl_lib().easy_init(),
                                                           detail::curl_lib().easy_cleanup);
  if (!easy) return fail(network);
  curl_slist* raw_headers = nullptr;
  std::vector<std::string> lines;
  for (const auto& [name, value] : request.headers) lines.push_back(name + ": " + value);
  // A request without a body carries no content type (the client would add a form type).
  if (!request.body && request.method != "GET") lines.emplace_back("Content-Type:");
  for (const auto& line : lines) {
    // Appending copies the text. On failure it returns null and leaves the old list in place,
    // which is why raw_headers has to be freed.
    curl_slist* next = detail::curl_lib().slist_append(raw_headers, line.c_str());
    if (!next) {
      detail::curl_lib().slist_free_all(raw_headers);
      return fail(network);
    }
    raw_headers = next;
  }
  // Curl stores only the pointer to the list, so this owner must outlive easy_perform.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      raw_headers, detail::curl_lib().slist_free_all);
  HttpTransfer transfer(request.read_limit);
  CURL* h = easy.get();
  bool ok = true;
  // easy_setopt is variadic, so each value must already have the type the option expects: 0L, not
  // 0. A refusal is noted in ok and stops the request before it is sent.
  auto set = [&](CURLoption opt, auto value) {
    if (detail::curl_lib().easy_setopt(h, opt, value) != CURLE_OK) ok = false;
  };
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings_.ca_file.empty()) set(CURLOPT_CAINFO, settings_.ca_file.c_str());
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout.count()));
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.total_timeout.count()));
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_USERAGENT, settings_.user_agent.c_str());
  set(CURLOPT_SHARE, share);
  if (headers) set(CURLOPT_HTTPHEADER, headers.get());
  set(CURLOPT_HEADERFUNCTION, &HttpTransfer::on_header);
  set(CURLOPT_HEADERDATA, &transfer);
  set(CURLOPT_WRITEFUNCTION, &HttpTransfer::on_body);
  set(CURLOPT_WRITEDATA, &transfer);

  if (request.method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else {
    // A custom request changes only the verb; the post fields are what give the request a body. So
    // PUT with data is a post under another name, and DELETE without data sends no body.
    if (request.method != "POST") set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // Curl keeps the body's pointer without copying, so request must stay unchanged until the
    // transfer ends.
    if (request.body) {
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
      set(CURLOPT_POSTFIELDS, request.body->data());
    } else if (request.method == "POST" || request.method == "PUT") {
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      set(CURLOPT_POSTFIELDS, "");
    }
  }
  if (!ok) return fail(network);
  return transfer.finish(detail::curl_lib().easy_perform(h));
}

}  // namespace vantrel::api
