/*
 * Looks for a newer release, remembers it, and later downloads and swaps it in. check_for_update
 * fetches the manifest of the chosen channel and leaves two things in the shared Updates object:
 * the deadline that check_update_required compares with the clock, and the release that
 * install_update picks up, so an install needs a successful check before it. Fetching and
 * replacing files go through run_blocking while the coroutine awaits the result. Failures come
 * back as CommandError values.
 */
#include "app/updates/updates.h"

#include <nlohmann/json.hpp>

#include "api-client/plain_get.h"
#include "app/updates/install.h"
#include "app/updates/signature.h"
#include "runtime/files.h"

namespace vantrel::app::updates {
namespace {

CommandError update_error(std::string_view context, std::string_view why) {
  return CommandError::from_message("updateFailed", std::string(context) + ": " + std::string(why));
}

constexpr std::string_view kCheckFailed = "Could not check for updates";
constexpr std::string_view kInstallFailed = "The update could not be installed";
constexpr std::string_view kBadAddress = "The update address is not valid";

std::string progress_json(std::uint64_t received, std::optional<std::uint64_t> total) {
  nlohmann::ordered_json j;
  j["kind"] = "downloading";
  j["received"] = received;
  // JSON null when the full length is not known.
  j["total"] = total ? nlohmann::ordered_json(*total) : nullptr;
  return j.dump();
}

CommandError test_running() {
  return CommandError::make("testRunning", "A test is running. Update when it has finished.");
}

}  // namespace

// A plain mutex is enough because nothing is awaited while it is held, and it lets
// check_update_required stay an ordinary function.
void Updates::set_deadline(std::optional<std::chrono::system_clock::time_point> deadline) {
  std::lock_guard lock(deadline_mu_);
  deadline_ = deadline;
}

std::optional<std::chrono::system_clock::time_point> Updates::deadline() const {
  std::lock_guard lock(deadline_mu_);
  return deadline_;
}

// The guard lives until the coroutine ends, so the move happens under the lock. Passing nullopt
// clears a release kept by an earlier check.
rt::Task<void> Updates::keep(std::optional<FoundUpdate> update) {
  auto guard = co_await pending_mu_.lock();
  pending_ = std::move(update);
}

// Hands out a copy and leaves the release in place, so a failed install can be tried again without
// another check.
rt::Task<std::optional<FoundUpdate>> Updates::kept() {
  auto guard = co_await pending_mu_.lock();
  co_return pending_;
}

std::optional<CommandError> check_update_required(const Updates& updates,
                                                  std::chrono::system_clock::time_point now) {
  auto deadline = updates.deadline();
  // The deadline itself already counts as passed: with now equal to it, the error is returned.
  if (!deadline || now < *deadline) return std::nullopt;
  return CommandError::make("updateRequired",
                            "This version of the app needs an update before it can run more "
                            "tests. It installs by itself; you can also choose Update now.");
}

// Answers with JSON text: the release, or "null" when there is no usable feed address or nothing
// to offer. Each early return leaves the stored deadline and release as they were, so a failed
// check does not lift a deadline set before.
rt::Task<CheckAnswer> check_for_update(rt::Runtime& runtime, Updates& updates) {
  const UpdaterSettings& s = updates.settings();
  auto base = update_base_url(s.feed_base);
  if (!base) co_return std::string("null");
  auto channel = read_update_channel(s.data_folder);
  // The base has lost its trailing slashes, so this gives base + "/stable/latest.json" with a
  // single slash.
  std::string url = *base + "/" + std::string(channel_name(channel)) + "/latest.json";

  // Named before the await, and owning what it uses: the call may outlive this frame.
  auto get_manifest = [url, ca = s.ca_file, limits = s.manifest_limits] {
    return fetch(url, ca, limits);
  };
  auto fetched = co_await runtime.run_blocking(std::move(get_manifest));
  if (auto* failed = std::get_if<FetchFailure>(&fetched))
    co_return update_error(failed->bad_address ? kBadAddress : kCheckFailed, failed->why);
  auto& reply = std::get<FetchReply>(fetched);
  std::optional<FoundUpdate> found;
  // 204 is the feed's way of saying there is no release; found stays empty and the stored state is
  // cleared below.
  if (reply.status != 204) {
    if (reply.status != 200)
      co_return update_error(
          kCheckFailed,
          "the update feed answered " + api::status_text(static_cast<std::uint16_t>(reply.status)));
    auto read = read_manifest(reply.body, s.current_version, s.platform);
    // Three outcomes: a string is the reason the manifest was refused, an empty optional is a
    // readable manifest with nothing to offer, and a filled one is a release.
    if (auto* why = std::get_if<std::string>(&read)) co_return update_error(kCheckFailed, *why);
    found = std::move(std::get<std::optional<FoundUpdate>>(read));
  }
  std::optional<ZonedTime> deadline;
  if (found) deadline = required_by(found->manifest, s.current_version);
  std::string answer = found ? available_update_json(*found, deadline) : "null";
  // The deadline first, the release second.
  updates.set_deadline(deadline ? std::optional(deadline->instant) : std::nullopt);
  // Moves the release away, so the answer and the deadline have to be worked out from it
  // beforehand.
  co_await updates.keep(std::move(found));
  co_return answer;
}

rt::Task<std::optional<CommandError>> install_update(rt::Runtime& runtime, Updates& updates,
                                                     InstallParts parts) {
  // Refuses early, before a download is spent. The same question is asked again after the
  // download, because a test may have started in the meantime.
  if (parts.runs->active_run()) co_return test_running();
  auto update = co_await updates.kept();
  if (!update)
    co_return CommandError::make("noUpdate",
                                 "There is no update to install. Check for updates first.");
  const UpdaterSettings& s = updates.settings();
  // A build tree, or a program without a window layer to restart through, replaces nothing.
  if (!s.install_folder || !parts.restart)
    co_return update_error(kInstallFailed,
                           "this copy was not installed, so it cannot replace itself");
  // A copy this person cannot replace is told so before anything is downloaded.
  if (auto no = can_replace(*s.install_folder)) co_return update_error(kInstallFailed, *no);

  // Owns copies of all it uses, like the manifest call above. The callback gets the length of each
  // piece and reports the running sum: pieces of 100 and 50 bytes are reported as 100, then 150.
  auto download = [url = update->url, ca = s.ca_file, limits = s.package_limits,
                   progress = parts.progress] {
    std::uint64_t received = 0;
    return fetch(url, ca, limits, [&](std::uint64_t length, std::optional<std::uint64_t> total) {
      received += length;
      progress(progress_json(received, total));
    });
  };
  auto fetched = co_await runtime.run_blocking(std::move(download));
  if (auto* failed = std::get_if<FetchFailure>(&fetched))
    co_return update_error(kInstallFailed, failed->why);
  auto& reply = std::get<FetchReply>(fetched);
  if (reply.status != 200)
    co_return update_error(
        kInstallFailed,
        "the update server answered " + api::status_text(static_cast<std::uint16_t>(reply.status)));
  parts.progress(R"({"kind":"installing"})");
  // Has to pass before replace_installed is given the bytes.
  if (auto bad = verify_package(reply.body, update->signature, s.public_key))
    co_return update_error(kInstallFailed, *bad);

  // No test may start from the last look at the runs until the program has
  // restarted.
  auto permit = co_await parts.route_gate->lock();
  // Asked with the gate held, so the answer cannot go stale before the swap.
  if (parts.runs->active_run()) co_return test_running();
  // Shared so that copying the closure copies a pointer and not the whole package.
  auto package = std::make_shared<const std::string>(std::move(reply.body));
  auto swap_in = [folder = *s.install_folder, package, program = s.program_name] {
    return replace_installed(folder, *package, program);
  };
  auto replaced = co_await runtime.run_blocking(std::move(swap_in));
  // Returning here drops the permit along with the frame, and tests can start again.
  if (auto* why = std::get_if<std::string>(&replaced)) co_return update_error(kInstallFailed, *why);
  // The permit travels with the restart; if it stayed in this frame, the gate would open as soon
  // as the coroutine returned.
  parts.restart(std::get<std::filesystem::path>(replaced), std::move(permit));
  co_return std::nullopt;
}

// Recognises an installed copy by a marker file beside the program. The error_code overload makes
// a marker that cannot be examined count as absent instead of throwing.
std::optional<std::filesystem::path> running_install_folder() {
  const auto exe = rt::program_path();
  if (!exe) return std::nullopt;
  auto folder = exe->parent_path();
  std::error_code ec;
  if (!std::filesystem::is_regular_file(folder / std::string(kInstalledMarker), ec))
    return std::nullopt;
  return folder;
}

}  // namespace vantrel::app::updates
