/*
 * Finds a measurement engine that can be run and reports where it came from, its version and
 * whether it can stream live results. A candidate is run with --version, and its text output is
 * parsed and compared with the least version accepted. An override is final: if it fails, the
 * bundled engine and PATH are not tried. Without an override the bundled engine comes first, then
 * PATH, and the result is the first one that starts, even if it is too old to stream. The async
 * entry point does the same work through the runtime's blocking call, because each probe waits on
 * a child process.
 */
#include "engine/executable.h"

#include <charconv>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "process.h"
#include "process/bounded_run.h"
#include "process/detached.h"
#include "process/environment.h"
#include "runtime/files.h"
#include "vantrel-protocol/text.h"

// POSIX leaves it to the program to declare environ; the probe builds its child's environment from
// it.
extern char** environ;

namespace vantrel::engine {
namespace {

// The guidance texts, in one place. The first is reworded for this platform.
constexpr std::string_view kWouldNotStart =
    "The measurement engine would not start. On Linux this is almost always a missing shared "
    "library, which is why the bundled engine carries its own libraries.";
// Formatted through fmt::runtime, so the compiler doesn't check the placeholders. If their number
// or order changes, the call in locate_engine must change with it, or fmt throws when the message
// is built.
constexpr std::string_view kOverrideFailed =
    "The engine set in Settings could not be started: {}. Clear the override to use the bundled "
    "one.";
// The three placeholders take the version found, then the least major and the least minor, in that
// order.
constexpr std::string_view kTooOld =
    "This engine reports {}. Live results need version {}.{} or newer, because older builds do "
    "not report each second as it happens.";
constexpr std::string_view kMissing =
    "The measurement engine is missing from this installation. It ships inside the installer, so "
    "this is a packaging fault rather than something to install \u2014 reinstalling should fix it.";

// The least version with live results, used both for the comparison and in the kTooOld text, so a
// change here updates both.
constexpr std::uint32_t kLeastMajor = 3;
constexpr std::uint32_t kLeastMinor = 17;
// More than any "--version" prints; the rest is not kept.
constexpr std::size_t kProbeOutputCap = 64 * 1024;

// Reads one version component as a whole decimal number. Empty, partly numeric or overflowing text
// gives 0, so a malformed part counts as the lowest version instead of raising an error: "17"
// gives 17, "17b" gives 0.
std::uint32_t version_part(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::uint32_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return 0;
  return n;
}

// The status for an engine that gave no usable answer. The source and path are kept so the caller
// can still say which candidate failed; locate_engine replaces the guidance or the whole status
// where it knows better.
EngineStatus not_started(EngineSource source, std::optional<std::string> path) {
  EngineStatus s;
  s.resolved_path = std::move(path);
  s.available = false;
  s.source = source;
  s.supports_json_stream = false;
  s.guidance = std::string(kWouldNotStart);
  return s;
}

}  // namespace

std::optional<std::string> ProcessVersionProbe::run(const std::filesystem::path& program,
                                                    std::chrono::milliseconds limit) {
  namespace child = ::vantrel::process;
  // The child gets this process's environment minus the password variable, which a version query
  // has no use for.
  child::ChildSpec spec{
      program.string(),
      {"--version"},
      child::child_environment(environ, {.unset = {std::string(kPasswordVariable)}})};
  const auto probe = child::run_bounded(std::move(spec), {limit, kProbeOutputCap});
  // Only a failed start or a timeout counts as no answer. The exit status is not looked at, so an
  // engine that prints its version and exits with an error still passes.
  if (probe.start_errno || probe.timed_out) return std::nullopt;
  return decode_utf8_lossy(probe.output);
}

EngineLookup system_engine_lookup(VersionProbe& probe) {
  const char* path = std::getenv("PATH");
  // An unset PATH becomes an empty string here, since building a std::string from a null pointer
  // is undefined. The lookup uses the caller's probe, which must stay alive as long as the lookup
  // does.
  return EngineLookup{probe, bundled_engine_path(), path ? std::string(path) : std::string(),
                      kProbeLimit};
}

// The bundled engine sits beside the executable, or one level up when the executable is in a
// folder named "deps": both /a/app and /a/deps/app look in /a.
std::filesystem::path bundled_engine_path_for(const std::filesystem::path& executable) {
  std::filesystem::path folder = executable.parent_path();
  if (folder.filename() == "deps") folder = folder.parent_path();
  return folder / std::string(kBundledEngineName);
}

std::optional<std::filesystem::path> bundled_engine_path() {
  const auto exe = rt::program_path();
  if (!exe) return std::nullopt;
  return bundled_engine_path_for(*exe);
}

std::optional<std::filesystem::path> find_on_path(std::string_view search_path) {
  return ::vantrel::process::find_program(kSystemEngineName, search_path);
}

// Returns the version from the first line that starts with "iperf " or "iperf3 " and goes on with
// digits and at least one dot. "iperf 3.17.1 (cJSON 1.7.15)" gives "3.17.1" and "iperf 3.17+"
// gives "3.17". A line such as "iperf 3" has no dot, so the search moves on to the next line.
std::optional<std::string> engine_version_text(std::string_view output) {
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_white_space(line);
    std::string_view rest;
    if (line.starts_with("iperf ")) {
      rest = line.substr(6);
    } else if (line.starts_with("iperf3 ")) {
      rest = line.substr(7);
    } else {
      continue;
    }
    std::size_t n = 0;
    while (n < rest.size() && ((rest[n] >= '0' && rest[n] <= '9') || rest[n] == '.')) ++n;
    const std::string_view run = rest.substr(0, n);
    if (run.find('.') != std::string_view::npos) return std::string(run);
  }
  return std::nullopt;
}

