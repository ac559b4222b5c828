// Fuzz target of the batch program's decoding and conversion step,
// imfeat_batch::decode_image. The first four bytes of an input choose the
// request, the rest is the image file:
//   byte 0   bit 0: the kind (0 grey doubles, 1 Quorvane's quantised bytes),
//            bit 1: channels 3 instead of 1 (Quorvane only)
//   byte 1-2 bins, little-endian, modulo 257 (0..256, what imfeat passes on)
//   byte 3   max_pixels: 2^(b % 21) + (b / 21) % 3 - 1, at least 1 (so 1 .. 2^20 + 1,
//            with the neighbours of every power of two)
// The call must return, without an exception, a result that keeps the
// contract decode.h states; anything else aborts. Crashes, sanitizer reports,
// leaks and timeouts are caught by the fuzzer or the sanitizer runtime.
//
// Built with libFuzzer in the fuzz build and with replay_main.cpp in the normal
// builds, like the command targets.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "decode.h"

namespace {

using imfeat_batch::DecodedImage;
using imfeat_batch::DecodeRequest;
using imfeat_batch::InputKind;

// OpenCV's own pixel limit, set once; every request's max_pixels is at most
// this (larger images are work, not faults: a 4 KB JPEG can claim 2^28 pixels).
const unsigned long long kDecoderLimit = (1ull << 20) + 1;

[[noreturn]] void fail(const char* what, const DecodeRequest& q, const DecodedImage& d) {
  std::fprintf(stderr,
               "FINDING (imfeat_decode): %s\n  request: kind %d channels %d bins %d max_pixels %llu\n"
               "  ok %d depth %d extents %zu refusal '%s'\n",
               what, static_cast<int>(q.kind), q.channels, q.bins, q.max_pixels, d.ok ? 1 : 0,
               d.depth, d.extents.size(), d.refusal.c_str());
  std::abort();
}

bool starts_with(const std::uint8_t* d, std::size_t n, const char* sig, std::size_t k) {
  if (n < k) return false;
  for (std::size_t i = 0; i < k; ++i)
    if (d[i] != static_cast<std::uint8_t>(sig[i])) return false;
  return true;
}

void check(const std::uint8_t* file, std::size_t size, const DecodeRequest& q, const DecodedImage& d) {
  if (!d.ok) {
    if (d.refusal.empty()) fail("a refusal without a reason", q, d);
    // PNG, JPEG and BMP headers are read before decoding: a file of these
    // formats that gets past that check must not be refused for its size
    // after its pixels were decoded.
    const bool header_read = starts_with(file, size, "\x89PNG\r\n\x1a\n", 8) ||
                             starts_with(file, size, "\xff\xd8\xff", 3) ||
                             starts_with(file, size, "BM", 2);
    if (header_read && d.refusal.rfind("the image has more pixels than the limit", 0) == 0)
      fail("pixels were decoded although the file claims more than max_pixels", q, d);
    return;
  }
  if (!d.refusal.empty()) fail("a decoded image with a refusal", q, d);
  if (d.conversion.empty()) fail("a decoded image without its conversion rule", q, d);
  if (d.depth != 8 && d.depth != 16) fail("a depth other than 8 or 16", q, d);
  const bool colour = q.kind == InputKind::QuantisedBytes && q.channels == 3;
  if (d.extents.size() != (colour ? 3u : 2u)) fail("extents of the wrong rank", q, d);
  if (colour && d.extents[2] != 3) fail("a colour image without three planes", q, d);
  const unsigned long long rows = d.extents[0], cols = d.extents[1];
  if (rows == 0 || cols == 0) fail("an empty image reported as decoded", q, d);
  if (rows * cols > q.max_pixels) fail("more pixels than max_pixels", q, d);
  const std::size_t count = static_cast<std::size_t>(rows * cols) * (colour ? 3u : 1u);
  if (q.kind == InputKind::GreyDouble) {
    if (d.doubles.size() != count || !d.bytes.empty()) fail("data size does not match the extents", q, d);
    for (double v : d.doubles)
      if (!(v >= 0 && v <= 1)) fail("a grey value outside 0..1", q, d);
  } else {
    if (d.bytes.size() != count || !d.doubles.empty()) fail("data size does not match the extents", q, d);
    if (q.bins == 0 && d.depth != 8) fail("a 16-bit image passed unquantised", q, d);
    if (q.bins > 0)
      for (std::uint8_t v : d.bytes)
        if (v >= q.bins) fail("a quantised value outside 0..bins-1", q, d);
  }
  // The values, for 8-bit files: the same file as bytes with bins 0 (the
  // samples as they are) and with bins 256 (floor(v * 256 / 256) = v) must
  // agree, and every other result follows from those samples: floor(v * bins
  // / 256) for bins 1..255, v / 255 for grey doubles.
  if (d.depth != 8) return;
  DecodeRequest raw = q;
  raw.kind = InputKind::QuantisedBytes;
  raw.channels = colour ? 3 : 1;
  raw.bins = 0;
  const DecodedImage v = imfeat_batch::decode_image(file, size, raw);
  if (!v.ok || v.bytes.size() != count) fail("the samples as they are (bins 0) refused or of another size", q, d);
  raw.bins = 256;
  const DecodedImage w = imfeat_batch::decode_image(file, size, raw);
  if (!w.ok || w.bytes != v.bytes) fail("bins 0 and bins 256 differ for an 8-bit file", q, d);
  for (std::size_t k = 0; k < count; ++k) {
    if (q.kind == InputKind::GreyDouble) {
      if (d.doubles[k] != v.bytes[k] / 255.0) fail("a grey value other than the sample / 255", q, d);
    } else if (q.bins > 0) {
      if (d.bytes[k] != (v.bytes[k] * q.bins) >> 8) fail("a quantised value other than floor(v * bins / 256)", q, d);
    } else if (d.bytes[k] != v.bytes[k]) {
      fail("bins 0 gave other values on a second call", q, d);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool limited = (imfeat_batch::set_decoder_pixel_limit(kDecoderLimit), true);
  (void)limited;
  if (size < 4) return -1;
  DecodeRequest q;
  q.kind = (data[0] & 1) ? InputKind::QuantisedBytes : InputKind::GreyDouble;
  q.channels = (data[0] & 2) ? 3 : 1;
  q.bins = (data[1] | (data[2] << 8)) % 257;
  const unsigned long long mp = (1ull << (data[3] % 21)) + (data[3] / 21) % 3;
  q.max_pixels = mp > 1 ? mp - 1 : 1;
  const std::uint8_t* file = data + 4;
  const std::size_t n = size - 4;
  DecodedImage d;
  try {
    d = imfeat_batch::decode_image(file, n, q);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "FINDING (imfeat_decode): an exception left decode_image: %s\n", e.what());
    std::abort();
  } catch (...) {
    std::fprintf(stderr, "FINDING (imfeat_decode): an exception left decode_image\n");
    std::abort();
  }
  if (std::getenv("FUZZ_DESCRIBE"))
    std::fprintf(stderr, "kind %d channels %d bins %d max_pixels %llu: %s\n",
                 static_cast<int>(q.kind), q.channels, q.bins, q.max_pixels,
                 d.ok ? d.conversion.c_str() : d.refusal.c_str());
  check(file, n, q, d);
  return 0;
}
