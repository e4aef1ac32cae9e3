// The environment a child starts with: the one place that decides what of ours it inherits.
#pragma once

#include <string>
#include <vector>

namespace vantrel::process {

struct EnvChanges {
  std::vector<std::string> unset = {};  // names whose entries are left out
  std::vector<std::string> set = {};    // "NAME=value", each replacing any entry of that name
};

// The parent's environment with `changes` applied, the `set` entries last, so that a value of
// the application's own never reaches the child by accident.
std::vector<std::string> child_environment(char** parent_env, const EnvChanges& changes);

}  // namespace vantrel::process
