// Dense descriptors of one image through the test host: the gateway spreads the
// columns of window centres over the cores.
#include <benchmark/benchmark.h>

#include "mex_host.h"
#include "test_support.h"

namespace {

// Args: image side, max_size, skip_orientation.
void BM_TamriskImage(benchmark::State& state) {
  mexhost::Module tamrisk(mexhost::module_path("tamrisk"));
  const std::size_t side = static_cast<std::size_t>(state.range(0));
  mexhost::Array image = testing_support::random_matrix(side, side, 1);
  std::vector<mexhost::Array> opts = testing_support::scalars(
      {7, double(state.range(1)), 2, 8, 0, double(state.range(2))});
  std::vector<const mxArray*> in{image.get()};
  for (const auto& a : opts) in.push_back(a.get());
  std::size_t windows = 0;
  for (auto _ : state) {
    mexhost::CallResult r = tamrisk.call(1, in);
    if (r.failed || !r.out(0)) {
      // No output to look at: report the error and stop this case.
      state.SkipWithError(r.failed ? r.error_text.c_str() : "no output");
      return;
    }
    windows = mxGetN(r.out(0));
    benchmark::DoNotOptimize(r.outputs);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(windows));
  state.counters["windows"] = static_cast<double>(windows);
}
BENCHMARK(BM_TamriskImage)
    ->Args({128, 41, 1})
    ->Args({512, 41, 1})
    ->Args({512, 41, 0})
    ->Args({256, 127, 0})
    ->Unit(benchmark::kMillisecond);

}  // namespace
