// What stands at an output's path (see output_check.h).
#include "output_check.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace imfeat_batch {

namespace {

// The header texts this program writes (MAT 5, and MAT 7.3 in its user block).
const char* const kMat5Mark = "MATLAB 5.0 MAT-file, written by imfeat ";
const char* const kMat73Mark = "MATLAB 7.3 MAT-file, written by imfeat ";

bool full_pread(int fd, void* buf, std::size_t n, std::uint64_t at) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    const ssize_t r = ::pread(fd, p, n, static_cast<off_t>(at));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
    at += static_cast<std::uint64_t>(r);
  }
  return true;
}

// A MAT 5 file: whole elements from byte 128 up to its end (each tag's byte
// count, padded to 8 unless compressed; a small element packs its data into
// the tag).
bool mat5_whole(int fd, std::uint64_t size) {
  std::uint64_t pos = 128;
  std::size_t seen = 0;
  while (pos < size) {
    unsigned char tag[8];
    if (size - pos < 8 || !full_pread(fd, tag, 8, pos)) return false;
    const std::uint32_t word = std::uint32_t(tag[0]) | (std::uint32_t(tag[1]) << 8) |
                               (std::uint32_t(tag[2]) << 16) | (std::uint32_t(tag[3]) << 24);
    std::uint64_t n = std::uint64_t(tag[4]) | (std::uint64_t(tag[5]) << 8) |
                      (std::uint64_t(tag[6]) << 16) | (std::uint64_t(tag[7]) << 24);
    if (word >> 16) n = 0;  // small element: its data lies in the tag
    // Compressed elements (type 15) are not padded to 8 bytes.
    const std::uint64_t padded = word == 15 ? n : (n + 7) / 8 * 8;
    if (padded > size - pos - 8) return false;
    pos += 8 + padded;
    ++seen;
  }
  return pos == size && seen > 0;
}

}  // namespace

OutputState output_state(const std::string& path, std::string& why) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return OutputState::Absent;
    why = std::strerror(errno);
    return OutputState::Unusable;
  }
  if (S_ISDIR(st.st_mode)) {
    why = "a folder";
    return OutputState::Foreign;
  }
  if (S_ISLNK(st.st_mode)) {
    why = "a symbolic link";
    return OutputState::Foreign;
  }
  if (!S_ISREG(st.st_mode)) {
    why = "not a regular file";
    return OutputState::Foreign;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) {
    why = std::string("cannot open it: ") + std::strerror(errno);
    return OutputState::Foreign;
  }
  char head[128];
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  bool ok = size >= 128 && full_pread(fd, head, sizeof head, 0);
  const bool mat5 = ok && std::memcmp(head, kMat5Mark, std::strlen(kMat5Mark)) == 0;
  const bool mat73 = ok && std::memcmp(head, kMat73Mark, std::strlen(kMat73Mark)) == 0;
  ok = (mat5 && mat5_whole(fd, size)) || mat73;
  ::close(fd);
  if (ok) return OutputState::Finished;
  why = mat5 ? "a MAT file of this program that is not whole" : "not a file written by imfeat";
  return OutputState::Foreign;
}

}  // namespace imfeat_batch
