#include "readers/orientation.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "readers/reader_support.h"

namespace reader {
namespace {

constexpr uint16_t kOrientationTag = 274;
constexpr uint16_t kShortType = 3;
constexpr uint16_t kLongType = 4;

uint32_t field(const uint8_t* bytes, size_t count, bool bigEndian) {
    uint32_t value = 0;
    for (size_t i = 0; i < count; ++i) {
        const size_t at = bigEndian ? i : count - 1 - i;
        value = value << 8 | bytes[at];
    }
    return value;
}

// ---- Pixels of host rows ----------------------------------------------------------

uint32_t pixel_at(const uint8_t* row, uint16_t bits, uint32_t x) {
    switch (bits) {
        case 1:
            return (row[x / 8] >> (7 - x % 8)) & 1u;
        case 4:
            return x % 2 == 0 ? row[x / 2] >> 4 : row[x / 2] & 0x0Fu;
        case 8:
            return row[x];
        case 32: {
            uint32_t value = 0;
            std::memcpy(&value, row + 4 * static_cast<size_t>(x), 4);
            return value;
        }
        default: {
            const uint8_t* p = row + 3 * static_cast<size_t>(x);
            return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16;
        }
    }
}

// Rows to be set start zeroed: 1- and 4-bit pixels are or-ed in.
void set_pixel(uint8_t* row, uint16_t bits, uint32_t x, uint32_t value) {
    switch (bits) {
        case 1:
            row[x / 8] = static_cast<uint8_t>(row[x / 8] | value << (7 - x % 8));
            break;
        case 4:
            row[x / 2] = static_cast<uint8_t>(row[x / 2] | (x % 2 == 0 ? value << 4 : value));
            break;
        case 8:
            row[x] = static_cast<uint8_t>(value);
            break;
        case 32:
            std::memcpy(row + 4 * static_cast<size_t>(x), &value, 4);
            break;
        default: {
            uint8_t* p = row + 3 * static_cast<size_t>(x);
            p[0] = static_cast<uint8_t>(value);
            p[1] = static_cast<uint8_t>(value >> 8);
            p[2] = static_cast<uint8_t>(value >> 16);
            break;
        }
    }
}

void mirror_row(uint8_t* row, uint16_t bits, uint32_t width, std::vector<uint8_t>& scratch) {
    if (bits == 8) {
        std::reverse(row, row + width);
        return;
    }
    if (bits == 24) {
        for (uint32_t left = 0, right = width - 1; left < right; ++left, --right) {
            uint8_t* a = row + 3 * static_cast<size_t>(left);
            uint8_t* b = row + 3 * static_cast<size_t>(right);
            std::swap(a[0], b[0]);
            std::swap(a[1], b[1]);
            std::swap(a[2], b[2]);
        }
        return;
    }
    const size_t bytes = (static_cast<size_t>(width) * bits + 7) / 8;
    scratch.assign(bytes, 0);
    for (uint32_t x = 0; x < width; ++x)
        set_pixel(scratch.data(), bits, width - 1 - x, pixel_at(row, bits, x));
    std::memcpy(row, scratch.data(), bytes);
}

const char* orientation_words(int orientation) {
    switch (orientation) {
        case 2:
            return "mirrored";
        case 3:
            return "turned half round";
        case 4:
            return "flipped upside down";
        case 5:
            return "turned a quarter left and mirrored";
        case 6:
            return "turned a quarter right";
        case 7:
            return "turned a quarter right and mirrored";
        default:
            return "turned a quarter left";
    }
}

ImageInfo shown_info(const ImageInfo& stored, int orientation, const char* tagName) {
    ImageInfo info = stored;
    BITMAPINFOHEADER& header = info.header;
    if (swaps_sides(orientation)) {
        std::swap(header.biWidth, header.biHeight);
        std::swap(header.biXPelsPerMeter, header.biYPelsPerMeter);
        header.biSizeImage = bitmap_row_size(header.biWidth, header.biBitCount) *
                             static_cast<uint32_t>(header.biHeight);
    }
    info.notes.push_back(std::string(orientation_words(orientation)) + " by its " + tagName +
                         " orientation " + std::to_string(orientation));
    return info;
}

// Shows the stored rows as the orientation says. Mirroring goes row by row, and
// so do orientations 3 and 4 when the rows come bottom-up already; every other
// orientation needs rows from the other end first, or a column for each row, and
// holds the stored picture whole. A picture's alpha goes the same way as its
// colours: mirrored with them, or held whole beside them.
class OrientedSource : public ImageSource {
public:
    // `orientation_` is what is still to be done: 1 nothing (the note only), 2 a
    // mirror, and the tag's own value otherwise.
    OrientedSource(std::unique_ptr<ImageSource> stored, int tagValue, const char* tagName,
                   int stillToDo)
        : ImageSource(shown_info(stored->info(), tagValue, tagName)),
          stored_(std::move(stored)),
          orientation_(stillToDo) {}

protected:
    bool read_next(uint8_t* destination, uint32_t rowCount, std::ptrdiff_t rowStride,
                   std::string& error) override {
        const BITMAPINFOHEADER& shown = info().header;
        const auto width = static_cast<uint32_t>(shown.biWidth);
        const AlphaRows alpha = alpha_rows();
        if (orientation_ == 1)
            return stored_->read_rows(destination, rowCount, rowStride, error, alpha);
        if (orientation_ == 2) {
            if (!stored_->read_rows(destination, rowCount, rowStride, error, alpha)) return false;
            for (uint32_t i = 0; i < rowCount; ++i) {
                mirror_row(destination + rowStride * i, shown.biBitCount, width, scratch_);
                if (alpha.data != nullptr)
                    mirror_row(alpha.data + alpha.stride * i, 8, width, scratch_);
            }
            return true;
        }
        if (picture_.empty() && !hold_picture(error)) return false;
        for (uint32_t i = 0; i < rowCount; ++i) {
            const uint32_t y = next_row() + i;
            make_row(picture_, storedStride_, stored_->info().header.biBitCount, y,
                     destination + rowStride * i);
            if (alpha.data != nullptr)
                make_row(alphaPicture_, stored_width(), 8, y, alpha.data + alpha.stride * i);
        }
        if (next_row() + rowCount == static_cast<uint32_t>(shown.biHeight)) {
            picture_ = {};
            alphaPicture_ = {};
            stored_.reset();
        }
        return true;
    }

private:
    uint32_t stored_width() const { return static_cast<uint32_t>(stored_->info().header.biWidth); }

