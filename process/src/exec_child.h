#pragma once
// What every forked child does just before exec, shared by the engine's children and detached
// programs. Only async-signal-safe calls: it runs between fork and exec in a threaded process.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

namespace vantrel::process::detail {

// Signals unblocked and at their defaults (the parent's handlers and mask must not leak into
// the program), the three standard streams from `in`, `out` and `err`, every other descriptor
// closed on exec, then exec. Returns only when exec failed (errno says why).
inline void exec_with(const char* program, char* const* argv, char* const* envp, int in, int out,
                      int err) {
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  ::dup2(in, 0);
  ::dup2(out, 1);
  ::dup2(err, 2);
  ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
  ::execve(program, argv, envp);
}

}  // namespace vantrel::process::detail
