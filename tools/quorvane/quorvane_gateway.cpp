// Gateway of the scale saliency command Quorvane: the host's arguments and
// output slot for the command's entry point (quorvane_command.cpp).
#include "gateway.h"
#include "imfeat.h"

namespace {

// A scalar argument: a real, full, non-empty numeric or logical array, of which
// the first element is taken as a double.
double scalar_arg(const mxArray* a, const char* /*command*/, const char* name) {
  if (!(mxIsNumeric(a) || mxIsLogical(a)) || mxIsComplex(a) || mxIsSparse(a))
    throw tbx::Error("badArgument", tbx::format("%s must be a real, full numeric value (it is %s)",
                                                name, tbx::describe_class(a).c_str()));
  if (mxIsEmpty(a)) throw tbx::Error("badArgument", tbx::format("%s must not be empty", name));
  return mxGetScalar(a);
}

}  // namespace

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  const char* const command = "Quorvane";
  tbx::run_gateway(command, [&](tbx::MessageLog& log) {
    const imfeat::ArrayView image = tbx::view_of(nrhs >= 1 ? prhs[0] : nullptr);
    const tbx::MexArguments args(command, imfeat::quorvane_options(), nrhs, prhs, scalar_arg);
    // The result matrix is made whatever the number of outputs asked for.
    tbx::MexOutputs outputs(nlhs < 1 ? 1 : nlhs, plhs);
    imfeat::quorvane(image, args, outputs, log);
  });
}
