// imfeat: one command of the toolbox over many images.
//
//   imfeat run --command C [--opt name=value ...] --images LIST|FOLDER --out OUT
//              [--shard i/n] [--force] [--levels] [--patch-scale m] [--max-pixels n]
//   imfeat submit --array n [sbatch options] [--wait] -- <run options>
//   imfeat status OUT
//
// Every image is decoded and converted (decode.h), given to the command's entry
// point (batch.h) and stored as OUT/<path relative to the list's folder>.mat.
// Image k of the list belongs to shard k mod n. Exit status: 0 when every
// image of the shard is done, 1 when some failed (or a write failed), 2 on a
// usage error.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <climits>
#include <csignal>
#include <dirent.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/file.h>
#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include "batch.h"
#include "decode.h"
#include "image_list.h"
#include "matfile.h"
#include "output_check.h"
#include "pack.h"
#include "stderr_capture.h"
#include "tsv.h"
#include "cancel.h"
#include "threads.h"

namespace fs = std::filesystem;
using namespace imfeat_batch;

namespace {

// IMFEAT_VERSION must be a string literal from the build, since it is joined to the text at
// compile time. The result is stored in every MAT file as the version.
const char* const kVersion = "imfeat " IMFEAT_VERSION;
// Images with more pixels than this are computed one at a time (each command
// uses every core on its own, and their outputs are large).
const unsigned long long kExclusivePixels = 1ull << 20;

// Thrown for anything the user must correct; main prints the text and returns 2. It is not a
// std::exception, so the workers' handlers would not catch it. In run, all the checks that throw
// it come before the threads start.
struct UsageError {
  std::string text;
};

// ---- Threads ---------------------------------------------------------------

// How many images may be computed at the same time: the commands' own count
// (IMFEAT_NUM_THREADS, else the affinity mask lowered by a cgroup CPU quota),
// and inside a Slurm job without IMFEAT_NUM_THREADS at most
// SLURM_CPUS_PER_TASK (a cluster without CPU binding leaves the mask whole).
unsigned allotted_threads() {
  unsigned n = 1;
  try {
    n = tbx::thread_count();
  } catch (const tbx::Error& e) {
    // A thread count the toolbox rejects becomes a usage error, so the run stops before any image
    // is touched.
    throw UsageError{e.text()};
  }
  const char* slurm = std::getenv("SLURM_CPUS_PER_TASK");
  if (!std::getenv(tbx::kThreadsVariable) && slurm && *slurm) {
    char* end = nullptr;
    errno = 0;
    const long c = std::strtol(slurm, &end, 10);
    // The Slurm value can only lower the count. With 64 cores in the mask and 4 CPUs per task the
    // answer is 4; a value that is not a whole positive number is ignored.
    if (*end == '\0' && !errno && c >= 1 && static_cast<unsigned long>(c) < n)
      n = static_cast<unsigned>(c);
  }
  return n;
}

// ---- Text files ------------------------------------------------------------

// Text for the terminal: control characters (which could move the cursor,
// clear the screen or retitle the window) shown as \t, \n, \r or \xHH, as
// the TSV files show tabs and newlines; C1 controls written in UTF-8 too.
std::string terminal_text(const std::string& s) {
  std::string o;
  char hex[8];
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\t') o += "\\t";
    else if (c == '\n') o += "\\n";
    else if (c == '\r') o += "\\r";
    else if (c < 0x20 || c == 0x7f) {
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      o += hex;
    } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      std::snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned char>(s[++i]));
      o += hex;
    } else {
      o += static_cast<char>(c);
    }
  }
  return o;
}

