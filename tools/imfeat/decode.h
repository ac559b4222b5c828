// Decoding of one image file held in memory and its conversion into the input
// array of a command. One function over a byte buffer, so that the batch
// program and a fuzz target call the same code.
//
// Conversion rules (the README states them; every output file stores the
// text of `conversion`):
//  - Decoded by OpenCV's imgcodecs with EXIF orientation ignored (as Octave's
//    imread), 8- or 16-bit samples; other sample types are refused.
//  - Grey input (tamrisk, drimmel, points; Quorvane by default): a colour
//    image is turned grey by OpenCV's cvtColor (BGR to grey, alpha dropped),
//    then, in double, every sample on the scale the command expects: 0..1 for
//    drimmel and points (divided by 255, or 65535 for 16-bit files), 0..255
//    for tamrisk, whose absolute magnitude threshold is made for that scale
//    (8-bit samples as they are, 16-bit ones divided by 257); or, for Quorvane, quantised as floor(value * bins / 2^depth) into uint8
//    (bins 0, the Parzen variant: 8-bit values as they are).
//  - Quorvane with channels 3: the colour planes in the order red, green,
//    blue (a grey file gives three equal planes), each quantised as above.
//  - A header that claims more than max_pixels pixels is refused before any
//    pixel is decoded; PNG and JPEG files that end before their last chunk or
//    their end-of-image marker are refused as truncated. DICOM files (DICM at
//    byte 128) are refused undecoded.
#ifndef IMFEAT_BATCH_DECODE_H
#define IMFEAT_BATCH_DECODE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace imfeat_batch {

enum class InputKind {
  GreyDouble,      // tamrisk, drimmel, points
  QuantisedBytes,  // Quorvane
};

struct DecodeRequest {
  InputKind kind = InputKind::GreyDouble;
  int channels = 1;  // Quorvane: 1 (grey) or 3 (red, green, blue)
  int bins = 16;     // Quorvane: floor(value * bins / 2^depth); 0: values as they are
  // GreyDouble: the value of a full-scale sample, 1 (0..1) or 255 (0..255).
  double full_scale = 1;
  unsigned long long max_pixels = 1ull << 28;
};

struct DecodedImage {
  bool ok = false;
  std::string refusal;  // why not, when !ok
  // Column-major, as a host holds it: rows x cols (x channels).
  std::vector<std::size_t> extents;
  std::vector<double> doubles;       // GreyDouble
  std::vector<std::uint8_t> bytes;   // QuantisedBytes
  int depth = 8;                     // bits per sample of the file
  std::string conversion;            // the rule applied, in words
  // What the decoder wrote on standard error for this image, line by line
  // (filled by the caller that captured it; decode_image leaves it empty).
  std::vector<std::string> decoder_messages;
};

DecodedImage decode_image(const std::uint8_t* data, std::size_t size, const DecodeRequest& request);

// Sets OpenCV's own limit on the pixels of a decoded image (a backstop for the
// formats whose headers decode_image does not read itself). Call once, before
// the first decode.
void set_decoder_pixel_limit(unsigned long long max_pixels);

}  // namespace imfeat_batch

#endif
