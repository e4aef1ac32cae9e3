// A process killed in the middle of a run keeps every sample it flushed, and
// the next open marks the run interrupted.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "store/recorder.h"
#include "support/fixtures.h"
#include "test-support/temp_dir.h"

extern char** environ;

namespace vantrel::store {
namespace {

using namespace std::chrono_literals;

constexpr const char* kFolderVariable = "VANTREL_STORE_CRASH_FOLDER";
constexpr int kBatches = 4;
constexpr int kBatchSize = 3;

// The child: records a run batch by batch and reports each flushed batch on
// standard output, then keeps recording unflushed samples until it is killed.
TEST(StoreCrashChild, RecordsUntilKilled) {
  const char* folder = std::getenv(kFolderVariable);
  if (!folder) GTEST_SKIP() << "only runs as the child of the crash test";
  auto store = testing::open_store(folder);
  auto history = HistoryHandle::spawn(store);
  auto run = testing::make_run("crash-run", "2024-05-01T10:00:00Z");
  history.run_started(run);
  run.state = RunState::running;
  for (int b = 0; b < kBatches; ++b) {
    history.samples(run.id, testing::make_samples(kBatchSize, b * kBatchSize));
    if (!history.flush(10s)) std::_Exit(3);
    std::string line = "flushed " + std::to_string((b + 1) * kBatchSize) + "\n";
    if (write(STDOUT_FILENO, line.data(), line.size()) < 0) std::_Exit(4);
  }
  // Never ends by itself within the parent's bound; the parent kills it.
  for (int i = 0; i < 600; ++i) {
    history.samples(run.id, testing::make_samples(1, 1000 + i));
    std::this_thread::sleep_for(50ms);
  }
  std::_Exit(5);
}

TEST(StoreCrash, KilledMidRunKeepsFlushedSamplesAndIsMarkedInterrupted) {
  test_support::TempDir dir;
  const std::string folder = dir.path().string();
  testing::open_store(folder);  // created and migrated before the child starts

  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=StoreCrashChild.RecordsUntilKilled";
  char* argv[] = {self.data(), filter.data(), nullptr};
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.push_back(std::string(kFolderVariable) + "=" + folder);
  std::vector<char*> env;
  for (auto& s : env_text) env.push_back(s.data());
  env.push_back(nullptr);
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, self.c_str(), &actions, nullptr, argv, env.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);

  // Read until the last flushed batch is reported, bounded.
  std::string seen;
  const std::string want = "flushed " + std::to_string(kBatches * kBatchSize) + "\n";
  while (seen.find(want) == std::string::npos) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 20'000) <= 0) break;
    char buf[256];
    auto n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
  }
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  close(out[0]);
  ASSERT_NE(seen.find(want), std::string::npos) << "child said: " << seen;
  ASSERT_TRUE(WIFSIGNALED(status));

  auto store = open_history(folder, nullptr);
  ASSERT_TRUE(store);
  auto run = store->get_run("crash-run");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->state, RunState::interrupted);
  EXPECT_EQ(run->finished_at, std::nullopt);
  const auto flushed = static_cast<std::size_t>(kBatches * kBatchSize);
  ASSERT_GE(run->samples.size(), flushed);
  auto expected = testing::make_samples(kBatches * kBatchSize);
  EXPECT_EQ(std::vector<IntervalSample>(run->samples.begin(), run->samples.begin() + flushed),
            expected);
  // Samples written after the last flush, if any, follow in order.
  for (std::size_t i = flushed; i < run->samples.size(); ++i)
    EXPECT_EQ(run->samples[i].bytes, 1000 + (i - flushed));
}

}  // namespace
}  // namespace vantrel::store
