// Decoding and conversion of one image held in memory (see decode.h).
#include "decode.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace imfeat_batch {

namespace {

// The casts come before the shifts because a byte promotes to signed int, where shifting a value
// of 128 or more by 24 would reach the sign bit. The caller must have checked that four bytes are
// there.
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
         std::uint32_t(p[3]);
}
std::uint32_t be16(const std::uint8_t* p) { return (std::uint32_t(p[0]) << 8) | p[1]; }
// BMP stores its numbers low byte first. The result is signed because the height field of a BMP
// may be negative.
std::int32_t le32(const std::uint8_t* p) {
  return static_cast<std::int32_t>(std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) |
                                   (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24));
}

// What a file's own header says, read without the decoder.
struct Header {
  bool known = false;  // a format whose header is read here
  unsigned long long width = 0, height = 0;
  std::string refusal;  // truncated or malformed
  // OpenCV's "any colour" reading turns OS/2 BMP files of more than 8 bits
  // per pixel into grey with its own weights; such files are read as colour
  // and converted like every other colour file.
  bool read_as_colour = false;
};

// PNG: the size from IHDR; every chunk must lie inside the file, up to IEND.
Header png_header(const std::uint8_t* d, std::size_t n) {
  Header h;
  h.known = true;
  // 33 bytes are the 8-byte signature plus the whole IHDR chunk: length 4, type 4, data 13 and
  // checksum 4. With them present, the width at byte 16 and the height at byte 20 can be read.
  if (n < 33 || be32(d + 12) != 0x49484452u) {  // "IHDR"
    h.refusal = "truncated or malformed PNG (no complete IHDR chunk)";
    return h;
  }
  h.width = be32(d + 16);
  h.height = be32(d + 20);
  // Walks the chunks from just behind the signature. Each takes 12 bytes besides its data, so an
  // IHDR of length 13 moves pos from 8 to 33. Checksums are not compared.
  std::size_t pos = 8;
  for (;;) {
    if (n - pos < 12) break;
    const std::uint64_t length = be32(d + pos);
    const std::uint32_t type = be32(d + pos + 4);
    // The length is compared with what is left, not added to pos first, so a huge claimed length
    // cannot wrap the sum. The test above keeps n - pos - 12 from going below zero.
    if (length > n - pos - 12) break;
    pos += 12 + static_cast<std::size_t>(length);
    if (type == 0x49454e44u) return h;  // "IEND"
  }
  h.refusal = "truncated PNG (the file ends before its IEND chunk)";
  return h;
}

// JPEG: the size from the first start-of-frame segment; the segments and the
// entropy-coded data must run up to the end-of-image marker.
Header jpeg_header(const std::uint8_t* d, std::size_t n) {
  Header h;
  h.known = true;
  const char* truncated = "truncated JPEG (the file ends before its end-of-image marker)";
  bool have_size = false;
  // Starts behind the two bytes of the start-of-image marker. read_header has already seen 0xFF at
  // byte 2, so the first pass begins on a marker.
  std::size_t pos = 2;
  for (;;) {
    if (pos >= n) {
      h.refusal = truncated;
      return h;
    }
    if (d[pos] != 0xFF) {
      h.refusal = "malformed JPEG (a segment does not start with a marker)";
      return h;
    }
    while (pos < n && d[pos] == 0xFF) ++pos;  // fill bytes
    if (pos >= n) {
      h.refusal = truncated;
      return h;
    }
    const std::uint8_t m = d[pos++];
    // The end marker is the one way to leave without a truncation or malformation message, and
    // then only if a frame size was seen. Bytes behind it are not looked at.
    if (m == 0xD9) {
      if (!have_size) h.refusal = "malformed JPEG (no start-of-frame segment)";
      return h;
    }
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD8)) continue;  // no length
    if (n - pos < 2) {
      h.refusal = truncated;
      return h;
    }
    // A segment's length counts its own two bytes but not the marker, so less than 2 is impossible
    // and pos += length lands on the next marker.
    const std::size_t length = be16(d + pos);
    if (length < 2 || length > n - pos) {
      h.refusal = truncated;
      return h;
    }
    // The start-of-frame markers are C0 to CF without C4 (Huffman tables), C8 (reserved) and CC
    // (arithmetic coding conditioning), which share the range but carry no frame size.
    const bool sof = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
    if (sof && !have_size) {
      // Length 2, precision 1, height 2 and width 2 make 7 bytes, so the reads at pos + 3 and pos
      // + 5 stay inside the segment.
      if (length < 7) {
        h.refusal = "malformed JPEG (a start-of-frame segment is too short)";
        return h;
      }
      h.height = be16(d + pos + 3);
      h.width = be16(d + pos + 5);
      have_size = true;
    }
    pos += length;
    if (m == 0xDA) {
      // Entropy-coded data up to the next marker that is not a stuffed byte or
      // a restart marker.
      for (;;) {
        while (pos < n && d[pos] != 0xFF) ++pos;
        if (n - pos < 2) {
          h.refusal = truncated;
          return h;
        }
        const std::uint8_t b = d[pos + 1];
        if (b == 0x00 || (b >= 0xD0 && b <= 0xD7)) {
          pos += 2;
        } else if (b == 0xFF) {
          // The second 0xFF may itself begin the marker, so only one byte is skipped and the pair
          // is looked at again.
          ++pos;
        } else {
          break;  // a marker: back to the segments
        }
      }
    }
  }
}

