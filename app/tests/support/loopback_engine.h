#pragma once
// The real engine as a test server on loopback, and the engine children this process still has.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "vantrel-protocol/json.h"
#include "vantrel-protocol/test_request.h"

extern char** environ;

namespace vantrel::app::testing {

inline int free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// "<engine> -s" on a free loopback port, ended with the object.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::string engine) : port_(free_loopback_port()) {
    std::string port = std::to_string(port_);
    char* argv[] = {engine.data(),
                    const_cast<char*>("-s"),
                    const_cast<char*>("-B"),
                    const_cast<char*>("127.0.0.1"),
                    const_cast<char*>("-p"),
                    port.data(),
                    nullptr};
    if (posix_spawn(&pid_, engine.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    for (int i = 0; i < 100 && pid_ > 0 && !accepts(port_); ++i) usleep(50'000);
  }
  ~LoopbackServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  int port_;
  pid_t pid_ = -1;
};

// Every child of every thread of this process, zombies included.
inline std::set<pid_t> children() {
  std::set<pid_t> out;
  DIR* d = opendir("/proc/self/task");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/children");
    for (pid_t p; in >> p;) out.insert(p);
  }
  closedir(d);
  return out;
}

// A custom-mode request to one loopback engine server, in the page's JSON form.
inline nlohmann::json loopback_request_json(int port, const std::string& seconds = "30") {
  nlohmann::json server = {{"id", "loop"},
                           {"host", "127.0.0.1"},
                           {"port", port},
                           {"portMax", nullptr},
                           {"label", "Loopback"},
                           {"country", nullptr},
                           {"city", nullptr},
                           {"sponsor", nullptr},
                           {"lineRateMbps", nullptr},
                           {"listedOptions", nullptr},
                           {"listedSupport", nullptr},
                           {"provenance", "userSupplied"}};
  return {{"mode", "custom"},
          {"automatic", false},
          {"targets", {server}},
          {"options", {{"time", seconds}}},
          {"password", nullptr}};
}

inline TestRequest loopback_request(int port, const std::string& seconds = "30") {
  return vantrel::from_json<TestRequest>(loopback_request_json(port, seconds).dump());
}

}  // namespace vantrel::app::testing
