// The run commands: the engine's status, the option check and preview, starting, following and
// stopping a run. The engine's errors become command errors here.
#include "app/engine/require_engine.h"
#include "commands/area_commands.h"
#include "engine/command_line.h"
#include "engine/executable.h"
#include "engine/run_config.h"
#include "runtime/log_line.h"
#include "vantrel-protocol/live.h"
#include "vantrel-protocol/run.h"
#include "vantrel-protocol/test_config.h"
#include "vantrel-protocol/test_request.h"
#include "vantrel-protocol/text.h"

namespace vantrel::app {
namespace {

// The target name that this file's log events are written under.
constexpr std::string_view kTarget = "vantrel_lib::commands";

CommandError run_error(const engine::OptionError& error) {
  return CommandError::from_message("invalidOptions", error.message());
}

// Expects an object such as {"values": {"threads": "4"}} and returns the inner pairs. A number in
// place of the text, 4 instead of "4", is rejected, and keys beside values are ignored.
engine::OptionValues read_option_values(const Args& args, std::string_view key) {
  const Json* v = args.find(key);
  if (!v) args.missing(key);
  if (!v->is_object()) args.fail(key, "expected an object");
  auto values = v->find("values");
  if (values == v->end() || !values->is_object()) args.fail(key, "missing key `values`");
  engine::OptionValues out;
  for (const auto& [id, value] : values->items()) {
    if (!value.is_string()) args.fail(key, "option values must be texts");
    out.values[id] = value.get<std::string>();
  }
  return out;
}

// Waits for the run's end and hands its record to the window layer's notice.
rt::Task<void> notify_when_finished(ContextPtr ctx, std::shared_ptr<engine::RunManager> runs,
                                    std::string run_id) {
  auto finished = co_await runs->wait_finished(run_id);
  // Nothing is reported if the run is no longer known or the window layer has set no callback.
  if (!finished || !ctx->shell.run_ended) co_return;
  ctx->shell.run_ended(finished->run);
}

rt::Task<Answer> answer_engine_status(ContextPtr ctx) {
  const AppState& state = *ctx->shared.app;
  // With no way to locate the engine, the answer is a default status and not an error.
  if (!state.locate_engine) co_return ok_json(vantrel::to_json(EngineStatus{}));
  EngineStatus status = co_await state.locate_engine();
  co_return ok_json(vantrel::to_json(status));
}

// Who starts the run: the accounts state and its sign-in, read once.
struct Starter {
  std::shared_ptr<Accounts> accounts;
  AccountState state = AccountState::signed_out;
};

// The run start's gates before the engine: the accounts state, the sign-in, a required update.
Expected<Starter> start_gate(const CommandContext& ctx) {
  // Nothing is awaited in these gates, so a refused start costs no engine lookup and leaves
  // running probes alone.
  auto accounts = ctx.shared.app->accounts();
  if (std::holds_alternative<CommandError>(accounts))
    return CommandError::make("signInUnavailable",
                              "This copy of the app cannot sign in, so it cannot run tests. "
                              "Install the latest version.");
  Starter starter{std::get<std::shared_ptr<Accounts>>(accounts), AccountState::signed_out};
  starter.state = starter.accounts->sign_in_state();
  // Only an expired sign-in stops the start; a signed-out person passes.
  if (starter.state == AccountState::expired)
    return CommandError::make("signInRequired",
                              "Your sign-in has expired. Sign in again to start a test.");
  if (auto e = check_update_required(*ctx.shared.updates, std::chrono::system_clock::now()))
    return *e;
  return starter;
}

// A signed-in person's results are kept in the account: consent is turned on when it is not.
rt::Task<void> turn_on_consent(ContextPtr ctx, std::shared_ptr<Accounts> auth) {
  // The consent is read from the database: off the worker threads.
  auto read_consent = [auth] { return auth->sync_consent(); };
  std::optional<bool> consent = co_await ctx->runtime->run_blocking(std::move(read_consent));
  // The consent may be true, false or unknown; the last two both lead to turning it on.
  if (consent == true) co_return;
  // A returned failure is only logged, so it does not keep the test from starting.
  if (auto failure = co_await auth->set_sync_consent(true))
    rt::log_event(spdlog::level::warn, kTarget, "could not turn on keeping results in the account",
                  {{"error", *failure}});
}

// The order matters: gates, engine, consent, route gate, probes, then the run. The steps that can
// refuse the start come before the ones that disturb other work.
rt::Task<Answer> start(ContextPtr ctx, TestRequest request) {
  const AppState& state = *ctx->shared.app;
  auto starter = start_gate(*ctx);
  if (auto* e = std::get_if<CommandError>(&starter)) co_return *e;
  auto engine_path = co_await require_engine(state.locate_engine);
  if (auto* e = std::get_if<EngineProblem>(&engine_path)) co_return engine_command_error(*e);
  // Refers into the local variant, which stays in the coroutine frame until the end.
  const Starter& who = std::get<Starter>(starter);
  if (who.state == AccountState::signed_in) co_await turn_on_consent(ctx, who.accounts);
  { auto permit = co_await ctx->shared.route_gate->lock(); }
  // The block above waits until the route gate is free and gives it back at its closing brace, so
  // it is not held during the run. Probes are stopped next, since they would measure beside the
  // test.
  ctx->shared.app->probes->cancel_probes();
  request.targets = engine::sort_targets_by_latency(*state.probes, std::move(request.targets));
  // The path must be set before start is called, as the manager gets it from nowhere else in this
  // function.
  state.runs->set_engine(std::get<std::string>(engine_path));
  auto started = state.runs->start(request);
  if (auto* e = std::get_if<engine::StartError>(&started)) co_return from_start_error(*e);
  // A round that registered after the first stop and looked before the run was in flight would
  // measure beside the test; any later round sees the run.
  state.probes->cancel_probes();
  const std::string& id = std::get<std::string>(started);
  // The watcher runs by itself with its own copies of the id and the manager, so the answer does
  // not wait for the run's end.
  ctx->runtime->spawn(notify_when_finished(ctx, state.runs, id), "notify_when_finished");
  co_return ok_value(Json(id));
}

rt::Task<Answer> subscribe(ContextPtr ctx, std::string run_id, ChannelPtr channel) {
  auto runs = ctx->shared.app->runs;
  auto sub = runs->subscribe(run_id);
  if (!sub) co_return CommandError::make("unknownRun", "That test is no longer available.");
  // The snapshot is the direct answer; later events go through the channel.
  std::string snapshot = vantrel::to_json(sub->snapshot);
  // Tells the forwarder which intervals the snapshot already holds, so they are not sent twice.
  std::uint64_t last = sub->snapshot.last_seq;
  ctx->runtime->spawn(forward_run_events(run_id, runs, std::move(sub->events), channel, last),
                      "forward_run_events");
  co_return ok_json(std::move(snapshot));
}

rt::Task<Answer> stop(ContextPtr ctx) {
  auto run = co_await ctx->shared.app->runs->stop();
  // Answers null when stop returns no run.
  co_return run ? ok_json(vantrel::to_json(*run)) : ok_null();
}

rt::Task<Answer> active(ContextPtr ctx) {
  auto run = ctx->shared.app->runs->active_run();
  co_return run ? ok_json(vantrel::to_json(*run)) : ok_null();
}

// The engine target of a preview: a listed server's address, or the typed address trimmed.
rt::Task<Expected<engine::Target>> preview_target(ContextPtr ctx, const TestConfig& config) {
  if (const auto* known = std::get_if<target::Known>(&config.target.value)) {
    ServerSnapshot snapshot = co_await ctx->shared.app->servers->load(false);
    // A listed server is looked up again by id, so the preview uses its current host and port, not
    // values kept in the configuration.
    for (const auto& s : snapshot.servers)
      if (s.id == known->server_id) co_return engine::Target{s.host, s.port};
    co_return CommandError::make(
        "unknownServer",
        "That server is no longer in the list. Refresh, or enter its address directly.");
  }
  const auto& address = std::get<target::Address>(config.target.value);
  engine::Target target{std::string(trim_white_space(address.host)), address.port};
  // Tested after trimming, so an address made of white space counts as empty.
  if (target.host.empty())
    co_return CommandError::make("invalidAddress", "Enter an address to test against.");
  co_return target;
}

// Builds the words without starting the engine. An unknown server, an empty address or a bad
// option ends it with an error.
rt::Task<Answer> preview(ContextPtr ctx, TestConfig config) {
  auto target = co_await preview_target(ctx, config);
  if (auto* e = std::get_if<CommandError>(&target)) co_return *e;
  auto words = engine::engine_args(std::get<engine::Target>(target),
                                   engine::options_from_config(config), engine::kPlatform);
  if (auto* e = std::get_if<engine::OptionError>(&words)) co_return run_error(*e);
  // The program name comes first and each word stays its own element, so arguments containing
  // spaces keep their borders.
  Json out = Json::array({std::string(engine::kEngineProgramName)});
  for (auto& w : std::get<std::vector<std::string>>(words)) out.push_back(w);
  co_return ok_value(out);
}

}  // namespace

// Start errors other than already_running are reported as invalidOptions.
CommandError from_start_error(const engine::StartError& error) {
  return CommandError::from_message(
      error.kind == engine::StartError::Kind::already_running ? "alreadyRunning" : "invalidOptions",
      error.text());
}

rt::Task<void> forward_run_events(std::string run_id, std::shared_ptr<engine::RunManager> runs,
                                  engine::RunEvents::Receiver events, ChannelPtr channel,
                                  std::uint64_t last) {
  for (;;) {
    // The result is an event, the end of the stream, or a notice that this reader fell behind and
    // lost events.
    auto next = co_await events.recv();
    if (auto* event = std::get_if<RunEvent>(&next)) {
      if (auto* interval = std::get_if<RunEvent::Interval>(&event->value)) {
        // Only intervals carry a sequence number. With last at 5, interval 5 is dropped, interval
        // 6 is sent and last becomes 6.
        if (interval->seq <= last) continue;
        last = interval->seq;
      }
      // A failed send means the page's side is gone, so the forwarder ends.
      if (!channel->send(vantrel::to_json(*event))) co_return;
      continue;
    }
    if (std::holds_alternative<rt::Closed>(next)) co_return;
    // Lagged: send what was missed from a fresh snapshot, then the run's current state.
    auto again = runs->subscribe(run_id);
    // The run is no longer held, so there is nothing left to catch up from.
    if (!again) co_return;
    const auto& snap = again->snapshot;
    // Sample i has sequence number i + 1. With last at 5 and 8 samples, indexes 0 to 4 are skipped
    // and intervals 6, 7 and 8 are sent.
    for (std::size_t i = 0; i < snap.samples.size(); ++i) {
      std::uint64_t seq = i + 1;
      if (seq <= last) continue;
      RunEvent e{RunEvent::Interval{run_id, seq, snap.samples[i]}};
      if (!channel->send(vantrel::to_json(e))) co_return;
    }
    last = snap.last_seq;
    if (!channel->send(vantrel::to_json(engine::terminal_event(snap.run)))) co_return;
    // After one of these end states no further event is needed. Otherwise the loop goes on with
    // the new receiver.
    if (snap.run.state == RunState::completed || snap.run.state == RunState::failed ||
        snap.run.state == RunState::cancelled)
      co_return;
    // The lagged receiver is replaced by the one that came with the snapshot; intervals found in
    // both are dropped by the sequence check above.
    events = std::move(again->events);
  }
}

namespace run_commands {

CommandDef engine_status(ContextPtr ctx) {
  return task_command([ctx](const Args&) { return [ctx] { return answer_engine_status(ctx); }; });
}

// A sync command, so the check runs during dispatch. The port is read as text and left for the
// check to judge.
CommandDef check_options(ContextPtr) {
  return sync_command([](const Args& a) {
    std::string host = a.text("host");
    std::string port = a.text("port");
    engine::OptionValues values = read_option_values(a, "options");
    return ok_json(engine::options::check(host, port, values, engine::kPlatform).to_json());
  });
}

CommandDef preview_command(ContextPtr ctx) {
  return task_command([ctx](const Args& a) {
    auto config = read_record<TestConfig>(a, "config");
    return [ctx, config = std::move(config)] { return preview(ctx, config); };
  });
}

CommandDef start_run(ContextPtr ctx) {
  return task_command([ctx](const Args& a) {
    // The request is parsed during dispatch, so a malformed one is rejected before any gate or
    // engine lookup.
    auto request = read_record<TestRequest>(a, "request");
    return [ctx, request = std::move(request)] { return start(ctx, request); };
  });
}

CommandDef subscribe_run(ContextPtr ctx) {
  return task_command([ctx](const Args& a) {
    std::string run_id = a.text("runId");
    // Opened during dispatch; the forwarder then shares the channel for as long as it runs.
    ChannelPtr channel = a.channel("channel");
    return [ctx, run_id, channel] { return subscribe(ctx, run_id, channel); };
  });
}

CommandDef stop_run(ContextPtr ctx) {
  return task_command([ctx](const Args&) { return [ctx] { return stop(ctx); }; });
}

CommandDef active_run(ContextPtr ctx) {
  return task_command([ctx](const Args&) { return [ctx] { return active(ctx); }; });
}

}  // namespace run_commands
}  // namespace vantrel::app
