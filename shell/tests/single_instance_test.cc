#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "shell/single_instance.h"
#include "test-support/temp_dir.h"

namespace vantrel::shell {
namespace {

// A folder of the test's own; a short name keeps the socket paths within their limit.
struct TempDir : test_support::TempDir {
  TempDir() : test_support::TempDir("vantrel-si"), path(str()) {}
  std::string path;
};

// What the first copy heard, for a bounded wait from the test's thread.
struct Heard {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::vector<std::string>, std::string>> handovers;
  std::thread::id thread;
  SingleInstance::OnSecond callback() {
    return [this](std::vector<std::string> args, std::string cwd) {
      std::lock_guard lock(mu);
      handovers.emplace_back(std::move(args), std::move(cwd));
      thread = std::this_thread::get_id();
      cv.notify_all();
    };
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return handovers.size() >= n; });
  }
};

TEST(SingleInstance, ASecondLaunchHandsOverAndTheFirstHearsIt) {
  TempDir dir;
  SingleInstance first(dir.path, "com.orbelen.trafficgenerator");
  ASSERT_EQ(first.acquire({}, "/"), SingleInstance::Role::first);
  EXPECT_TRUE(std::filesystem::exists(dir.path + "/com.orbelen.trafficgenerator.sock"));
  Heard heard;
  ASSERT_TRUE(first.listen(heard.callback()));

  SingleInstance second(dir.path, "com.orbelen.trafficgenerator");
  EXPECT_EQ(second.acquire({"--x", "y z"}, "/home"), SingleInstance::Role::second);
  ASSERT_TRUE(heard.wait_for(1));
  EXPECT_EQ(heard.handovers[0].first, (std::vector<std::string>{"--x", "y z"}));
  EXPECT_EQ(heard.handovers[0].second, "/home");
  EXPECT_NE(heard.thread, std::this_thread::get_id());
  first.stop();
}

// A second copy that connects and then trickles a byte now and then, never finishing, must
// neither hold up the caller of listen nor keep later launches from being heard.
TEST(SingleInstance, AStalledSecondCopyHoldsUpNoOne) {
  TempDir dir;
  SingleInstance first(dir.path, "app");
  ASSERT_EQ(first.acquire({}, "/"), SingleInstance::Role::first);
  Heard heard;
  ASSERT_TRUE(first.listen(heard.callback()));

  std::atomic<bool> stop{false};
  std::thread stalled([&] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, first.socket_path().c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    for (int i = 0; i < 600 && !stop.load(); ++i) {
      if (i % 30 == 0) ::send(fd, " ", 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::close(fd);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  SingleInstance later(dir.path, "app");
  EXPECT_EQ(later.acquire({"again"}, "/"), SingleInstance::Role::second);
  bool heard_later = false;
  if (heard.wait_for(2)) {
    std::lock_guard lock(heard.mu);
    for (const auto& h : heard.handovers)
      if (h.first == std::vector<std::string>{"again"}) heard_later = true;
  }
  stop = true;
  stalled.join();
  EXPECT_TRUE(heard_later);
  first.stop();
}

// A copy of another user that reaches the socket (here the folder and socket are opened up to
// let one) is not heard: only this user's copies hand over their arguments.
TEST(SingleInstance, AnotherUsersHandoverIsRefused) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempDir dir;
  SingleInstance first(dir.path, "app");
  ASSERT_EQ(first.acquire({}, "/"), SingleInstance::Role::first);
  Heard heard;
  ASSERT_TRUE(first.listen(heard.callback()));
  ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(first.socket_path().c_str(), 0666), 0);
  ASSERT_EQ(::chmod((dir.path + "/app.lock").c_str(), 0666), 0);

  const pid_t other = ::fork();
  if (other == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    SingleInstance stranger(dir.path, "app");
    ::_exit(stranger.acquire({"from", "nobody"}, "/") == SingleInstance::Role::second ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  SingleInstance own(dir.path, "app");
  EXPECT_EQ(own.acquire({"mine"}, "/"), SingleInstance::Role::second);
  ASSERT_TRUE(heard.wait_for(1));
  first.stop();
  ASSERT_EQ(heard.handovers.size(), 1u);
  EXPECT_EQ(heard.handovers[0].first, std::vector<std::string>{"mine"});
}

TEST(SingleInstance, AStaleSocketFromACrashIsReplaced) {
  TempDir dir;
  { std::ofstream(dir.path + "/app.sock") << "stale"; }
  SingleInstance first(dir.path, "app");
  EXPECT_EQ(first.acquire({}, "/"), SingleInstance::Role::first);
  EXPECT_TRUE(first.listen([](std::vector<std::string>, std::string) {}));
}

// Without $XDG_RUNTIME_DIR the guard's folder under /tmp must be this user's alone: another user
// who made it first could otherwise answer for the running copy or keep it from starting.
TEST(SingleInstance, TheFallbackFolderIsUsedOnlyWhenItIsOurs) {
  TempDir base;
  const uid_t me = ::getuid();
  const std::string own = base.path + "/vantrel-" + std::to_string(me);
  EXPECT_EQ(SingleInstance::private_folder(base.path, me), own);  // made
  struct stat st {};
  ASSERT_EQ(::stat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(SingleInstance::private_folder(base.path, me), own);  // found again

  ASSERT_EQ(::chmod(own.c_str(), 0777), 0);
  EXPECT_EQ(SingleInstance::private_folder(base.path, me), std::nullopt);

  const uid_t other = me == 0 ? 65534 : me;  // as root the folder can be given away
  if (me == 0) {
    ASSERT_EQ(::chmod(own.c_str(), 0700), 0);
    ASSERT_EQ(::chown(own.c_str(), other, other), 0);
    EXPECT_EQ(SingleInstance::private_folder(base.path, me), std::nullopt);
  }
  std::filesystem::remove_all(own);
  std::filesystem::create_directory(base.path + "/elsewhere");
  std::filesystem::create_directory_symlink(base.path + "/elsewhere", own);
  EXPECT_EQ(SingleInstance::private_folder(base.path, me), std::nullopt);
}

}  // namespace
}  // namespace vantrel::shell
