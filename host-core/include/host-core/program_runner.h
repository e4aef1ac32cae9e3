// The one way host-core and the app start the system's tools (systemctl, useradd, pkexec): by
// an argument vector, never a shell, under a bound, with what they print read back.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "process/bounded_run.h"

namespace vantrel::host {

// Starts a program by its argument vector and reads what it prints: the system's tools and
// pkexec. argv[0] is an absolute path or a name looked up in the system's own folders.
class ProgramRunner {
 public:
  virtual ~ProgramRunner() = default;
  virtual process::BoundedOutput run(const std::vector<std::string>& argv,
                                     std::chrono::milliseconds limit) = 0;
};
std::shared_ptr<ProgramRunner> system_program_runner();

}  // namespace vantrel::host
