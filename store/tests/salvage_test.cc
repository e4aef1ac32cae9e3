// A history file damaged page by page: the store still opens, records new runs
// and keeps every run whose pages were not hit; the damaged file is kept as it was.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>

#include "pool.h"
#include "salvage.h"
#include "sqlite.h"
#include "store/recorder.h"
#include "support/fixtures.h"
#include "test-support/temp_dir.h"

namespace vantrel::store {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::TempDir;
using testing::make_run;
using testing::make_samples;

constexpr int kRuns = 150;
constexpr int kSamples = 10;
constexpr std::size_t kPage = 4096;

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_bytes(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// Finished runs, and one left unfinished, written the way the recorder writes them.
std::vector<Run> make_history(const std::string& folder) {
  std::vector<Run> runs;
  auto store = testing::open_store(folder);
  for (int i = 0; i < kRuns; ++i) {
    auto run = make_run(fmt::format("run-{:06}", i),
                        fmt::format("2024-05-01T10:{:02}:{:02}Z", i / 60, i % 60),
                        i == kRuns - 1 ? RunState::running : RunState::completed);
    run.samples = make_samples(kSamples, i * 100);
    HistoryMessage m = HistoryFinished{run};
    record_message(store, nullptr, m);
    runs.push_back(run);
  }
  runs.back().state = RunState::interrupted;  // as the next start marks it
  return runs;
}

struct PageOf {
  std::string name;
  std::string type;  // "internal", "leaf" or "overflow"
};

using Pages = std::map<std::uint32_t, PageOf>;

// The pages of the undamaged file, with their trees' root pages under "<name>:root".
Pages page_map(const std::string& path) {
  auto conn = sql::Connection::open(path);
  auto s = conn.prepare("SELECT pageno, name, pagetype FROM dbstat ORDER BY pageno");
  Pages out;
  while (s.step()) out[static_cast<std::uint32_t>(s.int64(0))] = {s.text(1), s.text(2)};
  auto roots = conn.prepare("SELECT rootpage, name FROM sqlite_master WHERE rootpage > 0");
  while (roots.step()) out[static_cast<std::uint32_t>(roots.int64(0))].type += ":root";
  return out;
}

// The middle page of a tree of that type; `inner`: an inner page, not the root.
std::uint32_t pick(const Pages& pages, const std::string& name, const std::string& type,
                   bool inner = false) {
  std::vector<std::uint32_t> found;
  for (const auto& [n, p] : pages)
    if (p.name == name && p.type.starts_with(type)) found.push_back(n);
  EXPECT_FALSE(inner && found.size() < 3) << "the fixture's tree is too small";
  return found.empty() ? 0 : found[found.size() / 2];
}

std::uint32_t root_of(const Pages& pages, const std::string& name) {
  for (const auto& [n, p] : pages)
    if (p.name == name && p.type.ends_with(":root")) return n;
  return 0;
}

struct Damage {
  const char* name;
  // Changes the file's bytes; answers the original bytes that were lost.
  std::function<std::string(std::string& file, const Pages&)> apply;
};

std::function<std::string(std::string&, const Pages&)> page(
    std::function<std::uint32_t(const Pages&, std::size_t)> which) {
  return [which](std::string& file, const Pages& pages) {
    const auto n = which(pages, file.size() / kPage);
    EXPECT_GT(n, 0u);
    const std::size_t at = (n - 1) * kPage;
    std::string lost = file.substr(at, kPage);
    file.replace(at, kPage, random_bytes(kPage, n));
    return lost;
  };
}

const Damage kDamages[] = {
    {"first_page", page([](auto&, auto) { return 1u; })},
    {"schema_ledger_page", page([](auto& p, auto) { return pick(p, "schema_migrations", ""); })},
    {"index_leaf", page([](auto& p, auto) { return pick(p, "sqlite_autoindex_runs_1", "leaf"); })},
    {"newest_first_root", page([](auto& p, auto) { return root_of(p, "runs_newest_first"); })},
    {"table_leaf", page([](auto& p, auto) { return pick(p, "runs", "leaf"); })},
    {"table_root", page([](auto& p, auto) { return root_of(p, "runs"); })},
    {"sample_leaf", page([](auto& p, auto) { return pick(p, "run_samples", "leaf"); })},
    {"sample_root", page([](auto& p, auto) { return root_of(p, "run_samples"); })},
    {"sample_inner_page",
     page([](auto& p, auto) { return pick(p, "run_samples", "internal", true); })},
    {"last_page", page([](auto&, std::size_t count) { return static_cast<std::uint32_t>(count); })},
    {"truncated",
     [](std::string& file, auto&) {
       const std::size_t keep = file.size() * 3 / 5 / kPage * kPage + 1000;
       std::string lost = file.substr(keep);
       file.resize(keep);
       return lost;
     }},
    {"random_file",
     [](std::string& file, auto&) {
       std::string lost = file;
       file = random_bytes(file.size(), 7);
       return lost;
     }},
};

std::set<std::string> damaged_copies(const TempDir& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir.path()))
    if (e.path().filename().string().starts_with("history.db.damaged-"))
      out.insert(e.path().string());
  return out;
}

