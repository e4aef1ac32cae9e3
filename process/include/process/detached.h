// Programs handed work for the person (a mail program, a file manager, xdg-open) that must
// outlive the application: started through an intermediate child so that nothing of ours waits
// for them or kills them, with no output kept and no parent-death signal.
//
// Errors: the operating system's errno value in the result; nothing is thrown.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::process {

// Nothing once the program has been executed, else the errno that kept it from starting.
// `program` must be an absolute path; stdin and both outputs are /dev/null.
std::optional<int> start_detached(const std::string& program, const std::vector<std::string>& args,
                                  const std::vector<std::string>& env);

// The first regular, executable file named `name` in the absolute folders of `search_path`
// (a PATH value); empty and relative entries (the current folder) are never searched.
std::optional<std::filesystem::path> find_program(std::string_view name,
                                                  std::string_view search_path);

}  // namespace vantrel::process
