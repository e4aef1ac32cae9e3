// The hosting commands: starting, stopping and following the hosted server, the addresses and
// command line shown for it, and handing it to the background service. Each asks the Host for
// the current owner; host-core's errors become command errors here.
#include "app/host/host.h"
#include "app/engine/require_engine.h"
#include "commands/area_commands.h"
#include "host-core/addresses.h"
#include "host-core/validate.h"
#include "vantrel-protocol/hosting.h"

namespace vantrel::app {
namespace {

using host::HostBackend;
using host::HostError;
using host::ServiceControl;
using host::ServiceState;

// Shown by needs_install when a service is neither missing nor stopped, yet its status call fails.
// No installer is started in that case.
constexpr std::string_view kUnverifiedService =
    "The background service is running but could not be verified, so nothing was changed and no "
    "permission was requested. Restart this computer, or reinstall the app.";

Answer problem_answer(host::ConfigProblem problem) {
  return host_command_error(HostError::invalid_config(problem));
}

// Holding the shared pointer by value keeps the backend alive across the await, even if the host
// changes its owner meanwhile.
rt::Task<Answer> snapshot_of(std::shared_ptr<HostBackend> backend) {
  auto status = co_await backend->status();
  if (!status) co_return host_command_error(status.error());
  co_return ok_json(vantrel::to_json(status.value()));
}

rt::Task<Answer> start(ContextPtr ctx, HostConfig config) {
  const AppState& state = *ctx->shared.app;
  auto host = state.host;
  // The configuration is checked before anything is awaited, so a bad one changes neither the
  // engine path nor the owner.
  if (auto problem = host::validate::check(config)) co_return problem_answer(*problem);
  auto engine_path = co_await require_engine(state.locate_engine);
  if (auto* e = std::get_if<EngineProblem>(&engine_path)) co_return engine_command_error(*e);
  // Even when the service takes the start: the app's next own server uses this file.
  host->in_app().supervisor().set_engine(std::get<std::string>(engine_path));
  // The owner must be refreshed before backend() is asked, or the start could go to the side that
  // held the server earlier.
  co_await host->refresh_owner();
  // The pointer is kept so that the closing snapshot comes from the backend that took the start.
  auto backend = host->backend();
  auto started = co_await backend->start(std::move(config));
  if (!started) co_return host_command_error(started.error());
  co_return co_await snapshot_of(std::move(backend));
}

// The order is the same as in start: refresh the owner, take its backend, act on it, then answer
// with that backend's status.
rt::Task<Answer> stop(ContextPtr ctx) {
  auto host = ctx->shared.app->host;
  co_await host->refresh_owner();
  auto backend = host->backend();
  auto stopped = co_await backend->stop();
  if (!stopped) co_return host_command_error(stopped.error());
  co_return co_await snapshot_of(std::move(backend));
}

// Uses the owner as last known; unlike start, stop and subscribe, it does not refresh it first.
rt::Task<Answer> status(ContextPtr ctx) {
  co_return co_await snapshot_of(ctx->shared.app->host->backend());
}

rt::Task<Answer> subscribe(ContextPtr ctx, ChannelPtr channel) {
  auto host = ctx->shared.app->host;
  co_await host->refresh_owner();
  // If this fails and a stopped service is released, backend() is asked again rather than reused,
  // because the owner has changed. There is one retry, and its error is the one answered.
  auto sub = co_await host->backend()->subscribe();
  // A service taken to hold the server that is installed but stopped: the app holds it again.
  if (!sub && co_await host->release_stopped_service()) sub = co_await host->backend()->subscribe();
  if (!sub) co_return host_command_error(sub.error());
  // The snapshot must be turned to text before the subscription is moved into forward on the next
  // statement.
  std::string snapshot = vantrel::to_json(sub.value().snapshot);
  host->forward(std::move(sub).value(),
                [channel](std::string body) { return channel->send(std::move(body)); });
  co_return ok_json(std::move(snapshot));
}

rt::Task<Answer> addresses(ContextPtr ctx) {
  // The address source is made inside the function, so it is created, used and destroyed on the
  // blocking pool.
  auto list = [] {
    host::SystemAddressSource source;
    return host::list_host_addresses(source);
  };
  co_return ok_json(vantrel::to_json(co_await ctx->runtime->run_blocking(std::move(list))));
}

// Builds the command line without starting anything. The always-on form and the app form each come
// back as words or as the configuration problem.
rt::Task<Answer> preview(HostConfig config, bool always_on) {
  auto words =
      always_on ? host::validate::service_command(config) : host::validate::app_command(config);
  if (auto* problem = std::get_if<host::ConfigProblem>(&words)) co_return problem_answer(*problem);
  co_return ok_json(vantrel::to_json(std::get<host::validate::Words>(words)));
}

// The service's state as the record shows it; no error answer, failures become fields.
rt::Task<Answer> service_state(ContextPtr ctx) {
  auto host = ctx->shared.app->host;
  co_await host->refresh_owner();
  AlwaysOnStatus out;
  const host::ServiceAvailability found =
      co_await host->on_control([](ServiceControl& c) { return c.availability(); });
  // An empty reason is what marks the service as available, so the two fields cannot disagree.
  out.unavailable_reason = found.unavailable;
  out.available = !out.unavailable_reason;
  // Without service control, the installed and condition fields keep their defaults.
  if (out.available) {
    const ServiceState state = found.state;
    out.installed = state != ServiceState::not_installed;
    if (state == ServiceState::stopped) out.condition = ServiceCondition::stopped;
    // Neither missing nor stopped, so the service itself is asked. An answer gives ready and the
    // firewall port; a failed call gives unverified and leaves the port unset.
    if (state == ServiceState::other) {
      auto status = co_await host->service().service_status();
      out.condition = status ? ServiceCondition::ready : ServiceCondition::unverified;
      if (status) out.firewall_port = status.value().firewall_port;
    }
  }
  out.service_active = host->service_owned();
  co_return ok_json(vantrel::to_json(out));
}

// Runs the installer on the blocking pool; a worker that ends abnormally is a failed install.
rt::Task<std::optional<host::InstallError>> run_installer(host::Host& host, std::uint16_t port) {
  try {
    // An empty result means the installation worked; a value is the error that ended it.
    auto install = [port](ServiceControl& c) { return c.install(port); };
    co_return co_await host.on_control(install);
  } catch (const std::exception& e) {
    // The kind is failed, not declined, so the person sees the exception's text and not the
    // message about a refused permission.
    co_return host::InstallError{host::InstallError::Kind::failed, e.what()};
  }
}

// Whether handing the server over needs a (fresh) installation, or the error that stops it.
rt::Task<std::variant<bool, AlwaysOnError>> needs_install(host::Host& host,
                                                          const HostConfig& config) {
  const host::ServiceAvailability found =
      co_await host.on_control([](ServiceControl& c) { return c.availability(); });
  // The checks run from the cheapest reason to stop to the one that has to call the service.
  if (found.unavailable) co_return AlwaysOnError{HostError::unavailable(*found.unavailable)};
  // The app never hands over a server it is running.
  if (host.in_app_running()) co_return AlwaysOnError{HostError::already_running()};
  // A service that is not installed or is stopped goes through the installer, with no status call.
  if (found.state != ServiceState::other) co_return true;
  auto status = co_await host.service().service_status();
  if (!status) co_return AlwaysOnError{HostError::unavailable(std::string(kUnverifiedService))};
  // The installer is given the port, so a changed port needs a new run: a service set up for 5201
  // and a configuration for 5202 gives true, equal ports give false.
  co_return status.value().firewall_port != config.port;
}

// Starts the configuration on the service's control client; after a fresh installation a
// server the service already runs is stopped and started again with it.
rt::Task<host::HostResult<host::Done>> hand_over(HostBackend& client, const HostConfig& config,
                                                 bool installed) {
  auto started = co_await client.start(config);
  // Returned as it is on success, on another error, or when nothing was installed just now. So an
  // already running server is an error without an installation, and is restarted only after one.
  if (started || !installed || started.error().kind != HostError::Kind::already_running)
    co_return started;
  auto stopped = co_await client.stop();
  // If the stop fails, no second start is tried and the stop's error is returned.
  if (!stopped) co_return stopped;
  co_return co_await client.start(config);
}

// Works in a fixed order: check the configuration, decide on an installation, install, start on
// the service, then record the new owner. A failure at any step returns before the owner is
// recorded.
rt::Task<Answer> hand_to_service(ContextPtr ctx, HostConfig config) {
  auto host = ctx->shared.app->host;
  if (auto problem = host::validate::check_always_on(config))
    co_return always_on_command_error(HostError::invalid_config(*problem));
  auto needed = co_await needs_install(*host, config);
  if (auto* e = std::get_if<AlwaysOnError>(&needed)) co_return always_on_command_error(*e);
  const bool installing = std::get<bool>(needed);
  if (installing) {
    if (auto failed = co_await run_installer(*host, config.port))
      co_return always_on_command_error(*failed);
  }
  // The service's client is used directly, because the host may still name the app as owner at
  // this point.
  auto client = host->service().as_backend();
  auto started = co_await hand_over(*client, config, installing);
  if (!started) co_return host_command_error(started.error());
  // Set only after the start succeeded, and before backend() is asked below, so the snapshot
  // follows the new owner.
  host->set_service_owned(true);
  co_return co_await snapshot_of(host->backend());
}

}  // namespace

namespace host_commands {

CommandDef host_addresses(ContextPtr ctx) {
  return task_command([ctx](const Args&) { return [ctx] { return addresses(ctx); }; });
}

CommandDef preview_server_command(ContextPtr) {
  return task_command([](const Args& a) {
    auto config = read_record<HostConfig>(a, "config");
    // Both arguments are read while preparing, so a wrong type rejects the call before a task is
    // spawned.
    const bool always_on = a.boolean("alwaysOn");
    return [config = std::move(config), always_on] { return preview(config, always_on); };
  });
}

CommandDef always_on_status(ContextPtr ctx) {
  return task_command([ctx](const Args&) { return [ctx] { return service_state(ctx); }; });
}

CommandDef enable_always_on(ContextPtr ctx) {
  return task_command([ctx](const Args& a) {
    auto config = read_record<HostConfig>(a, "config");
    // The inner function is not mutable, so the coroutine receives its own copy of the
    // configuration.
    return [ctx, config = std::move(config)] { return hand_to_service(ctx, config); };
  });
}

CommandDef start_server(ContextPtr ctx) {
  return task_command([ctx](const Args& a) {
    auto config = read_record<HostConfig>(a, "config");
    return [ctx, config = std::move(config)] { return start(ctx, config); };
  });
}

CommandDef stop_server(ContextPtr ctx) {
  return task_command([ctx](const Args&) { return [ctx] { return stop(ctx); }; });
}

CommandDef server_status(ContextPtr ctx) {
  return task_command([ctx](const Args&) { return [ctx] { return status(ctx); }; });
}

CommandDef subscribe_server(ContextPtr ctx) {
  return task_command([ctx](const Args& a) {
    // The channel is opened during dispatch, while the opener is at hand; the task then shares it.
    ChannelPtr channel = a.channel("channel");
    return [ctx, channel] { return subscribe(ctx, channel); };
  });
}

}  // namespace host_commands
}  // namespace vantrel::app
