// A short-lived program whose whole output is wanted, such as a version probe or a query of a
// system tool: started like every child (child.h) with both outputs on one pipe and read until
// it ends or closes its output, within a time bound and a size cap. Whatever is left of its
// process group is then killed, so a helper it left behind cannot outlive the call.
//
// Errors as in child.h: the errno that kept it from starting, in the result.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "process/child.h"

namespace vantrel::process {

struct Bounds {
  std::chrono::milliseconds limit;  // from the start to the end of reading
  std::size_t output_cap;           // bytes kept; the rest is read and dropped
};

struct BoundedOutput {
  std::optional<int> start_errno;  // nothing ran
  std::string output;              // standard output and error as written, at most the cap
  bool timed_out = false;          // the bound passed first; `output` is what came until then
  std::optional<int> exit_code;    // when it ended by itself before it was killed
};

// Blocks the calling thread, which the parent-death signal is tied to for the call's length.
BoundedOutput run_bounded(ChildSpec spec, Bounds bounds);

}  // namespace vantrel::process
