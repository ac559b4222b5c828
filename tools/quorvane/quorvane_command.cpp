// Entry point of the scale saliency command Quorvane: the banner, the six
// arguments refused one by one as they are read, the choice of variant and its
// console lines, and the record matrix.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "CalcEntropyScalesOpt.h"
#include "imfeat.h"
#include "option_checks.h"

#ifndef QUORVANE_VERSION
#define QUORVANE_VERSION "1.0.0"
#endif

namespace imfeat {

namespace {

const char* const kCommand = "Quorvane";

enum { kStart, kStop, kBins, kSigma, kAntialias };

// Truncated toward zero; NaN and values beyond the int range are refused.
int int_arg(const Arguments& a, std::size_t k) {
  return tbx::int_option(a.value(k), kCommand, quorvane_options()[k].name);
}

// Taken as it is; NaN is refused even where the variant does not use it.
double real_arg(const Arguments& a, std::size_t k) {
  const double v = a.value(k);
  if (std::isnan(v))
    throw tbx::Error("badArgument", tbx::format("%s must not be NaN", quorvane_options()[k].name));
  return v;
}

std::string describe_extents(const ArrayView& a) {
  std::string s;
  for (std::size_t k = 0; k < a.extents.size(); ++k)
    s += (k ? " by " : "") + std::to_string(static_cast<unsigned long long>(a.extents[k]));
  return s;
}

// Ends the console line that the texts so far leave open ("Calculating Scale
// Saliency..." has no line break), so that an error shown next starts a line
// of its own.
void end_open_line(tbx::MessageLog& log) {
  const std::vector<tbx::MessageLog::Entry>& entries = log.entries();
  for (auto e = entries.rbegin(); e != entries.rend(); ++e) {
    if (e->warning || e->text.empty()) continue;
    if (e->text.back() != '\n') log.print("\n");
    return;
  }
}

void after_banner(const ArrayView& in, const Arguments& args, Outputs& outputs,
                  tbx::MessageLog& log);

}  // namespace

const std::vector<Option>& quorvane_options() {
  static const std::vector<Option> table = {{"start", false, 0},
                                            {"stop", false, 0},
                                            {"bins", false, 0},
                                            {"sigma", false, 0},
                                            {"antialias", false, 0}};
  return table;
}

void quorvane(const ArrayView& in, const Arguments& args, Outputs& outputs, tbx::MessageLog& log) {
  log.print("Quorvane, toolbox version %s\n", QUORVANE_VERSION);
  log.print("Free software under the BSD 2-Clause licence.\n");
  FillPLOGP();
  try {
    after_banner(in, args, outputs, log);
  } catch (...) {
    end_open_line(log);
    throw;
  }
}

namespace {

// Everything after the banner.
void after_banner(const ArrayView& in, const Arguments& args, Outputs& outputs,
                  tbx::MessageLog& log) {
  // The arguments, in order; each is refused as soon as it is read.
  int got = in.missing ? 0 : 1;
  bool complete = !in.missing;
  for (std::size_t k = 0; k < quorvane_options().size(); ++k) {
    if (args.given(k))
      ++got;
    else
      complete = false;
  }
  if (!complete)
    throw tbx::Error("notEnoughInputs",
                     tbx::format("expecting 6 arguments (image, start, stop, bins, sigma, "
                                 "antialias), got %d",
                                 got));
  if (in.type != ElementType::Uint8 || in.complex)
    throw tbx::Error("badImage", tbx::format("the image must be a real uint8 array (it is "
                                             "%s)",
                                             in.describe().c_str()));
  const int start = int_arg(args, kStart);
  const int stop = int_arg(args, kStop);
  const int bins = int_arg(args, kBins);
  const double sigma = real_arg(args, kSigma);
  const int flag = int_arg(args, kAntialias);
  CheckScales(start, stop);
  CheckBins(bins, 1);

  const std::size_t nd = in.extents.size();
  int channels = 0;
  if (nd == 2)
    channels = 1;
  else if (nd == 3 && (in.extents[2] == 2 || in.extents[2] == 3))
    channels = static_cast<int>(in.extents[2]);
  if (channels == 0) {
    // The documented refusal line, then an error: returning without the
    // output would pass for success where no output is asked for.
    log.print("Sorry cannot handle greater than 3 dimensional input images.\n");
    throw tbx::Error("tooManyChannels",
                     tbx::format("the image must be M-by-N, M-by-N-by-2 or M-by-N-by-3 (it is %s)",
                                 describe_extents(in).c_str()));
  }
  SalImage image;
  image.rows = tbx::checked_extent(in.extents[0], kCommand, "the row count of the image");
  image.cols = tbx::checked_extent(in.extents[1], kCommand, "the column count of the image");
  image.channels = channels;
  image.data = static_cast<const std::uint8_t*>(in.data);

  // What the chosen variant needs of the options, before it is announced.
  const bool parzen = channels == 1 && bins == 0;
  if (parzen)
    CheckSigma(sigma);
  else
    CheckBins(bins, channels);

  std::vector<double> records;
  if (channels == 1) {
    log.print("Input is scalar image. ");
    if (parzen) {
      log.print("Parzen window with sigma=%2.2f.\n", sigma);
      log.print("Calculating Scale Saliency...");
      records = do_CalcSalScale1DParzen(image, start, stop, sigma, log);
    } else {
      log.print("Histogram with %d bins. ", bins);
      log.print("Calculating Scale Saliency...");
      if (flag == 0) {
        records = do_CalcSalScale1D(image, start, stop, bins, log);
      } else {
        log.print("using anti-aliased sampling...");
        records = do_CalcSalScale1DAA(image, start, stop, bins, log);
      }
    }
  } else {
    log.print(channels == 2 ? "Input is a 2D vector image. " : "Input is a 3D vector image. ");
    log.print("Histogram with %d bins.\n", bins);
    log.print("Calculating Scale Saliency...");
    records = channels == 2 ? do_CalcSalScale2D(image, start, stop, bins, log)
                            : do_CalcSalScale3D(image, start, stop, bins, log);
  }

  const std::size_t K = records.size() / 6;
  // Every element is copied from the records: no fill needed beforehand.
  double* result = outputs.create_unfilled(0, {6, K});
  if (K > 0) std::memcpy(result, records.data(), records.size() * sizeof(double));
  log.print("done.\n");
}

}  // namespace

}  // namespace imfeat
