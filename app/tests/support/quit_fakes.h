#pragma once
// Stand-ins for the quit flow's tests: the window layer as the commands see it (recording what
// it was asked, answering the native question when the test says so), the background service
// behind the real Host, answering as the test sets.
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/commands/surface.h"
#include "app/host/host.h"
#include "engine/driver.h"
#include "runtime/cancel.h"
#include "runtime/channel.h"
#include "runtime/task.h"
#include "support/log_capture.h"

namespace vantrel::app::testing {

// A run driver whose run stays in flight until its cancel signal, then ends cancelled.
inline rt::Task<engine::RunOutcome> until_cancelled(const engine::RunJob& job,
                                                    std::shared_ptr<engine::RunManager>) {
  rt::CancelSignal cancel = job.cancel;
  (void)co_await rt::with_timeout(cancel.wait(), std::chrono::seconds(60));
  co_return engine::RunOutcome{engine::RunCancelled{}};
}

class FakeShell {
 public:
  // What the window does when the event reaches it; nothing by default (a page that is silent).
  std::function<void(const std::string& event)> on_emit;

  ShellHandle handle() {
    ShellHandle h;
    h.quit = [this] { bump(quits); };
    h.hide = [this] { bump(hides); };
    h.show = [this] { bump(shows); };
    h.emit = [this](std::string event, std::string) {
      {
        std::lock_guard lock(mu);
        events.push_back(event);
      }
      if (on_emit) on_emit(event);
      cv.notify_all();
    };
    h.ask = [this](std::string, std::string text, std::string confirm, std::string cancel,
                   std::function<void(bool)> done) {
      std::lock_guard lock(mu);
      asked.push_back(text + " | " + confirm + " | " + cancel);
      answers.push_back(std::move(done));
      cv.notify_all();
    };
    return h;
  }

  // Answers the oldest open native question.
  void answer(bool stop) {
    std::function<void(bool)> done;
    {
      std::lock_guard lock(mu);
      if (answers.empty()) return;
      done = std::move(answers.front());
      answers.erase(answers.begin());
    }
    done(stop);
  }

  // Looks again every few milliseconds too, for conditions nothing here is told of.
  template <class P>
  bool wait(P pred, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    auto until = std::chrono::steady_clock::now() + bound;
    std::unique_lock lock(mu);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > until) return false;
      cv.wait_for(lock, std::chrono::milliseconds(20));
    }
    return true;
  }

  std::mutex mu;
  std::condition_variable cv;
  int quits = 0, hides = 0, shows = 0;
  std::vector<std::string> events;
  std::vector<std::string> asked;
  std::vector<std::function<void(bool)>> answers;

 private:
  void bump(int& n) {
    {
      std::lock_guard lock(mu);
      ++n;
    }
    cv.notify_all();
  }
};

// The background service as the Host reaches it: its manager and its link, with the answers the
// test sets, and a control client that counts its stops.
class FakeServiceControl : public host::ServiceControl {
 public:
  std::atomic<bool> usable{false};
  std::atomic<host::ServiceState> state{host::ServiceState::not_installed};
  host::ServiceAvailability availability() override {
    if (usable) return {std::nullopt, state};
    return {"The background service cannot be used here.", state};
  }
  std::optional<host::InstallError> install_answer;
  std::vector<std::uint16_t> installs;
  host::ServiceState query() override { return state; }
  std::optional<host::InstallError> install(std::uint16_t port) override {
    installs.push_back(port);
    return install_answer;
  }
};

class FakeServiceClient : public host::HostBackend {
 public:
  std::optional<host::HostError> failure;
  std::optional<host::HostError> first_start_failure;  // the first start only
  std::atomic<int> stops{0};
  std::vector<std::string> calls;
  rt::Task<host::HostResult<host::Done>> start(HostConfig) override {
    calls.push_back("start");
    if (auto refused = std::exchange(first_start_failure, std::nullopt)) co_return *refused;
    co_return host::Done{};
  }
  rt::Task<host::HostResult<host::Done>> stop() override {
    calls.push_back("stop");
    ++stops;
    if (failure) co_return *failure;
    co_return host::Done{};
  }
  rt::Task<host::HostResult<HostSnapshot>> status() override { co_return HostSnapshot{}; }
  rt::Task<host::HostResult<host::HostSubscription>> subscribe() override {
    co_return host::HostError::unavailable("no subscription here");
  }
};

class FakeServiceHost : public host::ServiceHost {
 public:
  host::HostResult<host::ServiceStatus> answer = host::HostError::unavailable("no answer");
  // False: a status question waits until the test sets it (a slow service).
  rt::Watch<bool> answers{true};
  rt::Watch<int> questions{0};
  std::shared_ptr<FakeServiceClient> client = std::make_shared<FakeServiceClient>();
  std::shared_ptr<host::HostBackend> as_backend() override { return client; }
  rt::Task<host::HostResult<host::ServiceStatus>> service_status() override {
    questions.modify([](int& n) { ++n; });
    auto rx = answers.subscribe();
    auto open = [](bool v) { return v; };
    (void)co_await rx.wait_for(open);
    co_return answer;
  }
};

inline host::ServiceStatus service_status(bool desired_running, HostState state) {
  host::ServiceStatus s;
  s.desired_running = desired_running;
  s.snapshot.state = state;
  return s;
}

// The real Host over the fake service; the in-app server's state is set by its own events.
struct FakeHosting {
  explicit FakeHosting(rt::Runtime& runtime)
      : host(host::Host::create(runtime, service, control)) {}

  // Moves the app's own server to `state` as its supervisor would report it.
  void set_app_server(HostState state) {
    auto& supervisor = host->in_app().supervisor();
    if (state == HostState::stopped) supervisor.emit(HostEventKind::Stopped{});
    if (state == HostState::failed)
      supervisor.emit(HostEventKind::Failed{HostFailure{host_failure::Other{"ended"}}});
    if (state == HostState::starting) supervisor.emit(HostEventKind::Starting{HostConfig{}});
    if (state == HostState::listening) supervisor.emit(HostEventKind::Listening{5201});
    if (state == HostState::restarting)
      supervisor.emit(HostEventKind::Restarting{1, 1000, "ended"});
  }

  std::shared_ptr<FakeServiceControl> control = std::make_shared<FakeServiceControl>();
  std::shared_ptr<FakeServiceHost> service = std::make_shared<FakeServiceHost>();
  std::shared_ptr<host::Host> host;
};

}  // namespace vantrel::app::testing
