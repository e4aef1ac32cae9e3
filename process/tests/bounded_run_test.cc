#include "process/bounded_run.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cerrno>
#include <charconv>

#include "process/environment.h"

extern char** environ;

namespace vantrel::process {
namespace {

using namespace std::chrono_literals;

ChildSpec shell(std::string script) {
  return ChildSpec{"/bin/sh", {"-c", std::move(script)}, child_environment(environ, {})};
}

TEST(BoundedRun, KeepsBothOutputsInOrderUpToTheCapAndTheExitCode) {
  auto run = run_bounded(shell("echo out; echo err >&2; exit 3"), {10s, 1024});
  EXPECT_FALSE(run.start_errno);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.output, "out\nerr\n");
  EXPECT_EQ(run.exit_code, 3);

  run = run_bounded(shell("head -c 100000 /dev/zero"), {10s, 10});
  EXPECT_EQ(run.output, std::string(10, '\0'));
  EXPECT_EQ(run.exit_code, 0);

  run = run_bounded(ChildSpec{"/nonexistent/program", {}, {}}, {10s, 10});
  EXPECT_EQ(run.start_errno, ENOENT);
}

// Reading ends at the bound, or as soon as the program closes its output even though it runs on.
TEST(BoundedRun, EndsAtTheBoundOrWhenTheOutputCloses) {
  auto hung = run_bounded(shell("echo partial; exec sleep 30"), {300ms, 1024});
  EXPECT_TRUE(hung.timed_out);
  EXPECT_EQ(hung.output, "partial\n");
  EXPECT_FALSE(hung.exit_code);  // killed

  auto closed = run_bounded(shell("echo done; exec >&- 2>&-; exec sleep 30"), {60s, 1024});
  EXPECT_FALSE(closed.timed_out);
  EXPECT_EQ(closed.output, "done\n");
}

// A helper the program leaves running in its group is killed when the call ends. This process
// adopts the orphan, so the test can wait for its end and see what ended it.
TEST(BoundedRun, KillsWhatTheProgramLeftBehind) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  auto run = run_bounded(shell("sleep 30 & echo $!"), {60s, 1024});
  EXPECT_EQ(run.exit_code, 0);
  pid_t helper = 0;
  std::from_chars(run.output.data(), run.output.data() + run.output.size(), helper);
  ASSERT_GT(helper, 0) << run.output;
  int status = 0;
  EXPECT_EQ(::waitpid(helper, &status, 0), helper);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
}  // namespace vantrel::process