// Writes a small file under a temporary name and renames it.
bool write_text_file(const std::string& path, const std::string& text) {
  // Tasks on several machines may write the same file of a shared folder.
  char host[256] = "";
  ::gethostname(host, sizeof host - 1);
  // Host and process id together keep two writers apart, since process ids repeat across machines.
  // The temporary name lies in the same folder as the target, so the rename replaces the file in
  // one step.
  const std::string tmp = path + ".tmp-" + host + "-" + std::to_string(::getpid());
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << text;
    // Flushed before the test so that a full disk shows up here. The stream is closed at the end
    // of the block, before the rename.
    f.flush();
    if (!f) {
      ::unlink(tmp.c_str());
      return false;
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

// ---- The images of a shard ------------------------------------------------

using Entry = ImageEntry;

// At most this many shards: status and the records stay of a usable size.
const long long kMaxShards = 1LL << 24;

// choose_shard returns only shards with 0 <= i < n, which keeps the modulo in run well defined.
struct Shard {
  long long i = 0, n = 1;
};

// A shard's own entries of --images, placed; the list is streamed, and only
// these are kept. Two of them with one output: the later is refused. (Entries
// of other shards are not compared: an output path is its entry's normalised
// path, so only the same image listed twice can meet, and both write the
// same file.)
struct ShardImages {
  std::vector<Entry> mine;
  std::size_t total = 0;  // entries of the whole list
  std::string base;       // the folder relative paths are taken from
};

ShardImages read_shard_images(const std::string& images, const Shard& shard) {
  ShardImages r;
  try {
    ImageSource source(images);
    r.base = source.base();
    std::map<std::string, std::pair<std::size_t, std::string>> taken;
    Entry e;
    while (source.next(e)) {
      if (static_cast<long long>(e.index % static_cast<std::size_t>(shard.n)) != shard.i) continue;
      source.place(e);
      if (!e.output.empty()) {
        auto [it, fresh] = taken.emplace(e.output, std::make_pair(e.index, e.source));
        if (!fresh) {
          e.refusal = "its output " + e.output + " is that of list entry " +
                      std::to_string(it->second.first + 1) + " (" + it->second.second + ")";
          e.output.clear();
        }
      }
      r.mine.push_back(std::move(e));
    }
    r.total = source.count();
  } catch (const ListError& err) {
    throw UsageError{err.what()};
  }
  return r;
}

// ---- run -------------------------------------------------------------------

struct RunOptions {
  std::string command;
  std::vector<std::string> opts;
  std::string images;
  std::string out;
  std::string shard;
  std::string shard_count;
  bool force = false;
  bool levels = false;
  double patch_scale = 5;
  std::string max_pixels;  // checked by max_pixels_of
  bool quiet_progress = false;
  std::string compress = "none";
  bool pack = false;
  std::size_t pack_size = 1000;
  std::string task_lists;
  std::string precision = "double";
};

void add_run_options(CLI::App& app, RunOptions& o) {
  app.add_option("--command", o.command, "tamrisk, Quorvane, drimmel or points")->required();
  app.add_option("--opt", o.opts,
                 "an option of the command as name=value (names as in its help text; "
                 "points: drimmel's, the pipeline's, and velkor's as velkor.name); repeat for "
                 "more")
      ->allow_extra_args(false);
  app.add_option("--images", o.images,
                 "a list file (one path a line, relative to the list's folder; blank and # "
                 "lines skipped) or a folder (searched recursively, sorted)")
      ->required();
  app.add_option("--out", o.out, "the output folder")->required();
  app.add_option("--shard", o.shard,
                 "i/n: only images k with k mod n = i (default: the Slurm array task, else 0/1)");
  app.add_option("--shard-count", o.shard_count,
                 "n: inside a Slurm array, shard SLURM_ARRAY_TASK_ID of n (imfeat submit sets it)");
  app.add_flag("--force", o.force, "redo images whose output exists");
  app.add_flag("--levels", o.levels, "drimmel: also store the scale-space stack L");
  app.add_option("--patch-scale", o.patch_scale,
                 "points: the patch window's half-side in scales, as --opt patch_scale (default 5)");
  app.add_option("--max-pixels", o.max_pixels,
                 "refuse images whose header claims more pixels (default 2^28)");
  app.add_flag("--no-progress", o.quiet_progress, "no progress lines, only the summary");
  app.add_option("--compress", o.compress,
                 "none (default) or zlib: variables compressed (tamrisk's descriptors by about "
                 "a quarter, at twice the time per image)")
      ->check(CLI::IsMember({"zlib", "none"}));
  app.add_option("--precision", o.precision,
                 "double (default, exact) or single: descriptors D and the stack L as the "
                 "nearest single (positions, counts and records stay double)")
      ->check(CLI::IsMember({"double", "single"}));
  app.add_flag("--pack", o.pack,
               "store the images in containers of --pack-size images (OUT/_packs/, one MAT file "
               "each, one struct variable per image) with an index per shard, instead of one "
               "file per image");
  app.add_option("--task-lists", o.task_lists,
                 "a folder of task lists as imfeat submit writes them: the shard reads its own "
                 "(task-<i>-of-<n>.tsv) instead of --images");
  app.add_option("--pack-size", o.pack_size, "images per container with --pack (default 1000)")
      ->check(CLI::Range(std::size_t(1), std::size_t(1) << 24));
}

// A whole number written in decimal digits only (no sign, no spaces, no other
// base), at most `max`.
bool parse_count(const std::string& t, unsigned long long max, unsigned long long& v) {
  if (t.empty() || t.size() > 20) return false;
  v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
    const unsigned d = static_cast<unsigned>(c - '0');
    if (v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  return true;
}

long long env_number(const char* name, bool& present) {
  const char* v = std::getenv(name);
  present = v && *v;
  if (!present) return 0;
  unsigned long long n = 0;
  if (!parse_count(v, static_cast<unsigned long long>(kMaxShards) * 4, n))
    throw UsageError{std::string(name) + " is not a number from 0 to " +
                     std::to_string(kMaxShards * 4) + ": " + v};
  return static_cast<long long>(n);
}

const std::string kShardRule =
    "i/n with 0 <= i < n and n from 1 to " + std::to_string(kMaxShards);

Shard choose_shard(const RunOptions& o) {
  Shard s;
  if (!o.shard.empty()) {
    const std::size_t slash = o.shard.find('/');
    unsigned long long i = 0, n = 0;
    const bool ok = slash != std::string::npos &&
                    parse_count(o.shard.substr(0, slash), kMaxShards, i) &&
                    parse_count(o.shard.substr(slash + 1), kMaxShards, n) && n >= 1 && i < n;
    if (!ok) throw UsageError{"--shard must be " + kShardRule + " (it is " + o.shard + ")"};
    s.i = static_cast<long long>(i);
    s.n = static_cast<long long>(n);
    return s;
  }
  bool has_id = false, has_count = false, has_min = false;
  const long long id = env_number("SLURM_ARRAY_TASK_ID", has_id);
  const long long count = env_number("SLURM_ARRAY_TASK_COUNT", has_count);
  const long long min = env_number("SLURM_ARRAY_TASK_MIN", has_min);
  if (!has_id) return s;
  if (!o.shard_count.empty()) {
    unsigned long long n = 0;
    if (!parse_count(o.shard_count, kMaxShards, n) || n < 1)
      throw UsageError{"--shard-count must be a number from 1 to " + std::to_string(kMaxShards) +
                       " (it is " + o.shard_count + ")"};
    s.n = static_cast<long long>(n);
    s.i = id;
  } else {
    if (!has_count) throw UsageError{"SLURM_ARRAY_TASK_ID is set without SLURM_ARRAY_TASK_COUNT"};
    s.n = count;
    s.i = id - (has_min ? min : 0);
  }
  if (s.n < 1 || s.n > kMaxShards || s.i < 0 || s.i >= s.n)
    throw UsageError{"the Slurm array task " + std::to_string(id) + " is not a shard of " +
                     std::to_string(s.n) + " (shards: " + kShardRule + ")"};
  return s;
}

// --max-pixels: from 1 to 2^62 (a product of two header sides is compared
// with it without overflow).
const unsigned long long kMaxPixelsBound = 1ull << 62;

unsigned long long max_pixels_of(const RunOptions& o) {
  if (o.max_pixels.empty()) return 1ull << 28;
  unsigned long long v = 0;
  if (!parse_count(o.max_pixels, kMaxPixelsBound, v) || v < 1)
    throw UsageError{"--max-pixels must be a whole number from 1 to " +
                     std::to_string(kMaxPixelsBound) + " (it is " + o.max_pixels + ")"};
  return v;
}

// Part of the name of the failures file. status builds the same name by itself, so the two must
// change together.
std::string shard_name(const Shard& s) {
  return std::to_string(s.i) + "-of-" + std::to_string(s.n);
}

bool read_file(const std::string& path, std::vector<std::uint8_t>& bytes, std::string& error) {
  // Non-blocking, so that a FIFO in the list does not hang the run.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    error = std::string("cannot open: ") + std::strerror(errno);
    return false;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "not a regular file";
    ::close(fd);
    return false;
  }
  // The decoder takes less than 2 GiB: refused from the size, before a byte
  // is read (and again should the file grow while it is read).
  const char* const too_large = "file too large to decode (2 GiB or more)";
  if (st.st_size > INT_MAX) {
    error = too_large;
    ::close(fd);
    return false;
  }
  bytes.clear();
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = std::string("cannot read: ") + std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    if (bytes.size() + static_cast<std::size_t>(n) > static_cast<std::size_t>(INT_MAX)) {
      error = too_large;
      ::close(fd);
      return false;
    }
    bytes.insert(bytes.end(), buf, buf + n);
  }
  ::close(fd);
  return true;
}

std::string duration(double s) {
  // The progress line passes NaN as long as no rate is known, which shows as a question mark.
  // Otherwise 125 s gives 2:05 and 3725 s gives 1:02:05.
  if (!std::isfinite(s) || s < 0) return "?";
  const long t = std::lround(s);
  char b[32];
  if (t >= 3600)
    std::snprintf(b, sizeof b, "%ld:%02ld:%02ld", t / 3600, (t / 60) % 60, t % 60);
  else
    std::snprintf(b, sizeof b, "%ld:%02ld", t / 60, t % 60);
  return b;
}

// Removes the temporary files that writers no longer alive on this machine
// left in the folders of this shard's outputs. A live writer's (another run on
// the same folder) and another machine's are left alone.
std::size_t clear_temporaries(const std::string& out, const std::vector<const Entry*>& mine) {
  std::set<std::string> folders;
  for (const Entry* e : mine) folders.insert((fs::path(out) / e->output).parent_path().string());
  const std::string host = this_host();
  std::size_t removed = 0;
  for (const std::string& folder : folders) {
    DIR* d = ::opendir(folder.c_str());
    if (!d) continue;
    while (dirent* de = ::readdir(d)) {
      std::string writer;
      long long pid = 0;
      if (!parse_temporary_name(de->d_name, writer, pid) || writer != host) continue;
      if (pid == ::getpid() || pid <= 0 || pid > INT_MAX) continue;
      if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;  // alive
      if (::unlink((folder + "/" + de->d_name).c_str()) == 0) ++removed;
    }
    ::closedir(d);
  }
  return removed;
}

// ---- Task lists -----------------------------------------------------------
//
// imfeat submit reads the list once and writes each task's own entries,
// placed and with outputs checked against the whole list, to
// OUT/_imfeat/tasks/task-<i>-of-<n>.tsv: a first line
//   # imfeat task list<TAB><i>/<n><TAB><entries of the list><TAB><the list>
// then one line per entry: index, line, source, file, output, refusal. A task
// given the folder (--task-lists) reads its file alone, never the list.

std::string task_list_path(const std::string& folder, const Shard& s) {
  return folder + "/task-" + shard_name(s) + ".tsv";
}

ShardImages read_task_list(const std::string& folder, const Shard& shard) {
  const std::string path = task_list_path(folder, shard);
  std::ifstream f(path, std::ios::binary);
  if (!f) throw UsageError{"--task-lists: cannot read " + path + ": " + std::strerror(errno)};
  ShardImages r;
  std::string line;
  bool header = false;
  while (std::getline(f, line)) {
    if (f.eof()) throw UsageError{"--task-lists: " + path + " is cut short (no newline at its end)"};
    const auto v = split_fields(line);
    if (!header) {
      unsigned long long total = 0;
      if (v.size() != 4 || v[0] != "# imfeat task list" || v[1] != std::to_string(shard.i) + "/" + std::to_string(shard.n) ||
          !parse_count(v[2], ~0ull, total))
        throw UsageError{"--task-lists: " + path + " is not the task list of shard " +
                         std::to_string(shard.i) + "/" + std::to_string(shard.n)};
      r.total = static_cast<std::size_t>(total);
      r.base = fs::path(v[3]).parent_path().string();
      header = true;
      continue;
    }
    unsigned long long index = 0, number = 0;
    if (v.size() != 6 || !parse_count(v[0], ~0ull, index) || !parse_count(v[1], ~0ull, number) ||
        static_cast<long long>(index % static_cast<unsigned long long>(shard.n)) != shard.i)
      throw UsageError{"--task-lists: " + path + ": a line is not an entry of this task: " + line};
    Entry e;
    e.index = static_cast<std::size_t>(index);
    e.line = static_cast<std::size_t>(number);
    e.source = v[2];
    e.file = v[3];
    e.output = v[4];
    e.refusal = v[5];
    r.mine.push_back(std::move(e));
  }
  if (f.bad()) throw UsageError{"--task-lists: cannot read " + path + ": " + std::strerror(errno)};
  if (!header) throw UsageError{"--task-lists: " + path + " is empty"};
  return r;
}

// FNV-1a, for finding outputs that may be the same.
std::uint64_t text_hash(const std::string& s) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

// Splits the list into the task lists of `n` tasks in `folder`; returns the
// number of entries. Reads the list twice: once for the outputs' hashes (8
// bytes an entry), once to write the files (an exact comparison only for the
// outputs whose hash is not unique), as many task files open at a time as the
// file limit allows (a pass over the list for each group).
std::size_t split_list(const std::string& images, long long n, const std::string& folder) {
  std::vector<std::uint64_t> hashes;
  std::size_t total = 0;
  try {
    ImageSource source(images);
    Entry e;
    while (source.next(e)) {
      source.place(e);
      if (!e.output.empty()) hashes.push_back(text_hash(e.output));
    }
    total = source.count();
  } catch (const ListError& err) {
    throw UsageError{err.what()};
  }
  if (static_cast<unsigned long long>(n) > std::max<std::size_t>(1, total))
    throw UsageError{"--array " + std::to_string(n) + " is more than the " + std::to_string(total) +
                     " images of " + images};
  std::sort(hashes.begin(), hashes.end());
  std::vector<std::uint64_t> shared;
  for (std::size_t k = 1; k < hashes.size(); ++k)
    if (hashes[k] == hashes[k - 1] && (shared.empty() || shared.back() != hashes[k]))
      shared.push_back(hashes[k]);
  hashes = std::vector<std::uint64_t>();

  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw UsageError{"cannot create " + folder + ": " + ec.message()};
  struct rlimit lim;
  long long group = 256;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    if (lim.rlim_cur < lim.rlim_max) {
      lim.rlim_cur = lim.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &lim);
      ::getrlimit(RLIMIT_NOFILE, &lim);
    }
    if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur > 64)
      group = static_cast<long long>(std::min<rlim_t>(lim.rlim_cur - 64, 1u << 20));
  }
  const std::string list_name = fs::absolute(images).lexically_normal().string();
  for (long long first = 0; first < n; first += group) {
    const long long last = std::min(n, first + group);
    std::vector<FILE*> files;
    std::vector<std::string> tmps;
    auto close_all = [&](bool remove) {
      bool ok = true;
      for (std::size_t j = 0; j < files.size(); ++j) {
        if (files[j]) ok = std::fclose(files[j]) == 0 && ok;
        if (remove) ::unlink(tmps[j].c_str());
      }
      files.clear();
      return ok;
    };
    for (long long i = first; i < last; ++i) {
      tmps.push_back(task_list_path(folder, Shard{i, n}) + ".tmp-" + std::to_string(::getpid()));
      FILE* f = std::fopen(tmps.back().c_str(), "w");
      if (!f) {
        const int err = errno;
        close_all(true);
        throw UsageError{"cannot write " + tmps.back() + ": " + std::strerror(err)};
      }
      files.push_back(f);
      std::fprintf(f, "# imfeat task list\t%lld/%lld\t%zu\t%s\n", i, n, total,
                   escape_field(list_name).c_str());
    }
    std::map<std::string, std::pair<std::size_t, std::string>> taken;
    try {
      ImageSource source(images);
      Entry e;
      while (source.next(e)) {
        const long long i = static_cast<long long>(e.index % static_cast<std::size_t>(n));
        const bool here = i >= first && i < last;
        if (!here && shared.empty()) continue;
        source.place(e);
        if (!e.output.empty() && std::binary_search(shared.begin(), shared.end(), text_hash(e.output))) {
          auto [it, fresh] = taken.emplace(e.output, std::make_pair(e.index, e.source));
          if (!fresh) {
            e.refusal = "its output " + e.output + " is that of list entry " +
                        std::to_string(it->second.first + 1) + " (" + it->second.second + ")";
            e.output.clear();
          }
        }
        if (!here) continue;
        std::fprintf(files[static_cast<std::size_t>(i - first)], "%zu\t%zu\t%s\t%s\t%s\t%s\n",
                     e.index, e.line, escape_field(e.source).c_str(), escape_field(e.file).c_str(),
                     escape_field(e.output).c_str(), escape_field(e.refusal).c_str());
      }
      if (source.count() != total) throw ListError(images + " changed while it was split");
    } catch (const ListError& err) {
      close_all(true);
      throw UsageError{err.what()};
    }
    for (FILE* f : files) std::fflush(f);
    bool ok = true;
    for (FILE* f : files) ok = ok && !std::ferror(f) && ::fsync(::fileno(f)) == 0;
    if (!close_all(false) || !ok) {
      const int err = errno;
      for (const std::string& t : tmps) ::unlink(t.c_str());
      throw UsageError{"cannot write the task lists in " + folder + ": " + std::strerror(err ? err : EIO)};
    }
    for (long long i = first; i < last; ++i) {
      const std::string& tmp = tmps[static_cast<std::size_t>(i - first)];
      if (::rename(tmp.c_str(), task_list_path(folder, Shard{i, n}).c_str()) != 0) {
        const int err = errno;
        for (const std::string& t : tmps) ::unlink(t.c_str());
        throw UsageError{"cannot write the task lists in " + folder + ": " + std::strerror(err)};
      }
    }
  }
  return total;
}

