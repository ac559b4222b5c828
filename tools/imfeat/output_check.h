// What stands at the path of an image's output: nothing, a finished output of
// this program, or something else, which a run neither counts as done nor
// writes over.
#ifndef IMFEAT_BATCH_OUTPUT_CHECK_H
#define IMFEAT_BATCH_OUTPUT_CHECK_H

#include <string>

namespace imfeat_batch {

enum class OutputState {
  Absent,    // nothing at the path
  Finished,  // a regular file: a whole MAT file whose header names this program
  Foreign,   // anything else: a folder, a link, another file, a cut-off file
  Unusable,  // a path no file can have (too long, a file in place of a folder)
};

// `why` says what a Foreign path is ("a folder", "not a file written by
// imfeat", ...) or why a path is Unusable (the system's reason).
OutputState output_state(const std::string& path, std::string& why);

}  // namespace imfeat_batch

#endif
