#include "engine/options.h"

#include <nlohmann/json.hpp>

namespace vantrel::engine {
namespace {

constexpr std::array<Os, 4> kAll{Os::windows, Os::mac_os, Os::linux, Os::free_bsd};
constexpr std::array<Os, 2> kLinuxBsd{Os::linux, Os::free_bsd};
constexpr std::array<Os, 1> kLinux{Os::linux};

constexpr std::array<std::string_view, 1> kConflictBidir{"bidir"};
constexpr std::array<std::string_view, 1> kConflictReverse{"reverse"};
constexpr std::array<std::string_view, 1> kConflictIpv6{"ipv6"};
constexpr std::array<std::string_view, 1> kConflictIpv4{"ipv4"};
constexpr std::array<std::string_view, 2> kConflictTime{"bytes", "blocks"};
constexpr std::array<std::string_view, 2> kConflictBytes{"time", "blocks"};
constexpr std::array<std::string_view, 2> kConflictBlocks{"time", "bytes"};

constexpr std::array<std::string_view, 8> kFormats{"k", "m", "g", "t", "K", "M", "G", "T"};

constexpr OptionKind kSwitch{KindName::switch_};
constexpr OptionKind kText{KindName::text};
constexpr OptionKind kSize{KindName::size};
constexpr OptionKind kRate{KindName::rate};
constexpr OptionKind kPath{KindName::path};

constexpr OptionKind integer(std::uint32_t min, std::uint32_t max) {
  return OptionKind{KindName::integer, min, max};
}
constexpr OptionKind decimal(double min, double max) {
  return OptionKind{KindName::decimal, 0, 0, min, max};
}
constexpr OptionKind choices(std::span<const std::string_view> values) {
  return OptionKind{KindName::enum_, 0, 0, 0.0, 0.0, values};
}

using G = OptionGroup;
using H = OptionHandling;
constexpr std::span<const std::string_view> kNone{};

}  // namespace

// clang-format off
constinit const std::array<OptionSpec, kRegistrySize> REGISTRY{{
  {kText, "host", "-c", "Server", "The address of the server to test against.", kAll, kNone, G::connection, H::app_managed},
  {integer(1, 65535), "port", "-p", "Port", "The port the server listens on. The default is 5201.", kAll, kNone, G::connection, H::app_managed},
  {kSwitch, "udp", "-u", "UDP", "Send UDP datagrams instead of a TCP stream.", kAll, kNone, G::test, H::pass_through},
  {kSwitch, "sctp", "--sctp", "SCTP", "Use SCTP instead of TCP.", kLinuxBsd, kNone, G::test, H::pass_through},
  {kSwitch, "reverse", "-R", "Download (reverse)", "The server sends and this computer receives.", kAll, kConflictBidir, G::test, H::pass_through},
  {kSwitch, "bidir", "--bidir", "Both directions", "Send and receive at the same time.", kAll, kConflictReverse, G::test, H::pass_through},
  {kSwitch, "ipv4", "-4", "IPv4 only", "Connect over IPv4 addresses only.", kAll, kConflictIpv6, G::test, H::pass_through},
  {kSwitch, "ipv6", "-6", "IPv6 only", "Connect over IPv6 addresses only.", kAll, kConflictIpv4, G::test, H::pass_through},
  {integer(1, 86400), "time", "-t", "Duration (s)", "How long to run, in seconds. The default is 10.", kAll, kConflictTime, G::test, H::pass_through},
  {kSize, "bytes", "-n", "Bytes to send", "Stop after this many bytes, such as 500M or 2G.", kAll, kConflictBytes, G::test, H::pass_through},
  {kSize, "blocks", "-k", "Blocks to send", "Stop after this many blocks, such as 2000 or 50K.", kAll, kConflictBlocks, G::test, H::pass_through},
  {integer(1, 128), "parallel", "-P", "Parallel streams", "How many streams run side by side.", kAll, kNone, G::throughput, H::pass_through},
  {kRate, "bitrate", "-b", "Target bitrate", "Send at this rate, such as 100M. Add /N for a burst of N packets.", kAll, kNone, G::throughput, H::pass_through},
  {kSize, "length", "-l", "Buffer length", "Size of each read or write, such as 128K. The default depends on TCP or UDP.", kAll, kNone, G::throughput, H::pass_through},
  {kSize, "window", "-w", "Socket buffer / window", "TCP window or socket buffer size, such as 512K.", kAll, kNone, G::throughput, H::pass_through},
  {integer(0, 600), "omit", "-O", "Warm-up to omit (s)", "Leave out the first seconds so TCP slow start is not measured.", kAll, kNone, G::throughput, H::pass_through},
  {integer(1, 10000000), "pacing-timer", "--pacing-timer", "Pacing timer (µs)", "How often the sender paces its data, in microseconds.", kAll, kNone, G::throughput, H::pass_through},
  {kRate, "fq-rate", "--fq-rate", "Fair-queue rate", "Cap each stream with the Linux fair-queue scheduler, such as 900M.", kLinux, kNone, G::throughput, H::pass_through},
  {kPath, "file", "-F", "Use a file as data", "Send the contents of a file instead of generated data.", kAll, kNone, G::payload, H::pass_through},
  {kSwitch, "repeating-payload", "--repeating-payload", "Repeating payload", "Fill the data with a repeating pattern instead of random bytes.", kAll, kNone, G::payload, H::pass_through},
  {kSwitch, "zerocopy", "-Z", "Zero-copy send", "Send without copying the data first, which lightens the load on this computer.", kAll, kNone, G::payload, H::pass_through},
  {kSwitch, "skip-rx-copy", "--skip-rx-copy", "Discard received data", "Throw received data away without copying it.", kAll, kNone, G::payload, H::pass_through},
  {kText, "congestion", "-C", "Congestion control", "The TCP congestion control algorithm to use, such as cubic or bbr.", kLinuxBsd, kNone, G::transport, H::pass_through},
  {integer(1, 65535), "mss", "-M", "Maximum segment size", "The largest TCP segment to send, in bytes.", kAll, kNone, G::transport, H::pass_through},
  {integer(1, 65535), "nstreams", "--nstreams", "SCTP streams", "How many SCTP streams to use.", kLinuxBsd, kNone, G::transport, H::pass_through},
  {kText, "sctp-bind", "-X", "SCTP bind links", "Extra local addresses for SCTP multi-homing, comma separated.", kLinuxBsd, kNone, G::transport, H::pass_through},
  {kSwitch, "no-delay", "-N", "Disable Nagle", "Send small packets at once instead of gathering them.", kAll, kNone, G::transport, H::pass_through},
  {kSwitch, "mptcp", "-m", "Use MPTCP", "Use Multipath TCP.", kAll, kNone, G::transport, H::pass_through},
  {kSwitch, "dont-fragment", "--dont-fragment", "Don't fragment", "Ask that UDP packets are never split on the way.", kAll, kNone, G::transport, H::pass_through},
  {kSwitch, "udp-counters-64bit", "--udp-counters-64bit", "64-bit counters", "Use 64-bit packet counters for long or fast UDP tests.", kAll, kNone, G::transport, H::pass_through},
  {kText, "bind", "-B", "Local address", "The local address to send from.", kAll, kNone, G::network, H::pass_through},
  {kText, "bind-dev", "--bind-dev", "Network interface", "The network interface to send through.", kLinux, kNone, G::network, H::pass_through},
  {integer(1, 65535), "cport", "--cport", "Client port", "The local port to send from.", kAll, kNone, G::network, H::pass_through},
  {integer(0, 255), "tos", "-S", "Type of service", "The IP type-of-service value, from 0 to 255.", kAll, kNone, G::network, H::pass_through},
  {kText, "dscp", "--dscp", "DSCP", "The DSCP value, as a number from 0 to 63 or a name such as EF.", kAll, kNone, G::network, H::pass_through},
  {integer(0, 1048575), "flowlabel", "-L", "IPv6 flow label", "The flow label put on outgoing IPv6 packets.", kLinux, kNone, G::network, H::pass_through},
  {kText, "affinity", "-A", "CPU affinity", "Pin to a CPU core, such as 2. Add a second core for the server, such as 2,3.", kAll, kNone, G::network, H::pass_through},
  {integer(1, 3600000), "connect-timeout", "--connect-timeout", "Connect timeout (ms)", "How long to wait for the server to answer, in milliseconds.", kAll, kNone, G::network, H::pass_through},
  {integer(1, 3600000), "rcv-timeout", "--rcv-timeout", "Receive timeout (ms)", "How long to wait for data before giving up, in milliseconds.", kAll, kNone, G::network, H::pass_through},
  {integer(1, 3600000), "snd-timeout", "--snd-timeout", "Send timeout (ms)", "How long unsent data may wait before giving up, in milliseconds.", kAll, kNone, G::network, H::pass_through},
  {kText, "username", "--username", "Username", "The user name for a server that asks for one.", kAll, kNone, G::security, H::pass_through},
  {kText, "password", "", "Password", "Sent to the server through the environment, never on the command line.", kAll, kNone, G::security, H::secret},
  {kPath, "rsa-public-key-path", "--rsa-public-key-path", "RSA public key file", "The server's public key file, for a server that asks for a user name.", kAll, kNone, G::security, H::pass_through},
  {kSwitch, "use-pkcs1-padding", "--use-pkcs1-padding", "Legacy PKCS#1 padding", "Use older padding for servers that need it. Less secure.", kAll, kNone, G::security, H::pass_through},
  {decimal(0.1, 60.0), "interval", "-i", "Report interval (s)", "How often to report a result, from 0.1 to 60 seconds.", kAll, kNone, G::output, H::pass_through},
  {choices(kFormats), "format", "-f", "Units", "Show rates in kilo, mega, giga or tera, bits (lowercase) or bytes (uppercase).", kAll, kNone, G::output, H::pass_through},
  {kText, "title", "-T", "Line prefix", "Text put in front of every line of output.", kAll, kNone, G::output, H::pass_through},
  {kText, "extra-data", "--extra-data", "Extra JSON data", "Extra text kept with the results.", kAll, kNone, G::output, H::pass_through},
  {kSwitch, "timestamps", "--timestamps", "Timestamps", "Put the time in front of every line of output.", kAll, kNone, G::output, H::pass_through},
  {kPath, "logfile", "--logfile", "Log file", "Keep a copy of the raw output in this file.", kAll, kNone, G::output, H::app_managed},
  {kSwitch, "get-server-output", "--get-server-output", "Get server output", "Fetch the server's own results when the test ends.", kAll, kNone, G::output, H::pass_through},
  {kSwitch, "forceflush", "--forceflush", "Flush each interval", "Write each result out as soon as it is measured.", kAll, kNone, G::output, H::pass_through},
  {kSwitch, "verbose", "-V", "Verbose", "Report more detail.", kAll, kNone, G::output, H::pass_through},
  {kSwitch, "debug", "-d", "Debug", "Report debugging detail.", kAll, kNone, G::output, H::pass_through},
}};
// clang-format on

const OptionSpec* find_option(std::string_view id) {
  for (const OptionSpec& spec : REGISTRY) {
    if (spec.id == id) return &spec;
  }
  return nullptr;
}

bool supports(const OptionSpec& spec, Os os) {
  for (Os p : spec.platforms) {
    if (p == os) return true;
  }
  return false;
}

std::string_view os_name(Os os) {
  switch (os) {
    case Os::windows:
      return "windows";
    case Os::mac_os:
      return "macOs";
    case Os::linux:
      return "linux";
    case Os::free_bsd:
      return "freeBsd";
  }
  return "";
}

std::string_view group_name(OptionGroup group) {
  switch (group) {
    case G::connection:
      return "connection";
    case G::test:
      return "test";
    case G::throughput:
      return "throughput";
    case G::payload:
      return "payload";
    case G::transport:
      return "transport";
    case G::network:
      return "network";
    case G::security:
      return "security";
    case G::output:
      return "output";
  }
  return "";
}

std::string_view handling_name(OptionHandling handling) {
  switch (handling) {
    case H::pass_through:
      return "passThrough";
    case H::app_managed:
      return "appManaged";
    case H::secret:
      return "secret";
  }
  return "";
}

std::string_view kind_type_name(KindName name) {
  switch (name) {
    case KindName::switch_:
      return "switch";
    case KindName::text:
      return "text";
    case KindName::integer:
      return "integer";
    case KindName::decimal:
      return "decimal";
    case KindName::size:
      return "size";
    case KindName::rate:
      return "rate";
    case KindName::enum_:
      return "enum";
    case KindName::path:
      return "path";
  }
  return "";
}

namespace {

nlohmann::ordered_json kind_json(const OptionKind& kind) {
  nlohmann::ordered_json out;
  out["type"] = std::string(kind_type_name(kind.name));
  if (kind.name == KindName::integer) {
    out["min"] = kind.int_min;
    out["max"] = kind.int_max;
  } else if (kind.name == KindName::decimal) {
    out["min"] = kind.dec_min;
    out["max"] = kind.dec_max;
  } else if (kind.name == KindName::enum_) {
    auto values = nlohmann::ordered_json::array();
    for (std::string_view v : kind.values) values.push_back(std::string(v));
    out["values"] = std::move(values);
  }
  return out;
}

nlohmann::ordered_json row_json(const OptionSpec& spec) {
  nlohmann::ordered_json row;
  row["id"] = std::string(spec.id);
  row["flag"] = std::string(spec.flag);
  row["label"] = std::string(spec.label);
  row["help"] = std::string(spec.help);
  row["group"] = std::string(group_name(spec.group));
  row["kind"] = kind_json(spec.kind);
  auto platforms = nlohmann::ordered_json::array();
  for (Os os : spec.platforms) platforms.push_back(std::string(os_name(os)));
  row["platforms"] = std::move(platforms);
  auto conflicts = nlohmann::ordered_json::array();
  for (std::string_view c : spec.conflicts) conflicts.push_back(std::string(c));
  row["conflicts"] = std::move(conflicts);
  row["handling"] = std::string(handling_name(spec.handling));
  return row;
}

}  // namespace

std::string option_registry_typescript() {
  std::string out =
      "// Generated from the engine's option registry by engine/tools/gen_options; do not edit.\n"
      "// Regenerate with: cmake --build <build> --target bindings\n\n"
      "export type Os = \"windows\" | \"macOs\" | \"linux\" | \"freeBsd\";\n\n"
      "export type OptionGroup =\n"
      "  | \"connection\"\n  | \"test\"\n  | \"throughput\"\n  | \"payload\"\n"
      "  | \"transport\"\n  | \"network\"\n  | \"security\"\n  | \"output\";\n\n"
      "export type OptionHandling = \"passThrough\" | \"appManaged\" | \"secret\";\n\n"
      "export type OptionKind =\n"
      "  | { type: \"switch\" }\n"
      "  | { type: \"text\" }\n"
      "  | { type: \"integer\"; min: number; max: number }\n"
      "  | { type: \"decimal\"; min: number; max: number }\n"
      "  | { type: \"size\" }\n"
      "  | { type: \"rate\" }\n"
      "  | { type: \"enum\"; values: string[] }\n"
      "  | { type: \"path\" };\n\n"
      "export interface OptionSpecDto {\n"
      "  id: string;\n  flag: string;\n  label: string;\n  help: string;\n"
      "  group: OptionGroup;\n  kind: OptionKind;\n  platforms: Os[];\n"
      "  conflicts: string[];\n  handling: OptionHandling;\n}\n\n"
      "export const OPTION_REGISTRY: readonly OptionSpecDto[] = [\n";
  for (const OptionSpec& spec : REGISTRY) {
    out += "  ";
    out += row_json(spec).dump();
    out += ",\n";
  }
  out += "];\n";
  return out;
}

}  // namespace vantrel::engine
