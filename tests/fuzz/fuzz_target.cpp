// Fuzz target of one command (FUZZ_TARGET names its module): the input decodes
// into an argument list, the module is called through the test host under a
// memory limit, and the call must end in one of the two ways a host call can:
// it returns, or it raises a host error with an identifier of this command (or
// the host's own out-of-memory error). Anything else aborts, and so does a host
// leak; crashes, sanitizer reports, leaks and timeouts are caught by the fuzzer
// or the sanitizer runtime.
//
// Built twice: with libFuzzer in the fuzz build, and with replay_main.cpp in
// the normal builds, where it replays the stored corpus.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_args.h"
#include "mex_host.h"
#include "profiles.h"

#ifndef FUZZ_TARGET
#error "FUZZ_TARGET must name the module"
#endif

namespace {

// Host memory a call may hold at once, on top of its inputs: outputs of up to a
// million doubles; larger requests fail as on an exhausted host.
const std::size_t kCallMemory = 8u << 20;

// Work beyond what a fuzzer can afford per execution, although the command
// would accept it: such inputs are skipped, not called.
bool affordable(const fuzz_args::Call& call) {
  const std::string target = FUZZ_TARGET;
  auto scalar = [&](int k) { return mxGetScalar(call.inputs[static_cast<std::size_t>(k)].get()); };
  if (target == "Quorvane" && call.inputs.size() >= 6) {
    // The Parzen variant (bins 0) smooths 256 bins with a kernel of 3 sigma
    // taps (at most 510) at every pixel and scale.
    const mxArray* image = call.inputs[0].get();
    const double start = std::trunc(scalar(1)), stop = std::trunc(scalar(2));
    if (std::trunc(scalar(3)) != 0 || mxGetNumberOfDimensions(image) != 2 || !(start >= 1) ||
        !(stop > start) || !(stop < 1e6))
      return true;
    const double pixels = std::max(0.0, static_cast<double>(mxGetM(image)) - 2 * stop) *
                          std::max(0.0, static_cast<double>(mxGetN(image)) - 2 * stop);
    const double taps = std::min(510.0, std::max(1.0, 3 * std::fabs(scalar(4))));
    return pixels * (stop - start + 1) * 256 * taps < 2e7;
  }
  if (target != "drimmel" && target != "drimmel_windows") return true;
  if (call.inputs.size() != 8) return true;
  // A Gaussian filter of scale s has about 8 s + 1 taps and runs over the
  // image padded by its own width, so on a small image its cost grows as the
  // square of the width. Every level filters about six times at its scale
  // (or the differentiation scale, the larger), and the Windows build blurs
  // the integration image once more per earlier level with s_k. A scale that
  // will be refused costs nothing.
  const mxArray* image = call.inputs[0].get();
  if (mxGetNumberOfDimensions(image) < 2) return true;
  const double side = static_cast<double>(std::max(mxGetM(image), mxGetN(image)));
  const double s0 = scalar(1), s_k = scalar(2), ratio = scalar(4), levels = std::trunc(scalar(3));
  const bool harris = std::trunc(scalar(7)) == 1;
  auto filter = [&](double s) {  // a filter call costs as much as 1e5 taps at least
    const double taps = 8 * std::fabs(s) + 1;
    return 1e5 + (side + taps) * side * taps;
  };
  if (!(levels >= 1) || !(levels < 1e9)) return true;
  double sigma = s0, cost = 0;
  for (double l = 0; l < levels; ++l) {
    const double diff = harris ? sigma * ratio : sigma;  // only HL differentiates
    if (!(sigma > 0 && sigma <= 1e4) || !(std::fabs(diff) <= 1e4)) return true;  // refused
    cost += 6 * filter(std::max(sigma, std::fabs(diff))) + l * filter(s_k);
    if (cost > 4e8) return false;
    sigma *= s_k;
  }
  return true;
}

void fail(const char* what, const mexhost::CallResult& r) {
  std::fprintf(stderr, "FINDING (%s): %s\n  id: %s\n  text: %s\n", FUZZ_TARGET, what,
               r.error_id.c_str(), r.error_text.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fuzz_args::Profile profile = fuzz_args::profile_for(FUZZ_TARGET);
  static mexhost::Module module(mexhost::module_path(FUZZ_TARGET));

  const std::size_t before = mexhost::bytes_in_use();
  {
    const fuzz_args::Call call = fuzz_args::decode(data, size, profile);
    if (std::getenv("FUZZ_DESCRIBE")) {
      std::fprintf(stderr, "%s with nlhs %d:\n", FUZZ_TARGET, call.nlhs);
      for (const mexhost::Array& a : call.inputs)
        std::fprintf(stderr, "  %s\n", fuzz_args::describe(a.get()).c_str());
    }
    if (!affordable(call)) return -1;
    mexhost::CallResult r = [&] {
      mexhost::ScopedMemoryLimit limit(mexhost::bytes_in_use() + kCallMemory);
      return module.call(call.nlhs, call.pointers());
    }();
    if (std::getenv("FUZZ_DESCRIBE"))
      std::fprintf(stderr, "outcome: %s\n", r.failed ? r.error_id.c_str() : "returned");
    if (r.exception_escaped) fail("a C++ exception left mexFunction", r);
    if (r.failed) {
      const std::string own = std::string(profile.command) + ":";
      if (r.error_id.compare(0, own.size(), own) != 0 && r.error_id != "MATLAB:nomem")
        fail("the call raised an error that is not the command's", r);
      if (r.error_text.empty()) fail("the call raised an error without a message", r);
      for (const mexhost::Array& out : r.outputs)
        if (out) fail("a failed call handed back an output", r);
    }
  }
  if (mexhost::bytes_in_use() != before) {
    std::fprintf(stderr, "FINDING (%s): host memory left behind by a call: %zu bytes\n",
                 FUZZ_TARGET, mexhost::bytes_in_use() - before);
    std::abort();
  }
  return 0;
}
