#include "engine/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include "engine/child.h"
#include "engine/failures.h"
#include "engine/output.h"
#include "runtime/cancel.h"

extern char** environ;

namespace vantrel::engine::process {

namespace {

constexpr std::size_t kStderrKept = 16384;
constexpr auto kReapAfterKill = std::chrono::seconds(5);

std::string os_error_text(int err) { return std::system_category().message(err); }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::vector<std::string> child_environment(char** parent_env,
                                           const std::optional<std::string>& password) {
  static constexpr std::string_view kKey = "IPERF3_PASSWORD=";
  std::vector<std::string> env;
  for (char** e = parent_env; e && *e; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with(kKey)) continue;  // never pass the application's own value on
    env.emplace_back(entry);
  }
  if (password) env.push_back(std::string(kKey) + *password);
  return env;
}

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
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0 ||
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
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    ::dup2(devnull, 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
    ::execve(spec.program.c_str(), argv.data(), envp.data());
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

// ---------------------------------------------------------------------------------------------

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

// ---------------------------------------------------------------------------------------------

namespace {

class PipeSource final : public ByteSource {
 public:
  PipeSource(const rt::Executor& ex, int fd) : d_(ex, fd) {}
  explicit PipeSource(asio::posix::stream_descriptor d) : d_(std::move(d)) {}
  rt::Task<std::size_t> read_some(std::span<char> buf) override {
    auto [ec, n] = co_await d_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                               asio::experimental::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) throw std::system_error(ec);
    co_return ec ? 0 : n;
  }

 private:
  asio::posix::stream_descriptor d_;
};

// What the stderr task has read so far; the child's task takes it when stderr ends or when
// it stops waiting.
struct StderrText {
  std::mutex mu;
  std::string kept;
  rt::Watch<bool> done{false};
  std::string take() {
    std::lock_guard lock(mu);
    return decode_utf8_lossy(kept);
  }
};

rt::Task<void> read_stderr(asio::posix::stream_descriptor pipe, std::shared_ptr<StderrText> out) {
  PipeSource src(std::move(pipe));
  std::vector<char> buf(8192);
  for (;;) {
    auto n = co_await src.read_some(std::span<char>(buf));
    if (n == 0) break;
    std::lock_guard lock(out->mu);
    // Drain beyond what is kept, so a talkative child never blocks on a full pipe.
    auto room = kStderrKept - std::min(kStderrKept, out->kept.size());
    out->kept.append(buf.data(), std::min(room, n));
  }
  out->done.send(true);
}

// Waits for a stop request; a sender dropped without one leaves this waiting for good.
rt::Task<void> stop_requested(rt::OneShot<EngineProcess::Stop>::Receiver& stop) {
  auto request = co_await stop.recv();
  if (request) co_return;
  rt::CancelSignal never;
  co_await never.wait();
}

StreamFacts facts_of(const OutputTally& t) {
  return StreamFacts{t.error_text, t.started, t.end_seen, t.samples};
}

// Closes the child's channel however its task ends: the driver then reads "closed".
struct ChannelCloser {
  rt::Bounded<ProcessEvent> events;
  ~ChannelCloser() { events.close(); }
};

rt::Task<void> run_engine_process(rt::Runtime& runtime, EngineLaunch launch,
                                  rt::Bounded<ProcessEvent> events,
                                  rt::OneShot<EngineProcess::Stop>::Receiver stop,
                                  Timings timings) {
  ChannelCloser closer{events};
  auto ex = co_await asio::this_coro::executor;

  ChildSpec spec{launch.program, launch.args, child_environment(environ, launch.password)};
  // Values that meet co_await are named first: g++ 12 destroys a temporary materialized
  // inside a co_await expression twice.
  auto start = [spec = std::move(spec)] { return start_child(spec); };
  auto started = co_await runtime.run_pinned(std::move(start));
  if (started.start_errno) {
    ProcessEvent failed(ProcessEvent::Exited{os_error_text(*started.start_errno),
                                             RunFailure::EngineUnavailable{kStartGuidance}});
    co_await events.send(std::move(failed));
    co_return;
  }
  // Owned at once, so that no descriptor leaks when the task is cancelled early.
  ChildProcess child(ex, started.pid, started.pidfd);
  PipeSource out(ex, started.out_fd);
  asio::posix::stream_descriptor err_pipe(ex, started.err_fd);
  if (started.deathsig_errno) {
    ProcessEvent log(ProcessEvent::Log{fmt::format(
        fmt::runtime(kProtectionUnavailable),
        fmt::format(fmt::runtime(kTieFailed), os_error_text(*started.deathsig_errno)))});
    co_await events.send(std::move(log));
  }

  auto err_text = std::make_shared<StderrText>();
  auto err_done = err_text->done.subscribe();
  runtime.spawn(read_stderr(std::move(err_pipe), err_text), "engine stderr");

  std::unique_ptr<RawLog> raw_log;
  if (launch.raw_log) {
    auto path = *launch.raw_log;
    auto open = [path] { return open_raw_log(path); };
    raw_log = co_await runtime.run_blocking(std::move(open));
  }

  // rt::race, not asio's `||`: a reader that fails must end the wait rather than leave it on a
  // stop request that may never come (the error is rethrown; the child dies with its owner).
  auto reading = read_stdout(out, raw_log, events);
  auto raced = co_await rt::race(std::move(reading), stop_requested(stop));
  if (raced.index() != 0 || !std::holds_alternative<OutputTally>(std::get<0>(raced))) {
    co_await wait_or_kill(child, timings.interrupt_grace);
    co_return;
  }
  OutputTally tally = std::get<OutputTally>(std::get<0>(std::move(raced)));

  std::optional<std::int32_t> exit_code;
  bool exited = co_await child.wait_exit(timings.exit_after_output);
  if (exited) {
    exit_code = child.exit_code();
  } else {
    co_await wait_or_kill(child, timings.interrupt_grace);
  }

  co_await rt::with_timeout(err_done.wait_for([](bool d) { return d; }), timings.stderr_after_exit);
  if (auto verdict = classify_exit(facts_of(tally), exit_code, err_text->take())) {
    ProcessEvent exited(
        ProcessEvent::Exited{std::move(verdict->detail), std::move(verdict->failure)});
    co_await events.send(std::move(exited));
  }
}

}  // namespace

EngineProcess spawn(rt::Runtime& runtime, EngineLaunch launch, rt::Bounded<ProcessEvent> events,
                    Timings timings) {
  auto [tx, rx] = rt::OneShot<EngineProcess::Stop>::make();
  if (!runtime.spawn(run_engine_process(runtime, std::move(launch), events, std::move(rx), timings),
                     "engine child")) {
    events.close();  // shutting down: nothing will be started
  }
  return EngineProcess(std::move(tx));
}

}  // namespace vantrel::engine::process
