// A real engine server on a free loopback port, for tests that drive the engine client.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vantrel::engine::testing {

// A loopback port that nothing listens on at the moment of the call.
std::uint16_t free_port();

class EngineServer {
 public:
  // Starts `<engine> -s -B 127.0.0.1 -p <free port> <extra...>` and waits until it listens.
  explicit EngineServer(std::vector<std::string> extra = {"-1"});
  ~EngineServer();
  EngineServer(const EngineServer&) = delete;
  EngineServer& operator=(const EngineServer&) = delete;

  bool listening() const { return listening_; }
  std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  bool listening_ = false;
};

// True once 127.0.0.1:port is in the LISTEN state (read from /proc, without connecting: a
// probe connection would count as a test for a one-off server).
bool port_listening(std::uint16_t port);

}  // namespace vantrel::engine::testing