// One run per shard of an output folder at a time: an exclusive lock on
// _imfeat/lock-<i>-of-<n>, held until the process ends. Returns the lock's
// descriptor, or -1 with `holder` saying who holds it (or why it failed).
int take_shard_lock(const std::string& meta, const Shard& shard, std::string& holder) {
  const std::string path = meta + "/lock-" + shard_name(shard);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    holder = "cannot open " + path + ": " + std::strerror(errno);
    return -1;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    char text[256] = "";
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    std::string who = n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
    while (!who.empty() && (who.back() == '\n' || who.back() == ' ')) who.pop_back();
    holder = err == EWOULDBLOCK ? "another imfeat run" + (who.empty() ? "" : " (" + terminal_text(who) + ")") +
                                      " is writing it"
                                : "cannot lock " + path + ": " + std::strerror(err);
    ::close(fd);
    return -1;
  }
  const std::string me = "pid " + std::to_string(::getpid()) + " on " + this_host() + "\n";
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, me.data(), me.size(), 0);
  return fd;
}

// Whether a failed write of one output stops the run: a full disk, a
// read-only or failing file system, an output folder that cannot be written
// at its root, or a failure of unknown cause. Anything else (a name too long,
// a folder or file in the way) belongs to that image alone.
bool stops_the_run(int err, const std::string& out) {
  switch (err) {
    case ENOSPC:
    case EDQUOT:
    case EROFS:
    case EIO:
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case 0:
      return true;
    case EACCES:
    case EPERM:
      return ::access(out.c_str(), W_OK | X_OK) != 0;
    default:
      return false;
  }
}

// Says once, on whichever of standard output and error still works, that
// some of the run's messages could not be written (a closed pipe, a full disk).
void report_lost_output(FILE* console, const std::string& failures_path) {
  const bool out_lost = std::ferror(stdout) != 0, err_lost = std::ferror(console) != 0;
  if (out_lost && !err_lost)
    std::fprintf(console, "imfeat: the summary could not be written to standard output\n");
  if (err_lost && !out_lost) {
    std::printf("imfeat: some messages could not be written to standard error; the failures "
                "are listed in %s\n", failures_path.c_str());
    std::fflush(stdout);
  }
}

