// The Linux layer under process::spawn: start a child tied to the application (parent-death
// signal), signal it through a pidfd, stop it. The hosted server reuses it for its own child.
#pragma once

#include <sys/types.h>

#include <csignal>

#include <asio/posix/stream_descriptor.hpp>
#include <optional>
#include <string>
#include <vector>

#include "runtime/task.h"

namespace vantrel::engine::process {

// The child's environment: the parent's without IPERF3_PASSWORD, plus the run's password.
std::vector<std::string> child_environment(char** parent_env,
                                           const std::optional<std::string>& password);

struct ChildSpec {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> env;  // "KEY=value"
  int death_signal = SIGKILL;    // what the child gets when the thread that forked it ends
};

struct StartOutcome {
  pid_t pid = -1;
  int pidfd = -1;  // -1 where the kernel has none
  int out_fd = -1;
  int err_fd = -1;
  std::optional<int> deathsig_errno;  // the parent-death signal could not be set
  std::optional<int> start_errno;     // nothing runs
};

// fork + exec with stdin from /dev/null and both outputs piped. The parent-death signal is
// tied to the calling thread, so call it from a thread that lives as long as the application:
// `co_await runtime.run_pinned(...)`.
StartOutcome start_child(const ChildSpec& spec);

// A started child, signalled through its pidfd so that a reused id is never hit. The
// destructor kills and reaps a child still running.
class ChildProcess {
 public:
  ChildProcess(const rt::Executor& ex, pid_t pid, int pidfd);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool signal(int sig);  // false when not delivered
  bool try_reap();       // true once the child has exited
  rt::Task<bool> wait_exit(rt::Duration limit);
  std::optional<int> exit_code() const { return exit_code_; }      // none after a signal
  std::optional<int> term_signal() const { return term_signal_; }  // the signal that ended it
  pid_t pid() const { return pid_; }

 private:
  rt::Task<void> readable();
  pid_t pid_;
  std::optional<asio::posix::stream_descriptor> pidfd_;
  bool reaped_ = false;
  std::optional<int> exit_code_;
  std::optional<int> term_signal_;
};

// SIGINT first (the engine then prints its end records), SIGKILL after `grace`.
rt::Task<void> wait_or_kill(ChildProcess& child, rt::Duration grace);

}  // namespace vantrel::engine::process
