// Writing one MAT file safely (see matfile.h).
#include "matfile.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <matio.h>

namespace imfeat_batch {

namespace {

// Shared by temporary_prefix and final_name_of_temporary, so names built by one can be parsed by
// the other.
const char* const kTemporaryMark = ".imfeat-tmp-";

// The last message matio logged on this thread: it prints nothing itself.
thread_local std::string matio_message;
void matio_log(int /*level*/, char* message) { matio_message = message ? message : ""; }

// The handler is set once for the process, even when several threads write at the same time; the
// message it keeps is per thread.
void init_matio_log() {
  static std::once_flag once;
  std::call_once(once, [] { Mat_LogInitFunc("imfeat", matio_log); });
}

// MAT 5 stores the byte count of a variable in 32 bits.
const std::uint64_t kMat5Limit = 0x7FFFFFFFull - 4096;

// Estimates the stored size to choose the format. Text counts two bytes per UTF-8 byte, which is
// never too low for the characters, since no sequence gives more UTF-16 units than it has bytes;
// each 64 is an allowance for headers.
std::uint64_t bytes_of(const MatValue& v) {
  switch (v.kind) {
    case MatValue::Doubles: {
      // Extents {20000, 15000} give 8 * 300000000 = 2400000000 bytes, above kMat5Limit, so that
      // file becomes MAT 7.3.
      std::uint64_t n = 8;
      for (std::size_t e : v.extents) n *= e;
      return n;
    }
    case MatValue::Text:
      return v.text.size() * 2 + 64;
    case MatValue::TextCell: {
      std::uint64_t n = 64;
      for (const std::string& s : v.texts) n += s.size() * 2 + 64;
      return n;
    }
    case MatValue::Struct: {
      std::uint64_t n = 64;
      for (const auto& f : v.fields) n += bytes_of(f.second) + 64;
      return n;
    }
  }
  return 0;
}

// UTF-8 as UTF-16 code units, as MATLAB keeps characters (both MAT 5 and 7.3
// readers take them so); a byte that is not valid UTF-8 is kept as its value.
std::vector<std::uint16_t> utf16(const std::string& s) {
  std::vector<std::uint16_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::uint32_t cp = c;
    // The lead byte gives the sequence length: 0xC3 >> 5 is 6, so two bytes. A stray continuation
    // byte gives 0 and takes the fallback below.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // The length test must come before the loop, which would otherwise read past the end of a
    // sequence cut short.
    bool ok = n > 0 && i + n <= s.size();
    if (ok && n > 1) {
      // The mask drops the length bits of the lead byte. For C3 A9, 0xC3 & 0x1F is 3, and (3 << 6)
      // | 0x29 gives 0xE9.
      cp = c & (0x7F >> n);
      for (std::size_t k = 1; k < n; ++k) {
        const unsigned char d = static_cast<unsigned char>(s[i + k]);
        ok = ok && (d >> 6) == 2;
        cp = (cp << 6) | (d & 0x3F);
      }
    }
    // Only one byte is consumed, so the bytes after a bad lead byte are decoded again on their
    // own.
    if (!ok) {
      out.push_back(c);
      ++i;
      continue;
    }
    // Above 0xFFFF a surrogate pair is needed: 0x1F600 leaves 0xF600, which gives 0xD83D and
    // 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<std::uint16_t>(cp));
    }
    i += n;
  }
  return out;
}

matvar_t* make_text(const char* name, const std::string& text) {
  std::vector<std::uint16_t> units = utf16(text);
  std::size_t dims[2] = {1, units.size()};
  // With no option flag matio copies the units, so the local vector may go away on return. Empty
  // text becomes a 1x0 array.
  return Mat_VarCreate(name, MAT_C_CHAR, MAT_T_UINT16, 2, dims, units.data(), 0);
}

