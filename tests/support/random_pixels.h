// Random test pictures as a host holds them, from one seeded std::mt19937
// (which gives the same numbers everywhere): colour table entries first, then
// the rows from the top. Only the standard library and vrxdl.h are used, so
// that the Windows test host compiles it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "vrxdl.h"

namespace random_pixels {

// Bytes of a row padded to a multiple of 4, as the host stores it.
inline uint32_t padded_row_size(int32_t width, uint16_t bits) {
    return static_cast<uint32_t>((static_cast<uint64_t>(bits) * static_cast<uint32_t>(width) + 31) /
                                 32 * 4);
}

// `count` entries, blue, green and red drawn in that order.
inline std::vector<RGBQUAD> colors(std::mt19937& random, size_t count) {
    std::vector<RGBQUAD> table;
    for (size_t i = 0; i < count; ++i) {
        RGBQUAD color{};
        color.rgbBlue = static_cast<uint8_t>(random());
        color.rgbGreen = static_cast<uint8_t>(random());
        color.rgbRed = static_cast<uint8_t>(random());
        table.push_back(color);
    }
    return table;
}

// Top-down rows of `bits`-bit pixels, padded to 4 bytes: indices of 4- and
// 8-bit pictures below `indexLimit`, the padding bits past the last pixel and
// the padding bytes zero.
inline std::vector<uint8_t> top_down_rows(std::mt19937& random, int32_t width, int32_t height,
                                          uint16_t bits, uint32_t indexLimit) {
    const uint32_t rowSize = padded_row_size(width, bits);
    std::vector<uint8_t> rows(static_cast<size_t>(rowSize) * height, 0);
    const auto used = static_cast<uint32_t>((static_cast<uint64_t>(width) * bits + 7) / 8);
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* row = rows.data() + static_cast<size_t>(y) * rowSize;
        for (uint32_t i = 0; i < used; ++i) row[i] = static_cast<uint8_t>(random());
        if (bits == 4 || bits == 8) {
            for (int32_t x = 0; x < width; ++x) {
                if (bits == 8) {
                    row[x] = static_cast<uint8_t>(row[x] % indexLimit);
                } else {
                    uint8_t& byte = row[x / 2];
                    const int shift = x % 2 == 0 ? 4 : 0;
                    const auto index = static_cast<uint8_t>(((byte >> shift) & 0x0F) % indexLimit);
                    byte = static_cast<uint8_t>((byte & ~(0x0F << shift)) | (index << shift));
                }
            }
        }
        if (bits < 8 && (width * bits) % 8 != 0) {
            const int keep = (width * bits) % 8;
            row[used - 1] = static_cast<uint8_t>(row[used - 1] & (0xFF << (8 - keep)));
        }
    }
    return rows;
}

}  // namespace random_pixels
