// Gateway of the patch descriptor command: the host's arguments and output
// slots for the command's entry point (velkor_command.cpp).
//
// Built twice from this source: as velkor and as brenvold (VELKOR_COMMAND names
// the command; the descriptor core gets each build's own constants and keeps
// the module's MODULO_PI).
#include <cstddef>

#include "gateway.h"
#include "imfeat.h"
#include "sift_func.h"

#ifndef VELKOR_COMMAND
#define VELKOR_COMMAND "velkor"
#endif

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  const char* const command = VELKOR_COMMAND;
  tbx::run_gateway(command, [&](tbx::MessageLog& log) {
    imfeat::PatchList patches;
    patches.missing = nrhs < 1;
    if (nrhs >= 1) {
      const mxArray* arg = prhs[0];
      const bool is_cell = mxIsCell(arg);
      patches.count = is_cell ? static_cast<std::size_t>(mxGetNumberOfElements(arg)) : 1;
      patches.patch = [arg, is_cell](std::size_t n) {
        return tbx::view_of(is_cell ? mxGetCell(arg, static_cast<mwIndex>(n)) : arg);
      };
    }
    const tbx::MexArguments args(command, imfeat::velkor_options(), nrhs, prhs);
    tbx::MexOutputs outputs(nlhs, plhs, true);
    imfeat::velkor(command, patches, args, module_constants(), outputs, log, &MODULO_PI);
  });
}
