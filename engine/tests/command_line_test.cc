/*
 * Tests the path from option values to the engine's argument list, starting either from a map of
 * ids to text or from a TestConfig that is first turned into such a map. Many cases compare the
 * whole argument vector, so the order of the arguments is fixed here as well as their presence.
 * Others check which values are refused and with which error, how host and port text become a
 * target, and how option values are read from JSON. The helpers use the Linux rules unless a test
 * names another platform.
 */
#include "engine/command_line.h"

#include <gtest/gtest.h>

namespace vantrel::engine {
namespace {

using Args = std::vector<std::string>;

// A refusal is recorded as a test failure and returned as an empty vector, so the caller's
// comparison fails too instead of std::get throwing. Port 0 means that no port was given, and the
// expected lines then show 5201.
Args args_of(const OptionValueMap& values, std::string host = "example.net", std::uint16_t port = 0,
             Os os = Os::linux) {
  auto r = engine_args(Target{std::move(host), port}, values, os);
  if (auto* e = std::get_if<OptionError>(&r)) ADD_FAILURE() << e->message();
  return std::get_if<Args>(&r) ? std::get<Args>(r) : Args{};
}

std::optional<OptionError> problem(const OptionValueMap& values, Os os = Os::linux) {
  return check_option_values(values, os);
}

TEST(EngineArgs, WorkedCommandLines) {
  // The interval is listed first but -i comes out last: the order of the arguments belongs to
  // engine_args, not to the caller.
  EXPECT_EQ(args_of({{"interval", "1"}, {"time", "10"}, {"reverse", "true"}}, "h"),
            (Args{"-c", "h", "-p", "5201", "--json-stream", "-R", "-t", "10", "-i", "1"}));
  OptionValueMap udp{{"interval", "1"}, {"time", "10"}, {"udp", "true"}};
  // The default goes into the map before the arguments are built. The map has no bitrate of its
  // own, so this step explains the 100M in the expected line.
  apply_udp_bitrate_default(udp);
  EXPECT_EQ(args_of(udp, "h"), (Args{"-c", "h", "-p", "5201", "--json-stream", "-u", "-t", "10",
                                     "-b", "100M", "-i", "1"}));
  EXPECT_EQ(args_of({{"bidir", "true"},
                     {"time", "10"},
                     {"parallel", "4"},
                     {"omit", "2"},
                     {"window", "256K"},
                     {"mss", "1400"},
                     {"interval", "0.5"}},
                    "h", 5300),
            (Args{"-c", "h", "-p", "5300", "--json-stream", "--bidir", "-t", "10", "-P", "4", "-w",
                  "256K", "-O", "2", "-M", "1400", "-i", "0.5"}));
}

TEST(EngineArgs, SecretsAndAppManagedValuesNeverReachTheCommandLine) {
  // The host and port given as option values must not replace the target's own: the line keeps
  // example.net and 5201. The -i 1 is there although no interval was given.
  const Args args = args_of(
      {{"password", "hunter2"}, {"logfile", "/tmp/x.log"}, {"host", "evil"}, {"port", "9"}});
  EXPECT_EQ(args, (Args{"-c", "example.net", "-p", "5201", "--json-stream", "-i", "1"}));
}

TEST(EngineArgs, SwitchesCountOnlyWhenTrimmedTrueAndValuesAreTrimmedOneArgumentEach) {
  // The bare line has seven elements: -c, the host, -p, the port, --json-stream, -i and 1. A -R
  // would make eight, so this count shows that "yes" turned nothing on. Index 5 is the first place
  // after --json-stream.
  EXPECT_EQ(args_of({{"reverse", "yes"}}).size(), 7u);
  EXPECT_EQ(args_of({{"reverse", "true "}})[5], "-R");
  // A blank interval counts as absent and falls back to 1. The title loses its outer spaces but
  // stays one element, inner space included.
  const Args a = args_of({{"title", "  two words  "}, {"interval", " "}});
  EXPECT_EQ(
      a, (Args{"-c", "example.net", "-p", "5201", "--json-stream", "-i", "1", "-T", "two words"}));
}

TEST(EngineArgs, UnsafeHostIsRefused) {
  // A host with a leading dash would read as an option on the command line, and white space has no
  // place in a host name.
  for (const char* host : {"", "-x", "a b", "a\tb"}) {
    auto r = engine_args(Target{host, 0}, {}, Os::linux);
    ASSERT_TRUE(std::holds_alternative<OptionError>(r)) << host;
    EXPECT_EQ(std::get<OptionError>(r), OptionError::invalid_host());
  }
}

TEST(OptionCheck, ValueKindsAndRanges) {
  struct Case {
    const char* id;
    const char* value;
    // Empty means that the value must be accepted.
    std::optional<OptionError::Kind> kind;
  };
  using K = OptionError::Kind;
  // Text that cannot be read as the option's type is invalid_value; a number that can be read but
  // lies outside the limits is out_of_range. So a time of twenty nines, too big for a 64-bit
  // integer, is invalid_value, while an interval of 1e-400, too small for a double, is
  // out_of_range just like 0.05. Both ends of a range are allowed: 0.1 and 60 pass, 60.01 does
  // not.
  const Case cases[] = {
      {"omit", "0", {}},
      {"tos", "0", {}},
      {"time", "0", K::out_of_range},
      {"time", "-5", K::out_of_range},
      {"time", "+5", {}},
      {"time", "5s", K::invalid_value},
      {"time", "99999999999999999999", K::invalid_value},
      {"flowlabel", "1048575", {}},
      {"flowlabel", "1048576", K::out_of_range},
      {"interval", "0.1", {}},
      {"interval", "60", {}},
      {"interval", "60.01", K::out_of_range},
      {"interval", "0.05", K::out_of_range},
      {"interval", "1e1", {}},
      {"interval", "inf", K::invalid_value},
      {"interval", "NaN", K::invalid_value},
      {"interval", "1e-400", K::out_of_range},
      {"interval", "abc", K::invalid_value},
      {"format", "K", {}},
      {"format", "k", {}},
      {"format", "KB", K::invalid_value},
      {"format", "Kb", K::invalid_value},
      {"format", "   ", {}},
      {"bitrate", "100M/10", {}},
      {"bitrate", "100M/", K::invalid_value},
      {"bitrate", "/10", K::invalid_value},
      {"bytes", "1.5G", {}},
      {"bytes", "1.5", {}},
      {"bytes", "1.", K::invalid_value},
      {"title", "a\x01", K::invalid_value},
      {"title", "a\xc2\x85z", K::invalid_value},
      {"title", "caf\xc3\xa9", {}},
  };
  for (const Case& c : cases) {
    const auto p = problem({{c.id, c.value}});
    if (!c.kind) {
      // The streamed text is evaluated only when the check fails, which is when p holds an error,
      // so p is not dereferenced while empty.
      EXPECT_FALSE(p.has_value()) << c.id << "=" << c.value << ": " << p->message();
    } else {
      ASSERT_TRUE(p.has_value()) << c.id << "=" << c.value;
      EXPECT_EQ(p->kind, *c.kind) << c.id << "=" << c.value;
      EXPECT_EQ(p->id, c.id);
    }
  }
}

TEST(OptionCheck, ConflictsUnknownsAndPlatforms) {
  // The two ids come in a fixed order that is neither alphabetical nor always the order given:
  // bytes is listed before time below, yet the error names time first.
  EXPECT_EQ(problem({{"reverse", "true"}, {"bidir", "true"}}),
            OptionError::conflict("reverse", "bidir"));
  EXPECT_EQ(problem({{"bytes", "1G"}, {"time", "10"}}), OptionError::conflict("time", "bytes"));
  // With several unknown ids the alphabetically first is reported, which keeps the error the same
  // however the values are listed.
  EXPECT_EQ(problem({{"zzz", "1"}, {"aaa", "1"}}), OptionError::unknown_option("aaa"));
  EXPECT_EQ(problem({{"congestion", "bbr"}}, Os::windows), OptionError::unsupported("congestion"));
  EXPECT_FALSE(problem({{"congestion", "bbr"}}, Os::linux).has_value());
  EXPECT_EQ(OptionError::conflict("time", "bytes").message(),
            "time and bytes cannot be used together");
}

TEST(IsValidSize, Grammar) {
  for (const char* ok : {"500", "500M", "2G", "1.5G", "64K", "2000", " 7t "}) {
    EXPECT_TRUE(is_valid_size(ok)) << ok;
  }
  // Digits are needed on both sides of a dot, and at most one suffix letter may follow.
  for (const char* bad : {"", "M", ".5M", "5.M", "5MB", "1,000", "-5", "1.2.3"}) {
    EXPECT_FALSE(is_valid_size(bad)) << bad;
  }
}

TEST(ParseTarget, PortsAndHosts) {
  EXPECT_EQ(std::get<Target>(parse_target(" h ", "")), (Target{"h", 0}));
  EXPECT_EQ(std::get<Target>(parse_target("h", " 80 ")), (Target{"h", 80}));
  // A port of digits only is out_of_range when it is 0 or above 65535, however long it is; a sign,
  // a letter or an inner space makes it invalid_value. This differs from the time option, which
  // accepts +5 and calls a number of twenty digits invalid.
  for (const char* bad : {"0", "65536", "99999999999"}) {
    EXPECT_EQ(std::get<OptionError>(parse_target("h", bad)), OptionError::out_of_range("port"));
  }
  for (const char* bad : {"+80", "8O", "80 80"}) {
    EXPECT_EQ(std::get<OptionError>(parse_target("h", bad)), OptionError::invalid_value("port"));
  }
}

TEST(OptionsCheckCommand, InvalidHostStillShowsTheCommand) {
  // A refused host does not stop the preview: <server> takes its place and the error is reported
  // beside the command.
  auto c = options::check(" -bad", "", OptionValues{{{"time", "5"}}}, Os::linux);
  EXPECT_EQ(c.command, (Args{"traffic-engine", "-c", "<server>", "-p", "5201", "--json-stream",
                             "-t", "5", "-i", "1"}));
  EXPECT_EQ(c.error, OptionError::invalid_host());
  EXPECT_EQ(
      c.to_json(),
      R"({"command":["traffic-engine","-c","<server>","-p","5201","--json-stream","-t","5","-i","1"],"error":{"kind":"invalidHost"}})");

  // The host is empty here too, yet the port error is the one reported, and it leaves no command.
  c = options::check("", "0", OptionValues{}, Os::linux);
  EXPECT_TRUE(c.command.empty());
  EXPECT_EQ(c.error, OptionError::out_of_range("port"));

  // The option conflict takes precedence over the bad host, and unlike a bad host alone it empties
  // the command.
  c = options::check("bad host", "", OptionValues{{{"reverse", "true"}, {"bidir", "true"}}},
                     Os::linux);
  EXPECT_TRUE(c.command.empty());
  EXPECT_EQ(c.to_json(), R"({"command":[],"error":{"kind":"conflict","a":"reverse","b":"bidir"}})");

  c = options::check("h", "", OptionValues{{{"udp", "true"}}}, Os::linux);
  EXPECT_EQ(c.command, (Args{"traffic-engine", "-c", "h", "-p", "5201", "--json-stream", "-u", "-b",
                             "100M", "-i", "1"}));
  EXPECT_FALSE(c.error.has_value());
  EXPECT_TRUE(c.to_json().ends_with(R"(,"error":null})"));
}

TEST(Trim, UnicodeWhiteSpace) {
  EXPECT_EQ(trim_white_space("\xe3\x80\x80 x y\xc2\xa0\n"), "x y");
  EXPECT_EQ(trim_white_space("\xe2\x80\x8b"),
            "\xe2\x80\x8b");  // zero-width space is not White_Space
  EXPECT_EQ(trim_white_space(""), "");
}

}  // namespace
}  // namespace vantrel::engine

