// The time to read one interval line by its count of stream objects: it grows in step with the
// count (a reader that went over the streams again per stream took 2 s for 100,000).
//
//   cmake --build <build> --target engine_line_bench && <build>/engine/engine_line_bench
#include <benchmark/benchmark.h>

#include <string>

#include "stream.h"

namespace {

std::string interval_line(int streams) {
  std::string line = R"({"event":"interval","data":{"streams":[)";
  for (int n = 0; n < streams; ++n) {
    if (n) line += ',';
    line += R"({"socket":)" + std::to_string(n + 5) +
            R"(,"start":0,"end":1,"bytes":1000,"bits_per_second":8000,"sender":true})";
  }
  line += R"(],"sum":{"start":0,"end":1,"bits_per_second":8000,"sender":true}}})";
  return line;
}

void BM_IntervalLine(benchmark::State& state) {
  const std::string line = interval_line(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(vantrel::engine::parse_stream_line(line));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_IntervalLine)->RangeMultiplier(10)->Range(100, 100000)->Complexity();

}  // namespace

BENCHMARK_MAIN();
