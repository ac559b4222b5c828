// Histogram routines of the scale saliency tool (see Hists.h).
#include "Hists.h"

namespace {

// Adds `gain` to bin `bin`, noting the bin in fresh when it becomes occupied.
template <class Count>
inline void add(Count* hist, int bin, Count gain, int* fresh, int& n) {
  // The count is read before the update, since afterwards a newly occupied bin could not be told
  // from an old one.
  const Count before = hist[bin];
  hist[bin] = before + gain;
  // Two samples of value 7 in an empty bin list 7 once: the second finds a count of 1. A zero gain
  // leaves the bin unlisted, so a later positive one can still list it.
  if (fresh && before == 0 && gain > 0) fresh[n++] = bin;
}

}  // namespace

int HistUint8_1DOpt4(const std::uint8_t* base, int* hist, const std::ptrdiff_t* off, int count,
                     int* fresh) {
  int n = 0;
  for (int i = 0; i < count; ++i) add(hist, base[off[i]], 1, fresh, n);
  return n;
}

int HistUint8_1DOpt3Parz(const std::uint8_t* base, int* hist, const std::ptrdiff_t* off,
                         int count, int* fresh) {
  int n = 0;
  for (int i = 0; i < count; ++i) add(hist, base[off[i]], 1, fresh, n);
  return n;
}

int HistUint8_1DOpt4AA(const std::uint8_t* base, std::int64_t* hist, const std::ptrdiff_t* off,
                       const int* weight, int count, int* fresh) {
  int n = 0;
  // The weight is widened because add deduces Count from both the bins and the gain, and the two
  // must agree.
  for (int i = 0; i < count; ++i)
    add(hist, base[off[i]], static_cast<std::int64_t>(weight[i]), fresh, n);
  return n;
}

int HistUint8_2DOpt4(const std::uint8_t* base1, const std::uint8_t* base2, int* hist,
                     const std::ptrdiff_t* off, int count, int b, int* fresh) {
  int n = 0;
  for (int i = 0; i < count; ++i) {
    const std::ptrdiff_t o = off[i];
    // With b = 16, values 3 and 2 give bin 3 + 2*16 = 35. Values below b keep pairs distinct and
    // within b*b bins.
    add(hist, base1[o] + base2[o] * b, 1, fresh, n);
  }
  return n;
}

int HistUint8_3DOpt4(const std::uint8_t* base1, const std::uint8_t* base2,
                     const std::uint8_t* base3, int* hist, const std::ptrdiff_t* off, int count,
                     int b, int* fresh) {
  int n = 0;
  for (int i = 0; i < count; ++i) {
    const std::ptrdiff_t o = off[i];
    // With b = 16, values 3, 2 and 1 give 3 + (2 + 16)*16 = 291, within b*b*b bins.
    add(hist, base1[o] + (base2[o] + base3[o] * b) * b, 1, fresh, n);
  }
  return n;
}
