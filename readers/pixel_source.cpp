#include "readers/pixel_source.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "pixels/rgb_order.h"
#include "readers/reader_support.h"

namespace reader {
namespace {

constexpr const char* kFormat = "pixels";

uint16_t bits_of(PixelKind kind) {
    switch (kind) {
        case PixelKind::Gray8:
        case PixelKind::Indexed8:
            return 8;
        case PixelKind::Rgb8:
            return 24;
        case PixelKind::Bilevel:
        case PixelKind::PackedBilevel:
            return 1;
        case PixelKind::Gray16:
        case PixelKind::Rgb16:
            return 16;
    }
    return 0;
}

bool has_wide_samples(PixelKind kind) {
    return kind == PixelKind::Gray16 || kind == PixelKind::Rgb16;
}

// The depth of the rows the plug-in gets of a plane.
uint16_t row_bits(const PixelPlane& plane) {
    if (!has_wide_samples(plane.kind)) return bits_of(plane.kind);
    const bool rgb = plane.kind == PixelKind::Rgb16;
    if (plane.eightBitSamples) return rgb ? 24 : 8;
    return rgb ? 48 : 16;
}

bool known_kind(PixelKind kind) {
    return bits_of(kind) != 0;
}

// Offsets 0, stride, ..., (count - 1) × stride widen [lowest, highest]; false
// when they leave 64-bit arithmetic.
bool widen_by(uint64_t count, std::ptrdiff_t stride, int64_t& lowest, int64_t& highest) {
    if (count <= 1) return true;
    int64_t last = 0;
    if (__builtin_mul_overflow(static_cast<int64_t>(count - 1), static_cast<int64_t>(stride),
                               &last))
        return false;
    return last < 0 ? !__builtin_add_overflow(lowest, last, &lowest)
                    : !__builtin_add_overflow(highest, last, &highest);
}

std::string stride_text(const PixelPlane& plane) {
    std::string text = "row stride " + std::to_string(plane.rowStride);
    if (plane.kind != PixelKind::PackedBilevel)
        text += ", pixel stride " + std::to_string(plane.pixelStride);
    if (plane.kind == PixelKind::Rgb8 || plane.kind == PixelKind::Rgb16 || plane.alpha)
        text += ", sample stride " + std::to_string(plane.sampleStride);
    return text;
}

bool check_plane(const PixelPlane& plane, std::string& error) {
    if (!known_kind(plane.kind)) {
        error = "pixels of unknown kind " + std::to_string(static_cast<int>(plane.kind));
        return false;
    }
    if (plane.data == nullptr) {
        error = "pixels have no data";
        return false;
    }
    if (!check_image_size(kFormat, plane.width, plane.height, row_bits(plane), error)) return false;
    if (plane.kind == PixelKind::Indexed8) {
        if (plane.palette.empty() || plane.palette.size() > 256) {
            error = "indexed pixels need a colour table of 1 to 256 colours, not " +
                    std::to_string(plane.palette.size());
            return false;
        }
    } else if (!plane.palette.empty()) {
        error = "only indexed pixels take a colour table (this one has " +
                std::to_string(plane.palette.size()) + " colours)";
        return false;
    }
    if (plane.alpha && plane.kind != PixelKind::Gray8 && plane.kind != PixelKind::Rgb8) {
        error = "only gray and RGB pixels take alpha";
        return false;
    }
    if (plane.pixelsPerMeter < 0) {
        error = "pixels' resolution of " + std::to_string(plane.pixelsPerMeter) +
                " pixels per meter is negative";
        return false;
    }
    return true;
}

uint32_t colour_samples(PixelKind kind) {
    return kind == PixelKind::Rgb8 || kind == PixelKind::Rgb16 ? 3 : 1;
}

class PixelSource : public ImageSource {
public:
    PixelSource(ImageInfo info, const PixelPlane& plane)
        : ImageSource(std::move(info)),
          alpha_(plane.alpha),
          data_(plane.data),
          width_(plane.width),
          rowStride_(plane.rowStride),
          pixelStride_(plane.pixelStride),
          sampleStride_(plane.sampleStride),
          kind_(plane.kind),
          colors_(static_cast<uint32_t>(plane.palette.size())),
          eightBits_(plane.eightBitSamples) {}

protected:
    bool read_next(uint8_t* destination, uint32_t rowCount, std::ptrdiff_t rowStride,
                   std::string& error) override {
        for (uint32_t i = 0; i < rowCount; ++i) {
            const uint32_t y = next_row() + i;
            uint8_t* row = destination + rowStride * static_cast<std::ptrdiff_t>(i);
            // In the plane's extent, which open_pixels checked: no overflow.
            const uint8_t* source = data_ + static_cast<std::ptrdiff_t>(y) * rowStride_;
            store_row(source, row);
            if (kind_ == PixelKind::Indexed8 && !indices_in_table(row, y, error)) return false;
            if (alpha_) store_alpha(source, row, alpha_rows(), i);
        }
        return true;
    }

private:
    // Kept beside the row, or laid on white.
    void store_alpha(const uint8_t* source, uint8_t* row, AlphaRows kept, uint32_t i) const {
        const uint32_t channels = colour_samples(kind_);
        const std::ptrdiff_t offset = sampleStride_ * static_cast<std::ptrdiff_t>(channels);
        for (uint32_t x = 0; x < width_; ++x) {
            const uint8_t a = source[pixelStride_ * static_cast<std::ptrdiff_t>(x) + offset];
            if (kept.data != nullptr) {
                kept.data[kept.stride * static_cast<std::ptrdiff_t>(i) + x] = a;
                continue;
            }
            for (uint32_t c = 0; c < channels; ++c)
                row[channels * x + c] = over_white(row[channels * x + c], a);
        }
    }

