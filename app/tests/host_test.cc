#include "app/host/host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "host-core/validate.h"
#include "test-support/engine_server.h"
#include "vantrel-protocol/json.h"

namespace vantrel::host {
namespace {

// Both availability() and query() count as a question, so a refresh that called the two in turn
// would show up as 2 instead of 1.
class FakeControl final : public ServiceControl {
 public:
  std::optional<std::string> unavailable;
  ServiceState state = ServiceState::other;
  std::atomic<int> questions{0};
  ServiceAvailability availability() override {
    ++questions;
    return {unavailable, state};
  }
  ServiceState query() override {
    ++questions;
    return state;
  }
  std::optional<InstallError> install(std::uint16_t) override { return std::nullopt; }
};

class FakeService final : public ServiceHost {
 public:
  // Read again on each request, so a test can change the answer after the host has been created.
  HostResult<ServiceStatus> status = HostError::unavailable("no pipe");
  int requests = 0;
  // An object other than the in-app backend, so comparing pointers is enough to tell which side
  // the host picked.
  std::shared_ptr<HostBackend> backend = unavailable_service_host()->as_backend();
  std::shared_ptr<HostBackend> as_backend() override { return backend; }
  rt::Task<HostResult<ServiceStatus>> service_status() override {
    ++requests;
    co_return status;
  }
};

ServiceStatus service_status(bool desired, HostState state) {
  ServiceStatus s;
  s.desired_running = desired;
  s.snapshot.state = state;
  return s;
}

class HostTest : public ::testing::Test {
 protected:
  // Declared first and therefore destroyed last, after the host that was created on it. The fakes
  // are shared with the host, which lets a test rescript them at any time.
  rt::Runtime runtime;
  std::shared_ptr<FakeService> service = std::make_shared<FakeService>();
  std::shared_ptr<FakeControl> control = std::make_shared<FakeControl>();
  std::shared_ptr<Host> host = Host::create(runtime, service, control);
  Supervisor& in_app() { return host->in_app().supervisor(); }
};

TEST_F(HostTest, FreshHostSendsEverythingToTheApp) {
  EXPECT_FALSE(host->service_owned());
  EXPECT_EQ(host->backend().get(), &host->in_app());
  host->set_service_owned(true);
  EXPECT_EQ(host->backend(), service->backend);
}

TEST_F(HostTest, AppServerRunningKeepsTheServiceOutOfIt) {
  // Emitted events alone move the supervisor to listening; the test never calls start().
  in_app().emit(HostEventKind::Starting{HostConfig{}});
  in_app().emit(HostEventKind::Listening{5201});
  host->set_service_owned(true);
  // The scripted status claims the server for the service, and the flag is preset the same way.
  // The app's running server must outweigh both, and must do so before any status request is made.
  service->status = service_status(true, HostState::listening);
  EXPECT_FALSE(runtime.block_on(host->current_owner()));
  EXPECT_FALSE(host->service_owned());
  EXPECT_EQ(service->requests, 0);
  EXPECT_TRUE(host->in_app_running());
}

TEST_F(HostTest, OwnerDecidedFromTheService) {
  struct Case {
    std::optional<std::string> unavailable;
    ServiceState state;
    HostResult<ServiceStatus> status;
    bool flag_before;
    bool answered;
    bool flag_after;
  };
  // The first five rows expect the opposite of the preset flag, so a refresh that changed nothing
  // would fail them. Either sign is enough for ownership: a desired server that has failed counts,
  // and so does an undesired one that is still restarting. Only undesired and stopped together
  // give the server back to the app.
  const Case cases[] = {
      {"not here", ServiceState::other, service_status(true, HostState::listening), true, false,
       false},
      {std::nullopt, ServiceState::not_installed, service_status(true, HostState::listening), true,
       false, false},
      {std::nullopt, ServiceState::other, service_status(false, HostState::stopped), true, true,
       false},
      {std::nullopt, ServiceState::other, service_status(true, HostState::failed), false, true,
       true},
      {std::nullopt, ServiceState::other, service_status(false, HostState::restarting), false, true,
       true},
      // Installed but stopped: no socket, the request fails and the flag keeps its value.
      {std::nullopt, ServiceState::stopped, HostError::unavailable("no pipe"), true, true, true},
  };
  for (const auto& c : cases) {
    control->unavailable = c.unavailable;
    control->state = c.state;
    service->status = c.status;
    host->set_service_owned(c.flag_before);
    // Reset for each row after the presets, so the count covers a single current_owner() call.
    control->questions = 0;
    auto answer = runtime.block_on(host->current_owner());
    EXPECT_EQ(control->questions, 1) << "one question to the service manager per refresh";
    EXPECT_EQ(answer.has_value(), c.answered);
    // An answer can be present and still hold an error, as in the last row, so the values are
    // compared only when the scripted result has one.
    if (answer && c.status) {
      EXPECT_EQ(answer->value(), c.status.value());
    }
    EXPECT_EQ(host->service_owned(), c.flag_after);
  }
}

TEST_F(HostTest, ReleasesOnlyAStoppedService) {
  control->state = ServiceState::stopped;
  EXPECT_FALSE(runtime.block_on(host->release_stopped_service()));  // flag not set
  host->set_service_owned(true);
  // A service that is not installed is not a stopped one: the release declines and leaves the flag
  // alone.
  control->state = ServiceState::not_installed;
  EXPECT_FALSE(runtime.block_on(host->release_stopped_service()));
  EXPECT_TRUE(host->service_owned());
  runtime.block_on(host->refresh_owner());  // the next refresh clears it
  EXPECT_FALSE(host->service_owned());
  host->set_service_owned(true);
  control->state = ServiceState::stopped;
  EXPECT_TRUE(runtime.block_on(host->release_stopped_service()));
  EXPECT_FALSE(host->service_owned());
  EXPECT_EQ(host->backend().get(), &host->in_app());
}

TEST_F(HostTest, NewSubscriptionReplacesTheForwarder) {
  std::mutex mu;
  std::vector<std::string> first;
  std::vector<std::promise<void>> arrived(2);
  int second = 0;
  // Replaced before anything is emitted, so this callback must not see a single event.
  host->forward(in_app().subscribe(), [&](std::string b) {
    std::lock_guard lock(mu);
    first.push_back(std::move(b));
    return true;
  });
  host->forward(in_app().subscribe(), [&](std::string) {
    std::lock_guard lock(mu);
    // A promise throws if it is set twice; the bound ignores events beyond the two expected.
    if (second < 2) arrived[second++].set_value();
    return true;
  });
  // Waiting for each warning at the second forwarder gives the first one two chances to deliver
  // wrongly before its list is checked.
  for (int i = 0; i < 2; ++i) {
    in_app().emit(HostEventKind::Warning{"w"});
    ASSERT_EQ(arrived[i].get_future().wait_for(std::chrono::seconds(10)),
              std::future_status::ready);
  }
  std::lock_guard lock(mu);
  EXPECT_TRUE(first.empty());
}

TEST(HostStandIns, NoServiceMeansTheAppHoldsTheServer) {
  rt::Runtime runtime;
  auto host = Host::create(runtime);
  host->set_service_owned(true);
  EXPECT_FALSE(runtime.block_on(host->current_owner()));
  EXPECT_FALSE(host->service_owned());
  auto reason = host->control().availability().unavailable;
  ASSERT_TRUE(reason);
  auto status = runtime.block_on(host->service().service_status());
  ASSERT_FALSE(status.ok());
  // The status request fails with the very reason that availability() reports.
  EXPECT_EQ(status.error(), HostError::unavailable(*reason));
  auto settings = service_link_settings();
  // A status reading gives up on connecting after 1.5 s, while a control command may take 10 s.
  EXPECT_EQ(settings.control.connect_timeout, std::chrono::seconds(10));
  EXPECT_EQ(settings.status.connect_timeout, std::chrono::milliseconds(1500));
  EXPECT_EQ(settings.status.protocol_version, 1u);
  EXPECT_TRUE(settings.control.identity.system_session_only);
}

}  // namespace
}  // namespace vantrel::host

