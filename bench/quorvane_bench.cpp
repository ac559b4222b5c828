// Scale saliency of a 256 x 256 image through the test host, for each variant:
// the gateway spreads the pixel rows over the cores.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "mex_host.h"
#include "test_support.h"

namespace {

// Random discs of random levels on a two-level background, `channels` planes.
mexhost::Array blob_image(int side, int channels, int levels, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> value(0, levels - 1), pos(0, side - 1), radius(2, 12),
      background(0, 1);
  std::vector<std::uint8_t> v(static_cast<std::size_t>(side) * side * channels);
  for (auto& x : v) x = static_cast<std::uint8_t>(background(gen));
  for (int c = 0; c < channels; ++c) {
    std::uint8_t* plane = v.data() + static_cast<std::size_t>(c) * side * side;
    for (int k = 0; k < side * side / 100; ++k) {
      const int ci = pos(gen), cj = pos(gen), r = radius(gen), val = value(gen);
      for (int j = std::max(0, cj - r); j <= std::min(side - 1, cj + r); ++j)
        for (int i = std::max(0, ci - r); i <= std::min(side - 1, ci + r); ++i)
          if ((i - ci) * (i - ci) + (j - cj) * (j - cj) <= r * r)
            plane[i + static_cast<std::size_t>(j) * side] = static_cast<std::uint8_t>(val);
    }
  }
  std::vector<std::size_t> dims{static_cast<std::size_t>(side), static_cast<std::size_t>(side)};
  if (channels > 1) dims.push_back(static_cast<std::size_t>(channels));
  return mexhost::make_uint8(dims, v);
}

// range(0): channels; range(1): bins (0: Parzen); range(2): anti-aliasing flag.
void BM_Quorvane(benchmark::State& state) {
  mexhost::Module quorvane(mexhost::module_path("Quorvane"));
  const int channels = static_cast<int>(state.range(0));
  const int bins = static_cast<int>(state.range(1));
  const int side = 256, stop = 12;
  mexhost::Array img = blob_image(side, channels, bins == 0 ? 256 : bins, 1);
  std::vector<mexhost::Array> opts =
      testing_support::scalars({1, double(stop), double(bins), 2, double(state.range(2))});
  std::vector<const mxArray*> in{img.get()};
  for (const auto& a : opts) in.push_back(a.get());
  std::size_t records = 0;
  for (auto _ : state) {
    mexhost::CallResult r = quorvane.call(1, in);
    if (r.failed || !r.out(0)) {
      // No output to look at: report the error and stop this case.
      state.SkipWithError(r.failed ? r.error_text.c_str() : "no output");
      return;
    }
    records = mxGetN(r.out(0));
    benchmark::DoNotOptimize(r.outputs);
  }
  state.counters["records"] = static_cast<double>(records);
  // Pixels evaluated: those at least the border away from the edge; the
  // anti-aliased rings reach one pixel further, so their border is stop + 1.
  const int border = state.range(2) ? stop + 1 : stop;
  state.SetItemsProcessed(state.iterations() * (side - 2 * border) * (side - 2 * border));
}
BENCHMARK(BM_Quorvane)
    ->ArgNames({"channels", "bins", "aa"})
    ->Args({1, 16, 0})
    ->Args({1, 16, 1})
    ->Args({1, 0, 0})
    ->Args({2, 16, 0})
    ->Args({3, 16, 0})
    ->Unit(benchmark::kMillisecond);

}  // namespace