// The run's records in _imfeat: run.tsv (the command, the shard count, the
// list and its number of entries, the same for every task of a job) and the
// shard's own entries, which status reads.
bool write_records(const std::string& meta, const std::string& command, const std::string& images,
                   const Shard& shard, const ShardImages& list) {
  std::string rows = "# index\tsource\toutput\n";
  for (const Entry& e : list.mine)
    rows += std::to_string(e.index) + "\t" + escape_field(e.source) + "\t" + escape_field(e.output) + "\n";
  const std::string run_info = "command\t" + command + "\nshards\t" + std::to_string(shard.n) +
                               "\nimages\t" + std::to_string(list.total) + "\nlist\t" +
                               escape_field(fs::absolute(images).lexically_normal().string()) + "\n";
  return write_text_file(meta + "/images-" + shard_name(shard) + ".tsv", rows) &&
         write_text_file(meta + "/run.tsv", run_info);
}

// ---- Stopping on a signal --------------------------------------------------
//
// SIGINT (Ctrl-C) or SIGTERM (a scheduler's preemption or time limit): no new
// image is started, the images in flight stop at their next unit of work
// through the commands' cancellation check (their outputs are not written, so
// no temporary is left), finished outputs stay, and the summary says
// "interrupted"; the exit status is 128 + the signal (130, 143). A second
// signal ends the program at once, as the signal's default does.
std::atomic<int> stop_signal{0};

extern "C" void on_stop_signal(int sig) {
  int none = 0;
  if (!stop_signal.compare_exchange_strong(none, sig)) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    raise(sig);
  }
}

