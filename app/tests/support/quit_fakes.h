#pragma once
// Stand-ins for the quit flow's tests: the window layer as the commands see it (recording what
// it was asked, answering the native question when the test says so), a host whose owner and
// server state the test sets.
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app/host.h"
#include "engine/driver.h"
#include "runtime/cancel.h"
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

class FakeBackend : public HostBackend {
 public:
  std::optional<HostError> failure;
  int stops = 0;
  rt::Task<std::optional<HostError>> stop() override {
    ++stops;
    co_return failure;
  }
};

class FakeHost : public Host {
 public:
  Owner answer = owner::App{};
  bool flag = false;
  HostServerState state = HostServerState::stopped;
  std::shared_ptr<FakeBackend> owner_backend = std::make_shared<FakeBackend>();

  rt::Task<Owner> current_owner() override {
    if (auto* s = std::get_if<owner::Service>(&answer))
      flag = s->status.desired_running || is_running(s->status.state);
    else if (std::holds_alternative<owner::App>(answer))
      flag = false;
    co_return answer;
  }
  bool service_owned() const override { return flag; }
  HostServerState app_server_state() const override { return state; }
  std::shared_ptr<HostBackend> backend() const override { return owner_backend; }
};

}  // namespace vantrel::app::testing
