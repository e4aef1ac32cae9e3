#include "app/servers/directory_entry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace vantrel::app {
namespace {

using P = ServerProvenance;

// The server one entry (written as JSON) gives, read through the whole document path.
std::optional<Server> server_of(const std::string& entry_json) {
  auto entries = DirectoryEntry::deserialize_list("[" + entry_json + "]");
  if (!entries) ADD_FAILURE() << "document refused: " << entry_json;
  if (!entries || entries->size() != 1) return std::nullopt;
  return directory_entry_to_server(entries->front(), P::public_directory);
}

// A server whose host is h, with the given port value (a JSON text) spliced in.
Server with_port(const std::string& port_json) {
  auto s = server_of(R"({"host":"h","port":)" + port_json + "}");
  EXPECT_TRUE(s.has_value()) << port_json;
  return s.value_or(Server{});
}

TEST(DirectoryEntry, LooseSpellingsBecomeOneServer) {
  auto entries = DirectoryEntry::deserialize_list(R"([
    {"IP/HOST": " 192.0.2.10 ", "PORT": "9200-9240", "SITE": "Paris", "COUNTRY": "FR",
     "GB/S": "10", "PROVIDER": " Acme ", "OPTIONS": "-R -u", "comment": {"any": [1, 2]}}
  ])");
  ASSERT_TRUE(entries);
  auto servers = directory_servers(*entries, P::fleet);
  ASSERT_EQ(servers.size(), 1u);
  Server want;
  want.id = "192.0.2.10:9200";
  want.host = "192.0.2.10";
  want.port = 9200;
  want.port_max = 9240;
  want.label = "Paris";
  want.country = "FR";
  want.city = "Paris";
  want.sponsor = "Acme";
  want.line_rate_mbps = 10000;
  want.listed_options = "-R -u";
  want.provenance = P::fleet;
  EXPECT_EQ(servers[0], want);
}

TEST(DirectoryEntry, HostOnlyGivesDefaultsAndNothingElse) {
  auto s = server_of(R"({"host":"192.0.2.10"})");
  ASSERT_TRUE(s);
  Server want;
  want.id = "192.0.2.10:5201";
  want.host = "192.0.2.10";
  want.port = 5201;
  want.label = "192.0.2.10";
  want.provenance = P::public_directory;
  EXPECT_EQ(*s, want);
}

TEST(DirectoryEntry, SevenValueArrayFillsFieldsInOrder) {
  auto s = server_of(R"(["h.example", "6000", "DE", "Berlin", "Acme", 2.5, "-u"])");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->id, "h.example:6000");
  EXPECT_EQ(s->country, "DE");
  EXPECT_EQ(s->city, "Berlin");
  EXPECT_EQ(s->sponsor, "Acme");
  EXPECT_EQ(s->line_rate_mbps, 2500u);
  EXPECT_EQ(s->listed_options, "-u");

  auto nulls = server_of(R"(["h", null, null, null, null, null, null])");
  ASSERT_TRUE(nulls);
  EXPECT_EQ(nulls->id, "h:5201");
  EXPECT_FALSE(nulls->city || nulls->country || nulls->sponsor || nulls->line_rate_mbps ||
               nulls->listed_options);
}

TEST(DirectoryEntry, WholeDocumentIsRefused) {
  const char* bodies[] = {
      "",
      "not json",
      R"({"host":"h"})",                              // not an array
      R"([{"host":"h"}, "h2"])",                      // element neither object nor array
      R"([null])",                                    // a null element is not an entry
      R"([["h", 5201, "FR", "Paris", "Acme", 10]])",  // six values
      R"([["h", 5201, "FR", "Paris", "Acme", 10, "-R", null]])",  // eight values
      R"([{"host": 192}])",                                       // a text field holding a number
      R"([{"host":"h","country":true}])",
      R"([{"host":"h","options":["-R"]}])",
      R"([[1, 5201, null, null, null, null, null]])",
      R"([{"host":"a","host":"b"}])",      // same key twice
      R"([{"host":"a","ip":"b"}])",        // two spellings of one field
      R"([{"host":null,"IP/HOST":"b"}])",  // a null occurrence still counts
      R"([{"host":"h","city":"x","SITE":"y"}])",
      R"([{"host":"h","port":1,"PORT":2}])",
      R"([{"host":"h","gbps":1,"speed":2}])",
      R"([{"host":"h"}] [])",  // another value after the array
      R"([{"host":"h"}],)",
      R"([{"host":"h"}])"
      "\n x",
  };
  for (const char* body : bodies) {
    EXPECT_FALSE(DirectoryEntry::deserialize_list(body)) << body;
  }
}

