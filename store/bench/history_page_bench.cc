// One history page of 50 out of 100,000 stored runs: the first page and one
// deep in the history. Target: under 5 ms a page.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "store/seed.h"
#include "store/sqlite.h"
#include "store/store.h"
#include "vantrel-protocol/time.h"

namespace {

using vantrel::store::Store;

constexpr int kRuns = 100'000;

struct Fixture {
  std::filesystem::path dir;
  std::optional<Store> store;
  vantrel::RunCursor middle;

  Fixture() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "vantrel-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    dir = pattern;
    store = Store::open((dir / "history.db").string());
    vantrel::Run run;
    run.state = vantrel::RunState::completed;
    run.server.id = "srv-1";
    run.server.host = "speed.example.net";
    run.server.port = 5201;
    run.server.label = "Example";
    run.command_line = {"traffic-engine", "-c", "speed.example.net", "-p", "5201", "-J"};
    for (int i = 0; i < 12; ++i)
      run.log.push_back("A line of the run's log, number " + std::to_string(i));
    run.metrics = vantrel::RunMetrics{};
    run.metrics->download_mbps = 912.5;
    run.metrics->upload_mbps = 48.25;
    run.verdict = vantrel::Verdict::good;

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

BENCHMARK(BM_FirstPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MiddlePage)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
