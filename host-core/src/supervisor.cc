/*
 * Runs the server engine as a child process. start() checks the config and launches one
 * supervise() task, which starts a child, watches it and, when it ends, sends a final event or
 * restarts it after a growing delay. Output goes from a reader task through a bounded channel to
 * watch() and on to the reduction; the resulting events are numbered and folded into the snapshot
 * under state_mu before subscribers get them. Starts and stops take turns through control and wait
 * for the old task's end mark, so two server tasks do not overlap.
 */
#include "host-core/supervisor.h"

#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "linux_texts.h"
#include "process/child.h"
#include "process/lines.h"
#include "reduce.h"
#include "runtime/cancel.h"
#include "runtime/log_line.h"
#include "runtime/mutex.h"
#include "vantrel-protocol/scrub.h"
#include "vantrel-protocol/text.h"

extern char** environ;

namespace vantrel::host {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kLogTarget = "vantrel_lib::host_core";
// When this many lines wait unread, the reader pauses, and the engine is slowed down by its full
// pipe.
constexpr std::size_t kLineChannel = 256;
constexpr std::size_t kStderrKept = 4096;
constexpr rt::Duration kExitAfterOutput = 2s;  // output over, the child lingers
constexpr rt::Duration kStderrAfterExit = 2s;  // a grandchild may hold the pipe
constexpr rt::Duration kReapAfterKill = 5s;
constexpr const char* kTiedWarning =
    "The server could not be tied to this app ({}), so it may keep running if the app crashes.";

// States in which a server task is at work, including the pause before a restart; a second start
// is refused in them.
bool is_active(HostState s) {
  return s == HostState::starting || s == HostState::listening || s == HostState::restarting;
}

// Failures, reasons and warnings reach the page: none may name the engine.
void scrub_texts(HostEventKind& kind) {
  if (auto* w = std::get_if<HostEventKind::Warning>(&kind.value)) {
    w->message = scrub_engine_name(w->message);
  } else if (auto* r = std::get_if<HostEventKind::Restarting>(&kind.value)) {
    r->reason = scrub_engine_name(r->reason);
  } else if (auto* f = std::get_if<HostEventKind::Failed>(&kind.value)) {
    if (auto* o = std::get_if<HostFailure::Other>(&f->failure.value)) {
      o->message = scrub_engine_name(o->message);
    } else if (auto* e = std::get_if<HostFailure::EngineUnavailable>(&f->failure.value)) {
      e->guidance = scrub_engine_name(e->guidance);
    }
  }
}

// A copy of this process's environment, taken anew for each child.
std::vector<std::string> inherited_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

}  // namespace

namespace detail {

// The handle of one server task: its stop request and the mark it sets when it has ended.
struct RunningServer {
  // Copies of a signal share one state, so cancelling the stored handle reaches the task that was
  // given its own copy.
  rt::CancelSignal stop;
  rt::CancelSignal ended;
};

// What one started server keeps for all its children.
struct ServerPlan {
  HostConfig config;
  validate::Words words;
  std::string engine;
  // A point in time, not a length, and fixed at launch: restarts do not extend it.
  std::optional<rt::Clock::time_point> deadline;
  bool one_test = false;
};

// State shared by the Supervisor and its server task. The task holds a shared_ptr to it, so it
// outlives a destroyed Supervisor until the task is done. state_mu and engine_mu are never held
// together.
struct SupervisorCore : std::enable_shared_from_this<SupervisorCore> {
  SupervisorCore(rt::Runtime& rt, std::string program, SupervisorConfig c, ArgsFunction a,
                 std::shared_ptr<SupervisorClock> clk)
      : runtime(rt),
        config(c),
        args(std::move(a)),
        clock(std::move(clk)),
        engine(std::move(program)) {
    snapshot.epoch = make_epoch();
  }

  rt::Runtime& runtime;
  const SupervisorConfig config;
  const ArgsFunction args;
  const std::shared_ptr<SupervisorClock> clock;

  // The state lock: held only for short work that never waits.
  mutable std::mutex state_mu;
  HostSnapshot snapshot;
  HostEvents events{kHostEventCapacity};
  std::optional<RunningServer> running;
  bool dropped = false;  // the Supervisor is gone: a start still under way stops at once

  mutable std::mutex engine_mu;
  std::string engine;

  // Orders starts and stops; held across the bounded wait for a server task's end.
  rt::AsyncMutex control;

