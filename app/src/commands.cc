/*
 * Registers the window, engine, run and history commands on a dispatcher and holds the helpers
 * they share. A command reads its arguments first and then returns a closure that makes the task,
 * so a bad argument is reported before any work starts. The tasks reach the program's state
 * through the shared context and answer with JSON, null or a CommandError. A test passes through
 * start_run, which checks accounts, updates and the engine before starting it; subscribe_run then
 * returns a snapshot and leaves forward_run_events sending the later events to a channel.
 */
#include "app/commands.h"

#include "app/commands/route.h"
#include "app/logging.h"
#include "app/os_info.h"
#include "engine/command_line.h"
#include "engine/executable.h"
#include "engine/run_config.h"
#include "vantrel-protocol/json.h"
#include "vantrel-protocol/live.h"
#include "vantrel-protocol/run.h"
#include "vantrel-protocol/test_config.h"
#include "vantrel-protocol/test_request.h"

namespace vantrel::app {
namespace {

constexpr std::string_view kTarget = "vantrel_lib::commands";

// Parses the argument's JSON text into T and reports a parse failure under the argument's key.
// args.fail must not return, since nothing is returned after it.
template <class T>
T read_record(const Args& args, std::string_view key, bool null_if_missing = false) {
  std::string text = args.json_text(key, null_if_missing);
  try {
    return vantrel::from_json<T>(text);
  } catch (const std::exception& e) {
    args.fail(key, e.what());
  }
}

Answer store_error(const std::exception& e) {
  return CommandError::from_message("storeError", e.what());
}

// Expects an object holding a `values` object whose members are texts: {"values": {"a": "5"}}
// gives out.values["a"] = "5", while the number 5 fails. An empty `values` is accepted and gives
// no options. The checks rely on args.fail not returning, because v and values are dereferenced
// right after them.
engine::OptionValues read_option_values(const Args& args, std::string_view key) {
  const Json* v = args.find(key);
  if (!v) args.fail(key, "command is missing required key");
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
rt::Task<void> notify_when_finished(std::shared_ptr<CommandContext> ctx,
                                    std::shared_ptr<engine::RunManager> runs, std::string run_id) {
  // An empty result means there is no finished record to hand over, so no notice is given. The
  // parameters are taken by value because this task is spawned and outlives the start_run call
  // that made it.
  auto finished = co_await runs->wait_finished(run_id);
  if (!finished || !ctx->shell.run_ended) co_return;
  ctx->shell.run_ended(finished->run);
}

}  // namespace

// Any kind other than AlreadyRunning is reported as invalidOptions.
CommandError from_start_error(const engine::StartError& error) {
  return CommandError::from_message(
      error.kind == engine::StartError::Kind::AlreadyRunning ? "alreadyRunning" : "invalidOptions",
      error.text());
}

// Answers the engine's path or the reason there is none. The checks go from general to specific:
// no locator, engine not available, engine without the JSON stream. Only then is a path chosen,
// the resolved one first and the bundled one second. The engine's own guidance replaces the fixed
// text when present. The state is held by reference across the await, so the caller must keep it
// alive.
rt::Task<Expected<std::string>> require_engine(const AppState& state) {
  if (!state.locate_engine)
    co_return CommandError::make("engineUnavailable",
                                 "The measurement engine could not be located.");
  EngineStatus status = co_await state.locate_engine();
  if (!status.available)
    co_return CommandError::from_message(
        "engineUnavailable", status.guidance.value_or("The measurement engine is not available."));
  if (!status.supports_json_stream)
    co_return CommandError::from_message(
        "engineTooOld", status.guidance.value_or(
                            "This engine cannot report live results. Install the latest version of "
                            "the app."));
  if (status.resolved_path) co_return *status.resolved_path;
  if (auto beside = engine::bundled_engine_path()) co_return beside->string();
  co_return CommandError::make("engineUnavailable", "The measurement engine could not be located.");
}

// Sends a run's events to the channel until the run ends, the source closes or the channel refuses
// a send. last is the highest interval number the receiver already has, at first the one in the
// snapshot subscribe_run answered with.
rt::Task<void> forward_run_events(std::string run_id, std::shared_ptr<engine::RunManager> runs,
                                  engine::RunEvents::Receiver events, ChannelPtr channel,
                                  std::uint64_t last) {
  for (;;) {
    auto next = co_await events.recv();
    if (auto* event = std::get_if<RunEvent>(&next)) {
      if (auto* interval = std::get_if<RunEvent::Interval>(&event->value)) {
        // An interval can be both in the snapshot and in the queue; dropping numbers up to last
        // keeps it from being sent twice. Other events carry no such check and are passed on.
        if (interval->seq <= last) continue;
        last = interval->seq;
      }
      if (!channel->send(vantrel::to_json(*event))) co_return;
      continue;
    }
    if (std::holds_alternative<rt::Closed>(next)) co_return;
    // Lagged: send what was missed from a fresh snapshot, then the run's current state.
    auto again = runs->subscribe(run_id);
    if (!again) co_return;
    const auto& snap = again->snapshot;
    for (std::size_t i = 0; i < snap.samples.size(); ++i) {
      // Samples are numbered from 1 by their position. With last = 3 and six samples, numbers 1 to
      // 3 are skipped and 4, 5 and 6 are sent. This holds only while the snapshot keeps the
      // samples from the very first one.
      std::uint64_t seq = i + 1;
      if (seq <= last) continue;
      RunEvent e{RunEvent::Interval{run_id, seq, snap.samples[i]}};
      if (!channel->send(vantrel::to_json(e))) co_return;
    }
    // Moved forward before listening again, so that intervals just sent from the snapshot are
    // dropped if the new receiver delivers them too.
    last = snap.last_seq;
    if (!channel->send(vantrel::to_json(engine::terminal_event(snap.run)))) co_return;
    // A finished run has nothing more to report, so the loop ends here; otherwise it goes on with
    // the receiver that belongs to this snapshot.
    if (snap.run.state == RunState::completed || snap.run.state == RunState::failed ||
        snap.run.state == RunState::cancelled)
      co_return;
    events = std::move(again->events);
  }
}

// Hides the window only once the tray is ready, since without a tray there would be no icon to
// bring it back; otherwise closing quits. With the tray ready but no hide callback set, nothing
// happens.
void close_main_window(const CommandContext& ctx) {
  if (ctx.shared.tray_ready->load()) {
    if (ctx.shell.hide) ctx.shell.hide();
    return;
  }
  if (ctx.shell.quit) ctx.shell.quit();
}

// Many of the inner closures below are coroutine lambdas. Such a coroutine reads its captures
// through the closure object and not from its own frame, so the closure has to stay alive until
// its task has finished.
void register_commands(Dispatcher& d, std::shared_ptr<CommandContext> ctx) {
  add_route_commands(d, ctx);
  d.add("hide_window", task_command([ctx](const Args&) {
          return [ctx]() -> rt::Task<Answer> {
            close_main_window(*ctx);
            co_return ok_null();
          };
        }));

  d.add("engine_status", task_command([ctx](const Args&) {
          return [ctx]() -> rt::Task<Answer> {
            const AppState& state = *ctx->shared.app;
            // Without a locator the answer is a default EngineStatus and not an error, unlike
            // require_engine, so the caller can always show a status.
            if (!state.locate_engine) co_return ok_json(vantrel::to_json(EngineStatus{}));
            EngineStatus status = co_await state.locate_engine();
            co_return ok_json(vantrel::to_json(status));
          };
        }));

  d.add("bootstrap", task_command([ctx](const Args&) {
          return [ctx]() -> rt::Task<Answer> {
            const AppState& state = *ctx->shared.app;
            Bootstrap answer;
            // Without a locator the engine field keeps its default, and the rest of the answer is
            // still filled in.
            if (state.locate_engine) answer.engine = co_await state.locate_engine();
            answer.servers = co_await state.servers->load(false);
            answer.active_run = state.runs->active_run();
            answer.app_version = state.app_version;
            try {
              co_return ok_json(vantrel::to_json(answer));
            } catch (const JsonError& e) {
              co_return CommandError::from_message("unexpected", e.what());
            }
          };
        }));

  d.add("platform", sync_command([](const Args&) { return ok_json("\"linux\""); }));

  d.add("quit_prompt_shown", sync_command([ctx](const Args&) {
          ctx->shared.quit_prompt->signal_shown();
          return ok_null();
        }));

  d.add("check_options", sync_command([](const Args& a) {
          std::string host = a.text("host");
          std::string port = a.text("port");
          engine::OptionValues values = read_option_values(a, "options");
          return ok_json(engine::options::check(host, port, values, engine::kPlatform).to_json());
        }));

  d.add("start_run", task_command([ctx](const Args& a) {
          auto request = read_record<TestRequest>(a, "request");
          return [ctx, request = std::move(request)]() mutable -> rt::Task<Answer> {
            const AppState& state = *ctx->shared.app;
            auto accounts = state.accounts();
            if (std::holds_alternative<CommandError>(accounts))
              co_return CommandError::make("signInUnavailable",
                                           "This copy of the app cannot sign in, so it cannot run "
                                           "tests. Install the latest version.");
            auto auth = std::get<std::shared_ptr<Accounts>>(accounts);
            AccountState signed_in = auth->sign_in_state();
            // Checked before the update and engine checks, so an expired sign-in is the first
            // thing reported when several conditions fail.
            if (signed_in == AccountState::expired)
              co_return CommandError::make(
                  "signInRequired", "Your sign-in has expired. Sign in again to start a test.");
            if (auto e =
                    check_update_required(*ctx->shared.updates, std::chrono::system_clock::now()))
              co_return *e;
            auto engine_path = co_await require_engine(state);
            if (auto* e = std::get_if<CommandError>(&engine_path)) co_return *e;
            // The consent is read from the database: off the worker threads.
            std::optional<bool> consent;
            // For any other sign-in state consent stays empty and the step that turns it on is
            // skipped as well.
            if (signed_in == AccountState::signed_in) {
              auto read_consent = [auth] { return auth->sync_consent(); };
              consent = co_await ctx->runtime->run_blocking(std::move(read_consent));
            }
            // An empty optional also compares unequal to true, so both a missing choice and a
            // stored false lead to the call. A failure is only logged; the test starts all the
            // same.
            if (signed_in == AccountState::signed_in && consent != true) {
              if (auto failure = co_await auth->set_sync_consent(true))
                log::warn(kTarget, "could not turn on keeping results in the account",
                          {{"error", *failure}});
            }
            { auto permit = co_await ctx->shared.route_gate->lock(); }
            // The permit just above is released at the end of its own block, so it only waits for
            // whoever held the route gate; the sorting and the start run without holding it.
            request.targets =
                engine::sort_targets_by_latency(*state.probes, std::move(request.targets));
            // Set before start, so that the run uses the path just checked by require_engine.
            state.runs->set_engine(std::get<std::string>(engine_path));
            auto started = state.runs->start(request);
            if (auto* e = std::get_if<engine::StartError>(&started)) co_return from_start_error(*e);
            // A reference into started, which lives until the task ends; notify_when_finished
            // takes its own copy of the id.
            const std::string& id = std::get<std::string>(started);
            ctx->runtime->spawn(notify_when_finished(ctx, state.runs, id), "notify_when_finished");
            co_return ok_value(Json(id));
          };
        }));

  d.add("subscribe_run", task_command([ctx](const Args& a) {
          std::string run_id = a.text("runId");
          ChannelPtr channel = a.channel("channel");
          return [ctx, run_id, channel]() -> rt::Task<Answer> {
            auto runs = ctx->shared.app->runs;
            auto sub = runs->subscribe(run_id);
            if (!sub)
              co_return CommandError::make("unknownRun", "That test is no longer available.");
            // Snapshot and last are taken from sub before its receiver is moved into the
            // forwarding task. Both come from the same subscription, so the forwarded intervals
            // continue where the answer stops.
            std::string snapshot = vantrel::to_json(sub->snapshot);
            std::uint64_t last = sub->snapshot.last_seq;
            ctx->runtime->spawn(
                forward_run_events(run_id, runs, std::move(sub->events), channel, last),
                "forward_run_events");
            co_return ok_json(std::move(snapshot));
          };
        }));

  d.add("stop_run", task_command([ctx](const Args&) {
          return [ctx]() -> rt::Task<Answer> {
            auto run = co_await ctx->shared.app->runs->stop();
            co_return run ? ok_json(vantrel::to_json(*run)) : ok_null();
          };
        }));

  d.add("active_run", task_command([ctx](const Args&) {
          return [ctx]() -> rt::Task<Answer> {
            auto run = ctx->shared.app->runs->active_run();
            // No active run is answered with null and not with an error.
            co_return run ? ok_json(vantrel::to_json(*run)) : ok_null();
          };
        }));

  d.add(
      "preview_command", task_command([ctx](const Args& a) {
        auto config = read_record<TestConfig>(a, "config");
        return [ctx, config = std::move(config)]() -> rt::Task<Answer> {
          engine::Target target;
          if (const auto* known = std::get_if<target::Known>(&config.target.value)) {
            ServerSnapshot snapshot = co_await ctx->shared.app->servers->load(false);
            // Points into the local snapshot, so host and port are copied into target before this
            // block ends.
            const Server* found = nullptr;
            for (const auto& s : snapshot.servers) {
              if (s.id == known->server_id) {
                found = &s;
                break;
              }
            }
            if (!found)
              co_return CommandError::make(
                  "unknownServer",
                  "That server is no longer in the list. Refresh, or enter its address directly.");
            target = engine::Target{found->host, found->port};
          } else {
            const auto& address = std::get<target::Address>(config.target.value);
            // Trimmed before the empty check, so an address of spaces alone is refused as
            // invalidAddress too.
            target =
                engine::Target{std::string(engine::trim_white_space(address.host)), address.port};
            if (target.host.empty())
              co_return CommandError::make("invalidAddress", "Enter an address to test against.");
          }
          auto words =
              engine::engine_args(target, engine::options_from_config(config), engine::kPlatform);
          if (auto* e = std::get_if<engine::OptionError>(&words))
            co_return CommandError::from_message("invalidOptions", e->message());
          // The program name comes first and the arguments follow as separate array items, so an
          // argument with spaces needs no quoting here.
          Json out = Json::array({std::string(engine::kEngineProgramName)});
          for (auto& w : std::get<std::vector<std::string>>(words)) out.push_back(w);
          co_return ok_value(out);
        };
      }));

  d.add("list_runs", task_command([ctx](const Args& a) {
          // The last argument asks for null when the key is missing, so the first page can be
          // requested without a cursor.
          auto cursor = read_record<std::optional<RunCursor>>(a, "cursor", true);
          std::optional<std::uint32_t> limit;
          if (const Json* l = a.find("limit"); l && !l->is_null())
            limit = static_cast<std::uint32_t>(a.unsigned_number("limit", 0xffffffffu));
          return [ctx, cursor, limit]() -> rt::Task<Answer> {
            auto store = ctx->shared.app->store();
            if (auto* e = std::get_if<CommandError>(&store)) co_return *e;
            auto s = std::get<std::shared_ptr<store::Store>>(store);
            try {
              // The database read runs off the worker threads, and the closure's copy of s keeps
              // the store alive meanwhile. Exceptions from the read and from writing the JSON both
              // become storeError.
              RunPage page = co_await ctx->runtime->run_blocking(
                  [s, cursor, limit] { return s->list_runs(cursor, limit); });
              co_return ok_json(vantrel::to_json(page));
            } catch (const std::exception& e) {
              co_return store_error(e);
            }
          };
        }));

  d.add("get_run", task_command([ctx](const Args& a) {
          std::string id = a.text("id");
          return [ctx, id]() -> rt::Task<Answer> {
            auto store = ctx->shared.app->store();
            if (auto* e = std::get_if<CommandError>(&store)) co_return *e;
            auto s = std::get<std::shared_ptr<store::Store>>(store);
            try {
              auto read = [s, id] { return s->get_run(id); };  // named, as above
              auto run = co_await ctx->runtime->run_blocking(std::move(read));
              // An id without a stored run is answered with null; only an exception gives
              // storeError.
              co_return run ? ok_json(vantrel::to_json(*run)) : ok_null();
            } catch (const std::exception& e) {
              co_return store_error(e);
            }
          };
        }));
}

}  // namespace vantrel::app
