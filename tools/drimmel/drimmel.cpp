// Gateway of the interest point command: the host's arguments and output slots
// for the command's entry point (drimmel_command.cpp).
//
// For the duration of a call a segmentation-fault handler is installed; the one
// that was there before is put back on every way out of the call. The
// detector's progress lines (on standard output) and the library's error lines
// are printed as they happen; with IMFEAT_QUIET=1 they go to the call's log
// instead, which the guard then leaves unprinted like every console line.
#include <csignal>
#include <cstdlib>

#include "gateway.h"
#include "imfeat.h"

void segfault_handler(int /*signal*/) {
  mexPrintf("SEGMENTATION FAULT\n");
  std::abort();
}

namespace {

// Installs segfault_handler for as long as it lives, then restores exactly the
// handler that was there before.
class SegfaultHandlerScope {
 public:
  SegfaultHandlerScope() {
#if defined(_WIN32)
    previous_ = std::signal(SIGSEGV, segfault_handler);
#else
    struct sigaction action {};
    action.sa_handler = segfault_handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    installed_ = sigaction(SIGSEGV, &action, &previous_) == 0;
#endif
  }
  ~SegfaultHandlerScope() {
#if defined(_WIN32)
    if (previous_ != SIG_ERR) std::signal(SIGSEGV, previous_);
#else
    if (installed_) sigaction(SIGSEGV, &previous_, nullptr);
#endif
  }
  SegfaultHandlerScope(const SegfaultHandlerScope&) = delete;
  SegfaultHandlerScope& operator=(const SegfaultHandlerScope&) = delete;

 private:
#if defined(_WIN32)
  void (*previous_)(int) = SIG_ERR;
#else
  struct sigaction previous_ {};
  bool installed_ = false;
#endif
};

void print_now(const char* text) { mexPrintf("%s", text); }

}  // namespace

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  const char* const command = "drimmel";
  tbx::run_gateway(command, [&](tbx::MessageLog& log) {
    const imfeat::ArrayView image = tbx::view_of(nrhs >= 1 ? prhs[0] : nullptr);
    const tbx::MexArguments args(command, imfeat::drimmel_options(), nrhs, prhs);
    tbx::MexOutputs outputs(nlhs, plhs);
    const imfeat::LiveConsole live{print_now};
    SegfaultHandlerScope segfault_scope;
    imfeat::drimmel(image, args, outputs, log, imfeat::quiet_requested() ? nullptr : &live);
  });
}
