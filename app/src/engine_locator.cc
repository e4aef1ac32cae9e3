/*
 * Finds the engine program and learns what it can do by running it with --version. The locator
 * looks beside the app first and then along PATH; probe_engine runs the program it found,
 * engine_version reads the numbers from the output, and the result is an EngineStatus with
 * guidance for the user when something is lacking. Running the program blocks, so the locator does
 * it all through run_blocking.
 */
#include "app/engine_locator.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdlib>

#include "app/os_info.h"

extern char** environ;

namespace vantrel::app {
namespace {

// Bounds the whole reading, not each poll: the loop works out the time left from one fixed
// deadline.
constexpr auto kVersionBound = std::chrono::seconds(5);

// Runs `program --version` and answers its standard output, or nothing when it could not run or
// did not end in time.
std::optional<std::string> version_output(const std::filesystem::path& program) {
  int out[2];
  // Close-on-exec keeps both pipe ends out of the started program; the dup2 action below gives it
  // the write end as standard output, and that copy stays open.
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string path = program.string();
  char* argv[] = {path.data(), const_cast<char*>("--version"), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
  // The parent also gives up its write end here, or read would never report end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return std::nullopt;
  }
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + kVersionBound;
  bool timed_out = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    // A signal only restarts the wait; the time left is computed anew, so signals cannot stretch
    // the bound.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      timed_out = n == 0;
      break;
    }
    char buf[1024];
    ssize_t got = ::read(out[0], buf, sizeof buf);
    if (got <= 0) break;
    // Past the cap the output is still read but dropped, so a talkative program doesn't stall on a
    // full pipe.
    if (text.size() < 65536) text.append(buf, static_cast<std::size_t>(got));
  }
  ::close(out[0]);
  // Killed before the wait, which would otherwise last as long as the program does. The wait is
  // needed either way so that no zombie remains. The exit status is not looked at; the text alone
  // decides.
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) return std::nullopt;
  return text;
}

// The first executable match wins, in PATH order. Empty entries are skipped: "/a::/b" tries /a and
// then /b.
std::optional<std::filesystem::path> on_search_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest = path;
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) {
      auto candidate = std::filesystem::path(dir) / std::string(name);
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    // Needed before the next line: npos + 1 wraps to 0, so nothing would be removed and the loop
    // would not end.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace

// Reads major and minor after the first "iperf " and ignores the rest: "iperf 3.17.1" gives {3,
// 17}. Without a dot after the major number, as in "iperf 3", there is no version.
std::optional<std::pair<int, int>> engine_version(std::string_view text) {
  auto at = text.find("iperf ");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view v = text.substr(at + 6);
  int major = 0, minor = 0;
  auto [p1, e1] = std::from_chars(v.data(), v.data() + v.size(), major);
  if (e1 != std::errc() || p1 == v.data() + v.size() || *p1 != '.') return std::nullopt;
  auto [p2, e2] = std::from_chars(p1 + 1, v.data() + v.size(), minor);
  if (e2 != std::errc()) return std::nullopt;
  return std::pair{major, minor};
}

EngineStatus probe_engine(const std::filesystem::path& program, EngineSource source) {
  EngineStatus status;
  status.source = source;
  status.resolved_path = program.string();
  auto output = version_output(program);
  auto version = output ? engine_version(*output) : std::nullopt;
  if (!version) {
    status.available = false;
    status.guidance = "The measurement engine could not be started. Reinstall the app.";
    return status;
  }
  status.available = true;
  status.version = std::to_string(version->first) + "." + std::to_string(version->second);
  // Pairs compare the major number first, then the minor as a number: 3.9 is too old, while 3.17
  // and 4.0 pass.
  status.supports_json_stream = *version >= std::pair{3, 17};
  if (!status.supports_json_stream)
    status.guidance =
        "This engine cannot report live results. Install the latest version of the app.";
  return status;
}

// The locator keeps a reference to runtime, which must outlive it.
EngineLocator engine_locator(rt::Runtime& runtime) {
  return [&runtime]() -> rt::Task<EngineStatus> {
    co_return co_await runtime.run_blocking([] {
      // A program found beside the app settles the matter: if it fails to start, that is reported
      // and PATH is not tried.
      if (auto beside = side_executable("traffic-engine"))
        return probe_engine(*beside, EngineSource::bundled);
      if (auto system = on_search_path("iperf3"))
        return probe_engine(*system, EngineSource::system_path);
      EngineStatus missing;
      missing.guidance = "The measurement engine is missing. Reinstall the app.";
      return missing;
    });
  };
}

}  // namespace vantrel::app
