/*
 * Pins down how a host configuration is checked and turned into engine arguments. The first tests
 * use tables: one for the bind address parser, one that runs each configuration through both the
 * in-app and the always-on check. The later ones compare whole argument lists, or the problem
 * returned in their place, and the exact texts shown to people.
 */
#include "host-core/validate.h"

#include <gtest/gtest.h>

namespace vantrel::host::validate {
namespace {

using Words = std::vector<std::string>;

HostConfig config(std::uint16_t port, std::optional<std::string> bind, StopAfter stop) {
  return HostConfig{port, std::move(bind), std::move(stop)};
}

TEST(Validate, BindAddressRule) {
  struct Case {
    const char* text;
    std::optional<std::string> parsed;
  };
  const Case cases[] = {
      {"192.168.1.20", "192.168.1.20"},
      {"0.0.0.0", "0.0.0.0"},
      {"127.0.0.1", "127.0.0.1"},
      {"240.0.0.1", "240.0.0.1"},
      {"255.255.255.254", "255.255.255.254"},
      {"224.0.0.1", std::nullopt},
      {"239.255.255.255", std::nullopt},
      {"255.255.255.255", std::nullopt},
      {"", std::nullopt},
      {"localhost", std::nullopt},
      {"192.168.1", std::nullopt},
      {"192.168.001.020", std::nullopt},
      {"1.2.3.4 ", std::nullopt},
      {" 1.2.3.4", std::nullopt},
      {"::1", std::nullopt},
      {"256.1.1.1", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"1..2.3", std::nullopt},
      {"+1.2.3.4", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_bind_address(c.text), c.parsed) << c.text;
}

TEST(Validate, ChecksReportTheFirstProblemInOrder) {
  struct Case {
    HostConfig config;
    std::optional<ConfigProblem> in_app;
    std::optional<ConfigProblem> always_on;
  };
  // Rows with several faults fix the order: port 0 with "bad" and 0 minutes reports the port, and
  // with port 65535 the same row reports the bind address. Minutes are tried at both edges, so 1
  // and 1440 pass while 0 and 1441 fail.
  const Case cases[] = {
      {config(5201, std::nullopt, StopAfter::Manual{}), std::nullopt, std::nullopt},
      {config(5202, "192.168.1.20", StopAfter::OneTest{}), std::nullopt,
       ConfigProblem::one_test_always_on},
      {config(0, "bad", StopAfter::Minutes{0}), ConfigProblem::port, ConfigProblem::port},
      {config(65535, "bad", StopAfter::Minutes{0}), ConfigProblem::bind_address,
       ConfigProblem::bind_address},
      {config(1, std::nullopt, StopAfter::Minutes{0}), ConfigProblem::minutes,
       ConfigProblem::minutes},
      {config(1, std::nullopt, StopAfter::Minutes{1441}), ConfigProblem::minutes,
       ConfigProblem::minutes},
      {config(1, std::nullopt, StopAfter::Minutes{1}), std::nullopt, std::nullopt},
      {config(1, std::nullopt, StopAfter::Minutes{1440}), std::nullopt, std::nullopt},
      {config(1, "0.0.0.0", StopAfter::Manual{}), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // The two checks differ only for OneTest, which is valid in the app but refused for an
    // always-on server.
    EXPECT_EQ(check(c.config), c.in_app) << debug_description(c.config);
    EXPECT_EQ(check_always_on(c.config), c.always_on) << debug_description(c.config);
  }
}

TEST(Validate, CommandLines) {
  const Words base = {"-s", "-p", "5201", "--json-stream"};
  const Words limits = {"--idle-timeout", "600", "--server-max-duration", "3600"};
  // Takes its first list by value, so base stays unchanged for the later comparisons.
  auto joined = [](Words a, const Words& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // With no bind address and a manual stop, the engine gets the base words alone; the service
  // forms add the limits after them.
  const HostConfig manual = config(5201, std::nullopt, StopAfter::Manual{});
  EXPECT_EQ(server_args(manual), WordsOrProblem(base));
  EXPECT_EQ(app_command(manual), WordsOrProblem(joined({"traffic-engine"}, base)));
  EXPECT_EQ(service_args(manual), WordsOrProblem(joined(base, limits)));
  EXPECT_EQ(service_command(manual),
            WordsOrProblem(joined(joined({"traffic-engine"}, base), limits)));
  // An engine without the option gets the idle limit only; the service keeps the time itself.
  EXPECT_EQ(service_launch_args(manual, false),
            WordsOrProblem(joined(base, {"--idle-timeout", "600"})));

  // The bind address and the one-test switch follow the base words in this order, and the
  // comparison is sensitive to it.
  const HostConfig one = config(5202, "192.168.1.20", StopAfter::OneTest{});
  EXPECT_EQ(server_args(one),
            WordsOrProblem(Words{"-s", "-p", "5202", "--json-stream", "-B", "192.168.1.20", "-1"}));
  EXPECT_EQ(service_args(one), WordsOrProblem(ConfigProblem::one_test_always_on));
  EXPECT_EQ(service_command(one), WordsOrProblem(ConfigProblem::one_test_always_on));

  EXPECT_EQ(server_args(config(5201, "0.0.0.0", StopAfter::Minutes{60})), WordsOrProblem(base));
  // An invalid configuration yields its first problem instead of words, here the port although the
  // address and minutes are wrong too.
  EXPECT_EQ(server_args(config(0, "x", StopAfter::Minutes{0})),
            WordsOrProblem(ConfigProblem::port));
  EXPECT_EQ(app_command(config(1, std::nullopt, StopAfter::Minutes{1441})),
            WordsOrProblem(ConfigProblem::minutes));
}

TEST(Validate, ErrorTexts) {
  EXPECT_EQ(HostError::invalid_config(ConfigProblem::port).display_text(),
            "Choose a port between 1 and 65535.");
  EXPECT_EQ(HostError::invalid_config(ConfigProblem::one_test_always_on).display_text(),
            "A server that stops after one test cannot keep running after restarts.");
  EXPECT_EQ(HostError::already_running().display_text(),
            "A server is already running. Stop it before starting another.");
  // The unavailable text is passed through without any wording added.
  EXPECT_EQ(HostError::unavailable("as it is").display_text(), "as it is");
}

}  // namespace
}  // namespace vantrel::host::validate
