#include "test-support/engine_server.h"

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
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace vantrel::test_support {

namespace {

// Starts a program with its output thrown away; -1 when it could not be started.
pid_t spawn_quiet(std::vector<std::string> args) {
  std::vector<char*> argv;
  // The pointers lead into the strings of args, which is held by value and outlives the spawn
  // call.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

}  // namespace

// Blocks until the client ends and gives its exit code; -1 stands for a failed start or an end by
// signal.
int run_engine_client(std::uint16_t port, std::vector<std::string> extra) {
  std::vector<std::string> args = {VANTREL_TEST_ENGINE, "-c", "127.0.0.1", "-p",
                                   std::to_string(port)};
  args.insert(args.end(), extra.begin(), extra.end());
  const pid_t pid = spawn_quiet(std::move(args));
  if (pid < 0) return -1;
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Matches the PPid line of the entries in /proc against our own pid. Entries without a readable
// status file, such as a process that has just ended, yield no lines and drop out.
std::vector<pid_t> child_pids() {
  std::vector<pid_t> out;
  const std::string me = std::to_string(::getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream status(entry.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("PPid:", 0) != 0) continue;
      std::string ppid = line.substr(5);
      ppid.erase(0, ppid.find_first_not_of(" \t"));
      if (ppid == me) out.push_back(std::stoi(entry.path().filename().string()));
      break;
    }
  }
  return out;
}

// Binding to port 0 makes the kernel choose, and getsockname reads the choice back. The socket is
// closed before returning, so the port is not reserved.
std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

PortState port_state(std::uint16_t port) {
  PortState st;
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // header
  const std::string want = fmt::format("0100007F:{:04X}", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
    fields >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    if (local != want) continue;
    // 0A is the kernel's code for a listening socket, 01 for an established connection.
    if (state == "0A") st.listener = inode;
    if (state == "01") st.in_use = true;
  }
  return st;
}

bool port_listening(std::uint16_t port) { return port_state(port).listener.has_value(); }

// Makes up to three attempts, each with a new port, and polls about 500 times 10 ms for the
// listener.
EngineServer::EngineServer(std::vector<std::string> extra) {
  for (int attempt = 0; attempt < 3 && !listening_; ++attempt) {
    port_ = free_port();
    std::vector<std::string> args = {VANTREL_TEST_ENGINE, "-s", "-B",
                                     "127.0.0.1",         "-p", std::to_string(port_)};
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = spawn_quiet(args);
    if (pid_ < 0) return;
    for (int i = 0; i < 500 && !listening_; ++i) {
      listening_ = port_listening(port_);
      if (!listening_) {
        int st;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {  // died (port taken meanwhile)
          pid_ = -1;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }
}

// The pid stays ours until it is reaped, so the kill cannot hit a process that reused the number.
EngineServer::~EngineServer() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGKILL);
  int st;
  ::waitpid(pid_, &st, 0);
}

}  // namespace vantrel::test_support
