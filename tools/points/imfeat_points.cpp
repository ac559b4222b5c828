// Gateway of imfeat_points, the points pipeline (points.h) as a command:
// [P, D, dropped] = imfeat_points(I, name, value, ...).
#include <cstring>
#include <string>

#include "gateway.h"
#include "imfeat.h"
#include "points.h"

namespace {

// A text argument as a string; characters beyond ASCII become '?' (no option
// name or value has them).
std::string text_of(const mxArray* a) {
  const std::size_t n = mxGetNumberOfElements(a);
  const mxChar* c = static_cast<const mxChar*>(mxGetData(a));
  std::string s(n, '?');
  for (std::size_t i = 0; i < n; ++i)
    if (static_cast<unsigned>(c[i]) < 128) s[i] = static_cast<char>(c[i]);
  return s;
}

// Name-value pairs after the image, set in order through the pipeline's own
// setter (the texts of the batch program and the Python module).
void read_pairs(int nrhs, const mxArray* prhs[], imfeat::PointsOptions& o) {
  if ((nrhs - 1) % 2 != 0)
    throw tbx::Error("badArgument",
                     "the options come as name-value pairs: imfeat_points(I, name, value, ...)");
  for (int k = 1; k + 1 < nrhs; k += 2) {
    if (!mxIsChar(prhs[k]))
      throw tbx::Error("badArgument",
                       tbx::format("argument %d must be an option name (text)", k + 1));
    const std::string name = text_of(prhs[k]);
    for (int j = 1; j < k; j += 2)
      if (name == text_of(prhs[j]))
        throw tbx::Error("badArgument", "option " + name + " is given twice");
    std::string error;
    bool ok;
    if (mxIsChar(prhs[k + 1])) {
      ok = imfeat::set_points_option(o, name, text_of(prhs[k + 1]), error);
    } else {
      const double v = tbx::scalar_value(prhs[k + 1], "imfeat_points", name.c_str());
      ok = imfeat::set_points_option(o, name, v, error);
    }
    if (!ok) throw tbx::Error("badArgument", error);
  }
}

}  // namespace

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  const char* const command = "imfeat_points";
  tbx::run_gateway(command, [&](tbx::MessageLog& log) {
    if (nrhs < 1) throw tbx::Error("noInput", "expected an image: imfeat_points(I, name, value, ...)");
    imfeat::PointsOptions options;
    read_pairs(nrhs, prhs, options);
    const imfeat::ArrayView image = tbx::view_of(prhs[0]);
    imfeat::PointsResult r;
    imfeat::points(image, options, r, log);
    tbx::MexOutputs outputs(nlhs < 1 ? 1 : nlhs, plhs);
    double* P = outputs.create_unfilled(0, {6, r.count});
    if (!r.P.empty()) std::memcpy(P, r.P.data(), r.P.size() * sizeof(double));
    if (nlhs >= 2) {
      double* D = outputs.create_unfilled(1, {r.rows, r.count});
      if (!r.D.empty()) std::memcpy(D, r.D.data(), r.D.size() * sizeof(double));
    }
    if (nlhs >= 3) *outputs.create(2, {1, 1}) = static_cast<double>(r.dropped);
  });
}
