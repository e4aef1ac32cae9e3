/*
 * Checks REGISTRY, the table of engine options, as data: unique ids, mutual conflicts, order,
 * ranges, platforms, and the TypeScript text made from it. Several checks hold fixed counts and
 * positions, so adding, removing or moving a row means updating them here as well.
 */
#include "engine/options.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace vantrel::engine {
namespace {

TEST(Registry, HasFiftyFourUniqueRowsWithSymmetricConflicts) {
  std::set<std::string_view> ids;
  for (const auto& spec : REGISTRY) EXPECT_TRUE(ids.insert(spec.id).second) << spec.id;
  EXPECT_EQ(ids.size(), 54u);
  for (const auto& spec : REGISTRY) {
    // A conflict must be written in both rows, so that looking from either option finds it.
    for (std::string_view other : spec.conflicts) {
      const OptionSpec* o = find_option(other);
      ASSERT_NE(o, nullptr) << other;
      bool back = false;
      for (std::string_view c : o->conflicts) back = back || c == spec.id;
      EXPECT_TRUE(back) << spec.id << " <-> " << other;
    }
    // This compares two truth values: password must have no flag, and the other rows must have
    // one.
    EXPECT_EQ(spec.flag.empty(), spec.id == "password") << spec.id;
    EXPECT_FALSE(spec.help.empty()) << spec.id;
    EXPECT_FALSE(spec.platforms.empty()) << spec.id;
  }
}

TEST(Registry, OrderAndHandlingAsTheCommandLineNeedsThem) {
  EXPECT_EQ(REGISTRY.front().id, "host");
  EXPECT_EQ(REGISTRY[1].id, "port");
  // A fixed position: a row put in before this one shifts it and fails here, even when the order
  // is otherwise kept.
  EXPECT_EQ(REGISTRY[44].id, "interval");
  EXPECT_EQ(REGISTRY.back().id, "debug");
  std::set<std::string_view> not_passed;
  for (const auto& spec : REGISTRY) {
    if (spec.handling != OptionHandling::pass_through) not_passed.insert(spec.id);
  }
  EXPECT_EQ(not_passed, (std::set<std::string_view>{"host", "port", "password", "logfile"}));
  EXPECT_EQ(find_option("password")->handling, OptionHandling::secret);
  // Ids are matched with their exact case.
  EXPECT_EQ(find_option("Password"), nullptr);
}

TEST(Registry, RangesAndPlatforms) {
  struct Row {
    std::string_view id;
    std::uint32_t min, max;
  };
  // Zero is allowed for omit, tos and flowlabel; the others start at 1. 255 is the largest 8-bit
  // value and 1048575, or 2^20 - 1, the largest 20-bit one.
  for (const Row& row :
       {Row{"omit", 0, 600}, Row{"tos", 0, 255}, Row{"port", 1, 65535}, Row{"time", 1, 86400},
        Row{"parallel", 1, 128}, Row{"pacing-timer", 1, 10000000}, Row{"flowlabel", 0, 1048575},
        Row{"connect-timeout", 1, 3600000}}) {
    const OptionSpec* spec = find_option(row.id);
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->kind.name, KindName::integer) << row.id;
    EXPECT_EQ(spec->kind.int_min, row.min) << row.id;
    EXPECT_EQ(spec->kind.int_max, row.max) << row.id;
  }
  for (std::string_view id :
       {"sctp", "fq-rate", "congestion", "nstreams", "sctp-bind", "bind-dev", "flowlabel"}) {
    EXPECT_TRUE(supports(*find_option(id), Os::linux)) << id;
    EXPECT_FALSE(supports(*find_option(id), Os::windows)) << id;
  }
}

TEST(Registry, TypeScriptCopyCarriesEveryRow) {
  const std::string ts = option_registry_typescript();
  EXPECT_NE(ts.find("export const OPTION_REGISTRY"), std::string::npos);
  // The text is matched without spaces and with the keys in this order, so a change of either in
  // the generator fails here.
  EXPECT_NE(ts.find(R"x({"id":"interval","flag":"-i","label":"Report interval (s)",)x"),
            std::string::npos);
  EXPECT_NE(ts.find(R"("kind":{"type":"decimal","min":0.1,"max":60.0})"), std::string::npos);
  EXPECT_NE(ts.find(R"("kind":{"type":"enum","values":["k","m","g","t","K","M","G","T"]})"),
            std::string::npos);
  std::size_t rows = 0;
  // Rows are counted by their opening brace and "id" key, so "id" has to stay the first key of
  // each row.
  for (std::size_t at = ts.find("{\"id\":"); at != std::string::npos;
       at = ts.find("{\"id\":", at + 1)) {
    ++rows;
  }
  EXPECT_EQ(rows, 54u);
}

}  // namespace
}  // namespace vantrel::engine
