#pragma once
// A network for probe rounds that answers on command, with a clock of its own.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "engine/preflight.h"
#include "runtime/task.h"

namespace vantrel::app::testing {

// A network that answers on command: every lookup at once, each connect by its port's script
// (one step per connect, the last repeating). Its clock moves only as connects take their time.
class ScriptedNetwork : public engine::preflight::Network {
 public:
  enum class Kind { connects, refuses, holds };  // holds: until the round stops it
  struct Step {
    Kind kind;
    rt::Duration takes{};
  };

  using Scripts = std::map<std::uint16_t, std::vector<Step>>;  // by port

  explicit ScriptedNetwork(Scripts scripts) : scripts_(std::move(scripts)) {}

  rt::Task<std::optional<engine::preflight::Addresses>> resolve(std::string, std::uint16_t port,
                                                                rt::Duration) override {
    engine::preflight::Addresses a{{asio::ip::make_address("127.0.0.1"), port}};
    co_return a;
  }
  rt::Task<engine::preflight::ConnectResult> connect(engine::preflight::Addresses a,
                                                     rt::Duration) override {
    const Step step = next(a.front().port());
    if (step.kind == Kind::holds) {
      {
        std::lock_guard lock(mu_);
        ++held_;
      }
      cv_.notify_all();
      // A held connect never answers by itself: it ends only when the round cancels it.
      co_await rt::sleep_for(std::chrono::hours(1));
    }
    elapsed_ += std::chrono::duration_cast<std::chrono::nanoseconds>(step.takes).count();
    if (step.kind == Kind::connects) co_return std::monostate{};
    co_return std::make_error_code(std::errc::connection_refused);
  }
  rt::Clock::time_point now() override {
    return rt::Clock::time_point(std::chrono::nanoseconds(elapsed_.load()));
  }

  // Waits until `count` connects in all are being held.
  bool wait_held(int count) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return held_ >= count; });
  }

 private:
  Step next(std::uint16_t port) {
    std::lock_guard lock(mu_);
    auto& steps = scripts_.at(port);
    const Step step = steps.front();
    if (steps.size() > 1) steps.erase(steps.begin());
    return step;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  Scripts scripts_;
  int held_ = 0;
  std::atomic<std::int64_t> elapsed_{0};
};

}  // namespace vantrel::app::testing