// One start of the program; a damaged file it moves aside must be the file as it was.
std::optional<Store> start(const TempDir& dir, std::vector<std::string>& copies) {
  const auto before = damaged_copies(dir);
  const auto bytes = read_bytes(dir.path() / "history.db");
  auto store = open_history(dir.path().string(), nullptr);
  for (const auto& copy : damaged_copies(dir)) {
    if (before.count(copy)) continue;
    copies.push_back(copy);
    EXPECT_EQ(read_bytes(copy), bytes) << "the damaged file was changed";
  }
  return store;
}

class StoreSalvage : public ::testing::TestWithParam<Damage> {};

TEST_P(StoreSalvage, OpensRecordsAndKeepsEveryRunWhosePagesWereNotHit) {
  TempDir dir;
  const auto runs = make_history(dir.path().string());
  const auto db = dir.path() / "history.db";
  const auto pages = page_map(db.string());
  std::string file = read_bytes(db);
  const std::string lost = GetParam().apply(file, pages);
  write_bytes(db, file);

  // The first start after the damage: a new run is recorded, and the History
  // screen reads every run (which is where damage the start did not meet shows).
  std::vector<std::string> copies;
  {
    auto store = start(dir, copies);
    ASSERT_TRUE(store);
    auto history = HistoryHandle::spawn(*store);
    auto fresh = make_run("after-damage", "2024-06-01T10:00:00Z", RunState::completed);
    fresh.samples = make_samples(5);
    history.run_started(fresh);
    history.samples(fresh.id, fresh.samples);
    history.run_finished(fresh);
    ASSERT_TRUE(history.flush(20s));
    auto got = store->get_run(fresh.id);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->samples, fresh.samples);
    for (const auto& run : runs) {
      try {
        store->get_run(run.id);
      } catch (const StoreError&) {
      }
    }
  }
  // The next start: every run whose pages were not hit is there, and the new one.
  auto store = start(dir, copies);
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->get_run("after-damage"));
  for (const auto& run : runs) {
    if (lost.find(run.id) != std::string::npos) continue;  // this run's pages were hit
    auto got = store->get_run(run.id);
    ASSERT_TRUE(got) << run.id;
    EXPECT_EQ(got->state, run.state) << run.id;
    EXPECT_EQ(got->samples, run.samples) << run.id;
  }
  EXPECT_LE(copies.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Store, StoreSalvage, ::testing::ValuesIn(kDamages),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StoreSalvageRows, LeavesBehindRunsAndSamplesWhoseDocumentsCannotBeRead) {
  TempDir dir;
  const auto runs = make_history(dir.path().string());
  {
    auto store = testing::open_store(dir.path().string());
    auto conn = store.connection();
    conn->exec("UPDATE runs SET doc = '{\"id\": \"run-000003\"' WHERE id = 'run-000003'");
    conn->exec("UPDATE runs SET doc = json_set(doc, '$.id', 'other') WHERE id = 'run-000004'");
    conn->exec("UPDATE run_samples SET doc = '[]' WHERE run_id = 'run-000005' AND seq = 2");
    store.mark_for_salvage();
  }
  auto store = open_history(dir.path().string(), nullptr);
  ASSERT_TRUE(store);
  for (const auto* gone : {"run-000003", "run-000004"}) {
    EXPECT_FALSE(store->get_run(gone)) << gone;
    auto conn = store->connection();
    auto s = conn->prepare("SELECT COUNT(*) FROM run_samples WHERE run_id = ?1");
    s.bind(1, std::string_view(gone));
    s.step();
    EXPECT_EQ(s.int64(0), 0) << gone;
  }
  auto partial = store->get_run("run-000005");
  ASSERT_TRUE(partial);
  auto want = runs[5].samples;
  want.erase(want.begin() + 2);
  EXPECT_EQ(partial->samples, want);
  EXPECT_EQ(store->get_run("run-000006")->samples, runs[6].samples);
}

// Each page of the file in turn overwritten: a run recorded in the session after
// the damage comes back completed with all its samples at the next start,
// whatever the damage made of its writes.
TEST(StoreSalvageRecording, ARunFinishedOnADamagedFileComesBackWhole) {
  TempDir source;
  make_history(source.path().string());
  const std::string pristine = read_bytes(source.path() / "history.db");
  const std::size_t pages = pristine.size() / kPage;
  ASSERT_GT(pages, 20u);
  for (std::size_t n = 0; n < pages; ++n) {
    SCOPED_TRACE(fmt::format("page {} of {}", n + 1, pages));
    TempDir dir;
    std::string file = pristine;
    file.replace(n * kPage, kPage, random_bytes(kPage, static_cast<unsigned>(n)));
    write_bytes(dir.path() / "history.db", file);
    auto fresh = make_run("after-damage", "2024-06-01T10:00:00Z", RunState::completed);
    fresh.finished_at = "2024-06-01T10:00:30Z";
    fresh.samples = make_samples(12);
    {
      auto store = open_history(dir.path().string(), nullptr);
      ASSERT_TRUE(store);
      auto history = HistoryHandle::spawn(*store);
      history.run_started(fresh);
      history.samples(
          fresh.id, std::vector<IntervalSample>(fresh.samples.begin(), fresh.samples.begin() + 6));
      history.run_finished(fresh);
      ASSERT_TRUE(history.flush(20s));
    }
    auto store = open_history(dir.path().string(), nullptr);
    ASSERT_TRUE(store);
    auto got = store->get_run(fresh.id);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->state, RunState::completed);
    EXPECT_EQ(got->finished_at, fresh.finished_at);
    EXPECT_EQ(got->samples, fresh.samples);
  }
}

