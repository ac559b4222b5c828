// The images of a run (see image_list.h).
#include "image_list.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace imfeat_batch {

namespace {

// Read a block at a time; the first block is at least this long (or the whole
// list), so that the text checks see the same bytes however the list is served.
const std::size_t kBlock = std::size_t(1) << 20;
// The constructor reads until it holds this many bytes or meets the end, and looks for a NUL only
// among them. A NUL further on is left to next(), which refuses just the entry that holds it.
const std::size_t kTextCheck = 4096;

// Only the last extension counts, in any case: "a.PNG" passes, "a.png.txt" does not, and neither
// does a file named just ".png", which std::filesystem gives no extension.
bool is_image_name(const std::string& name) {
  static const std::set<std::string> ext = {".png", ".jpg", ".jpeg", ".jpe", ".tif", ".tiff",
                                            ".bmp", ".dib", ".pbm", ".pgm", ".ppm", ".pnm",
                                            ".webp", ".jp2", ".sr", ".ras"};
  std::string e = fs::path(name).extension().string();
  std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext.count(e) > 0;
}

// The kind of image a block starts with, or "" (only signatures no text line
// can start with).
std::string image_signature(const char* d, std::size_t n) {
  // The lengths are passed by hand because some signatures contain NUL bytes, where strlen would
  // stop short.
  auto starts = [&](const char* sig, std::size_t len) {
    return n >= len && std::memcmp(d, sig, len) == 0;
  };
  if (starts("\x89PNG\r\n\x1a\n", 8)) return "a PNG image";
  if (starts("\xff\xd8\xff", 3)) return "a JPEG image";
  if (starts("II*\0", 4) || starts("MM\0*", 4)) return "a TIFF image";
  if (starts("\0\0\0\x0cjP  ", 8) || starts("\xff\x4f\xff\x51", 4)) return "a JPEG 2000 image";
  if (n >= 12 && starts("RIFF", 4) && std::memcmp(d + 8, "WEBP", 4) == 0) return "a WebP image";
  if (starts("GIF87a", 6) || starts("GIF89a", 6)) return "a GIF image";
  return "";
}

// The path of an entry relative to the list's folder, without `.` and `..`
// steps; empty when it would leave the folder.
std::string normalised_relative(const std::string& rel) {
  // Works on the text alone, without following links: "a/./b/../c.png" becomes "a/c.png".
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= rel.size()) {
    std::size_t slash = rel.find('/', start);
    if (slash == std::string::npos) slash = rel.size();
    const std::string p = rel.substr(start, slash - start);
    start = slash + 1;
    if (p.empty() || p == ".") continue;
    if (p == "..") {
      // Refused as soon as a step climbs above the start, even if later steps would come back
      // down, as in "../list/a.png".
      if (parts.empty()) return "";
      parts.pop_back();
      continue;
    }
    parts.push_back(p);
  }
  std::string out;
  for (const auto& q : parts) out += (out.empty() ? "" : "/") + q;
  return out;
}

}  // namespace

// The extension is kept, so that a.png and a.jpg in one folder get separate outputs, a.png.mat and
// a.jpg.mat.
std::string output_name(const std::string& rel) { return rel + ".mat"; }

ImageSource::ImageSource(const std::string& images) : images_(images) {
  struct stat st;
  if (::stat(images.c_str(), &st) != 0)
    throw ListError("--images " + images + ": no such file or folder");
  if (S_ISDIR(st.st_mode)) {
    folder_ = true;
    base_ = images;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(images, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
      if (!is_image_name(it->path().filename().string())) continue;
      // Kept apart from `ec`, so that a failed check on one entry does not end the whole search.
      std::error_code e2;
      // A dangling link is listed, so that it fails as a row instead of vanishing.
      const bool dangling = it->is_symlink(e2) && !fs::exists(it->path(), e2);
      if (it->is_regular_file(e2) || dangling)
        found_.push_back(it->path().lexically_relative(images).generic_string());
    }
    // A failed increment also turns the iterator into the end one; without this test a search
    // broken off midway would pass for a complete, shorter list.
    if (ec) throw ListError("--images " + images + ": cannot search the folder: " + ec.message());
    // The directory iterator promises no order; sorting gives the same files the same indexes in
    // every run.
    std::sort(found_.begin(), found_.end());
  } else {
    // Non-blocking open: a FIFO given as the list is refused, not waited on.
    fd_ = ::open(images.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0)
      throw ListError("--images " + images + ": cannot read the list: " + std::strerror(errno));
    // Checked again on the open descriptor, since the path may name something else by now than it
    // did at the stat above.
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd_);
      // The destructor does not run when a constructor throws, so the descriptor has to be closed
      // before each throw here.
      fd_ = -1;
      throw ListError("--images " + images +
                      ": not a regular file (the list must be a file, or a folder of images)");
    }
    base_ = fs::path(images).parent_path().string();
    if (base_.empty()) base_ = ".";
    buf_.resize(kBlock);
    // The first block: at least kTextCheck bytes unless the list is shorter.
    while (!eof_ && end_ < kTextCheck) {
      const ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Saved first, because close may overwrite errno.
        const int err = errno;
        ::close(fd_);
        fd_ = -1;
        throw ListError("--images " + images + ": cannot read the list: " + std::strerror(err));
      }
      if (n == 0) eof_ = true;
      end_ += static_cast<std::size_t>(n);
    }
    // The signature takes precedence over the NUL in the message, as most binary images hold both
    // and the kind of file tells the user more.
    const std::string kind = image_signature(buf_.data(), end_);
    const void* nul = std::memchr(buf_.data(), '\0', std::min(end_, kTextCheck));
    if (!kind.empty() || nul) {
      ::close(fd_);
      fd_ = -1;
      throw ListError("--images " + images + ": " +
                      (!kind.empty() ? "this is " + kind + ", not a list of images"
                                     : "not a text file (a NUL byte at byte " +
                                           std::to_string(static_cast<const char*>(nul) -
                                                          buf_.data() + 1) +
                                           "); a list holds one path a line"));
    }
    // A UTF-8 byte-order mark, as some editors write it.
    if (end_ >= 3 && std::memcmp(buf_.data(), "\xef\xbb\xbf", 3) == 0) pos_ = 3;
  }
  base_ = base_.empty() ? "." : base_;
  abs_base_ = fs::absolute(base_).lexically_normal().generic_string();
  // place() adds its own slash to this path, so a trailing one, as left by "dir/", is dropped; the
  // root stays "/".
  if (abs_base_.size() > 1 && abs_base_.back() == '/') abs_base_.pop_back();
}

