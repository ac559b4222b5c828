// Histogram routines of the scale saliency tool: each adds the samples of one
// ring (a list of offsets from a base byte) to a histogram that the caller
// clears once per pixel. The pixel values are the bin numbers; callers make
// sure every value is below the bin count.
//
// Every routine can also report the bins that the ring made occupied (count
// going from 0 to above 0): with a non-null `fresh` (room for `count` bins) it
// lists them there, in the order met, and returns how many there are. With a
// null `fresh` it returns 0.
#ifndef QUORVANE_HISTS_H
#define QUORVANE_HISTS_H

#include <cstddef>
#include <cstdint>

// Plain rings: bin base[off[i]] gains 1.
int HistUint8_1DOpt4(const std::uint8_t* base, int* hist, const std::ptrdiff_t* off, int count,
                     int* fresh = nullptr);

// The Parzen variant's routine; the same counting as HistUint8_1DOpt4.
int HistUint8_1DOpt3Parz(const std::uint8_t* base, int* hist, const std::ptrdiff_t* off,
                         int count, int* fresh = nullptr);

// Soft rings: bin base[off[i]] gains weight[i]. The offsets are relative to the
// centre pixel and may be negative. Sums of weights pass 2^31 for large
// regions, hence the 64-bit bins.
int HistUint8_1DOpt4AA(const std::uint8_t* base, std::int64_t* hist, const std::ptrdiff_t* off,
                       const int* weight, int count, int* fresh = nullptr);

// Joint histograms of two and three channels with b bins per channel: bin
// c1 + c2*b, and c1 + (c2 + c3*b)*b, where ck is channel k's base[off[i]].
int HistUint8_2DOpt4(const std::uint8_t* base1, const std::uint8_t* base2, int* hist,
                     const std::ptrdiff_t* off, int count, int b, int* fresh = nullptr);
int HistUint8_3DOpt4(const std::uint8_t* base1, const std::uint8_t* base2,
                     const std::uint8_t* base3, int* hist, const std::ptrdiff_t* off, int count,
                     int b, int* fresh = nullptr);

#endif
