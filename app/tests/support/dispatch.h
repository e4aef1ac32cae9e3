#pragma once
// Helpers for tests that call commands through the dispatcher.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app/commands/dispatcher.h"
#include "app/state.h"
#include "engine/run_manager.h"
#include "runtime/task.h"

namespace vantrel::app::testing {

// One command's answer: whether it resolved, and its JSON text.
struct Answered {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::pair<bool, std::string>> value;
  Reply reply() {
    return Reply([this](bool ok, std::string json) {
      std::lock_guard lock(mu);
      value = {ok, json};
      cv.notify_all();
    });
  }
  std::pair<bool, std::string> wait() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return value.has_value(); });
    return value.value_or(std::pair{false, std::string("no answer")});
  }
};

// Accounts that exist and are signed out.
class SignedOut : public Accounts {
 public:
  AccountState sign_in_state() override { return AccountState::signed_out; }
  std::optional<bool> sync_consent() override { return std::nullopt; }
  rt::Task<std::optional<std::string>> set_sync_consent(bool) override { co_return std::nullopt; }
  AccountStatus status() override {
    AccountStatus s;
    s.available = true;
    return s;
  }
};

// A run driver that stays in flight until released (or a few seconds pass), then ends cancelled.
inline std::atomic<bool> g_release_run{false};
inline rt::Task<engine::RunOutcome> held_run(const engine::RunJob&,
                                             std::shared_ptr<engine::RunManager>) {
  for (int i = 0; i < 500 && !g_release_run.load(); ++i)
    co_await rt::sleep_for(std::chrono::milliseconds(10));
  co_return engine::RunOutcome{engine::RunCancelled{}};
}

}  // namespace vantrel::app::testing