    void store_row(const uint8_t* source, uint8_t* row) const {
        switch (kind_) {
            case PixelKind::Gray8:
            case PixelKind::Indexed8:
                return store_bytes(source, row);
            case PixelKind::Rgb8:
                return store_colors(source, row);
            case PixelKind::Bilevel:
                return store_bilevel(source, row);
            case PixelKind::PackedBilevel:
                // The rows are PBM's, whose 1 bits are black.
                for (uint32_t b = 0; b < (width_ + 7) / 8; ++b)
                    row[b] = static_cast<uint8_t>(~source[b]);
                return;
            case PixelKind::Gray16:
            case PixelKind::Rgb16:
                return store_wide_samples(source, row);
        }
    }

    // 16-bit samples big-endian, red first, or scaled to 8 bits in the host's
    // order (blue, green, red).
    void store_wide_samples(const uint8_t* source, uint8_t* row) const {
        const bool rgb = kind_ == PixelKind::Rgb16;
        const uint32_t channels = rgb ? 3 : 1;
        for (uint32_t x = 0; x < width_; ++x) {
            const uint8_t* pixel = source + pixelStride_ * static_cast<std::ptrdiff_t>(x);
            for (uint32_t c = 0; c < channels; ++c) {
                uint16_t value = 0;
                std::memcpy(&value, pixel + sampleStride_ * static_cast<std::ptrdiff_t>(c), 2);
                if (eightBits_) {
                    row[channels * x + (rgb ? 2 - c : 0)] = scale_to_8(value, 65535);
                } else {
                    row[2 * (channels * x + c)] = static_cast<uint8_t>(value >> 8);
                    row[2 * (channels * x + c) + 1] = static_cast<uint8_t>(value & 0xFF);
                }
            }
        }
    }

    void store_bytes(const uint8_t* source, uint8_t* row) const {
        if (pixelStride_ == 1) {
            std::memcpy(row, source, width_);
            return;
        }
        for (uint32_t x = 0; x < width_; ++x)
            row[x] = source[pixelStride_ * static_cast<std::ptrdiff_t>(x)];
    }

    // The host's pixels are blue, green, red.
    void store_colors(const uint8_t* source, uint8_t* row) const {
        if (pixelStride_ == 3 && sampleStride_ == 1) {
            copy_reversing_pixels(source, row, width_);
            return;
        }
        if (pixelStride_ == 3 && sampleStride_ == -1) {  // already blue, green, red
            std::memcpy(row, source - 2, size_t{width_} * 3);
            return;
        }
        for (uint32_t x = 0; x < width_; ++x) {
            const uint8_t* pixel = source + pixelStride_ * static_cast<std::ptrdiff_t>(x);
            row[3 * x] = pixel[2 * sampleStride_];
            row[3 * x + 1] = pixel[sampleStride_];
            row[3 * x + 2] = pixel[0];
        }
    }