    bool hold_picture(std::string& error) {
        const BITMAPINFOHEADER& stored = stored_->info().header;
        const auto height = static_cast<uint32_t>(stored.biHeight);
        storedStride_ = bitmap_row_size(stored.biWidth, stored.biBitCount);
        picture_.resize(static_cast<size_t>(storedStride_) * height);
        AlphaRows alpha;
        if (info().alpha) {
            alphaPicture_.resize(static_cast<size_t>(stored_width()) * height);
            alpha = {alphaPicture_.data(), static_cast<std::ptrdiff_t>(stored_width())};
        }
        return stored_->read_rows(picture_.data(), height, storedStride_, error, alpha);
    }

    // Row `y` of the picture as shown, from `held`, the stored picture (or its
    // alpha) of `stride` bytes a row and `bits` a pixel.
    void make_row(const std::vector<uint8_t>& held, size_t stride, uint16_t bits, uint32_t y,
                  uint8_t* row) {
        const uint32_t width = stored_width();
        const auto height = static_cast<uint32_t>(stored_->info().header.biHeight);
        const auto stored_row = [&](uint32_t storedY) { return held.data() + storedY * stride; };
        const size_t bytes = (static_cast<size_t>(info().header.biWidth) * bits + 7) / 8;
        if (orientation_ == 3 || orientation_ == 4) {
            std::memcpy(row, stored_row(height - 1 - y), bytes);
            if (orientation_ == 3) mirror_row(row, bits, width, scratch_);
            return;
        }
        // A quarter turn: the row is a stored column, read down or up.
        const uint32_t column = orientation_ == 5 || orientation_ == 6 ? y : width - 1 - y;
        const bool upwards = orientation_ == 6 || orientation_ == 7;
        std::memset(row, 0, bytes);
        for (uint32_t x = 0; x < height; ++x) {
            const uint32_t storedY = upwards ? height - 1 - x : x;
            set_pixel(row, bits, x, pixel_at(stored_row(storedY), bits, column));
        }
    }

