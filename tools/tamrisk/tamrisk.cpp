// Gateway of the dense grid command: the host's arguments and output slots for
// the command's entry point (tamrisk_command.cpp); the descriptor core keeps
// the module's MODULO_PI.
#include "gateway.h"
#include "imfeat.h"
#include "sift_func.h"

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  const char* const command = "tamrisk";
  tbx::run_gateway(command, [&](tbx::MessageLog& log) {
    const imfeat::ArrayView image = tbx::view_of(nrhs >= 1 ? prhs[0] : nullptr);
    const tbx::MexArguments args(command, imfeat::tamrisk_options(), nrhs, prhs);
    tbx::MexOutputs outputs(nlhs, plhs);
    imfeat::tamrisk(image, args, module_constants(), outputs, log, &MODULO_PI);
  });
}
