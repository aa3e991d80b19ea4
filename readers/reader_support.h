// Shared pieces of the format readers: reading files, checking sizes, building
// the header and colour table, and the row conversions every format needs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "readers/image_source.h"

namespace reader {

// ---- Files ------------------------------------------------------------------

struct FileCloser {
    // Files read, not written: a failed close loses nothing.
    void operator()(std::FILE* file) const { (void)std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// The pages of one file.
using Pages = std::vector<std::unique_ptr<ImageSource>>;

// The pages of a file of one page; none when `page` is null.
inline Pages one_page(std::unique_ptr<ImageSource> page) {
    Pages pages;
    if (page) pages.push_back(std::move(page));
    return pages;
}

// Length of an open file, -1 when it cannot be told.
int64_t file_length(std::FILE* file);
bool seek_to(std::FILE* file, int64_t offset);
bool read_exact(std::FILE* file, void* buffer, size_t count);
// Reads `count` bytes at `offset` of the file behind `fd` straight into `buffer`,
// past the stream's own buffer; false when the file ends first or fails.
bool read_at(int fd, int64_t offset, void* buffer, size_t count);

// ---- Headers ----------------------------------------------------------------

// Checks width and height against the limits for rows of `bitCount` bits;
// `format` starts the error text ("PNG image is 0 pixels wide").
bool check_image_size(const char* format, uint64_t width, uint64_t height, uint16_t bitCount,
                      std::string& error);
// Checks that `bytes` of decoded data may be held at once.
bool check_buffered_size(const char* format, uint64_t bytes, std::string& error);

// ---- Work ---------------------------------------------------------------------

// Bytes of stored samples (rows as the file codes them, before any conversion)
// that a file may decode to: what any file may, and `bytesPerByte` for every
// byte of it, a bound set above what its coding can make of a byte, or a real
// file's best. A picture that claims more than its bytes can hold is a decoding
// bomb, refused before a row is decoded (and coded into a page) in vain.
constexpr uint64_t kFreeDecodedBytes = 256ull << 20;

struct DecodeBudget {
    uint64_t allowed = 0;
    uint64_t fileBytes = 0;
    uint64_t bytesPerByte = 0;

    DecodeBudget() = default;
    DecodeBudget(int64_t length, uint64_t perByte)
        : allowed(kFreeDecodedBytes + perByte * static_cast<uint64_t>(length > 0 ? length : 0)),
          fileBytes(static_cast<uint64_t>(length > 0 ? length : 0)),
          bytesPerByte(perByte) {}
    bool covers(uint64_t bytes) const { return bytes <= allowed; }
    // Why a picture of `width` by `height` pixels and `bytes` of samples is
    // refused: "TIFF image of 65535 by 65535 pixels (512 MiB of samples) in a
    // file of 138 bytes ...".
    std::string failure(const char* format, uint32_t width, uint32_t height, uint64_t bytes) const;
};

ImageInfo make_image_info(const char* format, uint32_t width, uint32_t height, uint16_t bitCount,
                          std::vector<RGBQUAD> palette, int32_t xPixelsPerMeter,
                          int32_t yPixelsPerMeter);

// Pixels per meter from a resolution per inch or per centimeter; 0 for values
// that are not positive, not finite or out of range.
int32_t pixels_per_meter_from_inch(double perInch);
int32_t pixels_per_meter_from_centimeter(double perCentimeter);

RGBQUAD make_color(uint8_t red, uint8_t green, uint8_t blue);
// 256 grays from black up, or from white down when `minIsWhite`.
std::vector<RGBQUAD> gray_palette(bool minIsWhite = false);
// The two colours are black and white, in either order: the plug-in shows
// bilevel images in black and white only, whatever their colour table says.
bool is_black_and_white(const std::vector<RGBQUAD>& palette);

// Bits per pixel of the rows handed on for an indexed image of `sourceBits`
// (1, 2, 4 or 8): 1-bit images keep their bits when black and white, other
// bilevel and 2-bit images are widened to 4 bits.
uint16_t indexed_output_bits(uint16_t sourceBits, const std::vector<RGBQUAD>& palette);

// ---- Row conversions ----------------------------------------------------------

// Indices of 1 or 2 bits, packed from the high bits down, as 4-bit indices.
void widen_indices_to_4(const uint8_t* source, uint16_t sourceBits, uint32_t width,
                        uint8_t* destination);
// Copies packed indices of `sourceBits` into rows of `outputBits` (equal, or 4).
void copy_indices(const uint8_t* source, uint16_t sourceBits, uint16_t outputBits, uint32_t width,
                  uint8_t* destination);

// A colour over white, with straight (not premultiplied) alpha.
inline uint8_t over_white(uint32_t value, uint32_t alpha) {
    return static_cast<uint8_t>((value * alpha + 255u * (255u - alpha) + 127u) / 255u);
}
// A premultiplied colour over white.
inline uint8_t premultiplied_over_white(uint32_t value, uint32_t alpha) {
    const uint32_t sum = value + 255u - alpha;
    return static_cast<uint8_t>(sum > 255u ? 255u : sum);
}
// A sample of range 0..maxValue scaled to 0..255, rounded.
inline uint8_t scale_to_8(uint32_t value, uint32_t maxValue) {
    return static_cast<uint8_t>((value * 255ull + maxValue / 2) / maxValue);
}

}  // namespace reader
