// The update commands: the channel and its settings file, the check and the install.
#include "app/updates/updates.h"
#include "commands/area_commands.h"

namespace vantrel::app {

namespace update_commands {
namespace {

// The parameter shares its name with the updates namespace. That works because a name in front of
// :: is looked up among namespaces and types only, so updates::to_json still means the namespace.
Answer status_answer(const Updates& updates) {
  const auto& s = updates.settings();
  return ok_json(
      updates::to_json(updates::update_status(s.feed_base, s.current_version, s.data_folder)));
}

rt::Task<Answer> check(ContextPtr ctx) {
  auto answer = co_await updates::check_for_update(*ctx->runtime, *ctx->shared.updates);
  // The error has to be ruled out first, since std::get would throw if the variant held one. The
  // text that remains is already JSON and is passed on as it is.
  if (auto* e = std::get_if<CommandError>(&answer)) co_return *e;
  co_return ok_json(std::get<std::string>(std::move(answer)));
}

rt::Task<Answer> install(ContextPtr ctx, ChannelPtr channel) {
  updates::InstallParts parts{
      .runs = ctx->shared.app->runs,
      .route_gate = ctx->shared.route_gate,
      // A page that is gone does not stop the install.
      .progress = [channel](std::string json) { channel->send(std::move(json)); },
      .restart = ctx->shell.restart,
  };
  // parts is a local of this coroutine, so its callbacks stay alive in the frame until the install
  // has finished. An empty result means success and is answered with null.
  auto failed = co_await updates::install_update(*ctx->runtime, *ctx->shared.updates, parts);
  if (failed) co_return *failed;
  co_return ok_null();
}

}  // namespace

CommandDef update_status(ContextPtr ctx) {
  return sync_command([ctx](const Args&) { return status_answer(*ctx->shared.updates); });
}

CommandDef set_update_channel(ContextPtr ctx) {
  return sync_command([ctx](const Args& a) -> Answer {
    auto channel = updates::channel_from_name(a.text("channel"));
    // The write below dereferences channel, so this relies on fail not returning.
    if (!channel) a.fail("channel", "unknown variant, expected `stable` or `preview`");
    const auto& updates = *ctx->shared.updates;
    // A failed write answers with its error, and no status is built.
    if (auto e = updates::write_update_channel(updates.settings().data_folder, *channel)) return *e;
    return status_answer(updates);
  });
}

CommandDef check_for_update(ContextPtr ctx) {
  return task_command([ctx](const Args&) { return [ctx] { return check(ctx); }; });
}

CommandDef install_update(ContextPtr ctx) {
  return task_command([ctx](const Args& a) {
    // The channel is taken out of the arguments before the task is made, because Args is only a
    // reference here and the task runs on its own captures.
    ChannelPtr channel = a.channel("onProgress");
    return [ctx, channel] { return install(ctx, channel); };
  });
}

}  // namespace update_commands

}  // namespace vantrel::app
