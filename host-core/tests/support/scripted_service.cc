/*
 * Plays the scripted peer on one worker thread, taking connections in turn. Each wait for a
 * connection or for bytes polls a stop pipe as well, so the destructor can end a wait that would
 * otherwise last forever. Received lines are shared with the test under a mutex, and the promise
 * is fulfilled once, when the scripts end or the stop arrives.
 */
#include "support/scripted_service.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

namespace vantrel::host::testing {

ScriptedService::ScriptedService(std::vector<std::vector<Step>> scripts) {
  auto listening = rt::listen_unix(folder_.path, "host.sock", 0600);
  listener_ = std::move(listening.fd);
  if (::pipe2(stop_, O_CLOEXEC) != 0) stop_[0] = stop_[1] = -1;
  // Started last, because run() uses the listener and the stop pipe from its first step.
  thread_ = std::thread([this, s = std::move(scripts)]() mutable { run(std::move(s)); });
}

ScriptedService::~ScriptedService() {
  // Nothing reads this byte, so the pipe stays readable and later readable() calls return false
  // too.
  if (stop_[1] >= 0) (void)!::write(stop_[1], "x", 1);
  thread_.join();
  ::close(stop_[0]);
  ::close(stop_[1]);
}

std::vector<std::string> ScriptedService::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

// False once the test is over (the destructor asked the thread to end).
bool ScriptedService::readable(int fd) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
  while (::poll(fds, 2, -1) < 0) {
  }
  return (fds[1].revents & POLLIN) == 0;
}

void ScriptedService::run(std::vector<std::vector<Step>> scripts) {
  for (const auto& script : scripts) {
    if (!readable(listener_.get())) break;
    rt::UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    std::string pending;
    for (const Step& step : script) {
      if (step.kind == Step::Kind::send) {
        std::size_t done = 0;
        while (done < step.bytes.size()) {
          const ssize_t n = ::send(client.get(), step.bytes.data() + done, step.bytes.size() - done,
                                   MSG_NOSIGNAL);
          if (n <= 0) break;
          done += static_cast<std::size_t>(n);
        }
        continue;
      }
      // read_line or wait_closed: read until a line feed, or until the end.
      bool closed = false;
      // Bytes after the first line feed stay in pending: if "a\nb\n" arrives in one read, the next
      // read_line step takes "b\n" without reading.
      while (step.kind == Step::Kind::wait_closed || pending.find('\n') == std::string::npos) {
        if (!readable(client.get())) return done_.set_value();
        char buf[4096];
        const ssize_t n = ::read(client.get(), buf, sizeof buf);
        if (n <= 0) {
          closed = true;
          break;
        }
        pending.append(buf, static_cast<std::size_t>(n));
      }
      if (step.kind == Step::Kind::read_line) {
        const auto nl = pending.find('\n');
        std::lock_guard lock(mu_);
        // When the client closes before a line feed, the unfinished rest is recorded as it is,
        // even if empty.
        lines_.push_back(nl == std::string::npos ? pending : pending.substr(0, nl + 1));
        pending = nl == std::string::npos ? "" : pending.substr(nl + 1);
      }
      if (closed) break;
    }
  }
  done_.set_value();
}

}  // namespace vantrel::host::testing
