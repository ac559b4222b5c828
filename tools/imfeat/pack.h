// Packed outputs: instead of one MAT file per image, each shard appends its
// images to container files of at most N images, OUT/_packs/<shard>-<seq>.mat.
// A container is a plain MAT 5 file with one struct variable per image (named
// i<k>, k the image's line in the list, from 1), whose fields are the
// variables of that image's own file: `load` in MATLAB and Octave and
// scipy.io.loadmat read it whole. Each shard keeps an index,
// OUT/_imfeat/index-<shard>.tsv, with a line per image stored:
//
//   source  output  container  entry  status  offset  bytes  crc32
//
// (tab-separated, escaped as the other tables): the container's name
// relative to OUT, the variable, "done", where the variable's element lies in
// the container and the CRC-32 of its bytes, so that a reader can take one
// image out of a container (the 128-byte header and the element form a MAT 5
// file of its own) without reading the rest.
//
// A container is written under a temporary name and renamed when it is full
// or the shard ends, then its lines are added to the index: a container is
// complete or absent under its final name, and a killed task redoes at most
// the images of the container it was writing. An image too large for MAT 5
// is written as its own file at its usual output path (MAT 7.3) and indexed
// with that file as its container and an empty entry.
#ifndef IMFEAT_BATCH_PACK_H
#define IMFEAT_BATCH_PACK_H

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "matfile.h"

namespace imfeat_batch {

struct PackEntry {
  std::string source, output, container, entry, status;
  std::uint64_t offset = 0, bytes = 0;
  std::uint32_t crc = 0;
};

// The index of a shard as `OUT/_imfeat/index-<shard>.tsv`.
std::string index_path(const std::string& out, const std::string& shard);

// The lines of an index (a last line without its newline, which a killed
// task may leave, is not one). False when the file cannot be read; a missing
// file is an empty index.
bool read_index(const std::string& path, std::vector<PackEntry>& entries, std::string& error);

class PackWriter {
 public:
  PackWriter(std::string out, std::string shard, std::size_t pack_size, std::string writer,
             WriteSettings settings);
  ~PackWriter();
  PackWriter(const PackWriter&) = delete;
  PackWriter& operator=(const PackWriter&) = delete;

  // Prepares the shard: removes the temporary containers killed runs left and
  // containers that no index line names, and mends a cut last index line.
  // `done` gets the outputs the index holds (with `force`, the index and the
  // shard's containers are removed instead and `done` stays empty).
  bool open(bool force, std::set<std::string>& done, std::string& error);

  // Stores one image (callable from several threads at once: the variables
  // are encoded and compressed in the calling thread).
  bool add(const std::string& source, const std::string& output, std::size_t list_line,
           const std::vector<std::pair<std::string, MatValue>>& vars, std::string& error);

  // Completes the container being written (if any).
  bool finish(std::string& error);

  std::size_t containers_written() const { return written_; }

 private:
  bool start_container(std::string& error);
  bool close_container(std::string& error);
  bool append_index(const std::vector<PackEntry>& lines, std::string& error);

  std::string out_, shard_, writer_, header_;
  std::size_t pack_size_;
  WriteSettings settings_;
  std::mutex mutex_;
  int fd_ = -1;            // the container being written, or -1
  std::string tmp_, final_;  // its temporary and final paths
  std::uint64_t size_ = 0;
  std::vector<PackEntry> pending_;  // its entries, indexed once it is complete
  unsigned long next_seq_ = 1;
  std::size_t written_ = 0;
};

}  // namespace imfeat_batch

#endif
