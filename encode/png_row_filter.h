// PNG row filters chosen the way libpng chooses them when it is given all five:
// the filter whose bytes, read as signed, have the smallest sum of absolute
// values, the earlier filter on a tie (None, Sub, Up, Average, Paeth).
#pragma once

#include <cstddef>
#include <cstdint>

// The filter-type bits, as libpng names them in png_set_filter.
constexpr uint8_t kPngFilterNone = 0x08;
constexpr uint8_t kPngFilterSub = 0x10;
constexpr uint8_t kPngFilterUp = 0x20;
constexpr uint8_t kPngFilterAverage = 0x40;
constexpr uint8_t kPngFilterPaeth = 0x80;
constexpr uint8_t kPngAllFilters = 0xF8;

struct PngRowFilter {
    size_t rowBytes;     // bytes of a row's pixels
    size_t pixelBytes;   // the distance to the byte on the left: whole bytes of a pixel, at least 1
    uint8_t filters;     // the filters tried
    uint8_t* candidate;  // two rows of rowBytes + 1 bytes each, the filter's own
    uint8_t* spare;
};

// The filters libpng tries for an image: all five when `adaptive`, else None.
// A row without a row above it (a one-row image) or a pixel on its left (a
// one-pixel-wide image) leaves out the filters that would need one.
uint8_t png_filters_for(bool adaptive, uint32_t width, uint32_t height);

// `line` and `previous` hold a filter-type byte (line[0] is written) and then
// rowBytes bytes of pixels; `previous` is the row above, all zero above the
// first row. Returns rowBytes + 1 bytes, the chosen filter type first: `line`
// itself for None, else one of the filter's two rows.
const uint8_t* filter_png_row(PngRowFilter& filter, uint8_t* line, const uint8_t* previous);

// A row of 8-bit palette indices, whose values are no magnitudes for the sums
// above: None, or Up when that leaves fewer places where a byte differs from
// the one on its left (None on a tie). A row that repeats the one above, or
// repeats it but for a few marks, so becomes zeros; a dithered row keeps its
// indices, whose differences would be noise. Same arguments and result as
// filter_png_row.
const uint8_t* filter_indexed_row(PngRowFilter& filter, uint8_t* line, const uint8_t* previous);

// One filter over `count` bytes of a row (`above` the row above, `left` the
// distance to the byte on the left): writes the filtered bytes to `out` and
// returns the sum of their magnitudes, or, once that passes `limit`, any sum
// above it (the bytes are then incomplete).
using PngFilterKernel = size_t (*)(const uint8_t* row, const uint8_t* above, size_t count,
                                   size_t left, uint8_t* out, size_t limit);

// One way of running the filters, the same bytes and choice every way. The
// processor's features decide, once, which one filter_png_row uses.
struct PngFilterKernels {
    const char* name;
    size_t (*sum)(const uint8_t* bytes, size_t count);  // None: the row's own magnitudes
    PngFilterKernel sub, up, average, paeth;
};

// The ways this processor can run, the portable loops first and the ones
// filter_png_row uses last.
const PngFilterKernels* png_filter_kernels(size_t* count);

// filter_png_row through the given kernels.
const uint8_t* filter_png_row_with(const PngFilterKernels& kernels, PngRowFilter& filter,
                                   uint8_t* line, const uint8_t* previous);
