/*
 * Drives a python3 script that plays a server for the tests, as a child process reached through
 * two pipes. Requests go to its standard input as one JSON text per line, and replies come back
 * the same way on its standard output. A launch has to see the ready line before commands make
 * sense, since that line also tells the port. Replies carry no identifier here, so they are
 * matched to requests purely by order. Stopping closes the input pipe, waits for the child and
 * then drops its work folder.
 */
#include "test-support/standin.h"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <thread>

extern char** environ;

namespace vantrel::test_support {

// Gives an empty string on success, else the reason. The work happens once per process, and later
// callers get the stored result, a failure included.
std::string enter_private_network() {
  static std::once_flag once;
  static std::string result;
  std::call_once(once, [] {
    signal(SIGPIPE, SIG_IGN);  // a stand-in that died must not take the test program with it
    // As root a network namespace is enough; otherwise a user namespace grants the right to
    // make one (the program is still single-threaded here).
    if (unshare(CLONE_NEWNET) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      result = std::string("no network namespace for the stand-in: ") + std::strerror(errno);
      return;
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      result = "no socket for loopback set-up";
      return;
    }
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) {
      result = "SIOCGIFFLAGS on lo failed";
    } else {
      // The flags were read first so that the others on the interface are kept.
      ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
      if (ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) result = "could not bring lo up";
    }
    close(fd);
  });
  return result;
}

StandIn::~StandIn() { stop(); }

std::string StandIn::start(bool untrusted) {
  if (auto net = enter_private_network(); !net.empty()) return net;
  return launch(untrusted, VANTREL_STANDIN_PORT);
}

// Skips the private namespace, as no fixed port is claimed; the port to use comes from the ready
// line.
std::string StandIn::start_on_free_port() { return launch(false, 0); }

std::string StandIn::base() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::string StandIn::ca_file() { return std::string(VANTREL_STANDIN_CA_DIR) + "/ca.pem"; }

// Returns an empty string on success, else the reason. After a failed start the pipe ends stay in
// the members, where stop() closes them.
std::string StandIn::launch(bool untrusted, int port_number) {
  try {
    work_.emplace("vantrel-standin");
  } catch (const std::exception& e) {
    return e.what();
  }
  int in[2], out[2];
  // Close-on-exec keeps the child from inheriting our pipe ends; dup2 clears the flag on its
  // copies 0 and 1. If the child held the write end of its own input, closing ours would not end
  // that input.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::string port = std::to_string(port_number);
  std::vector<std::string> args = {"python3",  VANTREL_STANDIN_SCRIPT, "--port", port,
                                   "--ca-dir", VANTREL_STANDIN_CA_DIR, "--work", work_->str()};
  if (untrusted) args.emplace_back("--untrusted");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawnp(&pid_, "python3", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // With the child's ends closed here, a child that dies shows up as end of file in read_line
  // instead of a wait for the timeout.
  close(in[0]);
  close(out[1]);
  to_child_ = in[1];
  from_child_ = out[0];
  if (rc != 0) {
    pid_ = -1;
    return "could not start python3";
  }
  std::string line;
  // Making the CA the first time takes a moment; the bound only guards against a hang.
  if (!read_line(line, 30'000)) return "the stand-in did not start";
  // With exceptions off, bad JSON gives a discarded value, which is not an object and so fails the
  // next test.
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (!j.is_object() || !j.value("ready", false)) return "the stand-in did not start: " + line;
  port_ = j.value("port", port_number);
  return "";
}

// Can be called again without harm, as each member is reset once handled. The child has five
// seconds to leave by itself before SIGKILL.
void StandIn::stop() {
  if (to_child_ >= 0) {
    close(to_child_);  // end of input makes it shut down
    to_child_ = -1;
  }
  if (pid_ > 0) {
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
  }
  if (from_child_ >= 0) {
    close(from_child_);
    from_child_ = -1;
  }
  // Comes last because the child was given this folder to work in.
  work_.reset();
}

// One deadline covers the whole line, however many reads it takes. Bytes after the newline stay in
// pending_: if a read brings "a\nb", the line is "a" and "b" waits for the next call.
bool StandIn::read_line(std::string& line, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    auto nl = pending_.find('\n');
    if (nl != std::string::npos) {
      line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return false;
    pollfd p{from_child_, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char buf[4096];
    ssize_t n = read(from_child_, buf, sizeof buf);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

// Gives null when sending fails or no line comes within ten seconds, and a discarded value when
// the reply is not JSON.
nlohmann::json StandIn::command(const nlohmann::json& cmd) {
  std::string text = cmd.dump() + "\n";
  if (to_child_ < 0 ||
      write(to_child_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    return nullptr;
  }
  std::string line;
  if (!read_line(line, 10'000)) return nullptr;
  return nlohmann::json::parse(line, nullptr, false);
}

// The three keys are set after the caller's, so they win over equal names in extra. The reply is
// read and dropped, which keeps it from being taken for the next command's.
void StandIn::push(const std::string& method, const std::string& path, nlohmann::json extra) {
  extra["op"] = "push";
  extra["method"] = method;
  extra["path"] = path;
  command(extra);
}

// -1 means that no usable count came back, which differs from a true count of 0.
int StandIn::count(const std::string& method, const std::string& path) {
  auto j = command({{"op", "count"}, {"method", method}, {"path", path}});
  return j.is_object() ? j.value("count", -1) : -1;
}

nlohmann::json StandIn::last(const std::string& method, const std::string& path) {
  return command({{"op", "last"}, {"method", method}, {"path", path}});
}

nlohmann::json StandIn::puts() {
  return command({{"op", "puts"}}).value("puts", nlohmann::json::array());
}

}  // namespace vantrel::test_support