namespace vantrel::host {
namespace {

// What the page's channel would receive, waited for by content.
class PageChannel {
 public:
  EventSink sink() {
    return [this](std::string body) {
      std::lock_guard lock(mu_);
      bodies_.push_back(std::move(body));
      cv_.notify_all();
      return true;
    };
  }
  // The first body from `from` on that holds `needle`; fails the test when none comes in time.
  std::size_t wait_for(std::string_view needle, std::size_t from = 0) {
    std::unique_lock lock(mu_);
    std::size_t found = 0;
    // The predicate scans from `from` on every wake-up, so a body that arrived before the wait
    // began is found too. After a timeout the result stays 0 and says nothing about a position.
    const bool ok = cv_.wait_for(lock, std::chrono::seconds(30), [&] {
      for (std::size_t i = from; i < bodies_.size(); ++i) {
        if (bodies_[i].find(needle) != std::string::npos) {
          found = i;
          return true;
        }
      }
      return false;
    });
    EXPECT_TRUE(ok) << "no message with " << needle;
    return found;
  }
  HostEvent event(std::size_t i) {
    std::lock_guard lock(mu_);
    // at() throws for an index that has not been received yet.
    return from_json<HostEvent>(bodies_.at(i));
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> bodies_;
};

TEST(HostEngine, HostsAServerThatAnEngineClientTestsAgainst) {
  rt::Runtime runtime;
  auto host = Host::create(runtime);
  host->in_app().supervisor().set_engine(VANTREL_TEST_ENGINE);
  const std::uint16_t port = test_support::free_port();
  const HostConfig config{port, "127.0.0.1", StopAfter::Manual{}};

  runtime.block_on(host->refresh_owner());
  auto backend = host->backend();
  ASSERT_TRUE(runtime.block_on(backend->start(config)).ok());
  auto started = runtime.block_on(backend->status());
  ASSERT_TRUE(started.ok());
  // start() returns before the engine listens, so the subscription below can still catch the
  // listening event.
  EXPECT_EQ(started.value().state, HostState::starting);

  runtime.block_on(host->refresh_owner());
  auto sub = runtime.block_on(host->backend()->subscribe());
  ASSERT_TRUE(sub.ok());
  // Copied out first, because the subscription is moved into forward() below.
  const HostSnapshot snapshot = sub.value().snapshot;
  PageChannel page;
  host->forward(std::move(sub).value(), page.sink());

  page.wait_for("listening");
  ASSERT_TRUE(test_support::port_listening(port));
  ASSERT_EQ(test_support::run_engine_client(port, {"-t", "1", "-R"}), 0);
  const std::size_t connected = page.wait_for("clientConnected");
  // Searching from the connection onward also proves the order of the two events.
  const std::size_t finished = page.wait_for("testFinished", connected);
  const HostEvent done = page.event(finished);
  EXPECT_EQ(done.epoch, snapshot.epoch);
  const auto& test = std::get<HostEventKind::TestFinished>(done.kind.value).test;
  EXPECT_EQ(test.client, "127.0.0.1");
  // The client ran with -R, which reverses the test, so the server is the sender.
  EXPECT_EQ(test.direction, HostDirection::sending);
  // Numbered on from the snapshot without a gap.
  EXPECT_EQ(page.event(0).seq, snapshot.last_seq + 1);
  // Body 0 carries last_seq + 1, so body 2 must carry last_seq + 3; a lost or repeated event would
  // shift the numbers.
  EXPECT_EQ(page.event(finished).seq, snapshot.last_seq + 1 + finished);

  runtime.block_on(host->refresh_owner());
  ASSERT_TRUE(runtime.block_on(host->backend()->stop()).ok());
  page.wait_for("userRequested", finished);
  EXPECT_FALSE(host->in_app_running());
  EXPECT_TRUE(test_support::child_pids().empty());
}

}  // namespace
}  // namespace vantrel::host
