#include "core/session.h"

#include <climits>

uint32_t bitmap_row_size(const BITMAPINFOHEADER& header) {
    const uint64_t bits = static_cast<uint64_t>(header.biBitCount) *
                          static_cast<uint64_t>(static_cast<uint32_t>(header.biWidth));
    return static_cast<uint32_t>(((bits + 31) / 32) * 4);
}

uint32_t row_data_size(const BITMAPINFOHEADER& header) {
    const uint64_t bits = static_cast<uint64_t>(header.biBitCount) *
                          static_cast<uint64_t>(static_cast<uint32_t>(header.biWidth));
    return static_cast<uint32_t>((bits + 7) / 8);
}

bool image_is_supported(const BITMAPINFOHEADER& header) {
    switch (header.biBitCount) {
        case 1:
        case 4:
        case 8:
        case 24:
            break;
        default:
            return false;
    }
    if (header.biWidth <= 0 || header.biHeight <= 0) return false;
    // Row data of the whole image must stay within signed 32-bit sizes, so that
    // no later size, count or offset computation can overflow.
    const uint64_t bits = static_cast<uint64_t>(header.biBitCount) *
                          static_cast<uint64_t>(header.biWidth);
    const uint64_t rowSize = ((bits + 31) / 32) * 4;
    return rowSize * static_cast<uint64_t>(header.biHeight) <= static_cast<uint64_t>(INT32_MAX);
}
