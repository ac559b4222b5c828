// Packed outputs (see pack.h).
#include "pack.h"
#include "tsv.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libdeflate.h>

namespace imfeat_batch {

namespace {

// Turns each image's variables into bytes in the calling thread, then appends them under one mutex
// to the shard's current container. Entries wait in memory until that container is synced and
// renamed, and only then reach the index, so an index line never precedes the file it names. A run
// calls open() once, add() per image and finish() at the end. open() relies on the same order to
// clean up: whatever the index does not name can be deleted and redone.
const char* const kPacks = "_packs";

// Digits only: a sign, a space or an empty string is refused. `v` may be changed even when the
// result is false ("12x" leaves 12).
bool parse_u64(const std::string& s, std::uint64_t& v) {
  if (s.empty() || s.size() > 20) return false;
  v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

// A stream can fail without setting errno; 0 is then reported as an I/O error rather than as
// success.
std::string errno_text(int e) { return std::strerror(e ? e : EIO); }

// A rename is recorded in the folder, so the folder needs its own fsync to survive a crash. Best
// effort: failures are ignored.
void sync_folder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// The sequence number of a container name "<shard>-<seq>.mat" of this shard.
bool container_seq(const std::string& name, const std::string& shard, unsigned long& seq) {
  const std::string prefix = shard + "-";
  // At least one character must remain between prefix and suffix. For shard "a", "a-000012.mat"
  // has 12 - 2 - 4 = 6 of them, giving 12.
  if (name.size() <= prefix.size() + 4 || name.compare(0, prefix.size(), prefix) != 0 ||
      name.compare(name.size() - 4, 4, ".mat") != 0)
    return false;
  const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - 4);
  std::uint64_t v = 0;
  // Shards share the folder, and one shard's name may begin another's: for shard "a",
  // "a-b-000001.mat" leaves "b-000001", which is not a number and so is not taken for its own.
  if (!parse_u64(digits, v) || v > 0xFFFFFFFFull) return false;
  seq = static_cast<unsigned long>(v);
  return true;
}

}  // namespace

std::string index_path(const std::string& out, const std::string& shard) {
  return out + "/_imfeat/index-" + shard + ".tsv";
}

bool read_index(const std::string& path, std::vector<PackEntry>& entries, std::string& error) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    if (errno == ENOENT) return true;
    error = "cannot read " + path + ": " + errno_text(errno);
    return false;
  }
  std::string line;
  while (std::getline(f, line)) {
    // getline sets eof on a line only when the input ended before a newline; a whole last line is
    // still handled here, and the next call ends the loop.
    if (f.eof()) break;  // no newline: a line cut by a killed task
    if (line.empty() || line[0] == '#') continue;
    const std::vector<std::string> v = split_fields(line);
    PackEntry e;
    std::uint64_t crc = 0;
    // A malformed line is skipped, not an error. open() then learns neither its output nor its
    // container from it.
    if (v.size() != 8 || !parse_u64(v[5], e.offset) || !parse_u64(v[6], e.bytes) ||
        !parse_u64(v[7], crc) || crc > 0xFFFFFFFFull)
      continue;
    e.source = v[0];
    e.output = v[1];
    e.container = v[2];
    e.entry = v[3];
    e.status = v[4];
    e.crc = static_cast<std::uint32_t>(crc);
    entries.push_back(std::move(e));
  }
  if (f.bad()) {
    error = "cannot read " + path + ": " + errno_text(errno);
    return false;
  }
  return true;
}

// Touches no file. open() must succeed before the first add(), because header_ is empty until
// then.
PackWriter::PackWriter(std::string out, std::string shard, std::size_t pack_size,
                       std::string writer, WriteSettings settings)
    : out_(std::move(out)),
      shard_(std::move(shard)),
      writer_(std::move(writer)),
      pack_size_(pack_size ? pack_size : 1),
      settings_(settings) {}

PackWriter::~PackWriter() {
  if (fd_ >= 0) {  // not finished: the container is not complete
    ::close(fd_);
    ::unlink(tmp_.c_str());
  }
}