ImageSource::~ImageSource() {
  if (fd_ >= 0) ::close(fd_);
}

// Joins a line that spans several blocks and counts every line, blank ones included. Returns false
// only when the end is reached with no byte left; a last line without a newline is still
// delivered.
bool ImageSource::next_line(std::string& line, std::size_t& number, bool& overlong) {
  line.clear();
  overlong = false;
  bool any = false;
  for (;;) {
    if (pos_ < end_) {
      any = true;
      const char* s = buf_.data() + pos_;
      const char* nl = static_cast<const char*>(std::memchr(s, '\n', end_ - pos_));
      const std::size_t len = nl ? static_cast<std::size_t>(nl - s) : end_ - pos_;
      if (!overlong) {
        if (line.size() + len > kMaxListLine) {
          // Keep the start, to name the line; drop the rest up to its end.
          line.append(s, std::min(len, kMaxListLine - line.size()));
          overlong = true;
        } else {
          line.append(s, len);
        }
      }
      // Advances over dropped bytes too, so that the line after an overlong one starts at the
      // right place.
      pos_ += len;
      if (nl) {
        ++pos_;
        number = ++line_number_;
        return true;
      }
    }
    if (eof_) {
      if (!any) return false;
      number = ++line_number_;
      return true;
    }
    // Reached only once the buffer is used up. Both positions are reset before the read, so that a
    // retry after EINTR finds an empty buffer and not old bytes.
    pos_ = end_ = 0;
    const ssize_t n = ::read(fd_, buf_.data(), buf_.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw ListError("--images " + images_ + ": cannot read the list to its end: " +
                      std::strerror(errno));
    }
    if (n == 0) eof_ = true;
    end_ = static_cast<std::size_t>(n);
  }
}

bool ImageSource::next(ImageEntry& e) {
  e = ImageEntry();
  if (folder_) {
    if (found_next_ >= found_.size()) return false;
    e.index = count_++;
    e.source = found_[found_next_++];
    return true;
  }
  std::string line;
  std::size_t number = 0;
  bool overlong = false;
  while (next_line(line, number, overlong)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t a = line.find_first_not_of(" \t");
    // A # starts a comment only as the first non-blank character; later in a line it belongs to
    // the path. Skipped lines use up no index, though they count in `line`.
    if (a == std::string::npos || line[a] == '#') continue;
    const std::size_t b = line.find_last_not_of(" \t");
    e.index = count_++;
    e.line = number;
    // For "  a.png " a is 2 and b is 6, which gives the five characters "a.png"; blanks inside a
    // path stay.
    e.source = line.substr(a, b - a + 1);
    if (overlong) {
      // A short start is enough to name the line. The entry is still returned, so that one bad
      // line fails alone and the run goes on.
      e.source = line.substr(a, 256);
      e.refusal = "line " + std::to_string(number) + " of the list is longer than " +
                  std::to_string(kMaxListLine) + " bytes: refused";
    } else if (e.source.find('\0') != std::string::npos) {
      e.refusal = "line " + std::to_string(number) + " of the list holds a NUL byte: refused";
    }
    return true;
  }
  return false;
}

// Sets the file to read and the output's relative name. An entry refused in here may keep `file`,
// but its `output` stays empty.
void ImageSource::place(ImageEntry& e) const {
  e.file.clear();
  e.output.clear();
  if (!e.refusal.empty()) return;
  std::string rel;
  if (!e.source.empty() && e.source[0] == '/') {
    e.file = e.source;
    // An absolute path inside the list's folder keeps its place there; one
    // outside it goes to OUT/_abs/<the path>.
    const std::string norm = fs::path(e.source).lexically_normal().generic_string();
    // The closing slash keeps a base of /data/set from matching /data/set2/a.png.
    const std::string prefix = abs_base_ == "/" ? "/" : abs_base_ + "/";
    if (norm.rfind(prefix, 0) == 0)
      rel = normalised_relative(norm.substr(prefix.size()));
    else
      rel = "_abs/" + normalised_relative(norm);
    // Happens for a path that is the list's folder with a slash at its end, or the root itself.
    if (rel.empty() || rel == "_abs/") e.refusal = "the path names no file";
  } else {
    // The file is opened by the path as written, because dropping ".." from the text could lead
    // elsewhere when a folder is a link; only the output name is normalised.
    e.file = base_ + "/" + e.source;
    rel = normalised_relative(e.source);
    if (rel.empty()) e.refusal = "the path leaves the list's folder (..): refused";
  }
  // Tested on the normalised path, so that "x/../_imfeat/a.png" is caught as well.
  if (e.refusal.empty() && rel.rfind("_imfeat/", 0) == 0)
    e.refusal = "the output would lie in _imfeat/, the program's own folder: refused";
  if (e.refusal.empty()) e.output = output_name(rel);
}

}  // namespace imfeat_batch