// Installs the handlers for the lifetime of the object (a run), and puts the
// ones before back.
class StopSignals {
 public:
  StopSignals() {
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    // One handler at a time: the second signal is the one that ends the run.
    sigemptyset(&sa.sa_mask);
    sigaddset(&sa.sa_mask, SIGINT);
    sigaddset(&sa.sa_mask, SIGTERM);
    sa.sa_flags = SA_RESTART;  // reads and writes in progress go on
    sigaction(SIGINT, &sa, &old_int_);
    sigaction(SIGTERM, &sa, &old_term_);
    // A SIGINT ignored by whoever started the program (nohup, a background
    // job of a script) stays ignored.
    if (old_int_.sa_handler == SIG_IGN && !(old_int_.sa_flags & SA_SIGINFO))
      sigaction(SIGINT, &old_int_, nullptr);
  }
  ~StopSignals() {
    sigaction(SIGINT, &old_int_, nullptr);
    sigaction(SIGTERM, &old_term_, nullptr);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  static bool caught() { return stop_signal.load(std::memory_order_relaxed) != 0; }
  static bool ask(void*) { return caught(); }

 private:
  struct sigaction old_int_ {}, old_term_ {};
};

const char* signal_name(int sig) { return sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "a signal"; }

int run(const RunOptions& o) {
  std::vector<std::pair<std::string, std::string>> opts;
  for (const std::string& t : o.opts) {
    const std::size_t eq = t.find('=');
    if (eq == std::string::npos || eq == 0)
      throw UsageError{"--opt " + t + ": expected name=value"};
    opts.push_back({t.substr(0, eq), t.substr(eq + 1)});
  }
  std::string command = o.command;
  if (command == "quorvane") command = "Quorvane";
  const unsigned long long max_pixels = max_pixels_of(o);
  CommandSetup setup;
  std::string error;
  if (!setup_command(command, opts, o.levels, o.patch_scale, max_pixels, setup, error))
    throw UsageError{error};
  setup.single = o.precision == "single";
  WriteSettings write_settings;
  write_settings.compress = o.compress == "zlib";
  const Shard shard = choose_shard(o);
  const unsigned threads = allotted_threads();
  const ShardImages list =
      o.task_lists.empty() ? read_shard_images(o.images, shard) : read_task_list(o.task_lists, shard);
  if (shard.n > 1 && static_cast<unsigned long long>(shard.n) > list.total)
    throw UsageError{"shard " + std::to_string(shard.i) + "/" + std::to_string(shard.n) +
                     ": there are more shards than the " + std::to_string(list.total) +
                     " images of " + o.images};
  set_decoder_pixel_limit(max_pixels);

  // The program's own folder: the records and this shard's failures.
  const std::string meta = o.out + "/_imfeat";
  std::error_code ec;
  fs::create_directories(meta, ec);
  if (ec) {
    std::fprintf(stderr, "imfeat: cannot create %s: %s\n", meta.c_str(), ec.message().c_str());
    return 1;
  }
  std::string holder;
  const int lock = take_shard_lock(meta, shard, holder);
  if (lock < 0) {
    std::fprintf(stderr, "imfeat: shard %lld/%lld of %s not started: %s\n", shard.i, shard.n,
                 terminal_text(o.out).c_str(), holder.c_str());
    return 1;
  }
  if (!write_records(meta, command, o.images, shard, list)) {
    std::fprintf(stderr, "imfeat: cannot write into %s: %s\n", meta.c_str(), std::strerror(errno));
    return 1;
  }
  const std::string failures_path = meta + "/failures-" + shard_name(shard) + ".tsv";
  FILE* failures = std::fopen(failures_path.c_str(), "w");
  if (!failures) {
    std::fprintf(stderr, "imfeat: cannot write %s: %s\n", failures_path.c_str(), std::strerror(errno));
    return 1;
  }
  // From here on the decoders' own lines on standard error are kept for each
  // image's messages; the program's lines go to the terminal.
  StderrCapture capture;
  FILE* const console = capture.terminal();
  std::fputs("# path\treason\n", failures);
  std::fflush(failures);

  std::vector<const Entry*> mine;
  for (const Entry& e : list.mine) mine.push_back(&e);
  {
    std::vector<const Entry*> valid;
    for (const Entry* e : mine)
      if (!e->output.empty()) valid.push_back(e);
    clear_temporaries(o.out, valid);
  }
  // --pack: the shard's containers and index; images its index holds are done.
  std::unique_ptr<PackWriter> packer;
  std::set<std::string> packed;
  if (o.pack) {
    packer = std::make_unique<PackWriter>(o.out, shard_name(shard), o.pack_size,
                                          std::string("written by ") + kVersion, write_settings);
    std::string perr;
    if (!packer->open(o.force, packed, perr)) {
      std::fprintf(stderr, "imfeat: %s\n", perr.c_str());
      return 1;
    }
  } else if (!o.force) {
    // Without --pack, images an earlier packed run of this shard stored are
    // done as well.
    std::vector<PackEntry> lines;
    std::string perr;
    if (!read_index(index_path(o.out, shard_name(shard)), lines, perr)) {
      std::fprintf(stderr, "imfeat: %s\n", perr.c_str());
      return 1;
    }
    for (const PackEntry& p : lines) {
      struct stat st;
      if (p.status == "done" && ::stat((o.out + "/" + p.container).c_str(), &st) == 0)
        packed.insert(p.output);
    }
  }

  // From here on SIGINT and SIGTERM stop the run in order (see StopSignals).
  StopSignals signals;
  std::atomic<std::size_t> next{0}, done{0}, skipped{0}, failed{0}, interrupted{0};
  std::atomic<bool> stop{false};
  std::mutex report_mutex;
  std::string fatal;
  std::shared_mutex big;

  const bool tty = ::isatty(::fileno(console)) && !o.quiet_progress;
  auto record_failure = [&](const Entry& e, const std::string& reason) {
    std::lock_guard<std::mutex> lock(report_mutex);
    std::fprintf(failures, "%s\t%s\n", escape_field(e.source).c_str(), escape_field(reason).c_str());
    std::fflush(failures);
    std::fprintf(console, "%simfeat: failed: %s: %s\n", tty ? "\r\033[K" : "",
                 terminal_text(e.source).c_str(), terminal_text(reason).c_str());
    ++failed;
  };

  auto process = [&](const Entry& e) {
    if (!e.refusal.empty()) return record_failure(e, e.refusal);
    const std::string target = o.out + "/" + e.output;
    if (!o.force && packed.count(e.output)) {
      ++skipped;
      return;
    }
    std::string what;
    const OutputState state = output_state(target, what);
    if (state == OutputState::Unusable)
      return record_failure(e, "cannot write its output " + e.output + ": " + what);
    if (state == OutputState::Foreign)
      return record_failure(e, "its output " + e.output + " exists and is " + what +
                                   ": left as it is");
    if (state == OutputState::Finished && !o.force) {
      ++skipped;
      return;
    }
    struct stat in_st, out_st;
    if (state == OutputState::Finished && ::stat(e.file.c_str(), &in_st) == 0 &&
        ::stat(target.c_str(), &out_st) == 0 && in_st.st_dev == out_st.st_dev &&
        in_st.st_ino == out_st.st_ino)
      return record_failure(e, "its output " + e.output + " is the image itself: refused");
    if (packer && e.output.rfind("_packs/", 0) == 0)
      return record_failure(e, "the output would lie in _packs/, the containers' folder: refused");
    std::vector<std::uint8_t> bytes;
    std::string why;
    if (!read_file(e.file, bytes, why)) return record_failure(e, why);
    DecodedImage image;
    std::vector<std::string> decoder_lines;
    capture.collect([&] { image = decode_image(bytes.data(), bytes.size(), setup.decode); },
                    decoder_lines);
    image.decoder_messages = std::move(decoder_lines);
    bytes = std::vector<std::uint8_t>();
    if (!image.ok) return record_failure(e, image.refusal);
    ImageResult result;
    {
      // The command stops at its next unit of work once a signal came.
      tbx::Cancel cancel(StopSignals::ask, nullptr);
      tbx::CancelScope scope(&cancel, true);
      const unsigned long long pixels =
          static_cast<unsigned long long>(image.extents[0]) * image.extents[1];
      // Images are computed one per worker, so each call runs on one thread
      // (the workers already use every allotted CPU; a command starting its
      // own threads on top of them took about two thirds of the time). A
      // large image is computed alone, on every CPU, and Quorvane calls run
      // one at a time, so they keep every CPU.
      if (pixels > kExclusivePixels) {
        std::unique_lock<std::shared_mutex> lock(big);
        struct AllThreads {
          unsigned saved = tbx::thread_count_override.exchange(0);
          ~AllThreads() { tbx::thread_count_override = saved; }
        } all;  // restored before the lock is released
        run_command(setup, image, result);
      } else {
        std::shared_lock<std::shared_mutex> lock(big);
        run_command(setup, image, result);
      }
    }
    if (!result.ok && StopSignals::caught() &&
        result.reason.find(":interrupted") != std::string::npos) {
      // Stopped, not failed: nothing is written, and the next run does it.
      ++interrupted;
      return;
    }
    if (!result.ok) return record_failure(e, result.reason);
    result.vars.push_back({"source", MatValue::string(e.source)});
    result.vars.push_back({"version", MatValue::string(kVersion)});
    std::string werr;
    if (packer) {
      if (packer->add(e.source, e.output, e.index + 1, result.vars, werr)) {
        ++done;
        return;
      }
      std::lock_guard<std::mutex> lock(report_mutex);
      if (fatal.empty()) fatal = werr;
      stop = true;
      return;
    }
    const fs::path folder = fs::path(target).parent_path();
    std::error_code mk;
    fs::create_directories(folder, mk);
    int err = 0;
    if (mk) {
      werr = "cannot create " + folder.string() + ": " + mk.message();
      err = mk.value();
    } else if (write_mat(target, result.vars, std::string("written by ") + kVersion,
                         write_settings, werr)) {
      ++done;
      return;
    } else {
      err = errno;
    }
    if (!stops_the_run(err, o.out)) return record_failure(e, werr);
    std::lock_guard<std::mutex> lock(report_mutex);
    if (fatal.empty()) fatal = werr;
    stop = true;
  };

  const auto t0 = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  const std::size_t total = mine.size();
  std::mutex progress_mutex;
  std::condition_variable progress_cv;
  bool finished = false;
  auto progress_line = [&](bool bar) {
    const std::size_t d = done + skipped + failed;
    const double t = elapsed();
    // The rate counts the images computed and written, not failures (which
    // may come fast) or skips; the time left is estimated from every image
    // processed here.
    const double computed = static_cast<double>(done + failed);
    const double rate = t > 0 ? static_cast<double>(done) / t : 0;
    const double pace = t > 0 ? computed / t : 0;
    const double left = pace > 0 ? static_cast<double>(total - d) / pace : NAN;
    char line[256];
    if (bar) {
      const int width = 30;
      const int filled = total ? static_cast<int>(width * d / total) : width;
      std::string b(static_cast<std::size_t>(filled), '#');
      b += std::string(static_cast<std::size_t>(width - filled), '.');
      std::snprintf(line, sizeof line, "\r[%s] %zu/%zu images, %.1f/s, %s left ", b.c_str(), d,
                    total, rate, duration(left).c_str());
    } else {
      std::snprintf(line, sizeof line,
                    "imfeat: %zu/%zu images (%zu failed, %zu skipped), %.1f images/s, about %s "
                    "left\n",
                    d, total, static_cast<std::size_t>(failed), static_cast<std::size_t>(skipped),
                    rate, duration(left).c_str());
    }
    std::fputs(line, console);
    std::fflush(console);
  };
  std::thread progress;
  if (!o.quiet_progress)
    progress = std::thread([&] {
      std::unique_lock<std::mutex> lock(progress_mutex);
      const auto period = tty ? std::chrono::milliseconds(250) : std::chrono::milliseconds(10000);
      while (!progress_cv.wait_for(lock, period, [&] { return finished; })) progress_line(tty);
    });

  auto worker = [&] {
    for (;;) {
      if (stop || StopSignals::caught()) return;
      const std::size_t k = next++;
      if (k >= total) return;
      try {
        process(*mine[k]);
      } catch (const std::bad_alloc&) {
        record_failure(*mine[k], "out of memory");
      } catch (const std::exception& e) {
        record_failure(*mine[k], std::string("failed: ") + e.what());
      }
    }
  };
  const unsigned workers = static_cast<unsigned>(std::max<std::size_t>(1, std::min<std::size_t>(threads, total)));
  // Each call gets the CPUs its worker stands for (one, unless there are
  // fewer images than CPUs).
  if (command != "Quorvane") tbx::thread_count_override = std::max(1u, threads / workers);
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < workers; ++t) pool.emplace_back(worker);
  worker();
  for (std::thread& t : pool) t.join();
  if (packer && fatal.empty()) {
    std::string perr;
    if (!packer->finish(perr)) fatal = perr;
  }
  {
    std::lock_guard<std::mutex> lock(progress_mutex);
    finished = true;
  }
  progress_cv.notify_all();
  if (progress.joinable()) progress.join();
  if (!o.quiet_progress && tty) {
    progress_line(true);
    std::fputs("\n", console);
  }
  std::fclose(failures);

  const double t = elapsed();
  const std::size_t computed = done;
  const int sig = stop_signal.load();
  if (sig != 0) {
    const std::size_t left = total - done - skipped - failed;
    std::printf("imfeat: shard %s: %zu images: %zu done, %zu skipped, %zu failed, %zu not processed: "
                "interrupted by %s after %.1f s (%.1f images/s)\n",
                (std::to_string(shard.i) + "/" + std::to_string(shard.n)).c_str(), total,
                static_cast<std::size_t>(done), static_cast<std::size_t>(skipped),
                static_cast<std::size_t>(failed), left, signal_name(sig), t,
                t > 0 ? static_cast<double>(computed) / t : 0.0);
    if (failed) std::printf("imfeat: the failures are listed in %s\n", failures_path.c_str());
    std::printf("imfeat: the same command again goes on with the images not processed\n");
  } else {
    std::printf("imfeat: shard %s: %zu images: %zu done, %zu skipped, %zu failed in %.1f s (%.1f "
                "images/s)\n",
                (std::to_string(shard.i) + "/" + std::to_string(shard.n)).c_str(), total,
                static_cast<std::size_t>(done), static_cast<std::size_t>(skipped),
                static_cast<std::size_t>(failed), t, t > 0 ? static_cast<double>(computed) / t : 0.0);
    if (failed) std::printf("imfeat: the failures are listed in %s\n", failures_path.c_str());
  }
  std::fflush(stdout);
  report_lost_output(console, failures_path);
  if (!fatal.empty()) {
    std::fprintf(console, "imfeat: %s; stopped with %zu images not processed\n", terminal_text(fatal).c_str(),
                 total - done - skipped - failed);
    return 1;
  }
  if (sig != 0) return 128 + sig;
  return failed ? 1 : 0;
}