TEST(DirectoryEntry, LooseButWellFormedDocumentsAreRead) {
  struct Case {
    const char* body;
    std::size_t entries;
  } cases[] = {
      {"[]", 0},
      {" [ {\"host\":\"h\"} ] \r\n\t ", 1},
      // Undeclared keys, other capitalisations and their repeats are skipped.
      {R"([{"Host":"a","Host":"b","HOST":1,"extra":[1,{"x":2}]}])", 1},
      // port and gbps take any value; null leaves a text field absent.
      {R"([{"host":"h","port":{"a":1},"gbps":[1],"city":null}])", 1},
      {R"([{}, ["h", true, null, null, null, false, null]])", 2},
  };
  for (const auto& c : cases) {
    auto got = DirectoryEntry::deserialize_list(c.body);
    ASSERT_TRUE(got) << c.body;
    EXPECT_EQ(got->size(), c.entries) << c.body;
  }
}

TEST(DirectoryEntry, EntryNumber) {
  constexpr double kNone = -12345;  // stands for "no number" in the table
  struct Case {
    JsonValue in;
    double want;
  } cases[] = {
      {JsonValue(5201.9), 5201.9},
      {JsonValue(-1), -1},
      {JsonValue(std::uint64_t{18446744073709551615u}), 18446744073709551615.0},
      {JsonValue("10 Gbps"), 10},
      {JsonValue(" 2.5G"), 2.5},
      {JsonValue("\u00a0\u3000 7\u2003"), 7},  // Unicode White_Space on both ends
      {JsonValue("5."), 5},
      {JsonValue(".5"), 0.5},
      {JsonValue("0012"), 12},
      {JsonValue("~10"), kNone},
      {JsonValue("-5"), kNone},
      {JsonValue("1.2.3"), kNone},
      {JsonValue("."), kNone},
      {JsonValue(""), kNone},
      {JsonValue("abc"), kNone},
      {JsonValue("\u00a0"), kNone},
      {JsonValue(true), kNone},
      {JsonValue(nullptr), kNone},
      {JsonValue::array(), kNone},
      {JsonValue::object(), kNone},
  };
  for (const auto& c : cases) {
    auto got = entry_number(c.in);
    if (c.want == kNone) {
      EXPECT_FALSE(got) << to_json(c.in);
    } else {
      ASSERT_TRUE(got) << to_json(c.in);
      EXPECT_DOUBLE_EQ(*got, c.want) << to_json(c.in);
    }
  }
  // A run too long for a double is still a number: the largest one.
  auto huge = entry_number(JsonValue(std::string(400, '9')));
  ASSERT_TRUE(huge);
  EXPECT_TRUE(std::isinf(*huge));
  auto tiny = entry_number(JsonValue("0." + std::string(400, '0') + "1"));
  ASSERT_TRUE(tiny);
  EXPECT_EQ(*tiny, 0.0);
}

TEST(DirectoryEntry, PortAndRange) {
  struct Case {
    const char* port;  // JSON value of "port"
    std::uint16_t want_port;
    std::optional<std::uint16_t> want_max;
  } cases[] = {
      {"5201.9", 5201, {}},
      {"65535.7", 65535, {}},
      {"1", 1, {}},
      {"0", 5201, {}},
      {"0.5", 5201, {}},
      {"70000", 5201, {}},
      {"-1", 5201, {}},
      {"1e300", 5201, {}},  // past 64 bits clamps to the largest value, not a wrap
      {"18446744073709551617", 5201, {}},
      {"true", 5201, {}},
      {R"("abc")", 5201, {}},
      {"null", 5201, {}},
      {R"("9200-9240")", 9200, 9240},
      {R"("5201-5201")", 5201, {}},
      {R"("5201-6201")", 5201, {}},  // 1000 above is too far
      {R"("5201-6200")", 5201, 6200},
      {R"("5201 - +5210")", 5201, 5210},
      {R"("5300-5201")", 5300, {}},
      {R"("x-5300")", 5201, 5300},  // the default port still anchors the range
      {R"("-5300")", 5201, 5300},
      {R"("5201-")", 5201, {}},
      {R"("5201-+")", 5201, {}},
      {R"("5201--5210")", 5201, {}},
      {R"("5201-52 10")", 5201, {}},
      {R"("5201-5210x")", 5201, {}},
      {R"("5201-5210-5220")", 5201, {}},
      {R"("65000-70000")", 65000, {}},  // beyond 16 bits
      {R"("5201-\u00a05210\u2029")", 5201, 5210},
      {"5201", 5201, {}},  // a number never gives a range
  };
  for (const auto& c : cases) {
    Server s = with_port(c.port);
    EXPECT_EQ(s.port, c.want_port) << c.port;
    EXPECT_EQ(s.port_max, c.want_max) << c.port;
    EXPECT_EQ(s.id, "h:" + std::to_string(c.want_port)) << c.port;
  }
}

