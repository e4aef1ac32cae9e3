#include "process/bounded_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vantrel::process {

namespace {

// Without a pidfd the child's end is looked for this often.
constexpr std::chrono::milliseconds kExitCheck{50};

// Reads what the pipe holds now; false once it has closed.
bool take_available(int fd, std::string& kept, std::size_t cap) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      kept.append(buf, std::min(static_cast<std::size_t>(n), cap - std::min(cap, kept.size())));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && errno == EAGAIN;
  }
}

// Whether the child has ended, leaving it unreaped so that its id (and group id) stays ours.
bool has_ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

}  // namespace

BoundedOutput run_bounded(ChildSpec spec, Bounds bounds) {
  spec.error_to_output = true;
  BoundedOutput out;
  const StartOutcome started = start_child(spec);
  if (started.start_errno) {
    out.start_errno = started.start_errno;
    return out;
  }
  const int fd = started.out_fd;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  const auto deadline = std::chrono::steady_clock::now() + bounds.limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      out.timed_out = true;
      break;
    }
    pollfd p[2] = {{fd, POLLIN, 0}, {started.pidfd, POLLIN, 0}};
    const bool by_pidfd = started.pidfd >= 0;
    const auto wait = by_pidfd ? left : std::min(left, kExitCheck);
    if (::poll(p, by_pidfd ? 2 : 1, static_cast<int>(wait.count())) < 0 && errno != EINTR) break;
    // Reading ends when the program has ended or its output closed: a helper it left behind
    // that still holds the output does not keep the caller waiting.
    if (!take_available(fd, out.output, bounds.output_cap)) break;
    if (has_ended(started.pid)) {
      take_available(fd, out.output, bounds.output_cap);
      break;
    }
  }
  ::close(fd);
  if (started.pidfd >= 0) ::close(started.pidfd);
  ::kill(-started.pid, SIGKILL);
  int status = 0;
  while (::waitpid(started.pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) out.exit_code = WEXITSTATUS(status);
  return out;
}

}  // namespace vantrel::process