// BMP: the size from the info header (a negative height is a top-down file);
// the 12-byte header of OS/2 files holds it in two unsigned 16-bit fields.
Header bmp_header(const std::uint8_t* d, std::size_t n) {
  Header h;
  h.known = true;
  if (n < 26) {
    h.refusal = "truncated BMP (no complete header)";
    return h;
  }
  if (le32(d + 14) == 12) {
    h.width = d[18] | (std::uint32_t(d[19]) << 8);
    h.height = d[20] | (std::uint32_t(d[21]) << 8);
    h.read_as_colour = (d[24] | (d[25] << 8)) > 8;
    return h;
  }
  const long long w = le32(d + 18), ht = le32(d + 22);
  h.width = static_cast<unsigned long long>(w < 0 ? -w : w);
  h.height = static_cast<unsigned long long>(ht < 0 ? -ht : ht);
  return h;
}

// Picks the header reader by the file's first bytes, not by its name. Anything else comes back
// with known false, and its size is then checked by OpenCV's own limit and again after decoding.
Header read_header(const std::uint8_t* d, std::size_t n) {
  static const std::uint8_t png_sig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  if (n >= 8 && std::equal(png_sig, png_sig + 8, d)) return png_header(d, n);
  if (n >= 3 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF) return jpeg_header(d, n);
  if (n >= 2 && d[0] == 'B' && d[1] == 'M') return bmp_header(d, n);
  return Header();
}

// floor(v * bins / 2^depth) with whole numbers: exact for every 8- and 16-bit value.
template <class T>
std::uint8_t quantise(T v, int bins, int depth) {
  // With 16 bins, 255 gives 4080 >> 8 = 15 and 65535 gives 1048560 >> 16 = 15, so the top value
  // stays in the last bin. Up to 256 bins the result fits a byte.
  return static_cast<std::uint8_t>((static_cast<unsigned long long>(v) *
                                    static_cast<unsigned long long>(bins)) >> depth);
}

// T must match the sample type of the matrix, since ptr<T> only reinterprets the row. Rows are
// read in OpenCV's order and written column by column: in a 2 x 3 image, row 1, column 2 goes to
// index 1 + 2 * 2 = 5.
template <class T>
void to_doubles(const cv::Mat& grey, double divisor, std::vector<double>& out) {
  const std::size_t M = static_cast<std::size_t>(grey.rows), N = static_cast<std::size_t>(grey.cols);
  out.resize(M * N);
  for (std::size_t r = 0; r < M; ++r) {
    const T* row = grey.ptr<T>(static_cast<int>(r));
    for (std::size_t c = 0; c < N; ++c) out[r + c * M] = static_cast<double>(row[c]) / divisor;
  }
}

// Planes in the order asked for (OpenCV's channel index per plane), quantised.
template <class T>
void to_bytes(const cv::Mat& image, const std::vector<int>& planes, int bins, int depth,
              std::vector<std::uint8_t>& out) {
  const std::size_t M = static_cast<std::size_t>(image.rows),
                    N = static_cast<std::size_t>(image.cols);
  const std::size_t cn = static_cast<std::size_t>(image.channels());
  out.resize(M * N * planes.size());
  for (std::size_t p = 0; p < planes.size(); ++p) {
    // The planes lie one after the other, M * N bytes each, and each is column-major like the
    // output of to_doubles.
    std::uint8_t* plane = out.data() + p * M * N;
    for (std::size_t r = 0; r < M; ++r) {
      const T* row = image.ptr<T>(static_cast<int>(r));
      for (std::size_t c = 0; c < N; ++c) {
        const T v = row[c * cn + static_cast<std::size_t>(planes[p])];
        // With bins 0 the cast keeps the value only for 8-bit samples. decode_image refuses 16-bit
        // images with bins 0 before it gets here.
        plane[r + c * M] = bins == 0 ? static_cast<std::uint8_t>(v) : quantise(v, bins, depth);
      }
    }
  }
}

// Every failure in decode_image leaves through this, so a refused image has ok false, a reason and
// no data.
DecodedImage refuse(std::string why) {
  DecodedImage d;
  d.refusal = std::move(why);
  return d;
}

}  // namespace

void set_decoder_pixel_limit(unsigned long long max_pixels) {
  // OpenCV reads this once, at its first decode.
  setenv("OPENCV_IO_MAX_IMAGE_PIXELS", std::to_string(max_pixels).c_str(), 1);
}

