/*
 * Checks how the measurement engine is found, started and judged by its version text. The text and
 * path helpers come first; the Locate cases then write small shell scripts into a temporary folder
 * and run them through a ProcessVersionProbe, so real child processes, their output and a time
 * limit take part. The bundled path and the search path go in through an EngineLookup, so the
 * outcome does not hang on what the machine has installed. The scripts need /bin/sh and chmod.
 */
#include "engine/executable.h"
#include "test-support/temp_dir.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

namespace vantrel::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A folder of small fake engines, removed at the end.
class Scripts {
 public:
  // The name may hold subfolders, which are made first. The output stream is a temporary, so it is
  // closed when its statement ends; Linux refuses to run a file that is still open for writing.
  fs::path write(const std::string& name, const std::string& body) {
    const fs::path p = dir_.path() / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    chmod(p.c_str(), 0755);
    return p;
  }
  const fs::path& dir() const { return dir_.path(); }

 private:
  test_support::TempDir dir_{"vantrel-engine"};
};

TEST(EngineVersionText, ReadsTheFirstVersionLine) {
  struct Case {
    const char* text;
    std::optional<std::string> version;
  };
  // "iperf 318" has no dot, so the search goes on and finds 3.9 on the next line. "3." does count
  // as version text here; version_at_least is what turns it down.
  const Case cases[] = {
      {"iperf 3.17.1 (cJSON 1.7.15)\nLinux host 6.1\n", "3.17.1"},
      {"  iperf3 3.16\r\n", "3.16"},
      {"warning: x\niperf 3.18 (cJSON 1.7.15)", "3.18"},
      {"iperf 318\niperf 3.9", "3.9"},
      {"iperf 3.", "3."},
      {"iperf version unknown\n", std::nullopt},
      {"myiperf 3.17\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(engine_version_text(c.text), c.version) << c.text;
}

TEST(VersionAtLeast, MajorAndMinor) {
  // Parts compare as numbers, not as text: 10.1 passes although "1" sorts before "3", and 3.9.12
  // fails because 9 is below 17. A major number too big for 32 bits counts as unreadable, not as
  // very new.
  for (const char* yes : {"3.17", "3.17.1", "3.18", "4.0", "10.1", "+3.+17"}) {
    EXPECT_TRUE(version_at_least(yes, 3, 17)) << yes;
  }
  for (const char* no : {"3.16", "3.9.12", "3.", "3", "2.99", "x.y", "99999999999.1"}) {
    EXPECT_FALSE(version_at_least(no, 3, 17)) << no;
  }
}

TEST(BundledEnginePath, BesideTheExecutableOrOneUpFromDeps) {
  EXPECT_EQ(bundled_engine_path_for("/opt/app/vantrel"), fs::path("/opt/app/traffic-engine"));
  EXPECT_EQ(bundled_engine_path_for("/opt/app/deps/vantrel"), fs::path("/opt/app/traffic-engine"));
  ASSERT_TRUE(bundled_engine_path().has_value());
  // Just the file name is compared, since the folder depends on where this test program was built.
  EXPECT_EQ(bundled_engine_path()->filename(), "traffic-engine");
}

TEST(FindOnPath, SkipsEmptyRelativeAndFolders) {
  Scripts s;
  fs::create_directories(s.dir() / "a" / "iperf3");  // a folder, not a program
  const fs::path good = s.write("b/iperf3", "echo iperf 3.18");
  s.write("rel/iperf3", "echo iperf 3.18");
  const std::string a = (s.dir() / "a").string();
  const std::string b = (s.dir() / "b").string();
  // The leading "::" makes two empty entries, then a/iperf3 turns out to be a folder, so the
  // answer comes from the last entry.
  EXPECT_EQ(find_on_path("::" + a + ":" + b), good);
  EXPECT_EQ(find_on_path(a), std::nullopt);
  // A relative entry would name a folder under the current one; it is never looked at.
  const fs::path here = fs::current_path();
  // After this move "rel" does lead to a runnable iperf3, so nullopt shows a refusal and not a
  // missing file. The current folder belongs to the whole process; the check in between is an
  // EXPECT, so a failure still reaches the line that puts it back.
  fs::current_path(s.dir());
  EXPECT_EQ(find_on_path("rel:."), std::nullopt);
  fs::current_path(here);
  EXPECT_EQ(find_on_path(""), std::nullopt);
}

class Locate : public ::testing::Test {
 protected:
  EngineLookup lookup(std::optional<fs::path> bundled, std::string path = "") {
    // The 2000 ms limit is far below the 30 s sleeps in the scripts, so a hanging engine ends its
    // case early.
    return EngineLookup{probe, std::move(bundled), std::move(path), 2000ms};
  }
  ProcessVersionProbe probe;
  Scripts s;
};

TEST_F(Locate, RealEngineIsCurrent) {
  const EngineStatus st = locate_engine(std::nullopt, lookup(fs::path(VANTREL_TEST_ENGINE)));
  EXPECT_TRUE(st.available);
  EXPECT_EQ(st.source, EngineSource::bundled);
  // A bundled engine is reported without its path; a search-path engine does carry it, as
  // OrderOfLookup checks.
  EXPECT_FALSE(st.resolved_path.has_value());
  ASSERT_TRUE(st.version.has_value());
  EXPECT_EQ(st.version->substr(0, 4), "3.18");
  EXPECT_TRUE(st.supports_json_stream);
  EXPECT_FALSE(st.guidance.has_value());
}

TEST_F(Locate, ProbeOutcomes) {
  struct Case {
    const char* body;
    bool available;
    std::optional<std::string> version;
    const char* guidance_start;
  };
  // Output on stderr counts as well, and output without a version still means the engine started.
  // Silence or mere whitespace means it did not. The last two cases print a version and then
  // either close their output and hang, or leave a background child holding it open; the version
  // already read must still be used.
  const Case cases[] = {
      {"echo 'iperf 3.16' >&2", true, "3.16",
       "This engine reports 3.16. Live results need "
       "version 3.17 or newer"},
      {"echo 'no version here'", true, std::nullopt, "This engine reports an unknown version."},
      {"exit 0", false, std::nullopt, "The measurement engine would not start. On Linux"},
      {"printf '  \\n\\t'", false, std::nullopt, "The measurement engine would not start."},
      {"exec sleep 30", false, std::nullopt, "The measurement engine would not start."},
      {"echo 'iperf 3.17.1'; exec >&- 2>&-; exec sleep 30", true, "3.17.1", ""},
      {"echo 'iperf 3.18'; sleep 30 &", true, "3.18", ""},
  };
  int i = 0;
  for (const Case& c : cases) {
    const fs::path program = s.write("case" + std::to_string(i++), c.body);
    const EngineStatus st =
        probe_engine_version(lookup(std::nullopt), program, EngineSource::system_path);
    EXPECT_EQ(st.available, c.available) << c.body;
    EXPECT_EQ(st.version, c.version) << c.body;
    EXPECT_EQ(st.resolved_path, program.string());
    // An empty guidance_start means no guidance may be set. Otherwise rfind with position 0 can
    // match just at the start, which makes it a prefix test.
    if (*c.guidance_start) {
      ASSERT_TRUE(st.guidance.has_value()) << c.body;
      EXPECT_EQ(st.guidance->rfind(c.guidance_start, 0), 0u) << *st.guidance;
    } else {
      EXPECT_FALSE(st.guidance.has_value()) << c.body;
    }
  }
}

TEST_F(Locate, OrderOfLookup) {
  const fs::path old = s.write("old/traffic-engine", "echo 'iperf 3.16'");
  const fs::path good = s.write("sys/iperf3", "echo 'iperf 3.18'");
  const std::string path = (s.dir() / "sys").string();

  // A bundled engine that starts is the answer, even when too old.
  EngineStatus st = locate_engine(std::nullopt, lookup(old, path));
  EXPECT_EQ(st.source, EngineSource::bundled);
  EXPECT_FALSE(st.supports_json_stream);

  // No bundled engine: the search path.
  st = locate_engine(std::nullopt, lookup(s.dir() / "none", path));
  // The bundled path was given but names no file, so the lookup moved on to sys/iperf3.
  EXPECT_EQ(st.source, EngineSource::system_path);
  EXPECT_EQ(st.resolved_path, good.string());
  EXPECT_TRUE(st.supports_json_stream);

  // Nothing at all.
  st = locate_engine(std::nullopt, lookup(std::nullopt, ""));
  EXPECT_EQ(st.source, EngineSource::missing);
  EXPECT_FALSE(st.available);
  EXPECT_EQ(st.guidance->rfind("The measurement engine is missing from this installation.", 0), 0u);

  // An override is the only program tried.
  const std::string missing = (s.dir() / "nope").string();
  st = locate_engine(missing, lookup(old, path));
  // Both a bundled and a search-path engine were on offer here, yet the failed override is still
  // reported as the source.
  EXPECT_EQ(st.source, EngineSource::user_override);
  EXPECT_FALSE(st.available);
  EXPECT_EQ(st.guidance, "The engine set in Settings could not be started: " + missing +
                             ". Clear the override to use the bundled one.");
  st = locate_engine(good.string(), lookup(old, path));
  EXPECT_TRUE(st.available);
  EXPECT_EQ(st.source, EngineSource::user_override);
}

}  // namespace
}  // namespace vantrel::engine
