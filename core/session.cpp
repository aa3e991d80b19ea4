#include "core/session.h"

#include <climits>

namespace {

uint64_t bits_per_row(const BITMAPINFOHEADER& header) {
    return static_cast<uint64_t>(header.biBitCount) *
           static_cast<uint64_t>(static_cast<uint32_t>(header.biWidth));
}

uint64_t padded_row_size(const BITMAPINFOHEADER& header) {
    return ((bits_per_row(header) + 31) / 32) * 4;
}

bool image_size_fits(const BITMAPINFOHEADER& header) {
    if (header.biWidth <= 0 || header.biHeight <= 0) return false;
    // Row data of the whole image must stay within signed 32-bit sizes, so that
    // no later size, count or offset computation can overflow.
    return padded_row_size(header) * static_cast<uint64_t>(header.biHeight) <=
           static_cast<uint64_t>(INT32_MAX);
}

}  // namespace

uint32_t bitmap_row_size(const BITMAPINFOHEADER& header) {
    return static_cast<uint32_t>(padded_row_size(header));
}

uint32_t row_data_size(const BITMAPINFOHEADER& header) {
    return static_cast<uint32_t>((bits_per_row(header) + 7) / 8);
}

uint32_t table_colors_used(const BITMAPINFOHEADER& header) {
    const uint32_t full = header.biBitCount < 32 ? 1u << header.biBitCount : 0;
    return header.biClrUsed != 0 && header.biClrUsed < full ? header.biClrUsed : full;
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
    return image_size_fits(header);
}

bool has_deep_samples(const BITMAPINFOHEADER& header) {
    return header.biBitCount == 16 || header.biBitCount == 48;
}

bool deep_image_is_supported(const BITMAPINFOHEADER& header) {
    return has_deep_samples(header) && image_size_fits(header);
}

bool has_cmyk_samples(const BITMAPINFOHEADER& header) {
    return header.biBitCount == 32;
}

bool cmyk_image_is_supported(const BITMAPINFOHEADER& header) {
    return has_cmyk_samples(header) && image_size_fits(header);
}