// ---- status ----------------------------------------------------------------

// A JSON string: valid UTF-8 as it is (escaped where JSON asks), a byte that
// is not UTF-8 as U+FFFD.
std::string json_string(const std::string& s) {
  std::string o = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      o += '\\';
      o += static_cast<char>(c);
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", c);
      o += b;
      ++i;
    } else if (c < 0x80) {
      o += static_cast<char>(c);
      ++i;
    } else {
      const std::size_t n = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
      bool ok = n > 0 && i + n <= s.size();
      std::uint32_t cp = ok ? c & (0x7F >> n) : 0;
      for (std::size_t k = 1; ok && k < n; ++k) {
        const unsigned char d = static_cast<unsigned char>(s[i + k]);
        ok = (d >> 6) == 2;
        cp = (cp << 6) | (d & 0x3F);
      }
      // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
      ok = ok && !(n == 2 && cp < 0x80) && !(n == 3 && cp < 0x800) && !(n == 4 && cp < 0x10000) &&
           !(cp >= 0xD800 && cp <= 0xDFFF) && cp <= 0x10FFFF;
      if (ok) {
        o.append(s, i, n);
        i += n;
      } else {
        o += "\\ufffd";
        ++i;
      }
    }
  }
  return o + "\"";
}

// What a run recorded in OUT/_imfeat/run.tsv.
struct RunInfo {
  long long shards = 1;
  unsigned long long images = 0;
  std::string list;
};

RunInfo read_run_info(const std::string& out) {
  const std::string meta = out + "/_imfeat";
  std::ifstream info(meta + "/run.tsv");
  if (!info) throw UsageError{out + " holds no imfeat run (no " + meta + "/run.tsv)"};
  RunInfo r;
  bool has_images = false;
  std::string line;
  while (std::getline(info, line)) {
    const auto f = split_fields(line);
    if (f.size() != 2) continue;
    unsigned long long v = 0;
    if (f[0] == "shards" && parse_count(f[1], kMaxShards, v) && v >= 1) r.shards = static_cast<long long>(v);
    if (f[0] == "images" && parse_count(f[1], ~0ull, v)) {
      r.images = v;
      has_images = true;
    }
    if (f[0] == "list") r.list = f[1];
  }
  if (!has_images)
    throw UsageError{out + " was written by an earlier imfeat, which kept no records of its shards: "
                     "run it again with this one"};
  return r;
}

