// One history page of 50 out of 100,000 stored runs: the first page and one
// deep in the history. Target: under 5 ms a page.
//
// Anchor: the Raw rows read the same page from the same file straight through SQLite, with the
// store's query prepared once, stepped and its columns read as text, nothing decoded. The gap
// between a page and its Raw row is the store's own cost (pool, prepare, decoding the records).

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "history_maker.h"
#include "page_queries.h"
#include "pool.h"
#include "seed.h"
#include "sqlite.h"
#include "store/store.h"
#include "vantrel-protocol/time.h"

namespace {

using vantrel::store::Store;

constexpr int kRuns = 100'000;
// The store asks for one row past the page to learn whether another page follows.
constexpr int kPageRows = 51;

struct Fixture {
  std::filesystem::path dir;
  std::optional<Store> store;
  vantrel::RunCursor middle;

  Fixture() {
    dir = vantrel::store::bench::temp_folder();
    store = Store::open((dir / "history.db").string());
    vantrel::Run run = vantrel::store::bench::sample_run(0, 0);

    auto conn = store->connection();
    vantrel::store::sql::Transaction tx(*conn);
    auto insert = conn->prepare(vantrel::store::kInsertRunRow);
    const std::int64_t base = 1'700'000'000'000;
    for (int i = 0; i < kRuns; ++i) {
      char id[40];
      std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
      run.id = id;
      // Runs come in pairs that share their start millisecond.
      const std::int64_t ms = base + static_cast<std::int64_t>(i / 2) * 60'000;
      run.started_at = vantrel::format_rfc3339_ns(ms * 1'000'000);
      run.finished_at = vantrel::format_rfc3339_ns((ms + 30'000) * 1'000'000);
      insert.reset();
      vantrel::store::put_run_row(insert, run);
      if (i == kRuns / 2) middle = {run.started_at, run.id};
    }
    tx.commit();
  }
  ~Fixture() {
    store.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_FirstPage(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto page = f.store->list_runs(std::nullopt, 50);
    benchmark::DoNotOptimize(page);
    if (page.runs.size() != 50) state.SkipWithError("short page");
  }
}

void BM_MiddlePage(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto page = f.store->list_runs(f.middle, 50);
    benchmark::DoNotOptimize(page);
    if (page.runs.size() != 50) state.SkipWithError("short page");
  }
}

// A plain read-only connection of its own on the store's file, beside the store's.
class RawPage {
 public:
  RawPage(const std::filesystem::path& file, std::string_view query) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db_, query.data(), static_cast<int>(query.size()), &stmt_, nullptr) !=
            SQLITE_OK)
      std::abort();
  }
  ~RawPage() {
    sqlite3_finalize(stmt_);
    sqlite3_close(db_);
  }
  RawPage(const RawPage&) = delete;
  RawPage& operator=(const RawPage&) = delete;

  // The rows stepped; every column is read as the store reads it.
  int read(std::int64_t after_ms = 0, const std::string* after_id = nullptr) {
    sqlite3_reset(stmt_);
    if (after_id) {
      sqlite3_bind_int64(stmt_, 1, after_ms);
      sqlite3_bind_text(stmt_, 2, after_id->data(), static_cast<int>(after_id->size()),
                        SQLITE_STATIC);
    }
    sqlite3_bind_int(stmt_, 3, kPageRows);
    int rows = 0;
    std::size_t bytes = 0;
    while (sqlite3_step(stmt_) == SQLITE_ROW) {
      ++rows;
      for (int c : {0, 1, 2, 4}) {
        benchmark::DoNotOptimize(sqlite3_column_text(stmt_, c));
        bytes += static_cast<std::size_t>(sqlite3_column_bytes(stmt_, c));
      }
      benchmark::DoNotOptimize(sqlite3_column_int64(stmt_, 3));
    }
    benchmark::DoNotOptimize(bytes);
    return rows;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

void BM_FirstPageRaw(benchmark::State& state) {
  auto& f = fixture();
  RawPage raw(f.dir / "history.db", vantrel::store::kFirstPageQuery);
  for (auto _ : state)
    if (raw.read() != kPageRows) state.SkipWithError("short page");
}

void BM_MiddlePageRaw(benchmark::State& state) {
  auto& f = fixture();
  RawPage raw(f.dir / "history.db", vantrel::store::kNextPageQuery);
  const auto after_ms = vantrel::rfc3339_to_ms(f.middle.started_at);
  if (!after_ms) return state.SkipWithError("unreadable cursor");
  for (auto _ : state)
    if (raw.read(*after_ms, &f.middle.id) != kPageRows) state.SkipWithError("short page");
}

BENCHMARK(BM_FirstPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstPageRaw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MiddlePage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MiddlePageRaw)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
