#pragma once
// The update state every update command shares, and the check and install built on it.
//
// Updates holds the release the last successful check kept and its required-by deadline, each
// behind its own lock and never both at once: a plain lock over the deadline (held only to copy
// or store it) and an asynchronous lock over the kept release (held only to replace or copy it).

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "app/commands/command_error.h"
#include "app/route/route_gate.h"
#include "app/updates/fetch.h"
#include "app/updates/manifest.h"
#include "app/updates/settings.h"
#include "engine/run_manager.h"
#include "runtime/mutex.h"
#include "runtime/runtime.h"
#include "runtime/task.h"

namespace vantrel::app::updates {

using namespace std::chrono_literals;

struct UpdaterSettings {
  std::string feed_base{builtin_feed_base()};
  std::string ca_file{builtin_feed_ca_file()};
  // base64 of the two-line public-key file every package must be signed for.
  std::string public_key;
  std::string platform = "linux-x86_64";
  std::string current_version;
  // The app data folder that holds updates.json.
  std::optional<std::filesystem::path> data_folder;
  // The installed copy this program replaces, with the name of its program inside; none when
  // this copy was not installed (a build tree), which then cannot update itself.
  std::optional<std::filesystem::path> install_folder;
  std::string program_name = "vantrel";
  FetchLimits manifest_limits{.connect_timeout = 15s, .total_timeout = 30s, .body_cap = 1 << 20};
  FetchLimits package_limits{
      .connect_timeout = 15s, .total_timeout = 30min, .body_cap = std::uint64_t{512} << 20};
};

class Updates {
 public:
  explicit Updates(UpdaterSettings settings = {}) : settings_(std::move(settings)) {}

  const UpdaterSettings& settings() const { return settings_; }

  void set_deadline(std::optional<std::chrono::system_clock::time_point> deadline);
  std::optional<std::chrono::system_clock::time_point> deadline() const;

  rt::Task<void> keep(std::optional<FoundUpdate> update);
  rt::Task<std::optional<FoundUpdate>> kept();

 private:
  UpdaterSettings settings_;
  mutable std::mutex deadline_mu_;
  std::optional<std::chrono::system_clock::time_point> deadline_;
  rt::AsyncMutex pending_mu_;
  std::optional<FoundUpdate> pending_;
};

// updateRequired once the kept deadline has passed.
std::optional<CommandError> check_update_required(const Updates& updates,
                                                  std::chrono::system_clock::time_point now);

// The answer's JSON text (an AvailableUpdate or null), or the command's error.
using CheckAnswer = std::variant<std::string, CommandError>;

rt::Task<CheckAnswer> check_for_update(rt::Runtime& runtime, Updates& updates);

// What the install needs of the rest of the program.
struct InstallParts {
  std::shared_ptr<engine::RunManager> runs;
  std::shared_ptr<RouteGate> route_gate;  // held from the last look at the runs to the restart
  std::function<void(std::string json)> progress;
  // Ends the program and starts the given program in its place; keeps the route gate's permit
  // until then, so no test starts in between.
  std::function<void(std::filesystem::path program, RouteGate::Guard permit)> restart;
};

// The error, or nothing once the restart was asked for.
rt::Task<std::optional<CommandError>> install_update(rt::Runtime& runtime, Updates& updates,
                                                     InstallParts parts);

// The folder of the running program when it is an installed copy (it carries the marker the
// install step writes), else none.
std::optional<std::filesystem::path> running_install_folder();

}  // namespace vantrel::app::updates
