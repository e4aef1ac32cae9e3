// Every single-page damage of a history of 121 runs: each page in turn is
// overwritten with random bytes. Counts the cases where a new run is recorded
// (in the first session after the damage, and kept at the next start) and where
// every run whose pages were not hit stays readable (first session, next start).

#include <spdlog/spdlog.h>

#include <cstdio>

#include "history_maker.h"
#include "store/recorder.h"

namespace {

using namespace vantrel;
using namespace vantrel::store;
using namespace std::chrono_literals;

constexpr int kRuns = 121;
constexpr int kSamples = 12;
constexpr std::size_t kPage = 4096;

bool readable(Store& store, const Run& want) {
  try {
    auto got = store.get_run(want.id);
    return got && got->state == want.state && got->samples == want.samples;
  } catch (const StoreError&) {
    return false;
  }
}

// True when every run not named on the lost bytes reads as written.
bool kept_all(Store& store, const std::vector<Run>& runs, const std::string& lost) {
  bool all = true;
  for (const auto& run : runs)
    if (lost.find(run.id) == std::string::npos && !readable(store, run)) all = false;
  return all;
}

struct Tally {
  int cases = 0, recorded_first = 0, recorded = 0, kept_first = 0, kept = 0;
};

void one_case(const std::filesystem::path& folder, const std::string& pristine, std::size_t page,
              const std::vector<Run>& runs, Tally& t) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    std::filesystem::remove(e.path(), ec);
  std::string file = pristine;
  const std::string lost = file.substr(page * kPage, kPage);
  file.replace(page * kPage, kPage, bench::random_bytes(kPage, static_cast<unsigned>(page)));
  bench::write_bytes(folder / "history.db", file);
  auto fresh = bench::sample_run(900000, 5);
  ++t.cases;
  {
    auto store = open_history(folder.string(), nullptr);
    if (store) {
      auto history = HistoryHandle::spawn(*store);
      history.run_started(fresh);
      history.samples(fresh.id, fresh.samples);
      history.run_finished(fresh);
      history.flush(20s);
      if (readable(*store, fresh)) ++t.recorded_first;
      if (kept_all(*store, runs, lost)) ++t.kept_first;
    }
  }
  auto store = open_history(folder.string(), nullptr);
  if (store && readable(*store, fresh)) ++t.recorded;
  if (store && kept_all(*store, runs, lost)) ++t.kept;
}

}  // namespace

int main() {
  spdlog::set_level(spdlog::level::off);
  const auto source = bench::temp_folder();
  bench::make_history(source, kRuns, kSamples);
  const std::string pristine = bench::read_bytes(source / "history.db");
  std::vector<Run> runs;
  for (int i = 0; i < kRuns; ++i) runs.push_back(bench::sample_run(i, kSamples));
  const auto folder = bench::temp_folder();
  Tally t;
  for (std::size_t page = 0; page < pristine.size() / kPage; ++page)
    one_case(folder, pristine, page, runs, t);
  std::printf("history of %d runs, %zu bytes, %d single-page damages\n", kRuns, pristine.size(),
              t.cases);
  std::printf("new run recorded: %d of %d in the first session, %d of %d kept at the next start\n",
              t.recorded_first, t.cases, t.recorded, t.cases);
  std::printf(
      "runs on undamaged pages readable: %d of %d in the first session, %d of %d at the "
      "next start\n",
      t.kept_first, t.cases, t.kept, t.cases);
  std::error_code ec;
  std::filesystem::remove_all(source, ec);
  std::filesystem::remove_all(folder, ec);
}