    std::unique_ptr<ImageSource> stored_;
    int orientation_;
    uint32_t storedStride_ = 0;
    std::vector<uint8_t> picture_;
    std::vector<uint8_t> alphaPicture_;  // one byte a pixel, rows of the stored width
    std::vector<uint8_t> scratch_;
};

// Bytes of a picture held whole to be turned, with its alpha (a byte a pixel)
// when `alpha`; 0 when its rows go through as they come.
uint64_t held_picture_bytes(uint32_t width, uint32_t height, uint16_t bitCount, bool alpha,
                            int orientation, bool rowsReversed) {
    if (orientation < 3 || orientation > 8 || (rowsReversed && reverses_rows(orientation)))
        return 0;
    // Larger sides are refused anyway; the bound keeps the product in range.
    const uint64_t wide = std::min(width, kMaxImageSide + 1);
    const uint64_t high = std::min(height, kMaxImageSide + 1);
    return ((wide * bitCount + 31) / 32 * 4 + (alpha ? wide : 0)) * high;
}

}  // namespace

int exif_orientation(const uint8_t* block, size_t size) {
    if (size >= 6 && std::memcmp(block, "Exif\0\0", 6) == 0) {
        block += 6;
        size -= 6;
    }
    if (size < 8) return 0;
    const bool bigEndian = block[0] == 'M' && block[1] == 'M';
    if (!bigEndian && !(block[0] == 'I' && block[1] == 'I')) return 0;
    if (field(block + 2, 2, bigEndian) != 42) return 0;
    const uint32_t directory = field(block + 4, 4, bigEndian);
    if (directory > size - 2 || directory < 8) return 0;
    const uint32_t entries = field(block + directory, 2, bigEndian);
    if (entries > (size - directory - 2) / 12) return 0;
    for (uint32_t i = 0; i < entries; ++i) {
        const uint8_t* entry = block + directory + 2 + 12 * i;
        if (field(entry, 2, bigEndian) != kOrientationTag) continue;
        // The tag is a short, but some writers store a long; readers honour both.
        const uint32_t type = field(entry + 2, 2, bigEndian);
        if ((type != kShortType && type != kLongType) || field(entry + 4, 4, bigEndian) != 1)
            return 0;
        // The value sits at the start of the 4-byte field.
        const uint32_t value = field(entry + 8, type == kShortType ? 2 : 4, bigEndian);
        return value >= 1 && value <= 8 ? static_cast<int>(value) : 0;
    }
    return 0;
}

uint64_t orientation_buffer_bytes(const ImageInfo& stored, int orientation, bool rowsReversed) {
    const BITMAPINFOHEADER& header = stored.header;
    return held_picture_bytes(static_cast<uint32_t>(header.biWidth),
                              static_cast<uint32_t>(header.biHeight), header.biBitCount,
                              stored.alpha, orientation, rowsReversed);
}

bool turn_keeps_alpha(uint32_t width, uint32_t height, uint16_t bitCount, int orientation,
                      bool rowsReversed, uint64_t heldBeside) {
    const uint64_t held =
        held_picture_bytes(width, height, bitCount, true, orientation, rowsReversed);
    return held == 0 || (heldBeside <= kMaxBufferedBytes && held <= kMaxBufferedBytes - heldBeside);
}

std::unique_ptr<ImageSource> oriented_source(std::unique_ptr<ImageSource> stored, int orientation,
                                             const char* tagName, std::string& error,
                                             bool rowsReversed) {
    if (orientation < 2 || orientation > 8) return stored;
    const ImageInfo& info = stored->info();
    if (rowsReversed && reverses_rows(orientation)) {
        return std::make_unique<OrientedSource>(std::move(stored), orientation, tagName,
                                                orientation == 3 ? 2 : 1);
    }
    const uint64_t held = orientation_buffer_bytes(info, orientation);
    if (held > kMaxBufferedBytes) {
        error = std::string(info.format) + " image " + orientation_words(orientation) + " by its " +
                tagName + " orientation " + std::to_string(orientation) +
                " must be held whole and needs " + std::to_string(held >> 20) + " MiB, more than " +
                std::to_string(kMaxBufferedBytes >> 20) + " MiB";
        return nullptr;
    }
    if (swaps_sides(orientation)) {
        const BITMAPINFOHEADER& h = info.header;
        // The turned page must itself fit the plug-in's limits.
        if (!check_image_size(info.format, static_cast<uint32_t>(h.biHeight),
                              static_cast<uint32_t>(h.biWidth), h.biBitCount, error))
            return nullptr;
    }
    return std::make_unique<OrientedSource>(std::move(stored), orientation, tagName, orientation);
}

}  // namespace reader
