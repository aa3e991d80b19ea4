#include "bench/input_files.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "image_files.h"

namespace bench {
namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

std::vector<uint32_t> palette_colors(const Image& image) {
    std::vector<uint32_t> colors;
    for (const RGBQUAD& entry : image.palette)
        colors.push_back(uint32_t{entry.rgbRed} << 16 | uint32_t{entry.rgbGreen} << 8 |
                         entry.rgbBlue);
    return colors;
}

// Top-down rows in the libraries' order (library_row).
image_files::Rows file_rows(const Image& image) {
    image_files::Rows rows(image.height, image_files::Bytes(library_row_size(image)));
    for (uint32_t y = 0; y < image.height; ++y) library_row(image, y, rows[y].data());
    return rows;
}

// The cut-out's alpha at a pixel: a shape whose radius waves with the angle
// around the picture's centre, opaque inside, fading to transparent across
// an edge about 48 pixels wide (smoothstep of the distance to the outline).
uint8_t cut_out_alpha(uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
    const double dx = (x + 0.5 - 0.5 * width) / (0.5 * width);
    const double dy = (y + 0.5 - 0.52 * height) / (0.5 * height);
    const double radius = std::sqrt(dx * dx + dy * dy);
    const double angle = std::atan2(dy, dx);
    const double outline = 0.72 + 0.08 * std::sin(3 * angle) + 0.04 * std::cos(7 * angle + 0.5);
    const double edge = 48.0 / (0.5 * std::min(width, height));
    const double t = std::clamp((outline - radius) / edge + 0.5, 0.0, 1.0);
    return static_cast<uint8_t>(std::lround(255 * t * t * (3 - 2 * t)));
}

// A small deterministic noise for the low bits of 16-bit samples.
uint32_t next_noise(uint32_t& state) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

}  // namespace

uint32_t dots_per_inch(ImageKind kind) {
    return kind == ImageKind::Text ? 600 : 300;
}

int32_t pixels_per_meter(ImageKind kind) {
    return static_cast<int32_t>((dots_per_inch(kind) * 10000 + 127) / 254);
}

// Written row by row from the image: a photo-sized BMP is not copied in memory.
bool write_bmp_file(const Image& image, const std::string& path, std::string& error) {
    image_files::BmpFile bmp;
    bmp.width = static_cast<int32_t>(image.width);
    bmp.height = static_cast<int32_t>(image.height);  // positive: rows stored bottom-up
    bmp.bits = image.bitCount;
    bmp.colorsUsed = static_cast<uint32_t>(image.palette.size());
    bmp.palette = palette_colors(image);
    bmp.pixelsPerMeter = pixels_per_meter(image.kind);
    bmp.statesImageSize = true;
    const std::string head = image_files::bmp_head(bmp);
    if (head.size() + static_cast<uint64_t>(image.stride) * image.height > 0xFFFFFFFFu) {
        error = path + ": too large for a BMP file";
        return false;
    }
    File file(std::fopen(path.c_str(), "wb"));
    if (file == nullptr) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    bool written = std::fwrite(head.data(), 1, head.size(), file.get()) == head.size();
    for (uint32_t y = image.height; written && y-- > 0;)
        written = std::fwrite(image.rows.data() + static_cast<size_t>(y) * image.stride, 1,
                              image.stride, file.get()) == image.stride;
    // Closed here so that a failed flush is seen.
    const bool closed = std::fclose(file.release()) == 0;
    if (!written || !closed) error = path + ": write failed";
    return written && closed;
}

// Indexed rows keep their table; bilevel rows become 1-bit gray (a set bit is
// white, as in the bitmap's table).
bool write_png_file(const Image& image, const std::string& path, std::string& error) {
    image_files::PngFile png;
    png.width = image.width;
    png.height = image.height;
    png.bitDepth = image.bitCount == 1 ? 1 : 8;
    png.colorType = image.bitCount == 24  ? PNG_COLOR_TYPE_RGB
                    : image.bitCount == 8 ? PNG_COLOR_TYPE_PALETTE
                                          : PNG_COLOR_TYPE_GRAY;
    if (png.colorType == PNG_COLOR_TYPE_PALETTE) png.palette = palette_colors(image);
    png.pixelsPerMeter = static_cast<uint32_t>(pixels_per_meter(image.kind));
    png.rows = file_rows(image);
    return image_files::write_png_file(path, png, error);
}

bool write_tiff_file(const Image& image, const std::string& path, std::string& error) {
    const bool rgb = image.bitCount == 24;
    image_files::TiffPage page;
    page.width = image.width;
    page.height = image.height;
    page.bits = rgb ? 8 : image.bitCount;
    page.samples = rgb ? 3 : 1;
    page.photometric = rgb                   ? PHOTOMETRIC_RGB
                       : image.bitCount == 8 ? PHOTOMETRIC_PALETTE
                                             : PHOTOMETRIC_MINISBLACK;
    if (image.bitCount == 8) page.palette = palette_colors(image);
    page.resolution = static_cast<float>(dots_per_inch(image.kind));
    page.rows = file_rows(image);
    return image_files::write_tiff_file(path, {page}, error);
}

