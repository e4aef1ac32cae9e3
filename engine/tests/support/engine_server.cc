/*
 * Runs a real engine process for tests and finds out when it is ready without connecting to it.
 * The constructor picks a port with free_port(), spawns the engine on it and polls
 * port_listening() until the kernel's socket table shows the listener. A child that exits early is
 * reaped and another port tried, and the destructor kills and reaps the one still held. A pid_ of
 * -1 means there is no process to clean up.
 */
#include "support/engine_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <chrono>
#include <fstream>
#include <thread>

extern char** environ;

namespace vantrel::engine::testing {

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname() then reads back its choice.
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool port_listening(std::uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // header
  // The table prints the address as a little-endian hex word and the port in plain hex, so port
  // 5201 is sought as "0100007F:1451".
  auto want = fmt::format("0100007F:{:04X}", port);
  while (std::getline(in, line)) {
    // "  sl  local_address rem_address   st ..."
    auto pos = line.find(want);
    if (pos == std::string::npos) continue;
    // The 15 skipped characters are a space, the 13 of the remote address and another space.
    auto st = line.substr(pos + want.size() + 15, 2);  // after " 00000000:0000 "
    if (st == "0A") return true;
  }
  return false;
}

EngineServer::EngineServer(std::vector<std::string> extra) {
  // The port is free again once free_port() returns, so another process can take it before the
  // engine binds.
  for (int attempt = 0; attempt < 3 && !listening_; ++attempt) {
    port_ = free_port();
    std::vector<std::string> args = {VANTREL_TEST_ENGINE, "-s", "-B",
                                     "127.0.0.1",         "-p", std::to_string(port_)};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (pid_ < 0) return;
    for (int i = 0; i < 500 && !listening_; ++i) {
      listening_ = port_listening(port_);
      if (!listening_) {
        int st;
        // WNOHANG keeps the poll from blocking on a live child. Clearing pid_ after the reap keeps
        // the destructor from signalling a number the system may have reused.
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {  // died (port taken meanwhile)
          pid_ = -1;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }
}

EngineServer::~EngineServer() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGKILL);
  // Waiting after the kill leaves no zombie behind.
  int st;
  ::waitpid(pid_, &st, 0);
}

}  // namespace vantrel::engine::testing
