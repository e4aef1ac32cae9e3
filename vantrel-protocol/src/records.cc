/*
 * Helpers for run records: they tell ended states from live ones, map states to and from their
 * names, read a run from JSON, write a snapshot as indented JSON, and cap a run's log.
 */
#include <string>

#include "vantrel-protocol/hosting.h"
#include "vantrel-protocol/run.h"
#include "vantrel-protocol/run_state.h"
#include "vantrel-protocol/server.h"

namespace vantrel {

bool is_ended(RunState s) {
  return s == RunState::completed || s == RunState::failed || s == RunState::cancelled ||
         s == RunState::interrupted;
}

std::string_view as_str(RunState s) { return enum_name(s); }

RunState run_state_from_text(std::string_view text) { return enum_from_name<RunState>(text); }

void push_log_line(Run& run, std::string line) {
  // Makes room before the push, so the log ends at the limit even if it was already over it: with
  // a limit of 100 and 103 lines, 4 go from the front and 99 stay.
  if (run.log.size() >= kMaxLogLines)
    run.log.erase(run.log.begin(),
                  run.log.begin() + static_cast<std::ptrdiff_t>(run.log.size() - kMaxLogLines + 1));
  run.log.push_back(std::move(line));
}

Run run_from_doc(std::string_view doc) { return from_json<Run>(doc); }

std::string to_json_pretty(const ServerSnapshot& s) {
  std::string out;
  out.reserve(128);
  serialize_pretty(s, out);
  return out;
}

}  // namespace vantrel
