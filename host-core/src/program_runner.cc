/*
 * Runs a system program to its end under a time limit and an output cap, with a bare name looked
 * up in fixed system folders instead of the caller's PATH. Problems found before the start are
 * reported through start_errno, as an errno value.
 */
#include "host-core/program_runner.h"

#include <cerrno>
#include <csignal>

#include "process/detached.h"
#include "process/environment.h"

extern char** environ;

namespace vantrel::host {
namespace {

constexpr const char* kSystemFolders = "/usr/sbin:/usr/bin:/sbin:/bin";
constexpr std::size_t kOutputCap = 64 * 1024;

class SystemRunner final : public ProgramRunner {
 public:
  process::BoundedOutput run(const std::vector<std::string>& argv,
                             std::chrono::milliseconds limit) override {
    process::BoundedOutput out;
    if (argv.empty()) {
      // An empty command has no program to name, so it is refused before argv.front() is read.
      out.start_errno = EINVAL;
      return out;
    }
    std::string program = argv.front();
    // A name containing a slash is taken as a path and used as it stands.
    if (program.find('/') == std::string::npos) {
      auto found = process::find_program(program, kSystemFolders);
      if (!found) {
        out.start_errno = ENOENT;
        return out;
      }
      program = found->string();
    }
    // The first word is already held as the program, so only the remaining words are passed as
    // arguments.
    process::ChildSpec spec{program,
                            {argv.begin() + 1, argv.end()},
                            process::child_environment(environ, {}),
                            SIGKILL,
                            true};
    return process::run_bounded(std::move(spec), {limit, kOutputCap});
  }
};

}  // namespace

std::shared_ptr<ProgramRunner> system_program_runner() { return std::make_shared<SystemRunner>(); }

}  // namespace vantrel::host