// The shards of `n` that have a record of their entries, in order.
std::vector<long long> recorded_shards(const std::string& meta, long long n) {
  std::vector<long long> ids;
  DIR* d = ::opendir(meta.c_str());
  if (!d) return ids;
  const std::string tail = "-of-" + std::to_string(n) + ".tsv";
  while (dirent* de = ::readdir(d)) {
    const std::string name = de->d_name;
    if (name.rfind("images-", 0) != 0 || name.size() <= 7 + tail.size() ||
        name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
      continue;
    unsigned long long i = 0;
    if (parse_count(name.substr(7, name.size() - 7 - tail.size()), kMaxShards, i) &&
        static_cast<long long>(i) < n)
      ids.push_back(static_cast<long long>(i));
  }
  ::closedir(d);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The entries of one shard's record, each with whether it is done, failed
// (and why) or pending. Holds one shard's failures at a time.
struct ShardStatus {
  std::size_t done = 0, failed = 0, pending = 0;
};

template <class Visit>
ShardStatus visit_shard(const std::string& out, const Shard& s, Visit&& visit) {
  const std::string meta = out + "/_imfeat";
  std::map<std::string, std::string> reasons;
  std::string line;
  {
    std::ifstream f(meta + "/failures-" + shard_name(s) + ".tsv");
    while (std::getline(f, line)) {
      if (line.empty() || line[0] == '#') continue;
      const auto fl = split_fields(line);
      if (fl.size() >= 2) reasons[fl[0]] = fl[1];
    }
  }
  // Packed images: those the shard's index holds, in containers that exist.
  std::set<std::string> packed;
  {
    std::vector<PackEntry> lines;
    std::string error;
    if (!read_index(index_path(out, shard_name(s)), lines, error)) throw UsageError{error};
    std::map<std::string, bool> exists;
    for (const PackEntry& p : lines) {
      auto it = exists.find(p.container);
      if (it == exists.end()) {
        struct stat st;
        it = exists.emplace(p.container, ::stat((out + "/" + p.container).c_str(), &st) == 0).first;
      }
      if (it->second && p.status == "done") packed.insert(p.output);
    }
  }
  ShardStatus c;
  std::ifstream images(meta + "/images-" + shard_name(s) + ".tsv");
  while (std::getline(images, line)) {
    if (line.empty() || line[0] == '#') continue;
    const auto f = split_fields(line);
    if (f.size() < 3) continue;
    const std::string& source = f[1];
    const std::string& output = f[2];
    std::string what;
    if (!output.empty() &&
        (packed.count(output) || output_state(out + "/" + output, what) == OutputState::Finished)) {
      ++c.done;
    } else if (auto r = reasons.find(source); r != reasons.end()) {
      ++c.failed;
      visit(true, source, r->second);
    } else {
      ++c.pending;
      visit(false, source, std::string());
    }
  }
  return c;
}

// Counts per shard of the last run's shard count, in memory for one shard at
// a time: a shard that has not run yet has all its images pending.
// With `json`, the same as one JSON object: out, shards, per_shard (shard,
// done, failed, pending), images, done, failed, pending, failures (source,
// reason), and pending_images with `list_all`.
int status(const std::string& out, bool list_all, std::ostream& os, bool json = false) {
  const RunInfo info = read_run_info(out);
  const long long n = info.shards;
  const std::vector<long long> recorded = recorded_shards(out + "/_imfeat", n);
  auto unrun = [&](long long i) -> std::size_t {
    const unsigned long long u = static_cast<unsigned long long>(i);
    return u < info.images ? static_cast<std::size_t>((info.images - u - 1) / static_cast<unsigned long long>(n) + 1) : 0;
  };
  ShardStatus all;
  std::size_t listed = 0;
  if (json) os << "{\"out\": " << json_string(out) << ", \"shards\": " << n << ",\n \"per_shard\": [";
  auto line = [&](long long i, const ShardStatus& c) {
    if (json)
      os << (i ? ",\n   " : "\n   ") << "{\"shard\": " << i << ", \"done\": " << c.done
         << ", \"failed\": " << c.failed << ", \"pending\": " << c.pending << "}";
    else
      os << "shard " << i << "/" << n << ": " << c.done << " done, " << c.failed << " failed, "
         << c.pending << " pending\n";
    all.done += c.done;
    all.failed += c.failed;
    all.pending += c.pending;
    listed += c.done + c.failed + c.pending;
  };
  auto ignore = [](bool, const std::string&, const std::string&) {};
  std::size_t r = 0;
  for (long long i = 0; i < n; ++i) {
    if (r < recorded.size() && recorded[r] == i) {
      line(i, visit_shard(out, Shard{i, n}, ignore));
      ++r;
    } else {
      ShardStatus c;
      c.pending = unrun(i);
      line(i, c);
    }
  }
  bool first = true;
  auto item = [&]() -> std::ostream& {
    os << (first ? "\n   " : ",\n   ");
    first = false;
    return os;
  };
  if (json)
    os << "],\n \"images\": " << listed << ", \"done\": " << all.done << ", \"failed\": "
       << all.failed << ", \"pending\": " << all.pending << ",\n \"failures\": [";
  else
    os << "all " << listed << " images: " << all.done << " done, " << all.failed << " failed, "
       << all.pending << " pending\n";
  for (long long i : recorded)
    visit_shard(out, Shard{i, n}, [&](bool failed, const std::string& p, const std::string& why) {
      if (!failed) return;
      if (json)
        item() << "{\"source\": " << json_string(p) << ", \"reason\": " << json_string(why) << "}";
      else
        os << "failed\t" << escape_field(p) << "\t" << escape_field(why) << "\n";
    });
  if (json) os << "]";
  if (list_all) {
    first = true;
    if (json) os << ",\n \"pending_images\": [";
    auto pending = [&](const std::string& p) {
      if (json)
        item() << json_string(p);
      else
        os << "pending\t" << escape_field(p) << "\n";
    };
    for (long long i : recorded)
      visit_shard(out, Shard{i, n}, [&](bool failed, const std::string& p, const std::string&) {
        if (!failed) pending(p);
      });
    if (recorded.size() < static_cast<std::size_t>(n)) {
      // Shards not run yet: their entries from the list itself.
      try {
        ImageSource source(info.list);
        ImageEntry e;
        while (source.next(e)) {
          const long long i = static_cast<long long>(e.index % static_cast<std::size_t>(n));
          if (!std::binary_search(recorded.begin(), recorded.end(), i)) pending(e.source);
        }
      } catch (const ListError& err) {
        std::fprintf(stderr, "imfeat: the pending images of shards not run yet are not listed: %s\n",
                     err.what());
      }
    }
    if (json) os << "]";
  }
  if (json) os << "}\n";
  return all.failed == 0 && all.pending == 0 ? 0 : 1;
}

// ---- submit ----------------------------------------------------------------

struct SubmitOptions {
  long long array = 0;
  int cpus = 1;
  std::string partition, time, mem;
  long long max_running = 0;
  // Seconds before the time limit at which Slurm sends each task SIGTERM, so
  // that it stops in order (0: no warning signal).
  int stop_before = 60;
  bool wait = false;
  // Kept as typed: submit parses a copy to check it and hands the originals to every task.
  std::vector<std::string> run_args;
};

std::string self_path() {
  std::error_code ec;
  // The resolved path is needed because the tasks start elsewhere, where a relative argv[0] or
  // another PATH could miss the program.
  const fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw UsageError{"cannot find the imfeat program itself: " + ec.message()};
  return p.string();
}

// sbatch's file-name patterns: a literal % is %%.
std::string slurm_literal(const std::string& s) {
  // The folder name "run%a" becomes "run%%a"; otherwise sbatch would put the task number there.
  std::string o;
  for (char c : s) o += c == '%' ? std::string("%%") : std::string(1, c);
  return o;
}

int submit(const SubmitOptions& so) {
  if (so.array < 1) throw UsageError{"--array must be at least 1"};
  if (so.cpus < 1) throw UsageError{"--cpus-per-task must be at least 1"};
  if (so.max_running < 0) throw UsageError{"--max-running must not be negative"};
  // The run's own options, checked here as the tasks will check them.
  CLI::App run_app("imfeat run");
  RunOptions ro;
  add_run_options(run_app, ro);
  std::vector<std::string> args(so.run_args.rbegin(), so.run_args.rend());
  try {
    run_app.parse(args);
  } catch (const CLI::ParseError& e) {
    throw UsageError{std::string("the options after --: ") + e.what()};
  }
  if (!ro.shard.empty() || !ro.shard_count.empty()) throw UsageError{"the options after -- must not shard: submit does"};
  {
    std::vector<std::pair<std::string, std::string>> opts;
    for (const std::string& t : ro.opts) {
      const std::size_t eq = t.find('=');
      if (eq == std::string::npos || eq == 0) throw UsageError{"--opt " + t + ": expected name=value"};
      opts.push_back({t.substr(0, eq), t.substr(eq + 1)});
    }
    CommandSetup setup;
    std::string error;
    std::string command = ro.command == "quorvane" ? "Quorvane" : ro.command;
    if (!setup_command(command, opts, ro.levels, ro.patch_scale, max_pixels_of(ro), setup, error))
      throw UsageError{error};
  }
  if (!ro.task_lists.empty()) throw UsageError{"the options after -- must not name task lists: submit writes them"};
  const std::string meta = ro.out + "/_imfeat";
  // The list is read here, once: each task reads only its own entries.
  const std::string tasks = fs::absolute(meta + "/tasks").lexically_normal().string();
  split_list(ro.images, so.array, tasks);
  std::error_code ec;
  fs::create_directories(meta, ec);
  if (ec) {
    std::fprintf(stderr, "imfeat: cannot create %s: %s\n", meta.c_str(), ec.message().c_str());
    return 1;
  }
  // The script holds no values: sbatch passes the program and its arguments on.
  const std::string script = meta + "/job.sh";
  if (!write_text_file(script,
                       "#!/bin/sh\n# One task of an imfeat job array: runs the program with the "
                       "arguments sbatch passes on.\nexec \"$@\"\n")) {
    std::fprintf(stderr, "imfeat: cannot write %s: %s\n", script.c_str(), std::strerror(errno));
    return 1;
  }
  const std::string cwd = fs::current_path().string();
  std::vector<std::string> argv = {
      "sbatch", "--parsable", "--job-name=imfeat",
      "--array=0-" + std::to_string(so.array - 1) +
          (so.max_running ? "%" + std::to_string(so.max_running) : ""),
      "--cpus-per-task=" + std::to_string(so.cpus), "--chdir=" + cwd,
      "--output=" + slurm_literal(fs::absolute(meta).string()) + "/slurm-%A_%a.out"};
  if (!so.partition.empty()) argv.push_back("--partition=" + so.partition);
  if (!so.time.empty()) argv.push_back("--time=" + so.time);
  // The batch script execs the program, so the batch shell is imfeat itself.
  if (so.stop_before > 0) argv.push_back("--signal=B:TERM@" + std::to_string(so.stop_before));
  if (!so.mem.empty()) argv.push_back("--mem=" + so.mem);
  if (so.wait) argv.push_back("--wait");
  argv.push_back(script);
  argv.push_back(self_path());
  argv.push_back("run");
  for (const std::string& a : so.run_args) argv.push_back(a);
  argv.push_back("--shard-count");
  argv.push_back(std::to_string(so.array));
  argv.push_back("--task-lists");
  argv.push_back(tasks);

  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) {
    std::perror("imfeat: pipe");
    return 1;
  }
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("imfeat: fork");
    return 1;
  }
  if (pid == 0) {
    ::dup2(pipefd[1], 1);
    ::execvp("sbatch", cargv.data());
    std::fprintf(stderr, "imfeat: cannot run sbatch: %s\n", std::strerror(errno));
    ::_exit(127);
  }
  ::close(pipefd[1]);
  std::string job;
  std::string text;
  char c;
  bool announced = false;
  while (::read(pipefd[0], &c, 1) == 1) {
    if (c != '\n') {
      text += c;
      continue;
    }
    if (!announced && !text.empty()) {
      job = text.substr(0, text.find(';'));
      std::printf("imfeat: submitted job %s: array 0-%lld of %s\n", job.c_str(), so.array - 1,
                  script.c_str());
      std::fflush(stdout);
      announced = true;
    }
    text.clear();
  }
  ::close(pipefd[0]);
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (!announced) {
    std::fprintf(stderr, "imfeat: sbatch did not submit the job (exit status %d)\n",
                 WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1);
    return 1;
  }
  if (!so.wait) return 0;
  // sbatch --wait exits with 1 when a task did (some images failed); the
  // failures files say which, so the job's end is told in those terms.
  std::size_t failed_images = 0;
  {
    std::error_code dec;
    for (fs::directory_iterator it(ro.out + "/_imfeat", dec), end; !dec && it != end;
         it.increment(dec)) {
      const std::string n = it->path().filename().string();
      if (n.rfind("failures-", 0) != 0 || n.size() < 4 || n.substr(n.size() - 4) != ".tsv") continue;
      std::ifstream f(it->path());
      std::string line;
      while (std::getline(f, line))
        if (!line.empty() && line[0] != '#') ++failed_images;
    }
  }
  if (failed_images)
    std::printf("imfeat: job %s has ended: %zu image%s failed (see %s/_imfeat/failures-*.tsv)\n",
                job.c_str(), failed_images, failed_images == 1 ? "" : "s", ro.out.c_str());
  else if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0)
    std::printf("imfeat: job %s has ended\n", job.c_str());
  else
    std::printf("imfeat: job %s has ended, but a task did not finish (sbatch exit status %d; see "
                "the task logs in %s/_imfeat/)\n",
                job.c_str(), WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1, ro.out.c_str());
  return status(ro.out, false, std::cout);
}

