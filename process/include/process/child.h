// Child processes of the application: started from one long-lived thread so that the
// parent-death signal holds, in a process group of their own, with an explicit environment,
// watched and signalled through a pidfd. The engine's children and the hosted server use it.
//
// Errors: this library reports an operating-system failure as its errno value in the result
// (`StartOutcome::start_errno`, `StartOutcome::deathsig_errno`, a false return); it throws
// nothing but the runtime's cancellation.
#pragma once

#include <sys/types.h>

#include <csignal>

#include <asio/posix/stream_descriptor.hpp>
#include <optional>
#include <string>
#include <vector>

#include "runtime/runtime.h"
#include "runtime/task.h"

namespace vantrel::process {

struct ChildSpec {
  std::string program;            // an absolute or relative path, never looked up on PATH
  std::vector<std::string> args;  // after the program, one argument each
  std::vector<std::string> env;   // "KEY=value", the child's whole environment (environment.h)
  int death_signal = SIGKILL;     // what the child gets when the thread that forked it ends
  bool error_to_output = false;   // standard error on the output pipe too; err_fd is then -1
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
// tied to the calling thread, so call it from a thread that lives as long as the application
// (spawn_child does).
StartOutcome start_child(const ChildSpec& spec);

// start_child on the runtime's pinned thread, which lives as long as the runtime.
rt::Task<StartOutcome> spawn_child(rt::Runtime& runtime, ChildSpec spec);

// The operating system's text for an errno value.
std::string os_error_text(int err);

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

// SIGINT first (a child can then finish its output), SIGKILL after `grace`.
rt::Task<void> wait_or_kill(ChildProcess& child, rt::Duration grace);

}  // namespace vantrel::process
