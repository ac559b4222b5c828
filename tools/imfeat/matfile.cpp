// Writing one MAT file safely (see matfile.h).
#include "matfile.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libdeflate.h>
#include <matio.h>

namespace imfeat_batch {

namespace {

// Temporary files: ".imfeat-tmp-<host>-<pid>-<n>", short whatever the final
// name, and naming the writer so that only a dead writer's files are cleared.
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

// MAT 5 stores the byte count of a variable in 32 bits. Tests lower the limit
// with IMFEAT_TEST_MAT5_LIMIT (bytes, read once), so that the MAT 7.3 path
// runs without writing 2 GiB.
std::uint64_t mat5_limit() {
  static const std::uint64_t limit = [] {
    const std::uint64_t full = 0x7FFFFFFFull - 4096;
    const char* v = std::getenv("IMFEAT_TEST_MAT5_LIMIT");
    if (!v || !*v) return full;
    char* end = nullptr;
    const unsigned long long n = std::strtoull(v, &end, 10);
    return *end == '\0' && n < full ? static_cast<std::uint64_t>(n) : full;
  }();
  return limit;
}

std::uint64_t bytes_of(const MatValue& v) {
  switch (v.kind) {
    case MatValue::Doubles: {
      std::uint64_t n = 8;
      for (std::size_t e : v.extents) n *= e;
      return n;
    }
    case MatValue::Singles:
      return v.floats.size() * 4 + 64;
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

// Text with characters beyond ASCII (valid UTF-8). matio stores characters
// as UTF-16 code units, which Octave and MATLAB read, but scipy.io.loadmat
// with its defaults decodes such units as UTF-8 and mangles every character
// beyond ASCII; an element of UTF-8 characters is read as it is by scipy
// and MATLAB, while Octave takes as many bytes as the array has characters.
bool needs_utf8_element(const std::string& s) {
  bool beyond = false;
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    beyond = beyond || n > 1;
    i += n;
  }
  return beyond;
}

// A 1-by-B character array of B bytes of UTF-8 text with C characters, whose
// data is the text followed by B - C null characters: Octave reads its B
// bytes (the text), scipy and MATLAB decode B characters (the text, then
// nulls, which numpy's strings drop and deblank removes). The text loads the
// same in Octave and in scipy.io.loadmat with its defaults.
std::string utf8_text_element(const std::string& name, const std::string& text) {
  std::size_t chars = 0;
  for (unsigned char c : text) chars += (c >> 6) != 2;
  const std::size_t bytes = text.size();
  std::string data = text + std::string(bytes - chars, '\0');
  auto u32 = [](std::string& out, std::uint32_t v) {  // in the byte order of matio's header
    char b[4];
    std::memcpy(b, &v, 4);
    out.append(b, 4);
  };
  auto sub = [&](std::string& out, std::uint32_t type, const std::string& payload) {
    u32(out, type);
    u32(out, static_cast<std::uint32_t>(payload.size()));
    out += payload;
    out.append((8 - payload.size() % 8) % 8, '\0');
  };
  std::string body, flags, dims;
  u32(flags, 4);  // mxCHAR_CLASS, no flags
  u32(flags, 0);
  u32(dims, 1);
  u32(dims, static_cast<std::uint32_t>(bytes));
  sub(body, 6, flags);   // miUINT32
  sub(body, 5, dims);    // miINT32
  sub(body, 1, name);    // miINT8
  sub(body, 16, data);   // miUTF8
  std::string element;
  u32(element, 14);  // miMATRIX
  u32(element, static_cast<std::uint32_t>(body.size()));
  return element + body;
}

matvar_t* make_var(const char* name, const MatValue& v) {
  switch (v.kind) {
    case MatValue::Doubles: {
      std::vector<std::size_t> dims = v.extents;
      return Mat_VarCreate(name, MAT_C_DOUBLE, MAT_T_DOUBLE, static_cast<int>(dims.size()),
                           dims.data(), const_cast<double*>(v.data), MAT_F_DONT_COPY_DATA);
    }
    case MatValue::Singles: {
      std::vector<std::size_t> dims = v.extents;
      return Mat_VarCreate(name, MAT_C_SINGLE, MAT_T_SINGLE, static_cast<int>(dims.size()),
                           dims.data(), const_cast<float*>(v.floats.data()), MAT_F_DONT_COPY_DATA);
    }
    case MatValue::Text:
      return make_text(name, v.text);
    case MatValue::TextCell: {
      std::vector<matvar_t*> cells;
      for (const std::string& s : v.texts) cells.push_back(make_text(nullptr, s));
      std::size_t dims[2] = {cells.size(), 1};
      return Mat_VarCreate(name, MAT_C_CELL, MAT_T_CELL, 2, dims,
                           cells.empty() ? nullptr : cells.data(), 0);
    }
    case MatValue::Struct: {
      std::vector<const char*> names;
      for (const auto& f : v.fields) names.push_back(f.first.c_str());
      std::size_t dims[2] = {1, 1};
      names.push_back(nullptr);
      matvar_t* s = Mat_VarCreateStruct2(name, 2, dims, names.data());
      if (!s) return nullptr;
      for (const auto& f : v.fields) {
        matvar_t* field = make_var(f.first.c_str(), f.second);
        if (!field) {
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

// The top-level elements of MAT 5 data: each tag's byte count (padded to 8,
// except compressed elements, which are stored unpadded) up to the end.
template <typename Read>
bool walk_elements(std::uint64_t start, std::uint64_t size, Read read,
                   std::vector<std::pair<std::size_t, std::size_t>>* out, std::size_t& seen) {
  std::uint64_t pos = start;
  seen = 0;
  while (pos < size) {
    unsigned char tag[8];
    if (size - pos < 8 || !read(pos, tag)) return false;
    const std::uint32_t type = std::uint32_t(tag[0]) | (std::uint32_t(tag[1]) << 8) |
                               (std::uint32_t(tag[2]) << 16) | (std::uint32_t(tag[3]) << 24);
    const std::uint64_t n = std::uint64_t(tag[4]) | (std::uint64_t(tag[5]) << 8) |
                            (std::uint64_t(tag[6]) << 16) | (std::uint64_t(tag[7]) << 24);
    const std::uint64_t len = 8 + (type == 15 ? n : ((n + 7) / 8) * 8);
    if (out) out->push_back({static_cast<std::size_t>(pos - start), static_cast<std::size_t>(len)});
    pos += len;
    ++seen;
  }
  return pos == size;
}

bool sync_path(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  // The descriptor is closed even when fsync fails, and both calls must succeed.
  const bool ok = ::fsync(fd) == 0;
  return ::close(fd) == 0 && ok;
}

}  // namespace

bool write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

namespace {

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  // "a/b.mat" gives "a", "b.mat" gives "." and "/b.mat" gives "/", so the result can always be
  // opened as a folder.
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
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
  v.owned = {x};
  v.extents = {1, 1};
  return v;
}
MatValue MatValue::nearest_singles(const MatValue& d) {
  MatValue v;
  v.kind = Singles;
  v.extents = d.extents;
  std::size_t n = 1;
  for (std::size_t e : d.extents) n *= e;
  const double* src = d.owned.empty() ? d.data : d.owned.data();
  v.floats.resize(n);
  for (std::size_t i = 0; i < n; ++i) v.floats[i] = static_cast<float>(src[i]);  // to nearest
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

std::string this_host() {
  char host[256] = "";
  ::gethostname(host, sizeof host - 1);
  std::string h(host);
  if (h.size() > 64) h.resize(64);
  for (char& c : h)
    if (c == '/' || c == '\0') c = '_';
  return h.empty() ? "localhost" : h;
}

std::string temporary_name(unsigned long n) {
  static const std::string host = this_host();
  return kTemporaryMark + host + "-" + std::to_string(::getpid()) + "-" + std::to_string(n);
}

bool parse_temporary_name(const std::string& name, std::string& host, long long& pid) {
  const std::string mark = kTemporaryMark;
  if (name.compare(0, mark.size(), mark) != 0) return false;
  const std::size_t last = name.rfind('-');
  if (last == std::string::npos || last <= mark.size()) return false;
  const std::size_t before = name.rfind('-', last - 1);
  if (before == std::string::npos || before < mark.size() + 1) return false;
  const std::string p = name.substr(before + 1, last - before - 1), n = name.substr(last + 1);
  auto digits = [](const std::string& t) {
    return !t.empty() && t.size() <= 18 &&
           t.find_first_not_of("0123456789") == std::string::npos;
  };
  if (!digits(p) || !digits(n)) return false;
  host = name.substr(mark.size(), before - mark.size());
  pid = std::stoll(p);
  return true;
}

namespace {

// Writes the variables into an open file; false with the reason in `why`.
bool write_vars(mat_t* mat, const std::string& file,
                const std::vector<std::pair<std::string, MatValue>>& vars,
                const WriteSettings& settings, std::string& why) {
  for (const auto& v : vars) {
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
      why = "cannot store variable " + v.first + (matio_message.empty() ? "" : ": " + matio_message);
      return false;
    }
    const int rc =
        Mat_VarWrite(mat, var, settings.compress ? MAT_COMPRESSION_ZLIB : MAT_COMPRESSION_NONE);
    Mat_VarFree(var);
    if (rc != 0) {
      why = "cannot write " + file + (errno ? std::string(": ") + std::strerror(errno) : "") +
            (matio_message.empty() ? "" : " (" + matio_message + ")");
      return false;
    }
  }
  return true;
}

// A MAT 5 file in memory (an anonymous file, named through /proc/self/fd).
struct MemoryFile {
  int fd = -1;
  std::string name;
  MemoryFile() {
    fd = ::memfd_create("imfeat-mat", MFD_CLOEXEC);
    if (fd >= 0) name = "/proc/self/fd/" + std::to_string(fd);
  }
  ~MemoryFile() {
    if (fd >= 0) ::close(fd);
  }
};

// The file's bytes, read once matio has closed it, into a buffer each thread
// keeps for files up to 64 MiB (mapping them instead costs page faults and,
// on unmapping, a TLB shootdown across every worker).
struct MappedFile {
  MemoryFile mem;
  const char* data = nullptr;
  std::size_t size = 0;
  std::string own;  // a larger file
  bool map() {
    thread_local std::string kept;
    struct stat st;
    if (::fstat(mem.fd, &st) != 0) return false;
    size = static_cast<std::size_t>(st.st_size);
    std::string& buffer = size <= (std::size_t(64) << 20) ? kept : own;
    if (buffer.size() < size) buffer.resize(size);
    std::size_t got = 0;
    while (got < size) {
      const ssize_t n = ::pread(mem.fd, &buffer[got], size - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    data = buffer.data();
    return true;
  }
};

bool encode_file(const std::vector<std::pair<std::string, MatValue>>& vars,
                 const WriteSettings& settings, const std::string& writer, MappedFile& file,
                 std::string& error) {
  init_matio_log();
  MemoryFile& mem = file.mem;
  if (mem.fd < 0) {
    error = std::string("cannot create a file in memory: ") + std::strerror(errno);
    return false;
  }
  matio_message.clear();
  const std::string header = "MATLAB 5.0 MAT-file, " + writer;
  mat_t* mat = Mat_CreateVer(mem.name.c_str(), header.c_str(), MAT_FT_MAT5);
  if (!mat) {
    error = "cannot create a file in memory: " + matio_message;
    return false;
  }
  std::string why;
  bool ok = write_vars(mat, "a file in memory", vars, settings, why);
  if (Mat_Close(mat) != 0 && ok) {
    ok = false;
    why = "cannot close a file in memory";
  }
  if (ok && !file.map()) {
    ok = false;
    why = std::string("cannot read a file in memory: ") + std::strerror(errno ? errno : EIO);
  }
  if (!ok) error = why;
  return ok;
}

}  // namespace

bool fits_mat5(const std::vector<std::pair<std::string, MatValue>>& vars) {
  for (const auto& v : vars)
    if (bytes_of(v.second) > mat5_limit()) return false;
  return true;
}

namespace {

// A double or single array as a MAT 5 element, written here: matio would copy
// its data through its file, which for a descriptor matrix of megabytes costs
// as much as writing the output itself.
void numeric_element(const std::string& name, const MatValue& v, std::string& out) {
  auto u32 = [&](std::uint32_t x) { out.append(reinterpret_cast<const char*>(&x), 4); };
  auto pad = [&](std::size_t n) { out.append((8 - n % 8) % 8, '\0'); };
  std::vector<std::size_t> dims = v.extents;
  while (dims.size() < 2) dims.push_back(1);
  std::size_t count = 1;
  for (std::size_t e : dims) count *= e;
  const bool single = v.kind == MatValue::Singles;
  const std::size_t data_bytes = count * (single ? 4 : 8);
  const std::size_t dims_bytes = 4 * dims.size();
  const std::size_t body = 16 + 8 + dims_bytes + (8 - dims_bytes % 8) % 8 + 8 + name.size() +
                           (8 - name.size() % 8) % 8 + 8 + data_bytes + (8 - data_bytes % 8) % 8;
  out.reserve(out.size() + 8 + body);
  u32(14);  // miMATRIX
  u32(static_cast<std::uint32_t>(body));
  u32(6);  // miUINT32: the array flags
  u32(8);
  u32(single ? 7 : 6);  // mxSINGLE_CLASS / mxDOUBLE_CLASS
  u32(0);
  u32(5);  // miINT32: the dimensions
  u32(static_cast<std::uint32_t>(dims_bytes));
  for (std::size_t e : dims) u32(static_cast<std::uint32_t>(e));
  pad(dims_bytes);
  u32(1);  // miINT8: the name
  u32(static_cast<std::uint32_t>(name.size()));
  out += name;
  pad(name.size());
  u32(single ? 7 : 9);  // miSINGLE / miDOUBLE
  u32(static_cast<std::uint32_t>(data_bytes));
  const char* data = single ? reinterpret_cast<const char*>(v.floats.data())
                            : reinterpret_cast<const char*>(v.owned.empty() ? v.data : v.owned.data());
  if (data_bytes) out.append(data, data_bytes);
  pad(data_bytes);
}

// The variables as plain (uncompressed) MAT 5 elements, through matio.
bool matio_elements(const std::vector<std::pair<std::string, MatValue>>& vars, std::string& bytes,
                    std::vector<std::pair<std::size_t, std::size_t>>& elements, std::string& error) {
  MappedFile mapped;
  if (!encode_file(vars, WriteSettings{false}, "", mapped, error)) return false;
  std::string_view file(mapped.data ? mapped.data : "", mapped.size);
  if (file.size() < 128 || !mat5_elements(file.data() + 128, file.size() - 128, elements) ||
      elements.size() != vars.size()) {
    error = "the encoded variables are incomplete";
    return false;
  }
  // Top-level text that is not ASCII replaces matio's element with one of its
  // own (see utf8_text_element).
  std::vector<std::string> replaced(vars.size());
  bool any_replaced = false;
  for (std::size_t k = 0; k < vars.size(); ++k)
    if (vars[k].second.kind == MatValue::Text && needs_utf8_element(vars[k].second.text)) {
      replaced[k] = utf8_text_element(vars[k].first, vars[k].second.text);
      any_replaced = true;
    }
  std::string rebuilt_file;
  if (any_replaced) {
    std::string rebuilt;
    for (std::size_t k = 0; k < elements.size(); ++k)
      rebuilt += replaced[k].empty() ? std::string(file.substr(128 + elements[k].first, elements[k].second))
                                     : replaced[k];
    rebuilt_file = std::string(file.substr(0, 128)) + rebuilt;
    file = rebuilt_file;
    if (!mat5_elements(file.data() + 128, file.size() - 128, elements) ||
        elements.size() != vars.size()) {
      error = "the encoded variables are incomplete";
      return false;
    }
  }
  bytes.assign(file.data() + 128, file.size() - 128);
  return true;
}

}  // namespace

bool encode_mat5(const std::vector<std::pair<std::string, MatValue>>& vars,
                 const WriteSettings& settings, std::string& bytes, std::string& error) {
  if (!fits_mat5(vars)) {
    error = "a variable is too large for a MAT 5 file";
    return false;
  }
  // Top-level double and single arrays are encoded here, the rest by matio;
  // the elements keep the order of the variables.
  std::vector<std::pair<std::string, MatValue>> rest;
  std::vector<bool> numeric(vars.size());
  for (std::size_t k = 0; k < vars.size(); ++k) {
    numeric[k] = vars[k].second.kind == MatValue::Doubles || vars[k].second.kind == MatValue::Singles;
    if (!numeric[k]) rest.push_back(vars[k]);
  }
  std::string others;
  std::vector<std::pair<std::size_t, std::size_t>> other_elements;
  if (!rest.empty() && !matio_elements(rest, others, other_elements, error)) return false;
  // The plain elements; a thread keeps the buffer for files up to 64 MiB.
  std::size_t estimate = others.size();
  for (std::size_t k = 0; k < vars.size(); ++k)
    if (numeric[k]) estimate += bytes_of(vars[k].second) + 128 + vars[k].first.size();
  thread_local std::string kept;
  std::string own;
  std::string& plain = estimate <= (std::size_t(64) << 20) ? kept : own;
  plain.clear();
  std::vector<std::pair<std::size_t, std::size_t>> elements;
  std::size_t r = 0;
  for (std::size_t k = 0; k < vars.size(); ++k) {
    const std::size_t at = plain.size();
    if (numeric[k])
      numeric_element(vars[k].first, vars[k].second, plain);
    else
      plain.append(others, other_elements[r].first, other_elements[r].second), ++r;
    elements.push_back({at, plain.size() - at});
  }
  const std::string_view file_elements(plain);
  if (!settings.compress) {
    if (&plain == &own)
      bytes.swap(own);
    else
      bytes.assign(plain);
    return true;
  }
  // Each element is then compressed here (a compressed element holds the zlib
  // stream of the plain element), with libdeflate, which is about 2.5 times
  // faster than zlib; its level 1 gives the ratio of level 6 on descriptors
  // (within 0.3%) in 70% of the time.
  thread_local std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)> z(
      nullptr, libdeflate_free_compressor);
  if (!z) z.reset(libdeflate_alloc_compressor(1));
  if (!z) throw std::bad_alloc();
  bytes.clear();
  for (const auto& [offset, length] : elements) {
    const char* source = file_elements.data() + offset;
    const std::size_t bound = libdeflate_zlib_compress_bound(z.get(), length);
    const std::size_t at = bytes.size();
    bytes.resize(at + 8 + bound);
    const std::size_t n = libdeflate_zlib_compress(z.get(), source, length, &bytes[at + 8], bound);
    if (n == 0 || n > 0xFFFFFFFFull) {
      error = "cannot compress a variable";
      return false;
    }
    const std::uint32_t tag[2] = {15, static_cast<std::uint32_t>(n)};  // miCOMPRESSED
    std::memcpy(&bytes[at], tag, 8);
    bytes.resize(at + 8 + n);
  }
  return true;
}

std::string mat5_header(const std::string& writer) {
  MappedFile file;
  std::string error;
  if (!encode_file({}, WriteSettings{}, writer, file, error) || file.size < 128) return "";
  return std::string(file.data, 128);
}

bool mat5_elements(const std::string& bytes, std::vector<std::pair<std::size_t, std::size_t>>& out) {
  return mat5_elements(bytes.data(), bytes.size(), out);
}

bool mat5_elements(const char* bytes, std::size_t size,
                   std::vector<std::pair<std::size_t, std::size_t>>& out) {
  std::size_t seen = 0;
  out.clear();
  return walk_elements(0, size,
                       [&](std::uint64_t pos, unsigned char* tag) {
                         std::memcpy(tag, bytes + pos, 8);
                         return true;
                       },
                       &out, seen);
}

bool write_mat(const std::string& path, const std::vector<std::pair<std::string, MatValue>>& vars,
               const std::string& writer, std::string& error) {
  return write_mat(path, vars, writer, WriteSettings{}, error);
}

bool write_mat(const std::string& path, const std::vector<std::pair<std::string, MatValue>>& vars,
               const std::string& writer, const WriteSettings& settings, std::string& error) {
  init_matio_log();
  static std::atomic<unsigned long> counter{0};
  const std::string tmp = folder_of(path) + "/" + temporary_name(counter++);

  const bool large = !fits_mat5(vars);
  const mat_ft version = large ? MAT_FT_MAT73 : MAT_FT_MAT5;

  auto fail = [&](const std::string& why) {
    const int err = errno;  // the caller tells a full disk from a bad path by it
    ::unlink(tmp.c_str());
    error = why;
    errno = err;
    return false;
  };

  if (!large) {
    // MAT 5: the header and the encoded variables, every write checked.
    std::string data;
    if (!encode_mat5(vars, settings, data, error)) {
      errno = 0;
      return false;
    }
    const std::string header = mat5_header(writer);
    if (header.size() != 128) {
      error = "cannot encode the file's header";
      return false;
    }
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return fail("cannot create " + tmp + ": " + std::strerror(errno));
    const bool ok = write_all(fd, header) && write_all(fd, data) && ::fsync(fd) == 0;
    const int saved = errno;
    if (::close(fd) != 0 || !ok) {
      errno = ok ? errno : saved ? saved : EIO;
      return fail("cannot write " + tmp + ": " + std::strerror(errno));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0)
      return fail("cannot rename " + tmp + " to " + path + ": " + std::strerror(errno));
    sync_path(folder_of(path), O_RDONLY | O_DIRECTORY);
    return true;
  }

  errno = 0;
  matio_message.clear();
  const std::string header = "MATLAB 7.3 MAT-file, " + writer;
  mat_t* mat = Mat_CreateVer(tmp.c_str(), header.c_str(), version);
  if (!mat)
    return fail("cannot create " + tmp + ": " + (errno ? std::strerror(errno) : matio_message));
  std::string why;
  bool ok = write_vars(mat, tmp, vars, settings, why);
  errno = 0;
  if (Mat_Close(mat) != 0 && ok) {
    ok = false;
    why = "cannot close " + tmp + (errno ? std::string(": ") + std::strerror(errno) : "");
  }
  if (!ok) return fail(why);
  errno = 0;
  if (!sync_path(tmp, O_RDONLY))
    return fail("cannot flush " + tmp + " to disk: " + std::strerror(errno ? errno : EIO));
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    return fail("cannot rename " + tmp + " to " + path + ": " + std::strerror(errno));
  sync_path(folder_of(path), O_RDONLY | O_DIRECTORY);
  return true;
}

}  // namespace imfeat_batch
