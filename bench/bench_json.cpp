// Parsing a request body that is one object of N keys: the program's JSON
// (indexed ordered objects) against the plain ordered JSON whose objects are
// searched linearly, as the baseline in the same run.
#include <benchmark/benchmark.h>

#include <string>

#include "lmf_lib/helpers/json/json.h"

namespace {

std::string Body(int keys) {
  std::string text = "{";
  for (int i = 0; i < keys; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  return text + "}";
}

void BM_ParseIndexed(benchmark::State& state) {
  const std::string body = Body(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto parsed = lmf_lib::helpers::json::Parse(body);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetComplexityN(state.range(0));
}

void BM_ParseLinearBaseline(benchmark::State& state) {
  const std::string body = Body(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto parsed = nlohmann::ordered_json::parse(body);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetComplexityN(state.range(0));
}

BENCHMARK(BM_ParseIndexed)->RangeMultiplier(4)->Range(16, 65536)->Complexity()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseLinearBaseline)->RangeMultiplier(4)->Range(16, 16384)->Complexity()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