  // The caller must hold state_mu. Numbering, folding and sending happen under one lock, so
  // subscribe() gets a snapshot and a receiver that fit together without a gap or a repeat. Texts
  // are scrubbed first, so the snapshot holds the scrubbed form too.
  void emit_locked(HostEventKind kind) {
    scrub_texts(kind);
    HostEvent event{snapshot.epoch, snapshot.last_seq + 1, std::move(kind)};
    reduce::apply(snapshot, event);
    events.send(std::move(event));  // no receiver is not an error
  }
  // Takes state_mu itself, so it must not be called with that lock held; emit_locked() is for that
  // case.
  void emit(HostEventKind kind) {
    std::lock_guard lock(state_mu);
    emit_locked(std::move(kind));
  }
  // The function holds a bare pointer to the core and must not outlive it. supervise() keeps the
  // core alive while the function is in use.
  Emit emitter() {
    return [this](HostEventKind kind) { emit(std::move(kind)); };
  }
  std::string engine_path() const {
    std::lock_guard lock(engine_mu);
    return engine;
  }
  std::optional<RunningServer> take_running() {
    std::lock_guard lock(state_mu);
    return std::exchange(running, std::nullopt);
  }
  // Asks the server to stop without waiting, because a destructor cannot await. The mark set here
  // catches a start that has not stored its handle yet; launch() looks at it under the same lock.
  void drop() {
    std::optional<RunningServer> taken;
    {
      std::lock_guard lock(state_mu);
      dropped = true;
      taken = std::exchange(running, std::nullopt);
    }
    // Cancelled outside the lock, so whatever wakes up can take state_mu.
    if (taken) taken->stop.cancel();
  }
  // False while a server is active; otherwise the previous handle, if any, is moved out.
  bool take_unless_active(std::optional<RunningServer>& previous) {
    // The state may already be final while the old task is still ending, so the caller must wait
    // on the handle it receives before launching.
    std::lock_guard lock(state_mu);
    if (is_active(snapshot.state)) return false;
    previous = std::exchange(running, std::nullopt);
    return true;
  }
  void launch(HostConfig config, validate::Words words, std::string engine);
};

}  // namespace detail