bool PackWriter::open(bool force, std::set<std::string>& done, std::string& error) {
  header_ = mat5_header(writer_);
  // The first element's offset is taken from this size, and a MAT 5 reader expects elements from
  // byte 128.
  if (header_.size() != 128) {
    error = "cannot encode the header of a MAT file";
    return false;
  }
  const std::string folder = out_ + "/" + kPacks;
  if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
    error = "cannot create " + folder + ": " + errno_text(errno);
    return false;
  }
  const std::string index = index_path(out_, shard_);
  std::vector<PackEntry> lines;
  // The index goes before the containers: if the task is killed in between, they are left unnamed
  // and the next open() removes them.
  if (force) {
    if (::unlink(index.c_str()) != 0 && errno != ENOENT) {
      error = "cannot remove " + index + ": " + errno_text(errno);
      return false;
    }
  } else {
    // A last line cut by a killed task is dropped, so that new lines start
    // on a line of their own.
    struct stat st;
    if (::stat(index.c_str(), &st) == 0 && st.st_size > 0) {
      std::string text;
      {
        std::ifstream f(index, std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        if (!f.good() && !f.eof()) {
          error = "cannot read " + index + ": " + errno_text(errno);
          return false;
        }
      }
      if (!text.empty() && text.back() != '\n') {
        // Keeps everything up to the last newline: "ab\ncd" is cut to 3 bytes, and text with no
        // newline to 0.
        const std::size_t keep = text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1;
        if (::truncate(index.c_str(), static_cast<off_t>(keep)) != 0) {
          error = "cannot mend " + index + ": " + errno_text(errno);
          return false;
        }
      }
    }
    if (!read_index(index, lines, error)) return false;
  }
  std::set<std::string> named;
  for (const PackEntry& e : lines) {
    named.insert(e.container);
    done.insert(e.output);
  }
  // Temporaries of this shard's containers, and containers no line names
  // (renamed by a task killed before it indexed them), are removed.
  DIR* d = ::opendir(folder.c_str());
  if (!d) {
    error = "cannot read " + folder + ": " + errno_text(errno);
    return false;
  }
  unsigned long highest = 0;
  // Names are gathered first and unlinked after the scan, since changing a folder while reading it
  // may affect which entries readdir returns.
  std::vector<std::string> remove;
  while (dirent* de = ::readdir(d)) {
    const std::string name = de->d_name;
    unsigned long seq = 0;
    const std::string target = final_name_of_temporary(name);
    if (!target.empty() && container_seq(target, shard_, seq)) {
      remove.push_back(name);
    } else if (container_seq(name, shard_, seq)) {
      if (force || !named.count(std::string(kPacks) + "/" + name))
        remove.push_back(name);
      else if (seq > highest)
        highest = seq;
    }
  }
  ::closedir(d);
  for (const std::string& name : remove) {
    const std::string p = folder + "/" + name;
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
      error = "cannot remove " + p + ": " + errno_text(errno);
      return false;
    }
  }
  // Numbers continue after the highest kept container, so a rename cannot replace one: with 3 and
  // 5 kept, the next is 6. Gaps are not refilled.
  next_seq_ = highest + 1;
  return true;
}

bool PackWriter::start_container(std::string& error) {
  char seq[32];
  std::snprintf(seq, sizeof seq, "%06lu", next_seq_++);
  const std::string name = shard_ + "-" + seq + ".mat";
  final_ = std::string(kPacks) + "/" + name;
  // Same folder as the final name, so the rename stays within one file system.
  tmp_ = out_ + "/" + kPacks + "/" + temporary_prefix(name) + std::to_string(::getpid());
  fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) {
    error = "cannot create " + tmp_ + ": " + errno_text(errno);
    return false;
  }
  if (!write_all(fd_, header_)) {
    error = "cannot write " + tmp_ + ": " + errno_text(errno);
    return false;
  }
  // size_ is where the next element will start; add() advances it by each element's length.
  size_ = header_.size();
  pending_.clear();
  return true;
}

