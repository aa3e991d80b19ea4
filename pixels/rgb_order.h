// The bitmap stores 24-bit pixels blue, green, red; the plug-in's DCT and LZW
// paths hand their coders red, green, blue, and the image readers turn the
// rows of their files into the bitmap's order. A library of its own below both.
#pragma once

#include <cstddef>
#include <cstdint>

// Copies `width` pixels from `source` to `destination`, reversing each pixel's
// three bytes. The two ranges must not overlap. Writes exactly 3 × width bytes.
void copy_reversing_pixels(const uint8_t* source, uint8_t* destination, uint32_t width);

// One way of making that copy. The processor's features decide, once, which
// one copy_reversing_pixels uses.
struct PixelReversal {
    const char* name;
    void (*copy)(const uint8_t* source, uint8_t* destination, uint32_t width);
};

// The ways this processor can run, the portable loop first and the one
// copy_reversing_pixels uses last.
const PixelReversal* pixel_reversals(size_t* count);
