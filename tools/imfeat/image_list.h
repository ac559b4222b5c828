// The images of a run: a list file read as a stream (checked to be a text file
// read to its end, one path a line) or a folder searched recursively, and where
// each entry is read and where its output goes.
//
// A list is read a block at a time and nothing of a line is kept beyond the
// entry handed out, so a task that keeps only its own entries of a very long
// list uses memory for those alone. A list that is not a readable text file is
// a ListError (a usage error of the run); a line that cannot name a file (a NUL
// byte, an overlong line) is an entry with a refusal, so that it becomes a
// failure row and the entries after it keep their positions.
#ifndef IMFEAT_BATCH_IMAGE_LIST_H
#define IMFEAT_BATCH_IMAGE_LIST_H

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace imfeat_batch {

// A list (or folder) that cannot serve as the images of a run.
struct ListError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One entry: blank lines and lines starting with # are not entries.
struct ImageEntry {
  std::size_t index = 0;  // k: the position among the entries, 0-based
  std::size_t line = 0;   // the line of the list, 1-based (0 in a folder)
  std::string source;     // as listed (spaces and tabs around it removed)
  std::string file;       // where to read it
  std::string output;     // its output, relative to --out; empty when refused
  std::string refusal;    // why the entry cannot be processed
};

// Lines longer than this (no path is) are refused without being kept.
constexpr std::size_t kMaxListLine = 65536;

// The output of an image at `rel` (relative to the list's folder): the path
// with .mat added, so that a.jpg and a.png have outputs of their own.
std::string output_name(const std::string& rel);

// The entries of --images in order. A list file: a regular file, not an image
// or other binary file (no NUL byte in its first 4 KiB, no image signature),
// read to its end; a UTF-8 byte-order mark and CR line ends are dropped. A
// folder: every file with an image extension below it (and every dangling
// symbolic link with one, which then fails as a row), in sorted order.
class ImageSource {
 public:
  // Throws ListError when `images` is neither a readable list nor a folder.
  explicit ImageSource(const std::string& images);
  ~ImageSource();
  ImageSource(const ImageSource&) = delete;
  ImageSource& operator=(const ImageSource&) = delete;

  // The next entry with its source and line; false after the last. Throws
  // ListError when the list cannot be read to its end.
  bool next(ImageEntry& entry);
  // Fills entry.file, entry.output and entry.refusal from entry.source (the
  // entries a caller keeps; placing every entry of a long list costs time).
  void place(ImageEntry& entry) const;
  // Entries handed out so far (after the last: all of them).
  std::size_t count() const { return count_; }
  // The folder relative paths are taken from.
  const std::string& base() const { return base_; }

 private:
  bool next_line(std::string& line, std::size_t& number, bool& overlong);

  std::string images_;
  std::string base_, abs_base_;
  bool folder_ = false;
  std::vector<std::string> found_;  // a folder's images, sorted
  std::size_t found_next_ = 0;
  int fd_ = -1;
  std::vector<char> buf_;
  std::size_t pos_ = 0, end_ = 0;
  bool eof_ = false, first_block_ = true;
  std::size_t line_number_ = 0;
  std::size_t count_ = 0;
};

}  // namespace imfeat_batch

#endif
