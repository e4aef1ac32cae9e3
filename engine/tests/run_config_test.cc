/*
 * Checks how run_config turns a test request, an option map and a server into one TestConfig. The
 * helpers build the two request modes and a listed server, and each test compares the fields of
 * the result. A simple request takes its figures from the quick settings, while a custom one reads
 * them from option strings, where unusable text falls back instead of failing.
 */
#include "engine/run_config.h"

#include <gtest/gtest.h>

namespace vantrel::engine {
namespace {

Server listed() {
  Server s;
  s.id = "fleet-7";
  s.host = "fleet.example";
  s.port = 5201;
  return s;
}

TestRequest simple(QuickSettings q) {
  TestRequest r;
  r.mode = TestMode::simple;
  r.quick = q;
  return r;
}

TestRequest custom() {
  TestRequest r;
  r.mode = TestMode::custom;
  return r;
}

TEST(RunConfig, QuickTest) {
  TestConfig c = run_config(simple({30, QuickProtocol::both, {}, {}}), {}, listed());
  EXPECT_EQ(c.limit, RunLimit(RunLimit::Seconds{65}));
  EXPECT_EQ(c.protocol, Protocol::tcp);
  EXPECT_EQ(c.direction, Direction::bidirectional);
  EXPECT_EQ(c.streams, 1);
  EXPECT_EQ(c.target, vantrel::Target(vantrel::Target::Known{"fleet-7"}));

  // For UDP the third and fourth quick settings leave no trace: neither a data limit nor a bitrate
  // is set.
  c = run_config(simple({60, QuickProtocol::udp, 250, 50}), {}, listed());
  EXPECT_EQ(c.limit, RunLimit(RunLimit::Seconds{60}));
  EXPECT_EQ(c.protocol, Protocol::udp);
  EXPECT_EQ(c.direction, Direction::download);
  EXPECT_FALSE(c.bitrate_mbps.has_value());
  EXPECT_FALSE(c.data_limit_mb.has_value());

  // With TCP the third setting, 250, becomes the data limit, and the time limit is 60 seconds
  // rather than the 30 asked for.
  c = run_config(simple({30, QuickProtocol::tcp, 250, {}}), {}, listed());
  EXPECT_EQ(c.limit, RunLimit(RunLimit::Seconds{60}));
  EXPECT_EQ(c.data_limit_mb, 250u);

  // A request without quick settings gets the same 65 second limit as 30 seconds of both
  // protocols.
  TestRequest none;
  none.mode = TestMode::simple;
  EXPECT_EQ(run_config(none, {}, listed()).limit, RunLimit(RunLimit::Seconds{65}));
}

TEST(RunConfig, CustomOptions) {
  struct Case {
    OptionValueMap values;
    RunLimit limit;
    Direction direction;
  };
  // A usable byte count beats the time. Blank bytes let the time through, and a refused time of -3
  // gives the default 10 seconds. Bidir beats reverse, and "yes" does not count as true.
  const Case cases[] = {
      {{{"bytes", "5000000"}, {"time", "20"}}, RunLimit::Bytes{5000000}, Direction::upload},
      {{{"bytes", " "}, {"time", "20"}}, RunLimit::Seconds{20}, Direction::upload},
      {{{"blocks", "+9"}}, RunLimit::Blocks{9}, Direction::upload},
      {{{"time", "-3"}, {"reverse", "true"}}, RunLimit::Seconds{10}, Direction::download},
      {{{"reverse", "true"}, {"bidir", "true"}}, RunLimit::Seconds{10}, Direction::bidirectional},
      {{{"reverse", "yes"}}, RunLimit::Seconds{10}, Direction::upload},
  };
  for (const Case& k : cases) {
    const TestConfig c = run_config(custom(), k.values, listed());
    EXPECT_EQ(c.limit, k.limit);
    EXPECT_EQ(c.direction, k.direction);
    EXPECT_EQ(c.mode, TestMode::custom);
  }

  TestConfig c = run_config(custom(), {}, listed());
  EXPECT_EQ(c.protocol, Protocol::tcp);
  EXPECT_EQ(c.streams, 1);
  EXPECT_EQ(c.omit_seconds, 0u);
  EXPECT_EQ(c.interval_seconds, 1.0f);
  EXPECT_FALSE(c.window_kb || c.mss_bytes || c.bitrate_mbps || c.congestion || c.bind_address);

  c = run_config(custom(),
                 {{"window", "256k"},
                  {"bitrate", "100M"},
                  {"parallel", "4"},
                  {"omit", "2"},
                  {"interval", "0.5"},
                  {"mss", "1400"},
                  {"congestion", " bbr "},
                  {"bind", ""},
                  {"udp", "true"}},
                 listed());
  EXPECT_EQ(c.window_kb, 256u);
  EXPECT_EQ(c.bitrate_mbps, 100u);
  EXPECT_EQ(c.streams, 4);
  EXPECT_EQ(c.omit_seconds, 2u);
  EXPECT_EQ(c.interval_seconds, 0.5f);
  EXPECT_EQ(c.mss_bytes, 1400u);
  EXPECT_EQ(c.congestion, "bbr");
  EXPECT_FALSE(c.bind_address.has_value());
  EXPECT_EQ(c.protocol, Protocol::udp);

  // Units matter: 256k and 100M are read above, but a window in M or a bitrate in K leaves its
  // field unset.
  EXPECT_FALSE(run_config(custom(), {{"window", "1M"}, {"bitrate", "500K"}}, listed()).window_kb);
  EXPECT_FALSE(run_config(custom(), {{"bitrate", "500K"}}, listed()).bitrate_mbps);
}

// A user-supplied server becomes an Address target built from host and port, whereas the listed
// server becomes a Known target carrying its id.
TEST(RunConfig, TypedAddressIsAnAddressTarget) {
  Server s;
  s.id = "192.0.2.7:5202";
  s.host = "192.0.2.7";
  s.port = 5202;
  s.provenance = ServerProvenance::user_supplied;
  EXPECT_EQ(run_config(custom(), {}, s).target,
            vantrel::Target(vantrel::Target::Address{"192.0.2.7", 5202}));
}

}  // namespace
}  // namespace vantrel::engine