bool write_jpeg_file(const Image& image, const std::string& path, std::string& error) {
    image_files::JpegFile jpeg;
    jpeg.width = image.width;
    jpeg.height = image.height;
    jpeg.quality = 90;
    jpeg.subsampled = true;
    jpeg.densityUnit = 1;
    jpeg.density = static_cast<uint16_t>(dots_per_inch(image.kind));
    jpeg.pixels.reserve(static_cast<size_t>(image.width) * image.height * 3);
    for (const image_files::Bytes& row : file_rows(image))
        jpeg.pixels.insert(jpeg.pixels.end(), row.begin(), row.end());
    return image_files::write_jpeg_file(path, jpeg, error);
}

bool write_g4_tiff_file(const Image& image, const std::string& path, std::string& error) {
    image_files::TiffPage page;
    page.width = image.width;
    page.height = image.height;
    page.bits = 1;
    page.samples = 1;
    page.photometric = PHOTOMETRIC_MINISBLACK;
    page.compression = COMPRESSION_CCITTFAX4;
    page.rowsPerStrip = image.height;
    page.resolution = static_cast<float>(dots_per_inch(image.kind));
    page.rows = file_rows(image);
    return image_files::write_tiff_file(path, {page}, error);
}

bool write_ppm_file(const Image& image, const std::string& path, std::string& error) {
    if (image.bitCount != 24) {
        error = path + ": a PPM holds colour pictures only";
        return false;
    }
    File file(std::fopen(path.c_str(), "wb"));
    if (file == nullptr) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    std::fprintf(file.get(), "P6\n%u %u\n255\n", image.width, image.height);
    std::vector<uint8_t> row(library_row_size(image));
    for (uint32_t y = 0; y < image.height; ++y) {
        library_row(image, y, row.data());
        if (std::fwrite(row.data(), 1, row.size(), file.get()) != row.size()) {
            error = path + ": " + std::strerror(errno);
            return false;
        }
    }
    if (std::fclose(file.release()) != 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool write_rgba_png_file(const Image& image, const std::string& path, std::string& error) {
    if (image.bitCount != 24) {
        error = "an RGBA PNG is made from a 24-bit picture";
        return false;
    }
    image_files::PngFile png;
    png.width = image.width;
    png.height = image.height;
    png.bitDepth = 8;
    png.colorType = PNG_COLOR_TYPE_RGB_ALPHA;
    png.pixelsPerMeter = static_cast<uint32_t>(pixels_per_meter(image.kind));
    png.rows.assign(image.height, image_files::Bytes(static_cast<size_t>(image.width) * 4));
    std::vector<uint8_t> rgb(library_row_size(image));
    for (uint32_t y = 0; y < image.height; ++y) {
        library_row(image, y, rgb.data());
        uint8_t* to = png.rows[y].data();
        for (uint32_t x = 0; x < image.width; ++x) {
            std::copy_n(rgb.data() + 3 * static_cast<size_t>(x), 3,
                        to + 4 * static_cast<size_t>(x));
            to[4 * static_cast<size_t>(x) + 3] = cut_out_alpha(x, y, image.width, image.height);
        }
    }
    return image_files::write_png_file(path, png, error);
}

bool write_16bit_tiff_file(const Image& image, const std::string& path, std::string& error) {
    if (image.bitCount != 24) {
        error = "a 16-bit TIFF is made from a 24-bit picture";
        return false;
    }
    image_files::TiffPage page;
    page.width = image.width;
    page.height = image.height;
    page.bits = 16;
    page.samples = 3;
    page.photometric = PHOTOMETRIC_RGB;
    page.resolution = static_cast<float>(dots_per_inch(image.kind));
    const size_t samples = static_cast<size_t>(image.width) * 3;
    page.rows.assign(image.height, image_files::Bytes(samples * 2));
    std::vector<uint8_t> rgb(library_row_size(image));
    uint32_t noise = 0x2545F491u;
    for (uint32_t y = 0; y < image.height; ++y) {
        library_row(image, y, rgb.data());
        uint8_t* to = page.rows[y].data();
        for (size_t i = 0; i < samples; ++i) {
            // libtiff takes a scanline's samples in the machine's own byte order.
            const int wide = rgb[i] * 257 + static_cast<int>(next_noise(noise) % 257) - 128;
            const auto sample = static_cast<uint16_t>(std::clamp(wide, 0, 65535));
            std::memcpy(to + 2 * i, &sample, 2);
        }
    }
    return image_files::write_tiff_file(path, {page}, error);
}

}  // namespace bench
