// The server commands through the dispatcher, over a server list of loopback sockets kept in the
// data folder, and their interplay with a run start.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "app/commands/surface.h"
#include "runtime/runtime.h"
#include "support/dispatch.h"
#include "support/loopback.h"
#include "support/scripted_network.h"
#include "test-support/temp_dir.h"
#include "vantrel-protocol/server.h"

namespace vantrel::app {
namespace {

using testing::Listener;

Server listed(std::string id, std::uint16_t port, std::string city) {
  Server s = testing::loopback_server(std::move(id), port, std::move(city));
  s.country = "NL";
  return s;
}

Json quick_request(const Server& s) {
  return {{"mode", "simple"},
          {"automatic", false},
          {"targets", Json::array({Json::parse(vantrel::to_json(s))})},
          {"options", Json::object()},
          {"password", nullptr},
          {"quick", {{"durationSeconds", 10}, {"protocol", "tcp"}}}};
}

class ServerCommandsTest : public ::testing::Test {
 protected:
  ServerCommandsTest() : runtime_(rt::RuntimeOptions{.worker_threads = 2}), d_(runtime_) {
    folder_ = tmp_.path();
    testing::g_release_run = false;
  }
  ~ServerCommandsTest() override {
    testing::g_release_run = true;
    runtime_.shutdown();
  }

  // The program as it starts with `servers` as its kept list and no service.
  void start(std::vector<Server> servers) {
    ServerSnapshot snapshot;
    snapshot.servers = std::move(servers);
    snapshot.source = ServerListSource::cache;
    std::ofstream(folder_ / "servers.json") << to_json_pretty(snapshot);
    ctx_ = std::make_shared<CommandContext>();
    ctx_->runtime = &runtime_;
    AppStateParts parts;
    parts.folder = folder_;
    parts.driver = &testing::held_run;
    parts.locate_engine = []() -> rt::Task<EngineStatus> {
      EngineStatus engine;
      engine.available = true;
      engine.supports_json_stream = true;
      engine.resolved_path = "/bin/true";
      co_return engine;
    };
    ctx_->shared.app = make_app_state(runtime_, std::move(parts));
    ctx_->shared.app->accounts_handle = std::make_shared<testing::SignedOut>();
    register_commands(d_, ctx_);
  }

  std::pair<bool, std::string> call(const std::string& command, const Json& args) {
    testing::Answered a;
    d_.dispatch(command, args, a.reply(), nullptr);
    return a.wait();
  }

  // Starts a run on `target`: the round `probed` waits on answers, with no readings, only once
  // the run is in flight.
  void starting_a_run_ends_the_round(const Server& target, testing::Answered& probed) {
    auto [started, id] = call("start_run", {{"request", quick_request(target)}});
    ASSERT_TRUE(started) << id;
    auto [ok, answer] = probed.wait();
    EXPECT_TRUE(ctx_->shared.app->runs->active_run().has_value()) << "answered only after the run";
    ASSERT_TRUE(ok) << answer;
    EXPECT_EQ(answer, "[]");
  }

  // The rounds measure through a network that holds every connect to `target` until the round
  // is stopped.
  std::shared_ptr<testing::ScriptedNetwork> held_network(const Server& target) {
    using Kind = testing::ScriptedNetwork::Kind;
    auto net = std::make_shared<testing::ScriptedNetwork>(
        testing::ScriptedNetwork::Scripts{{target.port, {{Kind::holds}}}});
    ctx_->shared.app->probe_network = net;
    return net;
  }

  rt::Runtime runtime_;
  Dispatcher d_;
  test_support::TempDir tmp_{"vantrel-server-commands"};
  std::filesystem::path folder_;
  std::shared_ptr<CommandContext> ctx_;
};

TEST_F(ServerCommandsTest, ListServersTakesOnlyABooleanForceRefresh) {
  Listener a;
  start({listed("a", a.port(), "Amsterdam")});
  struct Case {
    Json args;
    std::string why;
  };
  for (const Case& c :
       std::vector<Case>{{Json::object(), "command list_servers missing required key forceRefresh"},
                         {{{"forceRefresh", nullptr}}, "expected a boolean"},
                         {{{"forceRefresh", "false"}}, "expected a boolean"},
                         {{{"forceRefresh", 0}}, "expected a boolean"}}) {
    auto [ok, answer] = call("list_servers", c.args);
    EXPECT_FALSE(ok) << c.args;
    EXPECT_EQ(Json::parse(answer),
              "invalid args `forceRefresh` for command `list_servers`: " + c.why)
        << c.args;
  }
  auto [ok, answer] = call("list_servers", {{"forceRefresh", false}});
  ASSERT_TRUE(ok) << answer;
  auto list = Json::parse(answer);
  ASSERT_EQ(list["servers"].size(), 1u);
  EXPECT_EQ(list["groups"][0]["label"], "Amsterdam, NL");
  EXPECT_EQ(list["source"], "cache");
  EXPECT_LT(answer.find("\"servers\""), answer.find("\"groups\""));
  EXPECT_LT(answer.find("\"groups\""), answer.find("\"lastUpdatedAt\""));
  EXPECT_LT(answer.find("\"lastUpdatedAt\""), answer.find("\"source\""));
}

TEST_F(ServerCommandsTest, ProbeServersAnswersIdAndMillisecondsPairs) {
  Listener open, closed(false);
  start({listed("open", open.port(), "Amsterdam"), listed("closed", closed.port(), "Paris")});
  auto [ok, answer] = call("probe_servers", Json::object());
  ASSERT_TRUE(ok) << answer;
  auto pairs = Json::parse(answer);
  ASSERT_EQ(pairs.size(), 1u) << answer;
  EXPECT_EQ(pairs[0][0], "open");
  EXPECT_TRUE(pairs[0][1].is_number());
  EXPECT_GE(pairs[0][1].get<double>(), 0.0);
}

// The round waits on a listener that never answers a handshake; without the run start it would
// wait past the held run's end.
TEST_F(ServerCommandsTest, StartingARunStopsTheRoundInFlight) {
  Listener silent;
  silent.go_silent();
  Server target = listed("silent", silent.port(), "Amsterdam");
  start({target});
  auto net = held_network(target);
  testing::Answered probed;
  d_.dispatch("probe_servers", Json::object(), probed.reply(), nullptr);
  ASSERT_TRUE(net->wait_held(1));  // the round is registered and measuring
  starting_a_run_ends_the_round(target, probed);
}

// Starts a round through the command at the run start's first look at the readings, which comes
// after the start has stopped the rounds then in flight and before the run is in flight.
class RoundAtFirstLook : public ProbeCache {
 public:
  mutable std::function<void()> on_first_look;
  std::optional<float> rtt(std::string_view id) const override {
    if (auto hook = std::exchange(on_first_look, nullptr)) hook();
    return ProbeCache::rtt(id);
  }
};

TEST_F(ServerCommandsTest, ARoundThatSlipsInWhileTheRunStartsIsStoppedToo) {
  Listener silent;
  silent.go_silent();
  Server target = listed("silent", silent.port(), "Amsterdam");
  start({target});
  auto net = held_network(target);
  auto cache = std::make_shared<RoundAtFirstLook>();
  testing::Answered probed;
  cache->on_first_look = [&] {
    d_.dispatch("probe_servers", Json::object(), probed.reply(), nullptr);
    ASSERT_TRUE(net->wait_held(1));  // the round is registered and measuring
  };
  ctx_->shared.app->probes = cache;
  starting_a_run_ends_the_round(target, probed);
}

}  // namespace
}  // namespace vantrel::app