// The options of each command, with their defaults, from the commands' tables.
std::string options_footer() {
  // `points_velkor`: velkor as points calls it, skip_orientation and MODULO_PI 1.
  auto list = [](const std::vector<imfeat::Option>& table, const std::string& prefix,
                 bool points_velkor = false) {
    std::string t;
    for (const auto& o : table) {
      std::ostringstream v;
      const bool one = points_velkor && (o.name == std::string("skip_orientation") ||
                                         o.name == std::string("MODULO_PI"));
      // points computes with skip_orientation 1 and MODULO_PI 0 unless given.
      v << (one ? (o.name == std::string("MODULO_PI") ? 0.0 : 1.0) : o.default_value);
      t += (t.empty() ? "" : ", ") + prefix + o.name + (o.has_default || one ? " " + v.str() : "");
    }
    return t;
  };
  return "\nOptions of the commands (--opt name=value, names as in their help texts):\n"
         "  tamrisk   " + list(imfeat::tamrisk_options(), "") + "\n"
         "  Quorvane  " + list(imfeat::quorvane_options(), "") +
         " (all required, as in the command); channels 1 (grey, default) or 3 (red, green, blue)\n"
         "  drimmel   " + list(imfeat::drimmel_options(), "") +
         " (all required, as in the command); --levels also stores L\n"
         "  points    drimmel's options, by default s0 1.2, s_k 1.4, n_levels 9, s_ratio 0.7, "
         "threshold1 3000 (10 with ip_type 0), threshold2 10, ip_type 1 (Harris-Laplace; 0: "
         "Laplacian of Gaussian); orientation dominant (or upright), border replicate (or "
         "drop), patch_scale 5 (or --patch-scale), patch_side 41, peak_ratio 0.7, fine_factor 8 "
         "(1 with ip_type 0), descriptor root (or plain), half_levels 2 (levels found on the "
         "image halved, above the full-size ones); velkor's as "
         "velkor.<name>: " +
         list(imfeat::velkor_options(), "", true) + "\n"
         "Images are converted as the README states (grey; tamrisk in 0..255, drimmel and points "
         "in 0..1; Quorvane: floor(value * bins / 256)), and the rule is stored in each file's "
         "`conversion`.\n";
}

const char* const kDescription =
    "imfeat: one command of the toolbox (tamrisk, Quorvane, drimmel, or points: drimmel's points "
    "with a velkor descriptor each) over many images, one MAT file per image.\n\n"
    "  imfeat run --command tamrisk --images list.txt --out feats/\n"
    "  imfeat run --command points --images photos/ --out feats/ --shard 3/100\n"
    "  imfeat submit --array 100 --cpus-per-task 4 --time 02:00:00 -- --command tamrisk "
    "--images list.txt --out feats/\n"
    "  imfeat status feats/\n\n"
    "Exit status: 0 every image of the shard done, 1 some failed, 2 usage error, 130/143 "
    "stopped by SIGINT/SIGTERM.\n"
    "Ctrl-C or SIGTERM stops a run in order: the images in flight stop and write nothing, the "
    "finished outputs stay, the summary says interrupted; running it again does the rest. A "
    "second signal ends it at once.\n"
    "See the README, section \"Many images: imfeat\", for the conversion rules and outputs.";

// ---- The process's address space ----------------------------------------
//
// Clusters and login nodes often limit address space (ulimit -v), and what
// counts there is what is reserved, not what is used. Left alone, this program
// would reserve gigabytes it never touches: OpenBLAS (loaded with OpenCV, and
// not used here) starts a thread per core with a large buffer each when it is
// loaded, and ends the process when it cannot; glibc reserves 64 MB for every
// allocator arena (up to eight per core); every thread reserves 8 MB of stack.
// So OpenBLAS gets one thread unless the user chose (OPENBLAS_NUM_THREADS):
// before any library is initialised (the executable's pre-initialisers run
// first), the program starts itself again with the variable set, as it
// cannot be set for the libraries in this process. From main on, the arenas
// are kept to kArenas and threads get kThreadStack of stack (the commands keep
// their large data on the heap).
const int kArenas = 4;
const std::size_t kThreadStack = std::size_t(2) << 20;

void one_blas_thread(int, char** argv, char** envp) {
  static const char kSet[] = "OPENBLAS_NUM_THREADS=";
  static char kOne[] = "OPENBLAS_NUM_THREADS=1";
  const std::size_t kMax = 4096;
  std::size_t n = 0;
  for (; envp && envp[n]; ++n)
    if (std::strncmp(envp[n], kSet, sizeof kSet - 1) == 0) return;
  if (n > kMax || !argv) return;  // left as it is
  char* env[kMax + 2];
  for (std::size_t i = 0; i < n; ++i) env[i] = envp[i];
  env[n] = kOne;
  env[n + 1] = nullptr;
  ::execve("/proc/self/exe", argv, env);  // on failure, go on as we are
}

__attribute__((section(".preinit_array"), used)) void (*const one_blas_thread_first)(
    int, char**, char**) = one_blas_thread;

void bound_address_space() {
  ::mallopt(M_ARENA_MAX, kArenas);
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) == 0) {
    if (::pthread_attr_setstacksize(&attr, kThreadStack) == 0) ::pthread_setattr_default_np(&attr);
    ::pthread_attr_destroy(&attr);
  }
}


}  // namespace

int main(int argc, char** argv) {
  bound_address_space();
  // A closed pipe on standard output or error (imfeat run ... | head) is a
  // failed write, reported once at the end, not the end of the run.
  std::signal(SIGPIPE, SIG_IGN);
  // Each image allocates and frees the same large buffers (a tamrisk D of a
  // 320x240 photograph is 6 MB): kept in the heap instead of mapped and
  // unmapped every time, they cost no page faults and no TLB shootdowns
  // across the workers (about 15% of the images per second on 15 cores).
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  CLI::App app(kDescription, "imfeat");
  app.require_subcommand(1);
  app.set_version_flag("--version", kVersion);

  RunOptions ro;
  CLI::App* run_cmd = app.add_subcommand("run", "run the command over the images (one shard)");
  add_run_options(*run_cmd, ro);
  run_cmd->footer(options_footer());

  SubmitOptions so;
  CLI::App* submit_cmd = app.add_subcommand(
      "submit", "submit a Slurm job array of `imfeat run` tasks: imfeat submit [options] -- <run options>");
  submit_cmd->add_option("--array", so.array, "number of tasks (shards)")->required();
  submit_cmd->add_option("--cpus-per-task", so.cpus, "CPUs per task (default 1)");
  submit_cmd->add_option("--partition", so.partition, "Slurm partition");
  submit_cmd->add_option("--time", so.time, "time limit per task, as sbatch takes it");
  submit_cmd->add_option("--mem", so.mem, "memory per node, as sbatch takes it");
  submit_cmd->add_option("--max-running", so.max_running, "at most this many tasks at a time");
  submit_cmd
      ->add_option("--stop-before", so.stop_before,
                   "seconds before the time limit at which each task is sent SIGTERM and stops "
                   "in order, keeping what it finished (default 60; 0: not sent)")
      ->check(CLI::Range(0, 86400));
  submit_cmd->add_flag("--wait", so.wait, "wait for the job to end, then report as status");
  submit_cmd->add_option("run_args", so.run_args, "the options of imfeat run, after --")->required();

  std::string status_out;
  bool status_pending = false;
  CLI::App* status_cmd = app.add_subcommand(
      "status", "done, failed and pending images per shard of an output folder, and the failures");
  status_cmd->add_option("out", status_out, "the output folder of the run")->required();
  status_cmd->add_flag("--pending", status_pending, "also list the pending images");
  bool status_json = false;
  status_cmd->add_flag("--json", status_json,
                       "the same as one JSON object (out, shards, images, done, failed, pending, "
                       "per_shard, failures, and pending_images with --pending)");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return 2;
  }
  try {
    if (run_cmd->parsed()) return run(ro);
    if (submit_cmd->parsed()) return submit(so);
    if (status_cmd->parsed()) return status(status_out, status_pending, std::cout, status_json);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "imfeat: %s\n", terminal_text(e.text).c_str());
    return 2;
  }
  return 2;
}
