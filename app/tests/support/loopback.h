#pragma once
// Loopback TCP sockets for tests that probe: listening, closed, or with a full queue.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vantrel-protocol/server.h"

namespace vantrel::app::testing {

// A loopback TCP socket that never accepts: `listening` false leaves the port refusing; with
// go_silent its queue is full and further handshakes go unanswered.
class Listener {
 public:
  explicit Listener(bool listening = true) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (listening) ::listen(fd_, 0);
  }
  ~Listener() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

  // Fills the queue so that further handshakes are left unanswered.
  void go_silent() {
    for (int i = 0; i < 4; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(port_);
      ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(c);
    }
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

// A server entry on this host's loopback address.
inline Server loopback_server(std::string id, std::uint16_t port, std::string city) {
  Server s;
  s.id = std::move(id);
  s.host = "127.0.0.1";
  s.port = port;
  s.label = s.id;
  s.city = std::move(city);
  return s;
}

}  // namespace vantrel::app::testing