// A salvage stopped dead after each of its steps in turn (a child process that
// ends itself there): the next start finds every run, and the damaged file kept
// as it was; never an empty history.
TEST(StoreSalvageStop, AStopAfterAnyStepLeavesTheHistoryWholeAtTheNextStart) {
  constexpr int kStopped = 42, kRanThrough = 43;
  bool ran_through = false;
  for (int stop_at = 1; !ran_through; ++stop_at) {
    SCOPED_TRACE(stop_at);
    ASSERT_LT(stop_at, 20) << "the salvage never ran through";
    TempDir dir;
    const auto runs = make_history(dir.path().string());
    const auto db = dir.path() / "history.db";
    {
      // The file keeps a -wal beside it, as a live one does.
      auto conn = sql::Connection::open(db.string());
      int persist = 1;
      sqlite3_file_control(conn.handle(), "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
      conn.exec("INSERT INTO meta (key, value) VALUES ('kept', '1')");
    }
    ASSERT_TRUE(fs::exists(db.string() + "-wal"));
    mark_for_salvage(db.string());
    const std::string before = read_bytes(db);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int steps = 0;
      try {
        salvage_history(db.string(), [&](SalvageStep) {
          if (++steps == stop_at) _exit(kStopped);
        });
      } catch (...) {
        _exit(1);
      }
      _exit(kRanThrough);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_TRUE(WEXITSTATUS(status) == kStopped || WEXITSTATUS(status) == kRanThrough)
        << WEXITSTATUS(status);
    ran_through = WEXITSTATUS(status) == kRanThrough;

    auto store = open_history(dir.path().string(), nullptr);
    ASSERT_TRUE(store);
    for (const auto& run : runs) {
      auto got = store->get_run(run.id);
      ASSERT_TRUE(got) << run.id;
      EXPECT_EQ(got->samples, run.samples) << run.id;
    }
    EXPECT_EQ(store->meta_get("kept"), "1");
    std::set<std::string> copies;
    for (const auto& c : damaged_copies(dir))
      if (!c.ends_with("-wal") && !c.ends_with("-shm")) copies.insert(c);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(read_bytes(*copies.begin()), before) << "the damaged file was changed";
    EXPECT_FALSE(fs::exists(salvage_marker(db.string())));
  }
}

struct SettingsCase {
  const char* name;
  const char* tree;  // the tree whose root page is overwritten; empty: the first page
  bool damaged;
  bool kept;
};

class StoreSalvageSettings : public ::testing::TestWithParam<SettingsCase> {};

// A consent read from loose pages could be one since withdrawn: settings come only
// from a file whose first page and settings pages are sound.
TEST_P(StoreSalvageSettings, CopiesSettingsOnlyFromSoundPages) {
  TempDir dir;
  make_history(dir.path().string());
  const auto db = dir.path() / "history.db";
  {
    auto store = testing::open_store(dir.path().string());
    store.meta_put("sync_consent:acct-1", "1");
    store.meta_put("sync_owner", "acct-1");
    store.meta_put("servers_etag", "\"v1\"");
    store.mark_for_salvage();
  }
  if (GetParam().damaged) {
    const std::string tree = GetParam().tree;
    const std::uint32_t n = tree.empty() ? 1 : root_of(page_map(db.string()), tree);
    ASSERT_GT(n, 0u);
    std::string file = read_bytes(db);
    file.replace((n - 1) * kPage, kPage, random_bytes(kPage, n));
    write_bytes(db, file);
  }
  auto store = open_history(dir.path().string(), nullptr);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->meta_get("sync_consent:acct-1").has_value(), GetParam().kept);
  EXPECT_EQ(store->meta_get("sync_owner").has_value(), GetParam().kept);
  EXPECT_FALSE(store->meta_get("servers_etag"));  // the cached list it tags is not copied
  EXPECT_TRUE(store->get_run("run-000001"));
}

const SettingsCase kSettingsCases[] = {
    {"marked_only", "", false, true},
    {"sample_root", "run_samples", true, true},
    {"first_page", "", true, false},
    {"settings_page", "meta", true, false},
};

INSTANTIATE_TEST_SUITE_P(Store, StoreSalvageSettings, ::testing::ValuesIn(kSettingsCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vantrel::store