// Builds the matio variable, recursing through struct fields. The caller owns the result and frees
// it with Mat_VarFree; null means failure.
matvar_t* make_var(const char* name, const MatValue& v) {
  switch (v.kind) {
    case MatValue::Doubles: {
      std::vector<std::size_t> dims = v.extents;
      // matio keeps this pointer instead of a copy, so the doubles must stay alive until the
      // variable has been written and freed.
      return Mat_VarCreate(name, MAT_C_DOUBLE, MAT_T_DOUBLE, static_cast<int>(dims.size()),
                           dims.data(), const_cast<double*>(v.data), MAT_F_DONT_COPY_DATA);
    }
    case MatValue::Text:
      return make_text(name, v.text);
    case MatValue::TextCell: {
      std::vector<matvar_t*> cells;
      for (const std::string& s : v.texts) cells.push_back(make_text(nullptr, s));
      std::size_t dims[2] = {cells.size(), 1};
      // Only the array of pointers is copied; the text variables then belong to the cell and are
      // freed with it.
      return Mat_VarCreate(name, MAT_C_CELL, MAT_T_CELL, 2, dims,
                           cells.empty() ? nullptr : cells.data(), 0);
    }
    case MatValue::Struct: {
      std::vector<const char*> names;
      for (const auto& f : v.fields) names.push_back(f.first.c_str());
      std::size_t dims[2] = {1, 1};
      // The call takes no count, so the null pointer ends the list of names.
      names.push_back(nullptr);
      matvar_t* s = Mat_VarCreateStruct2(name, 2, dims, names.data());
      if (!s) return nullptr;
      for (const auto& f : v.fields) {
        matvar_t* field = make_var(f.first.c_str(), f.second);
        if (!field) {
          // Fields already attached belong to the struct, so this frees them too.
          Mat_VarFree(s);
          return nullptr;
        }
        Mat_VarSetStructFieldByName(s, f.first.c_str(), 0, field);
      }
      return s;
    }
  }
  return nullptr;
}

// A MAT 5 file as written here: the 128-byte header, then exactly `count`
// top-level elements, each tag's byte count (padded to 8) up to the end.
bool mat5_complete(const std::string& path, std::size_t count) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  bool ok = std::fseek(f, 0, SEEK_END) == 0;
  const long size = ok ? std::ftell(f) : -1;
  std::uint64_t pos = 128;
  std::size_t seen = 0;
  while (ok && pos < static_cast<std::uint64_t>(size)) {
    unsigned char tag[8];
    if (std::fseek(f, static_cast<long>(pos), SEEK_SET) != 0 || std::fread(tag, 1, 8, f) != 8) {
      ok = false;
      break;
    }
    const std::uint64_t n = std::uint64_t(tag[4]) | (std::uint64_t(tag[5]) << 8) |
                            (std::uint64_t(tag[6]) << 16) | (std::uint64_t(tag[7]) << 24);
    // Skips the tag and the padded data: a count of 13 advances 8 + 16 = 24 bytes. If the last
    // element is cut short, pos lands beyond size and the final comparison fails.
    pos += 8 + ((n + 7) / 8) * 8;
    ++seen;
  }
  std::fclose(f);
  return ok && size >= 128 && pos == static_cast<std::uint64_t>(size) && seen == count;
}

bool sync_path(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  // The descriptor is closed even when fsync fails, and both calls must succeed.
  const bool ok = ::fsync(fd) == 0;
  return ::close(fd) == 0 && ok;
}

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  // "a/b.mat" gives "a", "b.mat" gives "." and "/b.mat" gives "/", so the result can always be
  // opened as a folder.
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

MatValue MatValue::doubles(const double* data, std::vector<std::size_t> extents) {
  MatValue v;
  v.kind = Doubles;
  v.data = data;
  v.extents = std::move(extents);
  return v;
}
MatValue MatValue::scalar(double x) {
  MatValue v;
  v.kind = Doubles;
  // data stays null here, because a pointer into owned would go stale when the value is copied;
  // write_mat sets it just before use.
  v.owned = {x};
  v.extents = {1, 1};
  return v;
}
MatValue MatValue::string(std::string s) {
  MatValue v;
  v.kind = Text;
  v.text = std::move(s);
  return v;
}
MatValue MatValue::strings(std::vector<std::string> s) {
  MatValue v;
  v.kind = TextCell;
  v.texts = std::move(s);
  return v;
}
MatValue MatValue::structure(std::vector<std::pair<std::string, MatValue>> fields) {
  MatValue v;
  v.kind = Struct;
  v.fields = std::move(fields);
  return v;
}

std::string temporary_prefix(const std::string& final_name) {
  return "." + final_name + kTemporaryMark;
}

