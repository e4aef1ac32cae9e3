#include "process/child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "exec_child.h"

namespace vantrel::process {

namespace {

constexpr auto kReapAfterKill = std::chrono::seconds(5);

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::string os_error_text(int err) { return std::system_category().message(err); }

StartOutcome start_child(const ChildSpec& spec) {
  StartOutcome out;
  // No search path and never the current folder: the engine path is resolved beforehand.
  if (spec.program.find('/') == std::string::npos) {
    out.start_errno = ENOENT;
    return out;
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : spec.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1}, status[2] = {-1, -1};
  auto fail = [&](int err) {
    close_fd(devnull);
    for (int* p : {out_pipe, err_pipe, status}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
    out.start_errno = err;
    return out;
  };
  if (devnull < 0) return fail(errno);
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 ||
      (!spec.error_to_output && ::pipe2(err_pipe, O_CLOEXEC) != 0) ||
      ::pipe2(status, O_CLOEXEC) != 0) {
    return fail(errno);
  }

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return fail(errno);
  if (pid == 0) {
    // The child: only async-signal-safe calls until exec.
    int report[2] = {0, 0};
    if (::prctl(PR_SET_PDEATHSIG, spec.death_signal) != 0) {
      report[0] = 1;
      report[1] = errno;
      (void)!::write(status[1], report, sizeof report);
    }
    // The parent may have died before the death signal was armed.
    if (::getppid() != parent) ::_exit(127);
    ::setpgid(0, 0);
    detail::exec_with(spec.program.c_str(), argv.data(), envp.data(), devnull, out_pipe[1],
                      spec.error_to_output ? out_pipe[1] : err_pipe[1]);
    report[0] = 2;
    report[1] = errno;
    (void)!::write(status[1], report, sizeof report);
    ::_exit(127);
  }

  close_fd(devnull);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  close_fd(status[1]);
  // The status pipe closes on exec; until then the child reports what went wrong.
  int report[2];
  for (;;) {
    ssize_t n = ::read(status[0], report, sizeof report);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof report)) break;
    if (report[0] == 1) out.deathsig_errno = report[1];
    if (report[0] == 2) out.start_errno = report[1];
  }
  close_fd(status[0]);
  if (out.start_errno) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    close_fd(out_pipe[0]);
    close_fd(err_pipe[0]);
    return out;
  }
  out.pid = pid;
  out.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  out.out_fd = out_pipe[0];
  out.err_fd = err_pipe[0];
  return out;
}

rt::Task<StartOutcome> spawn_child(rt::Runtime& runtime, ChildSpec spec) {
  // Named first: g++ 12 destroys a lambda built inside a co_await expression twice.
  auto start = [spec = std::move(spec)] { return start_child(spec); };
  StartOutcome started = co_await runtime.run_pinned(std::move(start));
  co_return started;
}

ChildProcess::ChildProcess(const rt::Executor& ex, pid_t pid, int pidfd) : pid_(pid) {
  if (pidfd >= 0) pidfd_.emplace(ex, pidfd);
}

ChildProcess::~ChildProcess() {
  if (reaped_) return;
  // The child's task is going away: the child goes with it.
  signal(SIGKILL);
  for (int i = 0; i < 50 && !try_reap(); ++i) ::usleep(2000);
}

bool ChildProcess::signal(int sig) {
  if (reaped_) return false;
  if (pidfd_) {
    return ::syscall(SYS_pidfd_send_signal, pidfd_->native_handle(), sig, nullptr, 0) == 0;
  }
  // Without a pidfd the id is still ours: it cannot be reused before we reap it.
  return ::kill(pid_, sig) == 0;
}

bool ChildProcess::try_reap() {
  if (reaped_) return true;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    if (WIFEXITED(st)) exit_code_ = WEXITSTATUS(st);
    if (WIFSIGNALED(st)) term_signal_ = WTERMSIG(st);
    return true;
  }
  if (r < 0 && errno == ECHILD) {  // reaped elsewhere: no status to report
    reaped_ = true;
    return true;
  }
  return false;
}

rt::Task<void> ChildProcess::readable() {
  co_await pidfd_->async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
}

rt::Task<bool> ChildProcess::wait_exit(rt::Duration limit) {
  const auto deadline = rt::Clock::now() + limit;
  for (;;) {
    if (try_reap()) co_return true;
    auto now = rt::Clock::now();
    if (now >= deadline) co_return false;
    if (pidfd_) {
      bool woke = co_await rt::with_timeout(readable(), deadline - now);
      if (!woke) co_return try_reap();
    } else {
      co_await rt::sleep_for(std::min<rt::Duration>(std::chrono::milliseconds(20), deadline - now));
    }
  }
}

rt::Task<void> wait_or_kill(ChildProcess& child, rt::Duration grace) {
  // No co_await inside a condition: g++ 12 miscompiles some of those.
  bool gone = child.try_reap();
  if (!gone && child.signal(SIGINT)) gone = co_await child.wait_exit(grace);
  if (!gone && child.signal(SIGKILL)) gone = co_await child.wait_exit(kReapAfterKill);
}

}  // namespace vantrel::process
