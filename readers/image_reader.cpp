#include "readers/image_reader.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "readers/image_reader_internal.h"

namespace reader {

// ---- Host row layout ------------------------------------------------------------

uint32_t bitmap_row_size(int32_t width, uint16_t bitCount) {
    const uint64_t bits = static_cast<uint64_t>(width < 0 ? 0 : width) * bitCount;
    return static_cast<uint32_t>((bits + 31) / 32 * 4);
}

// ---- ImageSource --------------------------------------------------------------

ImageSource::ImageSource(ImageInfo info) : info_(std::move(info)) {}

ImageSource::~ImageSource() = default;

uint32_t ImageSource::rows_left() const {
    return static_cast<uint32_t>(info_.header.biHeight) - nextRow_;
}

void ImageSource::clear_padding(uint8_t* row) const {
    const uint64_t bits = static_cast<uint64_t>(info_.header.biWidth) * info_.header.biBitCount;
    size_t used = static_cast<size_t>(bits / 8);
    const unsigned spareBits = static_cast<unsigned>(bits % 8);
    if (spareBits != 0) {
        row[used] = static_cast<uint8_t>(row[used] & (0xFFu << (8 - spareBits)));
        ++used;
    }
    const size_t rowSize = bitmap_row_size(info_.header.biWidth, info_.header.biBitCount);
    std::memset(row + used, 0, rowSize - used);
}

bool ImageSource::read_rows(uint8_t* destination, uint32_t rowCount, std::ptrdiff_t rowStride,
                            std::string& error) {
    if (!failure_.empty()) {
        error = failure_;
        return false;
    }
    if (rowCount == 0) return true;
    if (rowCount > rows_left()) {
        error = "asked for " + std::to_string(rowCount) + " rows where " +
                std::to_string(rows_left()) + " are left";
        return false;
    }
    const std::ptrdiff_t rowSize = bitmap_row_size(info_.header.biWidth, info_.header.biBitCount);
    if (rowStride < rowSize && -rowStride < rowSize) {
        error = "row stride is smaller than a row";
        return false;
    }
    std::string readError;
    if (!read_next(destination, rowCount, rowStride, readError)) {
        failure_ = readError.empty() ? std::string("read failed") : readError;
        error = failure_;
        return false;
    }
    for (uint32_t i = 0; i < rowCount; ++i) clear_padding(destination + rowStride * i);
    nextRow_ += rowCount;
    return true;
}

bool read_block(ImageSource& source, uint8_t* block, uint32_t rowCount, uint32_t rowStride,
                std::string& error) {
    if (rowCount == 0) return true;
    uint8_t* topRow = block + static_cast<size_t>(rowCount - 1) * rowStride;
    return source.read_rows(topRow, rowCount, -static_cast<std::ptrdiff_t>(rowStride), error);
}

// ---- Files ----------------------------------------------------------------------

FilePtr open_input_file(const std::string& path, std::string& error) {
    FilePtr file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        error = std::string("cannot open: ") + std::strerror(errno);
        return nullptr;
    }
    struct stat status {};
    if (fstat(fileno(file.get()), &status) != 0) {
        error = std::string("cannot open: ") + std::strerror(errno);
        return nullptr;
    }
    if (S_ISDIR(status.st_mode)) {
        error = "cannot open: is a directory";
        return nullptr;
    }
    if (!S_ISREG(status.st_mode)) {
        error = "cannot open: not a regular file";
        return nullptr;
    }
    return file;
}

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
int32_t rounded_resolution(double perMeter) {
    if (!std::isfinite(perMeter) || perMeter < 0.5 || perMeter > 2147483647.0) return 0;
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

// ---- Opening ----------------------------------------------------------------------

namespace {

enum class Format { Unknown, Bmp, Png, Jpeg, Tiff, Pnm };

Format recognise(const uint8_t* bytes, size_t count) {
    auto starts = [&](const char* magic, size_t length) {
        return count >= length && std::memcmp(bytes, magic, length) == 0;
    };
    if (starts("BM", 2)) return Format::Bmp;
    if (starts("\x89PNG\r\n\x1A\n", 8)) return Format::Png;
    if (starts("\xFF\xD8\xFF", 3)) return Format::Jpeg;
    if (starts("II*\0", 4) || starts("MM\0*", 4) || starts("II+\0", 4) || starts("MM\0+", 4))
        return Format::Tiff;
    if (count >= 2 && bytes[0] == 'P' && bytes[1] >= '1' && bytes[1] <= '6') return Format::Pnm;
    return Format::Unknown;
}

}  // namespace

std::vector<std::unique_ptr<ImageSource>> open_image_pages(const std::string& path,
                                                           std::string& error) {
    return open_image_pages(path, ReadOptions{}, error);
}

std::vector<std::unique_ptr<ImageSource>> open_image_pages(const std::string& path,
                                                           const ReadOptions& /*options*/,
                                                           std::string& error) {
    Format format = Format::Unknown;
    {
        FilePtr file = open_input_file(path, error);
        if (!file) return {};
        uint8_t magic[8] = {};
        const size_t count = std::fread(magic, 1, sizeof magic, file.get());
        if (count == 0) {
            error = "empty file";
            return {};
        }
        format = recognise(magic, count);
    }
    switch (format) {
        case Format::Bmp:
            return open_bmp(path, error);
        case Format::Png:
            return open_png(path, error);
        case Format::Jpeg:
            return open_jpeg(path, error);
        case Format::Tiff:
            return open_tiff(path, error);
        case Format::Pnm:
            return open_pnm(path, error);
        case Format::Unknown:
            break;
    }
    error = "not a BMP, PNG, JPEG, TIFF or PNM file";
    return {};
}

}  // namespace reader
