// One MAT file per image, written through libmatio: MAT 5 by default, MAT 7.3
// (HDF5) when a variable is larger than MAT 5 can hold; variables compressed
// (zlib in MAT 5, deflate in MAT 7.3) or stored as they are. The file is written
// under a temporary name in its folder (every write checked), flushed to disk and renamed,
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
// write), a single array (kept here), a character row, a cell column of
// character rows, or a 1x1 struct.
struct MatValue {
  enum Kind { Doubles, Singles, Text, TextCell, Struct } kind = Doubles;
  std::vector<std::size_t> extents;
  const double* data = nullptr;
  std::vector<double> owned;  // small arrays kept here (data points into it)
  std::vector<float> floats;  // Singles
  std::string text;
  std::vector<std::string> texts;
  std::vector<std::pair<std::string, MatValue>> fields;

  static MatValue doubles(const double* data, std::vector<std::size_t> extents);
  static MatValue scalar(double v);
  static MatValue string(std::string s);
  static MatValue strings(std::vector<std::string> s);
  static MatValue structure(std::vector<std::pair<std::string, MatValue>> fields);
  // A double array as single: the nearest single to each value.
  static MatValue nearest_singles(const MatValue& doubles);
};

// How variables are stored.
struct WriteSettings {
  bool compress = false;  // zlib (MAT 5) / deflate (MAT 7.3)
};

// Temporaries named after their final file (the containers of a packed
// shard, whose one writer the shard's lock makes sure of): the prefix
// ".<final name>.imfeat-tmp-", and the final name such a name stands for ("" if
// it is not one).
std::string temporary_prefix(const std::string& final_name);
std::string final_name_of_temporary(const std::string& name);

// The name of this process's temporary file number n in a folder:
// ".imfeat-tmp-<host>-<pid>-<n>" (short, so any final name can be written).
std::string temporary_name(unsigned long n);
// Whether `name` is such a name, and the host and process that wrote it.
bool parse_temporary_name(const std::string& name, std::string& host, long long& pid);
// This machine's name as temporary names hold it.
std::string this_host();

// Writes the variables to `path` (its folder must exist); `writer` ends the
// file's header text ("written by ..."). On failure returns
// false with the reason in `error`, errno set by the call that failed (0 when
// none did), and leaves no file behind.
bool write_mat(const std::string& path, const std::vector<std::pair<std::string, MatValue>>& vars,
               const std::string& writer, const WriteSettings& settings, std::string& error);
bool write_mat(const std::string& path, const std::vector<std::pair<std::string, MatValue>>& vars,
               const std::string& writer, std::string& error);

// True when every variable fits a MAT 5 file (each is below 2 GiB).
bool fits_mat5(const std::vector<std::pair<std::string, MatValue>>& vars);

// The variables as the data elements of a MAT 5 file (what follows its
// 128-byte header), each a top-level element that any MAT 5 file may hold.
// False with the reason in `error`.
bool encode_mat5(const std::vector<std::pair<std::string, MatValue>>& vars,
                 const WriteSettings& settings, std::string& bytes, std::string& error);

// Writes all of `bytes` to `fd` (retrying short writes); false with errno set.
bool write_all(int fd, const std::string& bytes);

// The 128-byte header of a MAT 5 file written by `writer` on this machine.
std::string mat5_header(const std::string& writer);

// The top-level elements of a MAT 5 file's bytes after the header: offset
// (from the start of `bytes`) and length of each, or false when the bytes do
// not end exactly after a whole element.
bool mat5_elements(const std::string& bytes, std::vector<std::pair<std::size_t, std::size_t>>& out);
bool mat5_elements(const char* bytes, std::size_t size,
                   std::vector<std::pair<std::size_t, std::size_t>>& out);

}  // namespace imfeat_batch

#endif
