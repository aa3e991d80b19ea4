#include "readers/reader_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

namespace reader {

// ---- Files ----------------------------------------------------------------------

int64_t file_length(std::FILE* file) {
    struct stat status {};
    if (fstat(fileno(file), &status) != 0) return -1;
    return static_cast<int64_t>(status.st_size);
}

bool seek_to(std::FILE* file, int64_t offset) {
    return offset >= 0 && fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
}

bool read_exact(std::FILE* file, void* buffer, size_t count) {
    return std::fread(buffer, 1, count, file) == count;
}

bool read_at(int fd, int64_t offset, void* buffer, size_t count) {
    auto* bytes = static_cast<uint8_t*>(buffer);
    while (count > 0) {
        const ssize_t got = ::pread(fd, bytes, count, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        bytes += got;
        count -= static_cast<size_t>(got);
        offset += got;
    }
    return true;
}

// ---- Headers --------------------------------------------------------------------

bool check_image_size(const char* format, uint64_t width, uint64_t height, uint16_t bitCount,
                      std::string& error) {
    const std::string name(format);
    if (width == 0 || height == 0) {
        error = name + " image has no pixels (" + std::to_string(width) + " by " +
                std::to_string(height) + ")";
        return false;
    }
    if (width > kMaxImageSide || height > kMaxImageSide) {
        error = name + " image of " + std::to_string(width) + " by " + std::to_string(height) +
                " pixels is larger than " + std::to_string(kMaxImageSide) + " pixels a side";
        return false;
    }
    const uint64_t bytes =
        static_cast<uint64_t>(bitmap_row_size(static_cast<int32_t>(width), bitCount)) * height;
    if (bytes > kMaxImageBytes) {
        error = name + " image of " + std::to_string(width) + " by " + std::to_string(height) +
                " pixels needs " + std::to_string(bytes >> 20) + " MiB of rows, more than " +
                std::to_string(kMaxImageBytes >> 20) + " MiB";
        return false;
    }
    return true;
}

bool check_buffered_size(const char* format, uint64_t bytes, std::string& error) {
    if (bytes <= kMaxBufferedBytes) return true;
    error = std::string(format) + " image must be decoded whole here and needs " +
            std::to_string(bytes >> 20) + " MiB, more than " +
            std::to_string(kMaxBufferedBytes >> 20) + " MiB";
    return false;
}

std::string DecodeBudget::failure(const char* format, uint32_t width, uint32_t height,
                                  uint64_t bytes) const {
    return std::string(format) + " image of " + std::to_string(width) + " by " +
           std::to_string(height) + " pixels (" + std::to_string(bytes >> 20) +
           " MiB of samples) in a file of " + std::to_string(fileBytes) + " bytes: more than the " +
           std::to_string(allowed >> 20) + " MiB such a file may decode to (" +
           std::to_string(kFreeDecodedBytes >> 20) + " MiB and " + std::to_string(bytesPerByte) +
           " a byte; refused as a decoding bomb)";
}

ImageInfo make_image_info(const char* format, uint32_t width, uint32_t height, uint16_t bitCount,
                          std::vector<RGBQUAD> palette, int32_t xPixelsPerMeter,
                          int32_t yPixelsPerMeter) {
    ImageInfo info;
    BITMAPINFOHEADER& header = info.header;
    header.biSize = 40;
    header.biWidth = static_cast<int32_t>(width);
    header.biHeight = static_cast<int32_t>(height);
    header.biPlanes = 1;
    header.biBitCount = bitCount;
    header.biCompression = 0;
    header.biSizeImage = bitmap_row_size(header.biWidth, bitCount) * height;
    header.biXPelsPerMeter = xPixelsPerMeter > 0 ? xPixelsPerMeter : 0;
    header.biYPelsPerMeter = yPixelsPerMeter > 0 ? yPixelsPerMeter : 0;
    header.biClrUsed = static_cast<uint32_t>(palette.size());
    header.biClrImportant = 0;
    info.palette = std::move(palette);
    info.format = format;
    return info;
}

namespace {
// None for a resolution that is not a positive number. One beyond what the
// header holds is kept at its end, a fraction of a pixel per meter at 1: the
// command then sees a resolution it does not believe, and says so, where 0
// would pass for none stated.
int32_t rounded_resolution(double perMeter) {
    if (std::isnan(perMeter) || perMeter <= 0) return 0;
    if (perMeter > 2147483647.0) return INT32_MAX;
    if (perMeter < 0.5) return 1;
    return static_cast<int32_t>(std::lround(perMeter));
}
}  // namespace

int32_t pixels_per_meter_from_inch(double perInch) {
    return rounded_resolution(perInch / 0.0254);
}

int32_t pixels_per_meter_from_centimeter(double perCentimeter) {
    return rounded_resolution(perCentimeter * 100.0);
}

RGBQUAD make_color(uint8_t red, uint8_t green, uint8_t blue) {
    RGBQUAD color{};
    color.rgbRed = red;
    color.rgbGreen = green;
    color.rgbBlue = blue;
    return color;
}

std::vector<RGBQUAD> gray_palette(bool minIsWhite) {
    std::vector<RGBQUAD> palette(256);
    for (unsigned i = 0; i < 256; ++i) {
        const auto level = static_cast<uint8_t>(minIsWhite ? 255 - i : i);
        palette[i] = make_color(level, level, level);
    }
    return palette;
}

namespace {
bool is_gray_level(const RGBQUAD& color, uint8_t level) {
    return color.rgbRed == level && color.rgbGreen == level && color.rgbBlue == level;
}
}  // namespace

bool is_black_and_white(const std::vector<RGBQUAD>& palette) {
    if (palette.size() != 2) return false;
    return (is_gray_level(palette[0], 0) && is_gray_level(palette[1], 255)) ||
           (is_gray_level(palette[0], 255) && is_gray_level(palette[1], 0));
}

uint16_t indexed_output_bits(uint16_t sourceBits, const std::vector<RGBQUAD>& palette) {
    if (sourceBits == 1) return is_black_and_white(palette) ? 1 : 4;
    if (sourceBits == 2) return 4;
    return sourceBits;
}

// ---- Row conversions ----------------------------------------------------------------

void widen_indices_to_4(const uint8_t* source, uint16_t sourceBits, uint32_t width,
                        uint8_t* destination) {
    const unsigned perByte = 8u / sourceBits;
    const unsigned mask = (1u << sourceBits) - 1u;
    for (uint32_t x = 0; x < width; x += 2) {
        unsigned pair = 0;
        for (uint32_t k = 0; k < 2; ++k) {
            unsigned index = 0;
            if (x + k < width) {
                const uint32_t pixel = x + k;
                const unsigned shift = 8u - sourceBits * (pixel % perByte + 1u);
                index = (source[pixel / perByte] >> shift) & mask;
            }
            pair = (pair << 4) | index;
        }
        destination[x / 2] = static_cast<uint8_t>(pair);
    }
}

void copy_indices(const uint8_t* source, uint16_t sourceBits, uint16_t outputBits, uint32_t width,
                  uint8_t* destination) {
    if (sourceBits == outputBits) {
        std::memcpy(destination, source, (static_cast<size_t>(width) * sourceBits + 7) / 8);
    } else {
        widen_indices_to_4(source, sourceBits, width, destination);
    }
}

}  // namespace reader
