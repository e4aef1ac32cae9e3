/*
 * Two launches meet at a socket file: the first listens on it, the second hands over its arguments
 * and working folder and learns that it is second. Folder and name together decide the path, so
 * both launches must use the same pair.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/single_instance.h"

namespace vantrel::app {
namespace {

TEST(SingleInstance, ASecondLaunchHandsOverAndTheFirstHearsIt) {
  char dir[] = "/tmp/vantrel-si-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  SingleInstance first(dir, "com.orbelen.trafficgenerator");
  ASSERT_EQ(first.acquire({}, "/"), SingleInstance::Role::first);
  ASSERT_GE(first.listen_fd(), 0);
  EXPECT_TRUE(std::filesystem::exists(std::string(dir) + "/com.orbelen.trafficgenerator.sock"));

  // On its own thread, so this one is free to accept while the hand-over runs.
  std::thread second_launch([&] {
    SingleInstance second(dir, "com.orbelen.trafficgenerator");
    EXPECT_EQ(second.acquire({"--x", "y z"}, "/home"), SingleInstance::Role::second);
  });
  std::vector<std::string> args;
  std::string cwd;
  bool heard = false;
  // The waits add up to at most 200 * 10 ms, two seconds.
  for (int i = 0; i < 200 && !heard; ++i) {
    first.accept_one([&](std::vector<std::string> a, std::string c) {
      args = std::move(a);
      cwd = std::move(c);
      heard = true;
    });
    if (!heard) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  second_launch.join();
  EXPECT_TRUE(heard);
  EXPECT_EQ(args, (std::vector<std::string>{"--x", "y z"}));
  EXPECT_EQ(cwd, "/home");
  std::filesystem::remove_all(dir);
}

TEST(SingleInstance, AStaleSocketFromACrashIsReplaced) {
  char dir[] = "/tmp/vantrel-si-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  { std::ofstream(std::string(dir) + "/app.sock") << "stale"; }
  // The name `app` leads to `app.sock`, where the plain file lies and nobody listens.
  SingleInstance first(dir, "app");
  EXPECT_EQ(first.acquire({}, "/"), SingleInstance::Role::first);
  EXPECT_GE(first.listen_fd(), 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vantrel::app