// Compares major and minor only; a third component is ignored and a missing minor counts as 0.
// Against 3.17, "3.17.1" and "4.0" pass, while "3.16" and "3" don't. The minor matters only when
// the majors are equal.
bool version_at_least(std::string_view version, std::uint32_t major, std::uint32_t minor) {
  const std::size_t dot = version.find('.');
  const std::uint32_t have_major = version_part(version.substr(0, dot));
  std::uint32_t have_minor = 0;
  if (dot != std::string_view::npos) {
    const std::string_view after = version.substr(dot + 1);
    have_minor = version_part(after.substr(0, after.find('.')));
  }
  if (have_major == major) return have_minor >= minor;
  return have_major >= major;
}

// Runs one candidate and turns its output into a status. An absent program means the bundled
// engine, and resolved_path then stays empty: it is filled only for a path the caller named.
EngineStatus probe_engine_version(const EngineLookup& lookup,
                                  const std::optional<std::filesystem::path>& program,
                                  EngineSource source) {
  std::optional<std::string> shown;
  if (program) shown = decode_utf8_lossy(program->string());
  const std::optional<std::filesystem::path> target = program ? program : lookup.bundled;
  if (!target) return not_started(source, shown);
  const auto output = lookup.probe.run(*target, lookup.limit);
  // Blank output is treated like a failed start, so available means that the program ran and
  // printed something.
  if (!output || trim_white_space(*output).empty()) return not_started(source, shown);

  EngineStatus s;
  s.resolved_path = shown;
  s.available = true;
  s.source = source;
  s.version = engine_version_text(*output);
  // An old or unrecognised version still leaves the engine available; only live streaming is
  // withheld, and the guidance says why. For 3.16 it reads "This engine reports 3.16. Live results
  // need version 3.17 or newer".
  if (s.version && version_at_least(*s.version, kLeastMajor, kLeastMinor)) {
    s.supports_json_stream = true;
  } else {
    s.supports_json_stream = false;
    s.guidance = fmt::format(fmt::runtime(kTooOld), s.version.value_or("an unknown version"),
                             kLeastMajor, kLeastMinor);
  }
  return s;
}

EngineStatus locate_engine(const std::optional<std::string>& override_path,
                           const EngineLookup& lookup) {
  if (override_path) {
    EngineStatus s = probe_engine_version(lookup, std::filesystem::path(*override_path),
                                          EngineSource::user_override);
    if (s.available) return s;
    s.available = false;
    // Replaces the general start failure text with one that names the override and how to clear
    // it.
    s.guidance = fmt::format(fmt::runtime(kOverrideFailed), *override_path);
    return s;
  }
  EngineStatus bundled = probe_engine_version(lookup, std::nullopt, EngineSource::bundled);
  if (bundled.available) return bundled;
  // A PATH engine that is found but doesn't start is dropped, and the result is the same missing
  // status as when none is found.
  if (auto found = find_on_path(lookup.search_path)) {
    EngineStatus system = probe_engine_version(lookup, *found, EngineSource::system_path);
    if (system.available) return system;
  }
  EngineStatus missing;
  missing.available = false;
  missing.source = EngineSource::missing;
  missing.supports_json_stream = false;
  missing.guidance = std::string(kMissing);
  return missing;
}

rt::Task<EngineStatus> locate_engine_async(rt::Runtime& runtime,
                                           std::optional<std::string> override_path) {
  // Named first: g++ 12 destroys a lambda built inside a co_await expression twice.
  auto lookup = [override_path = std::move(override_path)] {
    // The probe is local to the lambda, so it outlives the lookup that uses it and lives on the
    // thread that runs the search.
    ProcessVersionProbe probe;
    return locate_engine(override_path, system_engine_lookup(probe));
  };
  EngineStatus status = co_await runtime.run_blocking(std::move(lookup));
  co_return status;
}

}  // namespace vantrel::engine