namespace {

using detail::ServerPlan;
using detail::SupervisorCore;

// One engine child and what watches it. Going away stops its output reader; the process
// handle kills and reaps a child still running.
struct EngineChild {
  std::unique_ptr<process::ChildProcess> process;
  rt::Bounded<std::string> lines{kLineChannel};
  rt::CancelSignal reader_stop;
  // Shared with the task that drains stderr, which has no stop signal and may outlive this object.
  std::shared_ptr<process::CappedText> err = std::make_shared<process::CappedText>(kStderrKept);
  rt::Clock::time_point started;
  SessionTracker tracker;
  std::optional<rt::Clock::time_point> test_cut;  // when the test in progress runs too long
  // Closing the channel also frees a reader that is waiting for room in it.
  ~EngineChild() {
    reader_stop.cancel();
    lines.close();
  }
};

// Why a wait ended: go_on means the output is over in watch() and the delay is over in
// wait_restart().
enum class Wake { stop, time_up, test_too_long, go_on };

// Closes the channel however the reader ends, cancellation included. watch() recognises the end of
// the output by this, so without it the wait would not end there.
struct LinesCloser {
  rt::Bounded<std::string> lines;
  ~LinesCloser() { lines.close(); }
};

// One line at a time, waiting while the channel is full so no line is lost; a line longer than
// kMaxServerLine is skipped whole.
rt::Task<void> read_server_stdout(std::unique_ptr<process::ByteSource> src,
                                  rt::Bounded<std::string> lines) {
  LinesCloser closer{lines};
  process::LineReader reader(*src, kMaxServerLine);
  for (;;) {
    std::optional<std::string> line = co_await reader.next();
    // No line means that the output has ended.
    if (!line) break;
    while (!line->empty() && (line->back() == '\r' || line->back() == '\n')) line->pop_back();
    // Bytes that are not valid UTF-8 are replaced instead of losing the line. A failed send means
    // the channel was closed and nobody reads any more.
    bool sent = co_await lines.send(decode_utf8_lossy(*line));
    if (!sent) break;
  }
}

rt::Task<void> until_cancelled(rt::CancelSignal stop, rt::Task<void> work) {
  co_await stop.guard(std::move(work));
}

// Without a time it waits on a signal that nobody sets, so it ends only when the surrounding race
// drops it.
rt::Task<void> sleep_until_opt(SupervisorClock& clock, std::optional<rt::Clock::time_point> t) {
  if (t) {
    co_await clock.sleep_until(*t);
    co_return;
  }
  rt::CancelSignal never;
  co_await never.wait();
}

// Returns null after a failed start, with the Failed event already sent, so the caller must not
// send another one. On success both outputs have their readers running.
rt::Task<std::unique_ptr<EngineChild>> start_engine(SupervisorCore& core, const ServerPlan& plan) {
  process::ChildSpec spec{plan.engine, plan.words, inherited_environment()};
  process::StartOutcome started = co_await process::spawn_child(core.runtime, std::move(spec));
  if (started.start_errno) {
    std::string guidance = fmt::format(fmt::runtime(linux_texts::kEngineNotStarted),
                                       process::os_error_text(*started.start_errno));
    core.emit(HostEventKind::Failed{HostFailure::EngineUnavailable{std::move(guidance)}});
    co_return nullptr;
  }
  auto ex = co_await asio::this_coro::executor;
  auto child = std::make_unique<EngineChild>();
  // From here the handle owns the process, so leaving early for any reason kills and reaps it.
  child->process = std::make_unique<process::ChildProcess>(ex, started.pid, started.pidfd);
  auto out = std::make_unique<process::PipeSource>(ex, started.out_fd);
  auto err = std::make_unique<process::PipeSource>(ex, started.err_fd);
  // Not fatal: the server runs on, but the user is told that it may survive a crash of the app.
  if (started.deathsig_errno) {
    const std::string error = fmt::format(fmt::runtime(linux_texts::kTieFailed),
                                          process::os_error_text(*started.deathsig_errno));
    rt::log_event(spdlog::level::warn, kLogTarget,
                  "kill-on-close protection unavailable for the engine", {{"error", error}});
    core.emit(HostEventKind::Warning{fmt::format(fmt::runtime(kTiedWarning), error)});
  }
  core.runtime.spawn(process::drain_capped(std::move(err), child->err), "host engine stderr");
  core.runtime.spawn(
      until_cancelled(child->reader_stop, read_server_stdout(std::move(out), child->lines)),
      "host engine stdout");
  // The listen grace and the stable-run test both count from this moment.
  child->started = core.clock->now();
  co_return child;
}

// Hands one line to the reduction and times a test that it opens against the test limit.
void take_line(SupervisorCore& core, const ServerPlan& plan, EngineChild& child,
               const std::string& line) {
  // Read before the line's events go out: whoever sees ClientConnected may move the clock.
  const auto now = core.clock->now();
  const auto finished = child.tracker.finished;
  const bool was_active = child.tracker.active.has_value();
  handle_server_line(core.emitter(), plan.config, child.tracker, line);
  // With a limit of 60 s, a test opened at second 10 gets its cut at 70, and later interval lines
  // leave it there. If a second start replaces an open test, active stays set but finished goes up
  // by one, which is how the new test is noticed and given its own cut.
  if (!child.tracker.active) {
    child.test_cut.reset();
  } else if ((!was_active || child.tracker.finished != finished) && core.config.test_limit) {
    child.test_cut = now + *core.config.test_limit;
  }
}

// The sooner of two optional times; an absent one does not count.
std::optional<rt::Clock::time_point> earliest(std::optional<rt::Clock::time_point> a,
                                              std::optional<rt::Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// Until a stop request, the deadline, a test past the test limit or the end of the output; the
// branches are looked at in that order, then the lines, then the listen grace.
rt::Task<Wake> watch(SupervisorCore& core, const ServerPlan& plan, EngineChild& child,
                     const rt::CancelSignal& stop) {
  const Emit emit = core.emitter();
  const auto grace_at = child.started + core.config.listen_grace;
  bool grace_fired = false;
  // A line won by the race below is kept here and handled on the next turn, after the stop and
  // time checks.
  std::optional<std::string> pending;
  for (;;) {
    if (stop.is_cancelled()) co_return Wake::stop;
    if (plan.deadline && core.clock->now() >= *plan.deadline) co_return Wake::time_up;
    if (child.test_cut && core.clock->now() >= *child.test_cut) co_return Wake::test_too_long;
    if (!pending) pending = child.lines.try_recv();
    if (pending) {
      take_line(core, plan, child, *pending);
      pending.reset();
      // Goes back to the checks after each line, so a busy engine cannot hold off a stop or a
      // deadline.
      continue;
    }
    // Closed alone is not enough: lines still queued are handled first, as they may hold the end
    // of a test or the error that explains the exit.
    if (child.lines.is_closed() && child.lines.size() == 0) co_return Wake::go_on;
    const bool grace_pending = !grace_fired && !child.tracker.listening_announced;
    if (grace_pending && core.clock->now() >= grace_at) {
      grace_fired = true;
      // Silence for the length of the grace counts as listening if the process is still alive. A
      // child that has already exited is not announced, so classify() reports a failed start
      // instead of restarting it.
      if (!child.process->try_reap()) announce_listening(emit, plan.config, child.tracker);
      continue;
    }
    // Sleeps until the next moment at which one of the checks above could change its answer; the
    // loop then looks at all of them again.
    auto wake = earliest(plan.deadline, child.test_cut);
    if (grace_pending) wake = earliest(wake, grace_at);
    auto got = co_await rt::race(stop.wait(),
                                 rt::race(child.lines.recv(), sleep_until_opt(*core.clock, wake)));
    if (got.index() == 1 && std::get<1>(got).index() == 0) {
      pending = std::move(std::get<0>(std::get<1>(got)));
    }
  }
}

// Kills the child, waits a bounded time for its exit and closes an open test as interrupted. Lines
// still queued are not read. Callers send their Stopped event afterwards, so the test's event
// precedes it.
rt::Task<void> stop_child(SupervisorCore& core, EngineChild& child) {
  child.process->signal(SIGKILL);
  co_await child.process->wait_exit(kReapAfterKill);
  child.reader_stop.cancel();
  finish_session(core.emitter(), child.tracker, std::nullopt, SessionOutcome::interrupted);
}

// exit_code stays empty when the child had to be killed because it lingered after its output
// ended.
struct ChildEnd {
  std::optional<int> exit_code;
  std::string err_text;
};

// Runs when the output is over: gives the process a short time to exit by itself, then kills it,
// and gathers its error text.
rt::Task<ChildEnd> collect_end(SupervisorCore& core, EngineChild& child) {
  ChildEnd end;
  bool exited = co_await child.process->wait_exit(kExitAfterOutput);
  if (exited) {
    end.exit_code = child.process->exit_code();
  } else {
    child.process->signal(SIGKILL);
    co_await child.process->wait_exit(kReapAfterKill);
  }
  auto err_done = child.err->ended();
  // Waits for the drain task so the text is complete, but not without limit; on a timeout whatever
  // has arrived so far is used.
  co_await rt::with_timeout(err_done.wait_for([](bool d) { return d; }), kStderrAfterExit);
  end.err_text = decode_utf8_lossy(child.err->bytes());
  finish_session(core.emitter(), child.tracker, std::nullopt, SessionOutcome::interrupted);
  co_return end;
}

// Takes the first source that has something to say: the first non-blank line of stderr, the last
// error in the JSON output, the exit code, a general sentence. From "\n  bind failed \nmore" it
// takes "bind failed".
std::string end_reason(const SessionTracker& tracker, const ChildEnd& end) {
  std::string_view rest = end.err_text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = trim_white_space(rest.substr(0, nl));
    if (!line.empty()) return std::string(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (tracker.last_error) return *tracker.last_error;
  if (end.exit_code) return fmt::format("The server exited with code {}", *end.exit_code);
  return "The server stopped unexpectedly";
}

// The event that ends the server, or none with the reason for a restart.
struct Verdict {
  std::optional<HostEventKind> terminal;
  std::string reason;
};

// The order matters. A listening failure wins over everything, as a restart would meet it again.
// Next, a one-test server is done if a test was closed or the engine exited with 0; an empty exit
// code does not equal 0.
Verdict classify(const ServerPlan& plan, const SessionTracker& tracker, const ChildEnd& end) {
  if (tracker.pending_failure) return {HostEventKind::Failed{*tracker.pending_failure}, {}};
  if (plan.one_test && (tracker.finished > 0 || end.exit_code == 0)) {
    return {HostEventKind::Stopped{StopReason::one_test_done}, {}};
  }
  std::string reason = scrub_engine_name(end_reason(tracker, end));
  // A server that never listened is reported, not restarted.
  if (!tracker.listening_announced) return {HostEventKind::Failed{HostFailure::Other{reason}}, {}};
  return {std::nullopt, std::move(reason)};
}

// Waits out the restart delay, but ends early on a stop request or at the server's deadline. The
// loop checks the clock again after each wake instead of trusting the sleep.
rt::Task<Wake> wait_restart(SupervisorCore& core, const ServerPlan& plan,
                            const rt::CancelSignal& stop, rt::Clock::time_point wake) {
  for (;;) {
    if (stop.is_cancelled()) co_return Wake::stop;
    const auto now = core.clock->now();
    if (plan.deadline && now >= *plan.deadline) co_return Wake::time_up;
    if (now >= wake) co_return Wake::go_on;
    const auto until = plan.deadline ? std::min(*plan.deadline, wake) : wake;
    co_await rt::race(stop.wait(), core.clock->sleep_until(until));
  }
}

// Meant for stop and time_up only; callers sort out the other values first.
HostEventKind stopped(Wake w) {
  return HostEventKind::Stopped{w == Wake::stop ? StopReason::user_requested : StopReason::time_up};
}

// Sets the server's end mark however its task ends, cancellation included.
struct EndMark {
  rt::CancelSignal ended;
  ~EndMark() { ended.cancel(); }
};

// The life of one server across all its children. Each way out sends a final event first, apart
// from a cancelled task, and the end mark is set last.
rt::Task<void> supervise(std::shared_ptr<SupervisorCore> core, ServerPlan plan,
                         rt::CancelSignal stop, rt::CancelSignal ended) {
  // Declared before the loop's child, so it is destroyed after it: whoever waits for the mark
  // finds the child handle already released.
  EndMark mark{ended};
  std::uint32_t attempt = 0;
  for (;;) {
    std::unique_ptr<EngineChild> child = co_await start_engine(*core, plan);
    if (!child) co_return;
    const Wake watched = co_await watch(*core, plan, *child, stop);
    if (watched == Wake::test_too_long) {
      // Ends the test as the engine's own limit would: a fresh engine, no restart counted.
      co_await stop_child(*core, *child);
      continue;
    }
    if (watched != Wake::go_on) {
      co_await stop_child(*core, *child);
      // The child goes before the event, so a listener that sees Stopped does not find the old
      // process handle still in place. The terminal case below keeps the same order.
      child.reset();
      core->emit(stopped(watched));
      co_return;
    }
    const ChildEnd end = co_await collect_end(*core, *child);
    Verdict verdict = classify(plan, child->tracker, end);
    if (verdict.terminal) {
      child.reset();
      core->emit(std::move(*verdict.terminal));
      co_return;
    }
    const auto now = core->clock->now();
    // A child that ran for at least stable_run starts the count again. After attempts 1, 2 and 3
    // in quick succession, one long run makes the next attempt 1, with the shortest delay; a short
    // run makes it 4.
    attempt = now - child->started >= core->config.stable_run ? 1 : attempt + 1;
    const rt::Duration delay = restart_delay(core->config, attempt);
    child.reset();
    const auto delay_ms = std::chrono::duration_cast<std::chrono::milliseconds>(delay).count();
    core->emit(HostEventKind::Restarting{attempt, static_cast<std::uint64_t>(delay_ms),
                                         std::move(verdict.reason)});
    // Measured from the child's end, not from the time the event was sent.
    const Wake waited = co_await wait_restart(*core, plan, stop, now + delay);
    if (waited != Wake::go_on) {
      core->emit(stopped(waited));
      co_return;
    }
  }
}

}  // namespace

void detail::SupervisorCore::launch(HostConfig cfg, validate::Words words, std::string path) {
  // cfg is copied into the plan and read again below, so it may be moved only once the Starting
  // event is built.
  ServerPlan plan{cfg, std::move(words), std::move(path), std::nullopt, false};
  if (const auto* m = std::get_if<StopAfter::Minutes>(&cfg.stop_after.value)) {
    // Here config is the supervisor's own settings, not the host config. With a unit of one
    // minute, 5 minutes give a deadline five minutes after launch.
    plan.deadline = clock->now() + config.minute_unit * m->minutes;
  }
  plan.one_test = std::holds_alternative<StopAfter::OneTest>(cfg.stop_after.value);
  RunningServer server;
  {
    std::lock_guard lock(state_mu);
    // Always the first event of a new server, visible before its task sends anything.
    emit_locked(HostEventKind::Starting{std::move(cfg)});
    // If the Supervisor went away meanwhile, the handle is not stored and the task finds its stop
    // request already set.
    if (dropped) {
      server.stop.cancel();
    } else {
      // Stored under the same lock as the Starting event, so a stop never finds an active state
      // without its handle.
      running = server;
    }
  }
  if (!runtime.spawn(supervise(shared_from_this(), std::move(plan), server.stop, server.ended),
                     "host server")) {
    // The task will not run, so its mark is set here; otherwise a later start or stop would wait
    // for it without end.
    server.ended.cancel();
    emit(HostEventKind::Stopped{StopReason::user_requested});  // the program is closing
  }
}

// Doubles the base for each attempt up to the cap. With base 1 s and cap 30 s, attempts 1 to 5
// wait 1, 2, 4, 8 and 16 s, and attempt 6 gets 30 s. Attempt 0 counts as 1, and the doubling stops
// at 2^16.
rt::Duration restart_delay(const SupervisorConfig& config, std::uint32_t attempt) {
  const std::uint32_t exponent =
      std::min<std::uint32_t>(std::max<std::uint32_t>(attempt, 1) - 1, 16);
  const auto base = config.restart_delay_base.count();
  const auto factor = static_cast<rt::Duration::rep>(1) << exponent;
  // Compares by division, because multiplying first could overflow.
  if (base > 0 && base > config.restart_delay_cap.count() / factor) return config.restart_delay_cap;
  return std::min(rt::Duration(base * factor), config.restart_delay_cap);
}

// Names one run of the supervisor, so sequence numbers from different runs can be told apart. It
// joins the clock in nanoseconds and the process id in hex; process id 4660 ends it with "-1234".
std::string make_epoch() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  const std::uint64_t since = ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
  return fmt::format("{:x}-{:x}", since, static_cast<unsigned>(::getpid()));
}

Supervisor::Supervisor(rt::Runtime& runtime, std::string program, SupervisorConfig config,
                       ArgsFunction args, std::shared_ptr<SupervisorClock> clock)
    : core_(std::make_shared<detail::SupervisorCore>(runtime, std::move(program), config,
                                                     std::move(args), std::move(clock))) {}

Supervisor::~Supervisor() { core_->drop(); }

// Takes effect at the next start(). A running server keeps the path in its plan, also for its
// restarts.
void Supervisor::set_engine(std::string path) {
  std::lock_guard lock(core_->engine_mu);
  core_->engine = std::move(path);
}

// The config is checked before the lock is taken, so a bad one is refused even while a server runs
// or another start is waiting.
rt::Task<HostResult<Done>> Supervisor::start(HostConfig config) {
  // Keeps the core alive across the waits below, even if the Supervisor is destroyed meanwhile.
  auto core = core_;
  validate::WordsOrProblem words = core->args(config);
  if (const auto* problem = std::get_if<ConfigProblem>(&words)) {
    co_return HostError::invalid_config(*problem);
  }
  std::string engine = core->engine_path();
  auto guard = co_await core->control.lock();
  std::optional<detail::RunningServer> previous;
  if (!core->take_unless_active(previous)) co_return HostError::already_running();
  // The last server has sent its final event but its task may not be over yet. The wait happens
  // with control held, which cannot block that task since it never takes control.
  if (previous) co_await previous->ended.wait();
  core->launch(std::move(config), std::get<validate::Words>(std::move(words)), std::move(engine));
  co_return Done{};
}

// Returns once the server task has ended, and at once when there is none. If the server had
// already finished by itself, its mark is set and the wait is short.
rt::Task<void> Supervisor::stop() {
  auto core = core_;
  auto guard = co_await core->control.lock();
  std::optional<detail::RunningServer> running = core->take_running();
  if (!running) co_return;
  running->stop.cancel();
  co_await running->ended.wait();
}

HostSnapshot Supervisor::status() const {
  std::lock_guard lock(core_->state_mu);
  return core_->snapshot;
}

// Snapshot and receiver are taken under one lock, so the first event received is the one right
// after the snapshot's last_seq.
HostSubscription Supervisor::subscribe() const {
  std::lock_guard lock(core_->state_mu);
  return HostSubscription{core_->snapshot, core_->events.subscribe()};
}

HostState Supervisor::state() const {
  std::lock_guard lock(core_->state_mu);
  return core_->snapshot.state;
}

void Supervisor::emit(HostEventKind kind) const { core_->emit(std::move(kind)); }

}  // namespace vantrel::host
