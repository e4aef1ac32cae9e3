/*
 * Builds a child's environment: parent entries whose name is in neither change list keep their
 * order, then the set entries follow.
 */
#include "process/environment.h"

#include <algorithm>
#include <string_view>

namespace vantrel::process {

namespace {

// Without '=' find gives npos and the whole entry is the name, so unset can hold bare names.
std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

std::vector<std::string> child_environment(char** parent_env, const EnvChanges& changes) {
  auto changed = [&](std::string_view name) {
    auto same = [&](const std::string& e) { return name_of(e) == name; };
    return std::ranges::any_of(changes.unset, same) || std::ranges::any_of(changes.set, same);
  };
  std::vector<std::string> env;
  for (char** e = parent_env; e && *e; ++e) {
    const std::string_view entry(*e);
    if (!changed(name_of(entry))) env.emplace_back(entry);
  }
  env.insert(env.end(), changes.set.begin(), changes.set.end());
  return env;
}

}  // namespace vantrel::process
