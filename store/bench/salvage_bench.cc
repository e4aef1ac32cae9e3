// Rebuilding a damaged history of 100,000 runs (20 samples each): one page in
// the middle of the file is overwritten, then the next start salvages it.
// Prints the time of that start. Target: seconds, not minutes.

#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>

#include "../src/salvage.h"
#include "history_maker.h"
#include "pool.h"

int main(int argc, char** argv) {
  using namespace vantrel::store;
  const int runs = argc > 1 ? std::atoi(argv[1]) : 100'000;
  const int samples = argc > 2 ? std::atoi(argv[2]) : 20;
  spdlog::set_level(spdlog::level::off);
  const auto folder = bench::temp_folder();
  bench::make_history(folder, runs, samples);
  const auto db = folder / "history.db";
  auto bytes = bench::read_bytes(db);
  const std::size_t page = 4096, middle = bytes.size() / page / 2;
  bytes.replace(middle * page, page, bench::random_bytes(page, 1));
  bench::write_bytes(db, bytes);
  // As a session that met the damage leaves it, so the start salvages wherever the page was.
  mark_for_salvage(db.string());

  // An undamaged start for comparison is the same call without the salvage.
  const auto t0 = std::chrono::steady_clock::now();
  auto store = open_history(folder.string(), nullptr);
  const auto t1 = std::chrono::steady_clock::now();
  if (!store) return 1;
  auto count = store->connection();
  auto s = count->prepare("SELECT COUNT(*) FROM runs");
  s.step();
  std::printf("file %.1f MB, %d runs x %d samples: start with salvage %.2f s, %lld runs kept\n",
              static_cast<double>(bytes.size()) / 1e6, runs, samples,
              std::chrono::duration<double>(t1 - t0).count(), static_cast<long long>(s.int64(0)));
  s = {};
  store.reset();
  const auto t2 = std::chrono::steady_clock::now();
  auto again = open_history(folder.string(), nullptr);
  const auto t3 = std::chrono::steady_clock::now();
  std::printf("the next start (undamaged file): %.3f s\n",
              std::chrono::duration<double>(t3 - t2).count());
  std::error_code ec;
  again.reset();
  std::filesystem::remove_all(folder, ec);
}
