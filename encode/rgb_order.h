// The bitmap stores 24-bit pixels blue, green, red; the DCT and LZW paths hand
// their coders red, green, blue.
#pragma once

#include <cstdint>

// Copies `width` pixels from `source` to `destination`, reversing each pixel's
// three bytes. The two ranges must not overlap.
void copy_reversing_pixels(const uint8_t* source, uint8_t* destination, uint32_t width);