// Callers hold mutex_. With no container open this succeeds at once, so finish() is harmless right
// after a container filled up.
bool PackWriter::close_container(std::string& error) {
  if (fd_ < 0) return true;
  const bool synced = ::fsync(fd_) == 0;
  // Saved now, because close() may overwrite the errno of a failed fsync.
  const int e = errno;
  const bool closed = ::close(fd_) == 0;
  // Cleared before any failure return, so the destructor does not close the descriptor again and
  // the next add() starts a new container.
  fd_ = -1;
  const std::string path = out_ + "/" + final_;
  if (!synced || !closed) {
    ::unlink(tmp_.c_str());
    error = "cannot write " + tmp_ + ": " + errno_text(synced ? errno : e);
    return false;
  }
  if (::rename(tmp_.c_str(), path.c_str()) != 0) {
    error = "cannot rename " + tmp_ + " to " + path + ": " + errno_text(errno);
    ::unlink(tmp_.c_str());
    return false;
  }
  // Comes before the index is written, so that the lines do not reach the disk ahead of the
  // rename.
  sync_folder(out_ + "/" + kPacks);
  ++written_;
  std::vector<PackEntry> lines;
  lines.swap(pending_);
  return append_index(lines, error);
}

// Lines are joined and appended in one go, then synced. Callers hold mutex_, so lines from
// different threads do not mix.
bool PackWriter::append_index(const std::vector<PackEntry>& lines, std::string& error) {
  std::string text;
  for (const PackEntry& e : lines)
    text += escape_field(e.source) + "\t" + escape_field(e.output) + "\t" +
            escape_field(e.container) + "\t" + escape_field(e.entry) + "\t" + e.status + "\t" +
            std::to_string(e.offset) + "\t" + std::to_string(e.bytes) + "\t" +
            std::to_string(e.crc) + "\n";
  const std::string index = index_path(out_, shard_);
  const int fd = ::open(index.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    error = "cannot write " + index + ": " + errno_text(errno);
    return false;
  }
  const bool ok = write_all(fd, text) && ::fsync(fd) == 0;
  const int e = errno;
  if (::close(fd) != 0 || !ok) {
    error = "cannot write " + index + ": " + errno_text(ok ? errno : e);
    return false;
  }
  return true;
}

bool PackWriter::add(const std::string& source, const std::string& output, std::size_t list_line,
                     const std::vector<std::pair<std::string, MatValue>>& vars,
                     std::string& error) {
  PackEntry e;
  e.source = source;
  e.output = output;
  e.status = "done";
  if (!fits_mat5(vars)) {
    // Too large for a container: a file of its own, where it would be unpacked.
    const std::string path = out_ + "/" + output;
    const std::size_t slash = path.rfind('/');
    std::error_code ec;
    std::filesystem::create_directories(path.substr(0, slash), ec);
    if (ec) {
      error = "cannot create " + path.substr(0, slash) + ": " + ec.message();
      return false;
    }
    if (!write_mat(path, vars, writer_, settings_, error)) return false;
    e.container = output;
    // The file was written without the lock; only the index append is shared with other threads.
    std::lock_guard<std::mutex> lock(mutex_);
    return append_index({e}, error);
  }
  std::vector<std::pair<std::string, MatValue>> one;
  e.entry = "i" + std::to_string(list_line);
  one.push_back({e.entry, MatValue::structure(vars)});
  std::string bytes;
  if (!encode_mat5(one, settings_, bytes, error)) return false;
  e.bytes = bytes.size();
  // Taken over the encoded bytes as they lie in the container, after any compression.
  e.crc = libdeflate_crc32(0, bytes.data(), bytes.size());

  std::lock_guard<std::mutex> lock(mutex_);
  // Containers are created on demand, so a shard that stores nothing leaves no empty one. Images
  // lie in the order threads get the lock, not in list order.
  if (fd_ < 0 && !start_container(error)) return false;
  if (!write_all(fd_, bytes)) {
    error = "cannot write " + tmp_ + ": " + errno_text(errno);
    return false;
  }
  // The offset is the size before this element: after the 128-byte header, a first element of 1000
  // bytes gets 128 and the second 1128.
  e.offset = size_;
  e.container = final_;
  size_ += bytes.size();
  pending_.push_back(std::move(e));
  // The image that fills the container also completes it, so an error here concerns every pending
  // image, not just this one.
  if (pending_.size() >= pack_size_) return close_container(error);
  return true;
}

// Must be called before destruction: the destructor deletes an open container, and its images,
// never indexed, would have to be redone.
bool PackWriter::finish(std::string& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  return close_container(error);
}

}  // namespace imfeat_batch