namespace vantrel::engine {
namespace {

TEST(OptionValuesReader, ObjectArrayAndRefusals) {
  EXPECT_EQ(from_json<OptionValues>(R"({"values":{"time":"10","x":" y"},"other":1})").values,
            (OptionValueMap{{"time", "10"}, {"x", " y"}}));
  EXPECT_TRUE(from_json<OptionValues>("{}").values.empty());
  EXPECT_TRUE(from_json<OptionValues>("[]").values.empty());
  // An array is read by position, so its first element is the values map and [] means no values. A
  // second element is refused below.
  EXPECT_EQ(from_json<OptionValues>(R"([{"udp":"true"}])").values,
            (OptionValueMap{{"udp", "true"}}));
  // Numbers and booleans are not turned into text, and a repeated key is an error instead of the
  // last one winning.
  for (const char* bad : {R"({"values":{"time":10}})", R"({"values":{"udp":true}})",
                          R"({"values":{},"values":{}})", R"([{},{}])", R"("values")"}) {
    EXPECT_THROW(from_json<OptionValues>(bad), JsonError) << bad;
  }
}

}  // namespace
}  // namespace vantrel::engine

namespace vantrel::engine {
namespace {

TestConfig config(Protocol protocol, Direction direction, RunLimit limit) {
  TestConfig c;
  c.protocol = protocol;
  c.direction = direction;
  c.limit = limit;
  return c;
}

TEST(OptionsFromConfig, WorkedCommandLines) {
  auto args = [](const TestConfig& c) { return args_of(options_from_config(c), "h"); };
  EXPECT_EQ(args(config(Protocol::tcp, Direction::download, RunLimit::Seconds{10})),
            (Args{"-c", "h", "-p", "5201", "--json-stream", "-R", "-t", "10", "-i", "1"}));
  EXPECT_EQ(
      args(config(Protocol::udp, Direction::upload, RunLimit::Seconds{10})),
      (Args{"-c", "h", "-p", "5201", "--json-stream", "-u", "-t", "10", "-b", "100M", "-i", "1"}));
  TestConfig both = config(Protocol::tcp, Direction::bidirectional, RunLimit::Seconds{10});
  both.streams = 4;
  both.omit_seconds = 2;
  both.window_kb = 256;
  both.mss_bytes = 1400;
  both.interval_seconds = 0.5f;
  EXPECT_EQ(args(both), (Args{"-c", "h", "-p", "5201", "--json-stream", "--bidir", "-t", "10", "-P",
                              "4", "-w", "256K", "-O", "2", "-M", "1400", "-i", "0.5"}));
}

TEST(OptionsFromConfig, IntervalLimitsAndTcpOnlyTuning) {
  TestConfig c = config(Protocol::udp, Direction::upload, RunLimit::Bytes{5000});
  c.interval_seconds = 0.25f;
  c.mss_bytes = 1400;
  c.congestion = "bbr";
  c.bind_address = " 10.0.0.2 ";
  c.bitrate_mbps = 20;
  // The maximum segment size and the congestion algorithm are set above but missing here, because
  // they apply to TCP only. The rate of 20 becomes 20M and the bind address is trimmed.
  EXPECT_EQ(options_from_config(c), (OptionValueMap{{"bind", "10.0.0.2"},
                                                    {"bitrate", "20M"},
                                                    {"bytes", "5000"},
                                                    {"interval", "0.25"},
                                                    {"udp", "true"}}));
  // An interval of 0.05 is positive but under the smallest accepted value of 0.1; it falls back to
  // 1 and is not raised to 0.1.
  for (float bad : {0.0f, -1.0f, 0.05f}) {
    c.interval_seconds = bad;
    EXPECT_EQ(options_from_config(c).at("interval"), "1");
  }
  c.interval_seconds = 2.0f;
  EXPECT_EQ(options_from_config(c).at("interval"), "2");
  c = config(Protocol::tcp, Direction::upload, RunLimit::Blocks{7});
  // A blank name counts as not set, so even a TCP run gets no congestion option.
  c.congestion = "  ";
  EXPECT_EQ(options_from_config(c), (OptionValueMap{{"blocks", "7"}, {"interval", "1"}}));
}

}  // namespace
}  // namespace vantrel::engine
