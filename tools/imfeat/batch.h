// One command of the toolbox on one decoded image, through the command's own
// entry point (imfeat.h): the checked options, and the outputs and console
// lines of a call as the variables of the image's MAT file.
#ifndef IMFEAT_BATCH_BATCH_H
#define IMFEAT_BATCH_BATCH_H

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "decode.h"
#include "imfeat.h"
#include "matfile.h"
#include "points.h"

namespace imfeat_batch {

// The command and its options, checked once before any image is read.
struct CommandSetup {
  std::string command;  // "tamrisk", "Quorvane", "drimmel" or "points"
  bool levels = false;  // drimmel: also store the scale-space stack L
  double patch_scale = 5;  // points: --patch-scale
  bool single = false;  // descriptors (D) and the stack (L) stored as single
  std::unique_ptr<imfeat::OptionValues> options;  // the command (not points)
  std::unique_ptr<imfeat::PointsOptions> points;  // points: the pipeline's options
  DecodeRequest decode;
  // Every option with the value used, for the file's `options` struct.
  std::vector<std::pair<std::string, double>> used;
};

// Fills `setup` from --opt name=value pairs. A usage error (unknown name, not
// a number, a value the command refuses) returns false with the reason.
bool setup_command(const std::string& command,
                   const std::vector<std::pair<std::string, std::string>>& opts, bool levels,
                   double patch_scale, unsigned long long max_pixels, CommandSetup& setup,
                   std::string& error);

// The command's names as the user may give them.
const std::vector<std::string>& command_names();

// The result of one image: the variables to store, or why there are none.
struct ImageResult {
  bool ok = false;
  std::string reason;
  std::vector<std::pair<std::string, MatValue>> vars;
  std::vector<imfeat::VectorOutputs> storage;  // the data the variables point into
  std::vector<std::vector<double>> arrays;
  std::vector<imfeat::PointsResult> points;  // the data of points' variables
};

// Runs the command on the image. `exclusive_quorvane`: Quorvane calls are
// serialised through it (each call refills a process-wide table).
void run_command(const CommandSetup& setup, const DecodedImage& image, ImageResult& result);

// The console lines of a log, split at newlines (a last line without one is kept).
std::vector<std::string> console_lines(const tbx::MessageLog& log);

}  // namespace imfeat_batch

#endif