DecodedImage decode_image(const std::uint8_t* data, std::size_t size, const DecodeRequest& req) {
  if (size == 0) return refuse("empty file (0 bytes)");
  if (size > static_cast<std::size_t>(INT_MAX)) return refuse("file too large to decode (2 GiB or more)");
  const Header h = read_header(data, size);
  if (h.known) {
    if (!h.refusal.empty()) return refuse(h.refusal);
    if (h.width * h.height > req.max_pixels)
      return refuse("the header claims " + std::to_string(h.width) + " x " +
                    std::to_string(h.height) + " pixels, more than the limit of " +
                    std::to_string(req.max_pixels) + " (--max-pixels)");
  } else if (size >= 132 && std::equal(data + 128, data + 132, "DICM")) {
    // OpenCV hands these to its DICOM reader, which ends the whole process
    // (a failed assertion) on some malformed files.
    return refuse("DICOM files are not decoded (the DICOM reader OpenCV uses aborts on malformed files)");
  }

  const bool colour = req.kind == InputKind::QuantisedBytes && req.channels == 3;
  const int flags = cv::IMREAD_ANYDEPTH | cv::IMREAD_IGNORE_ORIENTATION |
                    (colour || h.read_as_colour ? cv::IMREAD_COLOR : cv::IMREAD_ANYCOLOR);
  cv::Mat image;
  try {
    const cv::Mat buffer(1, static_cast<int>(size), CV_8U, const_cast<std::uint8_t*>(data));
    image = cv::imdecode(buffer, flags);
  } catch (const cv::Exception& e) {
    return refuse("cannot decode: " + e.err +
                  " (a header claiming more pixels than --max-pixels is refused here)");
  }
  if (image.empty()) return refuse("cannot decode (not an image file OpenCV reads, or corrupt)");
  const int depth = image.depth() == CV_8U ? 8 : image.depth() == CV_16U ? 16 : 0;
  if (depth == 0) return refuse("unsupported sample type (only 8- and 16-bit images are converted)");
  if (static_cast<unsigned long long>(image.rows) * static_cast<unsigned long long>(image.cols) >
      req.max_pixels)
    return refuse("the image has more pixels than the limit of " + std::to_string(req.max_pixels) +
                  " (--max-pixels)");

  DecodedImage out;
  out.depth = depth;
  out.extents = {static_cast<std::size_t>(image.rows), static_cast<std::size_t>(image.cols)};
  const std::string depth_text = std::to_string(depth) + "-bit";
  const std::string full = depth == 8 ? "255" : "65535";
  const std::string levels = depth == 8 ? "256" : "65536";
  const std::string grey_rule =
      "grey: colour files through OpenCV cvtColor BGR to grey ((9798 R + 19235 G + 3735 B + 16384) "
      "/ 32768 rounded down), alpha dropped, EXIF orientation ignored; " + depth_text + " samples";

  if (colour) {
    if (req.bins == 0 && depth != 8)
      return refuse("a 16-bit image cannot be passed unquantised (bins 0) as uint8");
    const std::vector<int> rgb = {2, 1, 0};
    if (depth == 8)
      to_bytes<std::uint8_t>(image, rgb, req.bins, depth, out.bytes);
    else
      to_bytes<std::uint16_t>(image, rgb, req.bins, depth, out.bytes);
    out.extents.push_back(3);
    out.conversion = "colour: planes red, green, blue (a grey file gives three equal planes), "
                     "EXIF orientation ignored; " + depth_text + " samples; " +
                     (req.bins == 0 ? std::string("values as they are, as uint8")
                                    : "floor(value * " + std::to_string(req.bins) + " / " +
                                          levels + ") as uint8");
    out.ok = true;
    return out;
  }

  cv::Mat grey;
  if (image.channels() == 1)
    grey = image;
  else
    cv::cvtColor(image, grey, image.channels() == 4 ? cv::COLOR_BGRA2GRAY : cv::COLOR_BGR2GRAY);

  if (req.kind == InputKind::GreyDouble) {
    if (req.full_scale == 255) {
      // 0..255: 8-bit samples as they are (double(imread(f))), 16-bit ones
      // divided by 257, which takes 65535 to 255.
      if (depth == 8)
        to_doubles<std::uint8_t>(grey, 1.0, out.doubles);
      else
        to_doubles<std::uint16_t>(grey, 257.0, out.doubles);
      out.conversion = grey_rule + (depth == 8 ? ", as they are in double (0..255)"
                                               : ", divided by 257 in double (0..255)");
    } else {
      if (depth == 8)
        to_doubles<std::uint8_t>(grey, 255.0, out.doubles);
      else
        to_doubles<std::uint16_t>(grey, 65535.0, out.doubles);
      out.conversion = grey_rule + ", divided by " + full + " in double (0..1)";
    }
  } else {
    if (req.bins == 0 && depth != 8)
      return refuse("a 16-bit image cannot be passed unquantised (bins 0) as uint8");
    if (depth == 8)
      to_bytes<std::uint8_t>(grey, {0}, req.bins, depth, out.bytes);
    else
      to_bytes<std::uint16_t>(grey, {0}, req.bins, depth, out.bytes);
    out.conversion = grey_rule + "; " +
                     (req.bins == 0 ? std::string("values as they are, as uint8")
                                    : "floor(value * " + std::to_string(req.bins) + " / " +
                                          levels + ") as uint8");
  }
  out.ok = true;
  return out;
}

}  // namespace imfeat_batch
