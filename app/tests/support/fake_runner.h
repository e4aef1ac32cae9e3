// The system's tools as the service control starts them, answered with a scripted outcome.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "host-core/program_runner.h"

namespace vantrel::app::testing {

// Answers every run with `next` and keeps the argument vectors (one run at a time).
class FakeRunner final : public host::ProgramRunner {
 public:
  process::BoundedOutput run(const std::vector<std::string>& argv,
                             std::chrono::milliseconds) override {
    calls.push_back(argv);
    return next;
  }
  std::vector<std::vector<std::string>> calls;
  process::BoundedOutput next;
};

// A manager that hangs: every run blocks, past any bound, until the test lets them all go.
class HeldRunner final : public host::ProgramRunner {
 public:
  process::BoundedOutput run(const std::vector<std::string>&, std::chrono::milliseconds) override {
    std::unique_lock lock(mu_);
    ++started_;
    cv_.wait(lock, [&] { return released_; });
    process::BoundedOutput out;
    out.timed_out = true;
    return out;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  int started() {
    std::lock_guard lock(mu_);
    return started_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  int started_ = 0;
};

}  // namespace vantrel::app::testing
