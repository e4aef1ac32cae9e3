// A real engine server on a free loopback port, for tests that drive the engine client.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::test_support {

// A loopback port that nothing listens on at the moment of the call.
std::uint16_t free_port();

// Runs the real engine client against 127.0.0.1:port and answers its exit code (-1 when it could
// not be started or did not exit).
int run_engine_client(std::uint16_t port, std::vector<std::string> extra);

// The processes whose parent is this test program.
std::vector<pid_t> child_pids();

class EngineServer {
 public:
  // Starts `<engine> -s -B 127.0.0.1 -p <free port> <extra...>` and waits (bounded) until it
  // listens; by default the server serves one test and ends.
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

// A server that stays up for any number of tests, as a listed server does.
class PersistentEngineServer : public EngineServer {
 public:
  PersistentEngineServer() : EngineServer(std::vector<std::string>{}) {}
};

// What /proc says of 127.0.0.1:port: the inode of its listening socket, and whether a client
// connection is established on it (a test in progress). Read without connecting: a probe
// connection would count as a test for a one-off server, and makes any engine server renew its
// socket.
struct PortState {
  std::optional<std::string> listener;
  bool in_use = false;
};
PortState port_state(std::uint16_t port);

// True once 127.0.0.1:port is in the LISTEN state.
bool port_listening(std::uint16_t port);

}  // namespace vantrel::test_support
