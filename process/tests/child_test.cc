#include "process/child.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "process/environment.h"
#include "process/lines.h"

extern char** environ;

namespace vantrel::process {
namespace {

using namespace std::chrono_literals;

std::string data(const char* name) { return std::string(VANTREL_TEST_DATA) + "/" + name; }

ChildSpec spec_of(std::string program, std::vector<std::string> args = {}) {
  return ChildSpec{std::move(program), std::move(args), child_environment(environ, {})};
}

// Stop: SIGINT first; SIGKILL only for a child that does not end within the grace period.
TEST(ChildProcess, WaitOrKillInterruptsFirst) {
  rt::Runtime rt;
  struct Case {
    std::string program;
    std::vector<std::string> args;
    int ended_by;
  } cases[] = {
      {"/bin/sleep", {"30"}, SIGINT},
      {data("ignores_sigint.sh"), {}, SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    auto started = rt.block_on(spawn_child(rt, spec_of(c.program, c.args)));
    ASSERT_FALSE(started.start_errno);
    auto signal = rt.block_on([&]() -> rt::Task<std::optional<int>> {
      ChildProcess child(co_await asio::this_coro::executor, started.pid, started.pidfd);
      co_await rt::sleep_for(100ms);  // let the script set its trap
      co_await wait_or_kill(child, 200ms);
      EXPECT_TRUE(child.try_reap());
      co_return child.term_signal();
    }());
    ::close(started.out_fd);  // kept open until here: a closed pipe would end it by SIGPIPE
    ::close(started.err_fd);
    EXPECT_EQ(signal, c.ended_by);
  }
}

// A death signal that cannot be armed is reported, and the child runs on.
TEST(ChildProcess, UnarmedDeathSignalIsReported) {
  rt::Runtime rt;
  ChildSpec spec = spec_of("/bin/true");
  spec.death_signal = 1000;  // refused by the kernel
  auto started = rt.block_on(spawn_child(rt, spec));
  ASSERT_FALSE(started.start_errno);
  EXPECT_EQ(started.deathsig_errno, EINVAL);
  int st = 0;
  EXPECT_EQ(::waitpid(started.pid, &st, 0), started.pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  for (int fd : {started.out_fd, started.err_fd, started.pidfd}) ::close(fd);
}

// A bare name is never looked up on the search path; a missing file is the OS's error.
TEST(ChildProcess, ProgramThatCannotStartGivesItsError) {
  rt::Runtime rt;
  for (const char* program : {"/nonexistent/child", "sh"}) {
    auto started = rt.block_on(spawn_child(rt, spec_of(program)));
    EXPECT_EQ(started.start_errno, ENOENT) << program;
    EXPECT_EQ(started.pid, -1);
  }
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory");
}

// The child's exit code arrives through the pidfd wait, and its output through the pipe.
TEST(ChildProcess, ExitCodeAndOutput) {
  rt::Runtime rt;
  auto started = rt.block_on(spawn_child(rt, spec_of("/bin/sh", {"-c", "echo out; exit 4"})));
  ASSERT_FALSE(started.start_errno);
  auto got = rt.block_on([&]() -> rt::Task<std::pair<std::optional<std::string>, bool>> {
    auto ex = co_await asio::this_coro::executor;
    ChildProcess child(ex, started.pid, started.pidfd);
    PipeSource out(ex, started.out_fd);
    PipeSource err(ex, started.err_fd);
    LineReader lines(out);
    auto line = co_await lines.next();
    bool exited = co_await child.wait_exit(10s);
    EXPECT_EQ(child.exit_code(), 4);
    co_return std::pair{line, exited};
  }());
  EXPECT_EQ(got.first, "out");
  EXPECT_TRUE(got.second);
}

TEST(ChildEnvironment, RemovesTheNamedVariableAndSetsTheGivenValue) {
  const char* parent[] = {"A=1", "SECRET=old", "SECRETS=kept", "B=2", nullptr};
  auto env = child_environment(const_cast<char**>(parent), {.unset = {"SECRET"}});
  EXPECT_EQ(env, (std::vector<std::string>{"A=1", "SECRETS=kept", "B=2"}));
  env = child_environment(const_cast<char**>(parent), {.set = {"SECRET=new"}});
  EXPECT_EQ(env, (std::vector<std::string>{"A=1", "SECRETS=kept", "B=2", "SECRET=new"}));
  env = child_environment(const_cast<char**>(parent), {.unset = {"A", "B"}});
  EXPECT_EQ(env, (std::vector<std::string>{"SECRET=old", "SECRETS=kept"}));
}

}  // namespace
}  // namespace vantrel::process
