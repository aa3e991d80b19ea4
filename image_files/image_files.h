// Image files written as their formats lay them out, byte by byte (BMP, PNM) or
// through the formats' own libraries (PNG, JPEG, TIFF): the inputs of the image
// reader and command tests and of the benchmarks. Nothing here knows GoogleTest.
#pragma once

#include <png.h>
#include <tiffio.h>

#include <cstdint>
#include <cstdio>
// jpeglib.h needs <cstdio> before it.
#include <jpeglib.h>

#include <functional>
#include <string>
#include <vector>

namespace image_files {

using Bytes = std::vector<uint8_t>;
using Rows = std::vector<Bytes>;

// Little-endian fields.
void put16(std::string& out, uint32_t value);
void put32(std::string& out, uint32_t value);

// A sample of pixel (x, y): `channel` counts from 0 (red, or gray) in the file's
// own order.
using SampleAt = std::function<uint32_t(int x, int y, int channel)>;

// Rows of `bitDepth`-bit samples, `channels` per pixel, top row first, as PNG and
// TIFF store them: packed from the high bits down, 16-bit samples big-endian.
Rows packed_rows(int width, int height, int channels, int bitDepth, const SampleAt& sample);

// ---- BMP ------------------------------------------------------------------------

struct BmpFile {
    uint32_t headerSize = 40;  // 12 (OS/2), 40, or a later version's size
    int32_t width = 0;
    int32_t height = 0;  // negative: top-down
    uint16_t bits = 0;
    uint32_t compression = 0;  // 1: RLE8, 2: RLE4, 3: bit fields, 6: bit fields with alpha
    uint32_t colorsUsed = 0;
    std::vector<uint32_t> palette;  // 0xRRGGBB
    std::vector<uint32_t>
        masks;  // red, green, blue, and alpha (headers of 56 bytes and more, or 6)
    int32_t pixelsPerMeter = 0;
    Rows rows;                     // top row first, the file's pixel bytes without padding
    bool statesImageSize = false;  // biSizeImage: row size times height, else 0
    uint8_t padding = 0x5A;        // what pads each row; a reader must not care
};

// Bytes of one stored row: a multiple of 4.
uint32_t bmp_row_size(int32_t width, uint16_t bits);
// Everything before the pixel rows: file header, information header, masks and
// colour table. The file's size counts |height| rows.
std::string bmp_head(const BmpFile& file);
// The whole file: the head and `rows`, stored bottom row first unless top-down.
std::string bmp_bytes(const BmpFile& file);
// A run-length coded file (compression 1 or 2): the head, whose image size is
// that of `data`, and the coded data in place of the rows.
std::string bmp_run_length_bytes(const BmpFile& file, const std::string& data);

// Run-length codes rows of 8-bit (RLE8) or packed 4-bit (RLE4) indices, top row
// first, as bitmap writers do: runs of a repeated index (RLE4: of two alternating
// indices) and absolute runs, each row ended by end-of-line, the last by
// end-of-bitmap.
std::string bmp_run_length(const Rows& rows, int width, uint16_t bits);

// ---- PNM ------------------------------------------------------------------------

// A binary PBM ('4', a sample other than 0 is black), PGM ('5') or PPM ('6');
// `maxValue` above 255 gives 16-bit samples.
std::string pnm_bytes(char type, int width, int height, int maxValue, const SampleAt& sample);

// ---- PNG ------------------------------------------------------------------------

// libpng's default row filters and compression level, as most PNG writers make it.
struct PngFile {
    uint32_t width = 0;
    uint32_t height = 0;
    int bitDepth = 8;
    int colorType = PNG_COLOR_TYPE_GRAY;
    bool interlaced = false;
    std::vector<uint32_t> palette;  // 0xRRGGBB
    Bytes paletteAlpha;             // tRNS of a palette image
    bool hasTransparentColor = false;
    png_color_16 transparentColor{};  // tRNS of a gray or RGB image
    uint32_t pixelsPerMeter = 0;      // 0: no pHYs
    Rows rows;                        // as the PNG stores them (packed_rows)
    Bytes iccProfile{};               // iCCP, when not empty
    Bytes exif{};                     // eXIf (TIFF structured, no "Exif" prefix), when not empty
};

bool write_png_file(const std::string& path, const PngFile& png, std::string& error);

// ---- EXIF -----------------------------------------------------------------------

// TIFF structured EXIF data of one directory holding only the Orientation tag,
// little- or big-endian; with JPEG's "Exif\0\0" in front when `jpegPrefix`.
Bytes exif_orientation_block(uint16_t orientation, bool bigEndian, bool jpegPrefix);

// ---- JPEG -----------------------------------------------------------------------

// Baseline unless progressive.
struct JpegFile {
    uint32_t width = 16;
    uint32_t height = 16;
    int components = 3;
    J_COLOR_SPACE space = JCS_RGB;
    bool progressive = false;
    uint8_t densityUnit = 0;  // 0 none, 1 per inch, 2 per centimetre
    uint16_t density = 1;
    Bytes pixels;  // top row first, components interleaved
    int quality = 100;
    bool subsampled = false;  // libjpeg's default sampling, else every component at full size
    Bytes exif{};             // an APP1 segment's data ("Exif\0\0" and on), when not empty
    Bytes iccProfile{};       // in APP2 markers of at most `iccChunk` profile bytes each
    size_t iccChunk = 65519;
};

bool write_jpeg_file(const std::string& path, const JpegFile& jpeg, std::string& error);

// A JPEG 2000 file made by OpenJPEG: a JP2 file or a bare codestream, the
// reversible wavelet (lossless) unless `irreversible`.
struct JpxFile {
    uint32_t width = 16;
    uint32_t height = 16;
    int components = 3;  // 1 gray, 3 sRGB
    int precision = 8;
    bool jp2 = true;
    bool irreversible = false;
    Bytes pixels;  // top row first, components interleaved, one sample a byte (two above 8 bits,
                   // big-endian)
};

bool write_jpx_file(const std::string& path, const JpxFile& jpx, std::string& error);

// `jpeg` with the height and width of its first frame header (the start-of-frame
// marker `marker`, 0xC0 baseline or 0xC2 progressive) changed, the coded data
// left as it is: a picture that claims another size. Empty when there is no
// such frame.
std::string with_frame_size(std::string jpeg, uint8_t marker, uint16_t height, uint16_t width);

// ---- TIFF -----------------------------------------------------------------------

struct TiffPage {
    uint32_t width = 0;
    uint32_t height = 0;
    uint16_t bits = 8;
    uint16_t samples = 1;
    uint16_t photometric = PHOTOMETRIC_MINISBLACK;
    uint16_t compression = COMPRESSION_NONE;
    Rows rows;  // top row first as stored, samples interleaved, packed (packed_rows)
    std::vector<uint16_t> extraSamples;
    // 0xRRGGBB, scaled to the colour map's 16 bits; the map has 2^bits entries,
    // those beyond the palette black.
    std::vector<uint32_t> palette;
    uint32_t tileSize = 0;        // square tiles of this size instead of strips
    bool separatePlanes = false;  // a plane for each sample (of 8 or 16 bits), strips or tiles
    uint32_t rowsPerStrip = 0;    // 0: libtiff's default
    uint16_t orientation = 0;     // 0: no tag, which means top-left
    float resolution = 0;         // 0: none
    uint16_t resolutionUnit = RESUNIT_INCH;
    uint16_t sampleFormat = 0;  // 0: no tag, which means unsigned integers
    Bytes iccProfile{};         // tag 34675, when not empty
};

// A page of `width` by `height` pixels of `samples` samples of `bits`; the rest
// as above.
TiffPage tiff_page(uint32_t width, uint32_t height, uint16_t bits, uint16_t samples,
                   uint16_t photometric, uint16_t compression = COMPRESSION_NONE);

// One directory per page.
bool write_tiff_file(const std::string& path, const std::vector<TiffPage>& pages,
                     std::string& error);

}  // namespace image_files
