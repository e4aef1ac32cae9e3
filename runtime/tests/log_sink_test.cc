/*
 * Checks how log_filter_from turns a text into a level for each target, and how log_target_of
 * finds the target in a finished line. The last test joins the two: it writes a line with
 * log_line, reads the target back and asks the default filter about it.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <string_view>

#include "runtime/log_line.h"
#include "runtime/log_sink.h"

namespace vantrel::rt {
namespace {

using L = spdlog::level::level_enum;

TEST(LogFilter, DefaultKeepsOwnInfoAndOthersWarn) {
  // Unset, empty and malformed texts must all give the same default filter, not one that drops or
  // keeps everything.
  for (const char* env :
       {static_cast<const char*>(nullptr), "", "vantrel=loud", "=info", "a b=info"}) {
    LogFilter f = log_filter_from(env);
    EXPECT_TRUE(f.enabled("vantrel_lib::history", L::info)) << (env ? env : "unset");
    EXPECT_FALSE(f.enabled("vantrel_lib::history", L::debug));
    EXPECT_FALSE(f.enabled("engine::driver", L::info));
    EXPECT_TRUE(f.enabled("engine::driver", L::warn));
    EXPECT_TRUE(f.enabled("", L::err));
  }
}

TEST(LogFilter, AValidVariableReplacesTheDefault) {
  LogFilter f = log_filter_from("error,vantrel_lib::tray=debug");
  // The default would keep this warning; the bare "error" now sets the level for targets without
  // an entry of their own.
  EXPECT_FALSE(f.enabled("vantrel_lib::history", L::warn));
  EXPECT_TRUE(f.enabled("vantrel_lib::tray", L::debug));
  EXPECT_TRUE(f.enabled("store", L::err));
  LogFilter off = log_filter_from("off");
  EXPECT_FALSE(off.enabled("vantrel_lib::history", L::critical));
}

TEST(LogFilter, TargetsOfOtherModulesLines) {
  EXPECT_EQ(log_target_of("[vantrel_lib::history] marked unfinished runs"), "vantrel_lib::history");
  EXPECT_EQ(log_target_of("vantrel_lib::auth: the saved sign-in could not be read"),
            "vantrel_lib::auth");
  // A colon alone does not mark a target: even the single word "plain" before one gives an empty
  // result.
  EXPECT_EQ(log_target_of("task run ended with an error: boom"), "");
  EXPECT_EQ(log_target_of("plain: text"), "");
}

// Every module's line, as the one door writes it, is selected at info by the default filter:
// its target is read back whatever the fields hold.
TEST(LogFilter, DefaultSelectsEveryModulesLines) {
  const LogFilter f = log_filter_from(nullptr);
  for (std::string_view target :
       {"vantrel_lib::runtime", "vantrel_lib::auth", "vantrel_lib::history", "vantrel_lib::servers",
        "vantrel_lib::window", "vantrel_lib::bridge", "vantrel_lib::commands",
        "vantrel_lib::lifecycle", "vantrel_lib::single_instance", "vantrel_lib::tray"}) {
    // The field's value holds a colon, quotes and a line break, which must not upset finding the
    // target.
    const std::string line =
        log_line(target, "something happened",
                 std::initializer_list<LogField>{{"error", "a: \"quoted\"\nline"}});
    EXPECT_EQ(log_target_of(line), target);
    EXPECT_TRUE(f.enabled(log_target_of(line), L::info)) << line;
  }
}

}  // namespace
}  // namespace vantrel::rt
