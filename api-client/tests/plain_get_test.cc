#include "api-client/plain_get.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "test-support/http_once.h"

namespace vantrel::api {
namespace {

constexpr std::size_t kCap = 4'194'304;

std::string gzip(const std::string& plain) {
  z_stream z{};
  // 15 window bits plus 16: the gzip wrapper.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    return {};
  std::string out(deflateBound(&z, plain.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Answers one request on a loopback port with a fixed reply.
class OneReply {
 public:
  explicit OneReply(std::string reply) : reply_(std::move(reply)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    port_ = test_support::listen_on_loopback(fd_, 1);
    server_ = std::thread([this] { serve(); });
  }
  ~OneReply() {
    shutdown(fd_, SHUT_RDWR);
    server_.join();
    close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/list.json"; }

 private:
  void serve() {
    int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    test_support::read_request_head(c);
    for (std::size_t at = 0; at < reply_.size();) {
      ssize_t n = send(c, reply_.data() + at, reply_.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;  // the client hung up at the cap
      at += static_cast<std::size_t>(n);
    }
    close(c);
  }

  std::string reply_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread server_;
};

std::string reply_with(const std::string& body, bool gzipped) {
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n";
  if (gzipped) head += "Content-Encoding: gzip\r\n";
  return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The cap counts the decoded body: a few kilobytes of gzip that expand past it are refused
// like a plain body of that size, and one that stays within it is read decoded.
TEST(PlainGet, CapsTheDecodedBody) {
  const std::string at_cap = "[" + std::string(kCap - 2, ' ') + "]";
  const std::string over_cap = "[" + std::string(kCap - 1, ' ') + "]";
  struct Case {
    const char* name;
    std::string body;
    bool gzipped;
    bool refused;
  };
  const Case cases[] = {
      {"plain at the cap", at_cap, false, false},
      {"plain over the cap", over_cap, false, true},
      {"gzip at the cap", gzip(at_cap), true, false},
      {"gzip expanding past the cap", gzip(over_cap), true, true},
      {"gzip expanding far past the cap", gzip(std::string(64 * kCap, ' ')), true, true},
  };
  for (const auto& c : cases) {
    OneReply server(reply_with(c.body, c.gzipped));
    auto got = plain_get(server.url(), "VantrelTest/1", std::chrono::seconds(20), kCap);
    if (c.refused) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().kind, PlainGetError::too_large) << c.name;
    } else {
      ASSERT_TRUE(got.ok()) << c.name;
      EXPECT_EQ(got->status, 200) << c.name;
      EXPECT_EQ(got->body, at_cap) << c.name;
    }
  }
}

// The update feed's rule: nothing but HTTPS, and the failure says why in the library's words.
TEST(PlainGet, HttpsOnlyRefusesPlainHttpAndSaysWhy) {
  OneReply server(reply_with("[]", false));
  PlainGetOptions https_only;
  https_only.https_only = true;
  auto got = plain_get(server.url(), {}, std::chrono::seconds(20), kCap, https_only);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind, PlainGetError::send);
  EXPECT_FALSE(got.error().detail.empty());
}

}  // namespace
}  // namespace vantrel::api
