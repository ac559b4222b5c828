// Patch descriptors of many patches through the test host: the gateway spreads
// independent patches over the cores.
#include <benchmark/benchmark.h>

#include "mex_host.h"
#include "test_support.h"

namespace {

// Arguments are the patch count and the patch side; module loading and input building stay outside
// the timed loop.
void BM_VelkorPatches(benchmark::State& state) {
  mexhost::Module velkor(mexhost::module_path("velkor"));
  const int n = static_cast<int>(state.range(0));
  const int side = static_cast<int>(state.range(1));
  std::vector<mexhost::Array> elems;
  for (int k = 0; k < n; ++k) elems.push_back(testing_support::random_matrix(side, side, k));
  mexhost::Array cell = mexhost::make_cell({1, static_cast<std::size_t>(n)}, std::move(elems));
  std::vector<mexhost::Array> opts = testing_support::scalars({4, 8, 1, 1});
  // These are borrowed pointers: cell and opts own the arrays and must outlive the loop.
  std::vector<const mxArray*> in{cell.get()};
  for (const auto& a : opts) in.push_back(a.get());
  for (auto _ : state) {
    mexhost::CallResult r = velkor.call(1, in);
    if (r.failed) {
      state.SkipWithError(r.error_text.c_str());
      break;
    }
    benchmark::DoNotOptimize(r.outputs);
  }
  // One item is one patch, so 10 iterations over 1000 patches count as 10000.
  state.SetItemsProcessed(state.iterations() * n);
}
// A single patch leaves nothing to spread over cores, so {1, 41} is the per-patch reference for
// {1000, 41}.
BENCHMARK(BM_VelkorPatches)->Args({1, 41})->Args({1000, 16})->Args({1000, 41})->Unit(benchmark::kMillisecond);

}  // namespace
