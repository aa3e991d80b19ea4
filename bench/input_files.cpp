#include "bench/input_files.h"

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <png.h>
#include <tiffio.h>

namespace bench {
namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

File open_for_writing(const std::string& path, std::string& error) {
    File file(std::fopen(path.c_str(), "wb"));
    if (file == nullptr) error = path + ": " + std::strerror(errno);
    return file;
}

// Closes explicitly so that a failed flush is seen.
bool close_file(File& file, const std::string& path, std::string& error) {
    const bool flushed = std::fclose(file.release()) == 0;
    if (!flushed) error = path + ": " + std::strerror(errno);
    return flushed;
}

void put16(std::vector<uint8_t>& out, uint32_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

void put32(std::vector<uint8_t>& out, uint32_t value) {
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

// ---- PNG --------------------------------------------------------------------

[[noreturn]] void on_png_error(png_structp png, png_const_charp /*message*/) {
    png_longjmp(png, 1);
}

void on_png_warning(png_structp /*png*/, png_const_charp /*message*/) {}

// Indexed rows keep their table; bilevel rows become 1-bit gray (a set bit is
// white, as in the bitmap's table).
bool write_png_rows(png_structp png, png_infop info, std::FILE* file, const Image& image,
                    const uint8_t* rows) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_init_io(png, file);
    const int colorType = image.bitCount == 24  ? PNG_COLOR_TYPE_RGB
                          : image.bitCount == 8 ? PNG_COLOR_TYPE_PALETTE
                                                : PNG_COLOR_TYPE_GRAY;
    png_set_IHDR(png, info, image.width, image.height, image.bitCount == 1 ? 1 : 8, colorType,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (colorType == PNG_COLOR_TYPE_PALETTE) {
        png_color colors[256];
        for (size_t i = 0; i < 256 && i < image.palette.size(); ++i)
            colors[i] = {image.palette[i].rgbRed, image.palette[i].rgbGreen,
                         image.palette[i].rgbBlue};
        png_set_PLTE(png, info, colors, static_cast<int>(image.palette.size()));
    }
    const auto ppm = static_cast<png_uint_32>(pixels_per_meter(image.kind));
    png_set_pHYs(png, info, ppm, ppm, PNG_RESOLUTION_METER);
    png_write_info(png, info);
    const uint32_t rowSize = library_row_size(image);
    for (uint32_t y = 0; y < image.height; ++y)
        png_write_row(png, rows + static_cast<size_t>(y) * rowSize);
    png_write_end(png, info);
    return true;
}

// ---- TIFF -------------------------------------------------------------------

struct TiffCloser {
    void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};

void set_tiff_palette(TIFF* tiff, const Image& image) {
    std::vector<uint16_t> red(256), green(256), blue(256);
    for (size_t i = 0; i < 256 && i < image.palette.size(); ++i) {
        red[i] = static_cast<uint16_t>(image.palette[i].rgbRed * 257);
        green[i] = static_cast<uint16_t>(image.palette[i].rgbGreen * 257);
        blue[i] = static_cast<uint16_t>(image.palette[i].rgbBlue * 257);
    }
    TIFFSetField(tiff, TIFFTAG_COLORMAP, red.data(), green.data(), blue.data());
}

}  // namespace

uint32_t dots_per_inch(ImageKind kind) {
    return kind == ImageKind::Text ? 600 : 300;
}

int32_t pixels_per_meter(ImageKind kind) {
    return static_cast<int32_t>((dots_per_inch(kind) * 10000 + 127) / 254);
}

bool write_bmp_file(const Image& image, const std::string& path, std::string& error) {
    const auto paletteBytes = static_cast<uint32_t>(4 * image.palette.size());
    const uint32_t pixelOffset = 14 + 40 + paletteBytes;
    const uint64_t fileSize = pixelOffset + static_cast<uint64_t>(image.stride) * image.height;
    if (fileSize > 0xFFFFFFFFu) {
        error = path + ": too large for a BMP file";
        return false;
    }
    std::vector<uint8_t> head;
    head.push_back('B');
    head.push_back('M');
    put32(head, static_cast<uint32_t>(fileSize));
    put32(head, 0);
    put32(head, pixelOffset);
    put32(head, 40);
    put32(head, image.width);
    put32(head, image.height);  // positive: rows stored bottom-up
    put16(head, 1);
    put16(head, image.bitCount);
    put32(head, 0);  // no compression
    put32(head, image.stride * image.height);
    put32(head, static_cast<uint32_t>(pixels_per_meter(image.kind)));
    put32(head, static_cast<uint32_t>(pixels_per_meter(image.kind)));
    put32(head, static_cast<uint32_t>(image.palette.size()));
    put32(head, 0);
    for (const RGBQUAD& entry : image.palette) {
        head.push_back(entry.rgbBlue);
        head.push_back(entry.rgbGreen);
        head.push_back(entry.rgbRed);
        head.push_back(0);
    }
    File file = open_for_writing(path, error);
    if (file == nullptr) return false;
    bool written = std::fwrite(head.data(), 1, head.size(), file.get()) == head.size();
    for (uint32_t y = image.height; written && y-- > 0;)
        written = std::fwrite(image.rows.data() + static_cast<size_t>(y) * image.stride, 1,
                              image.stride, file.get()) == image.stride;
    if (!written) error = path + ": write failed";
    return close_file(file, path, error) && written;
}

bool write_png_file(const Image& image, const std::string& path, std::string& error) {
    File file = open_for_writing(path, error);
    if (file == nullptr) return false;
    const std::vector<uint8_t> rows = library_rows(image);
    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, on_png_error, on_png_warning);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    const bool written =
        info != nullptr && write_png_rows(png, info, file.get(), image, rows.data());
    png_destroy_write_struct(&png, &info);
    if (!written) error = path + ": libpng failed";
    return close_file(file, path, error) && written;
}

bool write_tiff_file(const Image& image, const std::string& path, std::string& error) {
    std::unique_ptr<TIFF, TiffCloser> tiff(TIFFOpen(path.c_str(), "w"));
    if (tiff == nullptr) {
        error = path + ": cannot create";
        return false;
    }
    const bool rgb = image.bitCount == 24;
    TIFF* t = tiff.get();
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, image.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, image.height);
    TIFFSetField(t, TIFFTAG_COMPRESSION, static_cast<uint16_t>(COMPRESSION_NONE));
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC,
                 static_cast<uint16_t>(rgb                   ? PHOTOMETRIC_RGB
                                       : image.bitCount == 8 ? PHOTOMETRIC_PALETTE
                                                             : PHOTOMETRIC_MINISBLACK));
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, static_cast<uint16_t>(rgb ? 3 : 1));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, static_cast<uint16_t>(rgb ? 8 : image.bitCount));
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, static_cast<uint16_t>(PLANARCONFIG_CONTIG));
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0));
    TIFFSetField(t, TIFFTAG_XRESOLUTION, static_cast<float>(dots_per_inch(image.kind)));
    TIFFSetField(t, TIFFTAG_YRESOLUTION, static_cast<float>(dots_per_inch(image.kind)));
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, static_cast<uint16_t>(RESUNIT_INCH));
    if (image.bitCount == 8) set_tiff_palette(t, image);
    std::vector<uint8_t> rows = library_rows(image);
    const uint32_t rowSize = library_row_size(image);
    bool written = true;
    for (uint32_t y = 0; y < image.height && written; ++y)
        written = TIFFWriteScanline(t, rows.data() + static_cast<size_t>(y) * rowSize, y, 0) == 1;
    written = written && TIFFWriteDirectory(t) == 1;
    tiff.reset();
    if (!written) error = path + ": libtiff failed";
    return written;
}

}  // namespace bench
