#include "support/host_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <thread>

extern char** environ;

namespace vantrel::host::testing {

using namespace std::chrono_literals;

constexpr auto kEventBound = 30s;

bool wait_listening(std::uint16_t port) {
  // The engine is another process; its bind can only be seen, not awaited.
  for (int i = 0; i < 1000; ++i) {
    if (port_listening(port)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::vector<pid_t> child_pids() {
  std::vector<pid_t> out;
  const std::string me = std::to_string(::getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream status(entry.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("PPid:", 0) != 0) continue;
      std::string ppid = line.substr(5);
      ppid.erase(0, ppid.find_first_not_of(" \t"));
      if (ppid == me) out.push_back(std::stoi(entry.path().filename().string()));
      break;
    }
  }
  return out;
}

int run_client(std::uint16_t port, std::vector<std::string> extra) {
  std::vector<std::string> args = {VANTREL_TEST_ENGINE, "-c", "127.0.0.1", "-p",
                                   std::to_string(port)};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

HostEvent EventTap::next() {
  auto got = runtime_.block_on(rt::with_timeout(sub_.events.recv(), kEventBound));
  if (!got || !std::holds_alternative<HostEvent>(*got)) {
    ADD_FAILURE() << "no event in time, or the channel closed or lagged";
    return HostEvent{"", 0, HostEventKind::Resync{}};
  }
  return std::get<HostEvent>(std::move(*got));
}

HostEvent EventTap::next_not_interval() {
  for (;;) {
    HostEvent e = next();
    if (!std::holds_alternative<HostEventKind::Interval>(e.kind.value)) return e;
  }
}

bool EventTap::closed() {
  auto got = runtime_.block_on(rt::with_timeout(sub_.events.recv(), kEventBound));
  return got && std::holds_alternative<rt::Closed>(*got);
}

}  // namespace vantrel::host::testing