std::string final_name_of_temporary(const std::string& name) {
  if (name.size() < 2 || name[0] != '.') return "";
  // The last mark is the one that counts, so a final name containing the mark itself survives. For
  // ".a.mat.imfeat-tmp-12-0" the mark is at 6 and the result is "a.mat".
  const std::size_t mark = name.rfind(kTemporaryMark);
  if (mark == std::string::npos || mark < 2) return "";
  return name.substr(1, mark - 1);
}

bool write_mat(const std::string& path, const std::vector<std::pair<std::string, MatValue>>& vars,
               const std::string& writer, std::string& error) {
  init_matio_log();
  static std::atomic<unsigned long> counter{0};
  // Process id and counter keep concurrent writers apart, and using the target's own folder keeps
  // the later rename within one file system.
  const std::string tmp = folder_of(path) + "/" + temporary_prefix(name_of(path)) +
                          std::to_string(::getpid()) + "-" + std::to_string(counter++);

  bool large = false;
  // One oversized variable switches the whole file to MAT 7.3.
  for (const auto& v : vars) large = large || bytes_of(v.second) > kMat5Limit;
  const mat_ft version = large ? MAT_FT_MAT73 : MAT_FT_MAT5;

  // Scalars keep their value in `owned`; point them at it for this write.
  auto fail = [&](const std::string& why) {
    ::unlink(tmp.c_str());
    // The message was built before unlink ran, so its errno text still describes the original
    // failure.
    error = why;
    return false;
  };

  errno = 0;
  matio_message.clear();
  const std::string header =
      std::string(large ? "MATLAB 7.3 MAT-file, " : "MATLAB 5.0 MAT-file, ") + writer;
  mat_t* mat = Mat_CreateVer(tmp.c_str(), header.c_str(), version);
  if (!mat)
    return fail("cannot create " + tmp + ": " + (errno ? std::strerror(errno) : matio_message));
  bool ok = true;
  std::string why;
  for (const auto& v : vars) {
    // A private copy, because vars is const and the pointers need setting; large arrays are only
    // referenced, so this stays cheap.
    MatValue value = v.second;
    std::vector<MatValue*> pending{&value};
    while (!pending.empty()) {  // scalars: point data at their own storage
      MatValue* p = pending.back();
      pending.pop_back();
      if (p->kind == MatValue::Doubles && !p->owned.empty()) p->data = p->owned.data();
      for (auto& f : p->fields) pending.push_back(&f.second);
    }
    errno = 0;
    matvar_t* var = make_var(v.first.c_str(), value);
    if (!var) {
      ok = false;
      why = "cannot store variable " + v.first + (matio_message.empty() ? "" : ": " + matio_message);
      break;
    }
    // Uncompressed output is what mat5_complete relies on: its walk assumes elements padded to 8
    // bytes.
    const int rc = Mat_VarWrite(mat, var, MAT_COMPRESSION_NONE);
    Mat_VarFree(var);
    if (rc != 0) {
      ok = false;
      why = "cannot write " + tmp + (errno ? std::string(": ") + std::strerror(errno) : "") +
            (matio_message.empty() ? "" : " (" + matio_message + ")");
      break;
    }
  }
  errno = 0;
  // Closing comes first in the condition so that it also happens after a failed write, while the
  // earlier reason is kept.
  if (Mat_Close(mat) != 0 && ok) {
    ok = false;
    why = "cannot close " + tmp + (errno ? std::string(": ") + std::strerror(errno) : "");
  }
  if (!ok) return fail(why);
  // matio does not report every failed write (a full disk): a MAT 5 file must
  // hold exactly the variables written, up to its end.
  if (version == MAT_FT_MAT5 && !mat5_complete(tmp, vars.size()))
    return fail("cannot write " + tmp + ": the file is incomplete (is the disk full?)");
  errno = 0;
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (!sync_path(tmp, O_RDONLY))
    return fail("cannot flush " + tmp + " to disk: " + std::strerror(errno ? errno : EIO));
  // Replaces an existing file in one step, so readers see either the old file or the new one.
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    return fail("cannot rename " + tmp + " to " + path + ": " + std::strerror(errno));
  // Flushes the folder entry so that the new name survives a crash. The result is not checked, as
  // the complete file is already in place.
  sync_path(folder_of(path), O_RDONLY | O_DIRECTORY);
  return true;
}

}  // namespace imfeat_batch
