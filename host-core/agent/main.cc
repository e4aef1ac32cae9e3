// host-agent: the background service ("serve") and its installer ("install"), one program.
//
//   host-agent serve --owner-uid U [--firewall-port P] [--socket-dir D] [--state-dir S]
//                    [--engine FILE]
//   host-agent install --port N --owner-uid U
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "host-core/agent.h"
#include "host-core/installer.h"
#include "runtime/files.h"
#include "runtime/log_sink.h"

namespace {

using vantrel::host::AgentSettings;

constexpr int kUsage = 2;

// Accepts decimal digits only, so a sign, a space or an empty text is refused. Ten digits are
// enough for any 32-bit value and cannot overflow a 64-bit unsigned long. With a limit of 65535,
// "65535" passes and "65536" does not.
std::optional<unsigned long> number(const std::string& text, unsigned long most) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  unsigned long n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned long>(c - '0');
  }
  if (n > most) return std::nullopt;
  return n;
}

std::string engine_beside_this_program() {
  // If the program's own path is unknown, the result is the bare relative name "traffic-engine".
  const auto self = vantrel::rt::program_path().value_or(std::filesystem::path());
  return (self.parent_path() / "traffic-engine").string();
}

std::optional<AgentSettings> serve_settings(const std::vector<std::string>& args) {
  AgentSettings s;
  s.engine = engine_beside_this_program();
  // Tracked apart from the settings because owner_uid defaults to 0, which is also a valid value
  // to pass.
  bool owner = false;
  // Arguments are read as flag and value pairs, so a flag without a value fails the whole parse.
  // When a flag is repeated, the last one wins.
  for (std::size_t i = 0; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) return std::nullopt;
    const std::string& flag = args[i];
    const std::string& value = args[i + 1];
    if (flag == "--owner-uid") {
      // The limit leaves out 4294967295, which as a 32-bit uid_t is -1, the value that calls such
      // as setreuid take to mean no change.
      auto n = number(value, 0xFFFFFFFEul);
      if (!n) return std::nullopt;
      s.owner_uid = static_cast<uid_t>(*n);
      owner = true;
    } else if (flag == "--firewall-port") {
      auto n = number(value, 65535);
      if (!n || *n == 0) return std::nullopt;
      s.firewall_port = static_cast<std::uint16_t>(*n);
    } else if (flag == "--socket-dir") {
      s.socket_dir = value;
    } else if (flag == "--state-dir") {
      s.state_dir = value;
    } else if (flag == "--engine") {
      s.engine = value;
    } else {
      return std::nullopt;
    }
  }
  if (!owner) return std::nullopt;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  // Skips the program name and the command. Without a command both ends of the range are the same,
  // which gives an empty list.
  const std::vector<std::string> args(argv + (argc > 1 ? 2 : argc), argv + argc);
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "install") {
    auto system = vantrel::host::real_install_system();
    return static_cast<int>(vantrel::host::run_installer(args, *system));
  }
  if (command == "serve") {
    // Parsed before logging is installed, so a usage mistake is answered on stderr.
    auto settings = serve_settings(args);
    if (!settings) {
      std::fputs(
          "usage: host-agent serve --owner-uid U [--firewall-port P] [--socket-dir D] "
          "[--state-dir S] [--engine FILE]\n",
          stderr);
      return kUsage;
    }
    try {
      vantrel::rt::install_logging();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "host-agent: logging could not be installed: %s\n", e.what());
      return 1;
    }
    return vantrel::host::run_agent(*settings);
  }
  std::fputs("usage: host-agent serve ... | host-agent install --port N --owner-uid U\n", stderr);
  return kUsage;
}