TEST(DirectoryEntry, LineRate) {
  struct Case {
    const char* gbps;
    std::optional<std::uint32_t> want;
  } cases[] = {
      {"1", 1000u},
      {R"("40G")", 40000u},
      {"0.0015", 1u},  // truncated, not rounded
      {"0.0004", {}},
      {"0", {}},
      {"-3", {}},
      {"5000000", 4294967295u},
      {"1e300", 4294967295u},
      {R"("fast")", {}},
      {"false", {}},
  };
  for (const auto& c : cases) {
    auto s = server_of(std::string(R"({"host":"h","speed":)") + c.gbps + "}");
    ASSERT_TRUE(s) << c.gbps;
    EXPECT_EQ(s->line_rate_mbps, c.want) << c.gbps;
  }
}

TEST(DirectoryEntry, ListedOptions) {
  std::string e_acute = "\u00e9";
  std::string two_hundred_wide;  // 200 characters, 400 bytes
  for (int i = 0; i < 200; ++i) two_hundred_wide += e_acute;
  struct Case {
    std::string options;
    std::optional<std::string> want;
  } cases[] = {
      {"-R -u", "-R -u"},
      {" \t-R\u3000", "-R"},
      {std::string(200, 'x'), std::string(200, 'x')},
      {" " + std::string(200, 'x') + " ", std::string(200, 'x')},  // counted after trimming
      {std::string(201, 'x'), {}},
      {two_hundred_wide, two_hundred_wide},
      {two_hundred_wide + "x", {}},
      {"-R\t-u", {}},
      {std::string("-R\0-u", 5), {}},
      {"-R\x7f", {}},
      {"-R\u0085-u", {}},  // C1 control inside the text
      {"-R\u00a0-u", "-R\u00a0-u"},
      {"   ", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    DirectoryEntry e;
    e.host = "h";
    e.options = c.options;
    auto s = directory_entry_to_server(e, P::fleet);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->listed_options, c.want) << c.options;
    EXPECT_FALSE(s->listed_support);
  }
}

TEST(DirectoryEntry, HostAndTextsAreTrimmed) {
  // No usable host: the entry gives nothing.
  for (const char* entry : {R"({"Host":"192.0.2.1"})", R"({"host":" \u2003 "})", R"({"host":""})",
                            R"({"city":"Paris"})"}) {
    EXPECT_FALSE(server_of(entry)) << entry;
  }

  auto s = server_of(
      R"({"ip":"\u3000h.example\u00a0","site":"  ","country":" ","provider":"\tAcme\n"})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->host, "h.example");
  EXPECT_EQ(s->id, "h.example:5201");
  EXPECT_EQ(s->label, "h.example");  // a blank city falls back to the host
  EXPECT_FALSE(s->city);
  EXPECT_FALSE(s->country);
  EXPECT_EQ(s->sponsor, "Acme");

  // Non-space characters from the other planes are kept whole.
  auto city = server_of(R"({"host":"h","city":" K\u00f8benhavn \ud83d\ude00 "})");
  ASSERT_TRUE(city);
  EXPECT_EQ(city->label, "K\u00f8benhavn \U0001F600");
}

TEST(DirectoryEntry, ListKeepsOrderSkipsUnusableAndKeepsDuplicates) {
  auto entries = DirectoryEntry::deserialize_list(R"([
    {"host":"a"}, {"Host":"skipped"}, {"host":"b","port":6000}, {"host":"a"}, {"host":"  "}
  ])");
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 5u);
  auto servers = directory_servers(*entries, P::public_directory);
  std::vector<std::string> ids;
  for (const auto& s : servers) {
    ids.push_back(s.id);
    EXPECT_EQ(s.provenance, P::public_directory);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"a:5201", "b:6000", "a:5201"}));
}

}  // namespace
}  // namespace vantrel::app
