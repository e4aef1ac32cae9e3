// Finding the engine program, probing it with "--version", and reporting what was found.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/runtime.h"
#include "runtime/task.h"
#include "vantrel-protocol/status.h"

namespace vantrel::engine {

// The launcher the set-up writes beside the application.
inline constexpr std::string_view kBundledEngineName = "traffic-engine";
// The program looked for on the search path.
inline constexpr std::string_view kSystemEngineName = "iperf3";
// A program that has not answered "--version" by then counts as not started.
inline constexpr std::chrono::milliseconds kProbeLimit{3000};

// Runs a program with the single argument "--version" and collects what it prints on standard
// output and standard error: none when it could not be started or did not end in time.
class VersionProbe {
 public:
  virtual ~VersionProbe() = default;
  virtual std::optional<std::string> run(const std::filesystem::path& program,
                                         std::chrono::milliseconds limit) = 0;
};

// The real probe: a bounded start-and-read through process/ (stdin from /dev/null, both outputs
// on one pipe, the engine password variable left out of its environment).
class ProcessVersionProbe final : public VersionProbe {
 public:
  std::optional<std::string> run(const std::filesystem::path& program,
                                 std::chrono::milliseconds limit) override;
};

// What engine lookup reads of the machine.
struct EngineLookup {
  VersionProbe& probe;
  std::optional<std::filesystem::path> bundled;  // the engine file beside the application
  std::string search_path;                       // the PATH variable
  std::chrono::milliseconds limit = kProbeLimit;
};

// This process's lookup: the engine beside the executable and the PATH variable.
EngineLookup system_engine_lookup(VersionProbe& probe);

// Blocks for at most a few probes, each bounded; run it on the blocking pool.
EngineStatus locate_engine(const std::optional<std::string>& override_path,
                           const EngineLookup& lookup);
rt::Task<EngineStatus> locate_engine_async(rt::Runtime& runtime,
                                           std::optional<std::string> override_path);

// `program` none probes the engine beside the application.
EngineStatus probe_engine_version(const EngineLookup& lookup,
                                  const std::optional<std::filesystem::path>& program,
                                  EngineSource source);

std::optional<std::filesystem::path> bundled_engine_path();
// The engine file beside the given executable (one folder up from a folder named "deps").
std::filesystem::path bundled_engine_path_for(const std::filesystem::path& executable);

// The first "iperf3" that is a runnable file in an absolute entry of a ":"-separated search path.
std::optional<std::filesystem::path> find_on_path(std::string_view search_path);

std::optional<std::string> engine_version_text(std::string_view output);
bool version_at_least(std::string_view version, std::uint32_t major, std::uint32_t minor);

}  // namespace vantrel::engine