    // PBM's bits: 1 for a black pixel.
    void store_bilevel(const uint8_t* source, uint8_t* row) const {
        for (uint32_t x = 0; x < width_; x += 8) {
            unsigned bits = 0;
            for (uint32_t k = 0; k < 8; ++k) {
                const bool black = x + k < width_ &&
                                   source[pixelStride_ * static_cast<std::ptrdiff_t>(x + k)] == 0;
                bits = bits << 1 | (black ? 1u : 0u);
            }
            row[x / 8] = static_cast<uint8_t>(bits);
        }
    }

    // An index beyond the table would take the plug-in's filler colour, one
    // the caller never named: more likely a table and pixels that disagree.
    bool indices_in_table(const uint8_t* row, uint32_t y, std::string& error) const {
        if (colors_ >= 256) return true;
        const uint8_t* beyond =
            std::find_if(row, row + width_, [this](uint8_t index) { return index >= colors_; });
        if (beyond == row + width_) return true;
        error = "pixel [" + std::to_string(y) + ", " + std::to_string(beyond - row) +
                "] has index " + std::to_string(*beyond) + ", beyond the colour table's " +
                std::to_string(colors_) + (colors_ == 1 ? " colour" : " colours");
        return false;
    }

    bool alpha_;
    const uint8_t* data_;
    uint32_t width_;
    std::ptrdiff_t rowStride_;
    std::ptrdiff_t pixelStride_;
    std::ptrdiff_t sampleStride_;
    PixelKind kind_;
    uint32_t colors_;
    bool eightBits_;
};

std::vector<RGBQUAD> palette_of(const PixelPlane& plane) {
    switch (plane.kind) {
        case PixelKind::Gray8:
            return gray_palette();
        case PixelKind::Gray16:
            return plane.eightBitSamples ? gray_palette() : std::vector<RGBQUAD>{};
        case PixelKind::Bilevel:
        case PixelKind::PackedBilevel:
            return {make_color(255, 255, 255), make_color(0, 0, 0)};
        case PixelKind::Indexed8:
            return plane.palette;
        case PixelKind::Rgb8:
        case PixelKind::Rgb16:
            break;
    }
    return {};
}

}  // namespace

bool plane_extent(const PixelPlane& plane, PlaneExtent& extent, std::string& error) {
    int64_t lowest = 0;
    int64_t highest = 0;
    bool fits = widen_by(plane.height, plane.rowStride, lowest, highest);
    if (plane.kind == PixelKind::PackedBilevel) {
        fits = fits && widen_by((uint64_t{plane.width} + 7) / 8, 1, lowest, highest);
    } else {
        fits = fits && widen_by(plane.width, plane.pixelStride, lowest, highest);
        const uint64_t samples = colour_samples(plane.kind) + (plane.alpha ? 1 : 0);
        if (samples > 1) fits = fits && widen_by(samples, plane.sampleStride, lowest, highest);
        // A 16-bit sample's second byte.
        if (has_wide_samples(plane.kind)) fits = fits && widen_by(2, 1, lowest, highest);
    }
    // Both ends must be addresses from `data`, and their distance a size.
    const auto address = reinterpret_cast<uintptr_t>(plane.data);
    const auto addressMax = std::numeric_limits<uintptr_t>::max();
    const auto largest = static_cast<uint64_t>(std::numeric_limits<std::ptrdiff_t>::max());
    const uint64_t below = 0 - static_cast<uint64_t>(lowest);
    const auto above = static_cast<uint64_t>(highest);
    fits = fits && below <= address && above <= addressMax - address && below < largest &&
           above < largest - below;
    if (!fits) {
        error = "pixels of " + std::to_string(plane.width) + " by " + std::to_string(plane.height) +
                " with " + stride_text(plane) + " reach beyond the addressable memory";
        return false;
    }
    extent.lowest = static_cast<std::ptrdiff_t>(lowest);
    extent.bytes = static_cast<size_t>(highest - lowest + 1);
    return true;
}

std::unique_ptr<ImageSource> open_pixels(const PixelPlane& plane, std::string& error,
                                         bool keepAlpha) {
    PlaneExtent extent;
    if (!check_plane(plane, error) || !plane_extent(plane, extent, error)) return nullptr;
    ImageInfo info = make_image_info(kFormat, plane.width, plane.height, row_bits(plane),
                                     palette_of(plane), plane.pixelsPerMeter, plane.pixelsPerMeter);
    info.alpha = plane.alpha && keepAlpha;
    return std::make_unique<PixelSource>(std::move(info), plane);
}

}  // namespace reader
