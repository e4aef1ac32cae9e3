// A realistic history for the store's bench programs: finished runs with a log,
// figures and their interval samples, written in one transaction.
#pragma once

#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "pool.h"
#include "seed.h"
#include "sqlite.h"
#include "store/store.h"

namespace vantrel::store::bench {

// mkdtemp creates the folder and writes its final name over the X's in `pattern`, so the string
// returned is the real path. Removing the folder is left to the caller.
inline std::filesystem::path temp_folder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vantrel-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) std::abort();
  return pattern;
}

// The result depends only on the arguments, so a caller can build the same run again to compare it
// with what was stored.
inline Run sample_run(int i, int samples) {
  Run run;
  run.id = fmt::format("run-{:08}", i);
  // Runs start 6 s apart: 10 a minute, 600 an hour, 14400 a day. Run 20000 gives
  // 2024-01-02T09:20:00Z. Days stop at 28 so that the date exists in every month.
  run.started_at = fmt::format("2024-{:02}-{:02}T{:02}:{:02}:{:02}Z", 1 + i / 400000 % 12,
                               1 + i / 14400 % 28, i / 600 % 24, i / 10 % 60, i % 10 * 6);
  run.finished_at = run.started_at;
  run.state = RunState::completed;
  run.server.id = "srv-1";
  run.server.host = "speed.example.net";
  run.server.port = 5201;
  run.server.label = "Example";
  run.command_line = {"traffic-engine", "-c", "speed.example.net", "-p", "5201", "-J"};
  for (int l = 0; l < 6; ++l)
    run.log.push_back(fmt::format("A line of the run's log, number {}", l));
  // The metrics must be given a value before their fields can be set through the arrow.
  run.metrics = RunMetrics{};
  run.metrics->download_mbps = 912.5;
  run.metrics->upload_mbps = 48.25;
  run.verdict = Verdict::good;
  for (int s = 0; s < samples; ++s) {
    IntervalSample x;
    x.start_seconds = static_cast<float>(s);
    x.end_seconds = static_cast<float>(s + 1);
    // Adding `s` makes the figures differ from one interval to the next.
    x.bits_per_second = 9.1e8 + s;
    x.bytes = static_cast<std::uint64_t>(113'000'000 + s);
    run.samples.push_back(x);
  }
  return run;
}

// Writes `runs` runs of `samples` samples each into <folder>/history.db.
inline void make_history(const std::filesystem::path& folder, int runs, int samples) {
  auto store = Store::open((folder / "history.db").string());
  auto conn = store.connection();
  sql::Transaction tx(*conn);
  auto insert = conn->prepare(kInsertRunRow);
  for (int i = 0; i < runs; ++i) {
    auto run = sample_run(i, samples);
    // The statement is prepared once for all runs; SQLite needs a reset before a stepped statement
    // can be bound again.
    insert.reset();
    put_run_row(insert, run);
    Store::insert_sample(*conn, run.id, 0, run.samples);
  }
  tx.commit();
}

inline std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  // The empty braces are the end-of-stream iterator. A file that cannot be opened reads as an
  // empty string.
  return {std::istreambuf_iterator<char>(in), {}};
}

inline void write_bytes(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string random_bytes(std::size_t n, unsigned seed) {
  // This generator's sequence is fixed by the standard, so a seed gives the same bytes on each
  // call.
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

}  // namespace vantrel::store::bench
