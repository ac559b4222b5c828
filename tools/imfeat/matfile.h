// One MAT file per image, written through libmatio: MAT 5 by default, MAT 7.3
// (HDF5) when a variable is larger than MAT 5 can hold. The file is written
// under a temporary name in its folder, checked, flushed to disk and renamed,
// so a file with the final name is always complete.
#ifndef IMFEAT_BATCH_MATFILE_H
#define IMFEAT_BATCH_MATFILE_H

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace imfeat_batch {

// A value to store: a double array (not copied: the data must outlive the
// write), a character row, a cell column of character rows, or a 1x1 struct.
struct MatValue {
  enum Kind { Doubles, Text, TextCell, Struct } kind = Doubles;
  std::vector<std::size_t> extents;
  const double* data = nullptr;
  std::vector<double> owned;  // small arrays kept here (data points into it)
  std::string text;
  std::vector<std::string> texts;
  std::vector<std::pair<std::string, MatValue>> fields;

  static MatValue doubles(const double* data, std::vector<std::size_t> extents);
  static MatValue scalar(double v);
  static MatValue string(std::string s);
  static MatValue strings(std::vector<std::string> s);
  static MatValue structure(std::vector<std::pair<std::string, MatValue>> fields);
};

// The prefix of temporary files: ".<final name>.imfeat-tmp-".
std::string temporary_prefix(const std::string& final_name);
// The final name a temporary file stands for, or "" if it is not one.
std::string final_name_of_temporary(const std::string& name);

// Writes the variables to `path` (its folder must exist); `writer` ends the
// file's header text ("written by ..."). On failure returns
// false with the reason in `error` and leaves no file behind.
bool write_mat(const std::string& path, const std::vector<std::pair<std::string, MatValue>>& vars,
               const std::string& writer, std::string& error);

}  // namespace imfeat_batch

#endif
