// The system's tools as the service control starts them, answered with a scripted outcome.
#pragma once

#include <chrono>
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

}  // namespace vantrel::app::testing
