// The reference exports: a fixed set of pages (every coding, 40- and 128-bit
// encryption and AES-256, pages appended to a file), written with a fixed
// clock, tick count and random bytes. Every build of the plug-in must write them byte for byte
// alike: the Linux builds through reference_exports.cpp, the Windows DLL through the Windows test
// host. Only the standard library and vrxdl.h are used here, so that both compile it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "random_pixels.h"
#include "reference_fax.h"
#include "reference_jpegs.h"
#include "reference_jpx.h"
#include "reference_png.h"
#include "vrxdl.h"

namespace reference_set {

inline constexpr int32_t kWidth = 41;
inline constexpr int32_t kHeight = 19;

struct Reference {
    const char* name;
    uint16_t bits;
    const char* compress = nullptr;  // "PDF_COMPRESS", or none
    const char* encrypt = nullptr;   // the key of the owner password, or none
    int pages;
    uint32_t flateThreads = 0;     // "FLATE_THREADS", or none
    const char* filter = nullptr;  // "PNG_FILTER", or none
    int32_t width = kWidth;
    int32_t height = kHeight;
    const char* dctMethod = nullptr;  // "JPEG_DCT_METHOD", or none
    bool geometry = false;            // every page geometry option (geometry_options below)
    // "JPEG_DATA": the page carries these bytes and is given no rows.
    const uint8_t* jpeg = nullptr;
    size_t jpegLength = 0;
    // "CCITT_DATA": the page carries this Group 4 strip and is given no rows.
    const uint8_t* fax = nullptr;
    size_t faxLength = 0;
    // "PNG_DATA": the page carries this zlib stream of filtered rows and is given no rows.
    const uint8_t* png = nullptr;
    size_t pngLength = 0;
    // "JPX_DATA": the page carries this JPEG 2000 data and is given no rows.
    const uint8_t* jpx = nullptr;
    size_t jpxLength = 0;
    // "ALPHA_ROWS": every block of rows is followed by a block of alpha rows.
    bool alpha = false;
    bool deepSamples = false;  // "DEEP_SAMPLES": 16-bit gray or 48-bit RGB rows
    // "FLATE_FAST": 1, libdeflate codes the chunks of "FLATE_THREADS"; 2, each
    // chunk coded as suits what it holds.
    uint32_t flateFast = 0;
    bool cmykSamples = false;  // "CMYK_SAMPLES": 32-bit rows of ink samples
};

inline constexpr Reference kReferences[] = {
    {"bilevel", 1, nullptr, nullptr, 1},
    {"bilevel_g3", 1, "CCITTFax3Decode", nullptr, 1},
    {"bilevel_rle", 1, "RunLengthDecode", nullptr, 1},
    {"nibble", 4, nullptr, "ENCRYPT_40", 1},
    {"indexed_lzw", 8, "LZWDecode", nullptr, 1},
    {"indexed", 8, nullptr, "ENCRYPT_128", 3},
    {"rgb_dct", 24, nullptr, nullptr, 1},
    {"rgb_flate", 24, "FLATE", "ENCRYPT_40", 2},
    {"rgb_lzw", 24, "LZWDecode", nullptr, 1},
    // Flate on threads: rows filtered by the plug-in itself and coded in several
    // chunks (the image is large enough for four), on the system's threads.
    {"rgb_flate_threads", 24, "FLATE", nullptr, 2, 3, "PAETH", 301, 500},
    // The same chunks coded by libdeflate, appended to a file encrypted with
    // AES-256, and a single thread's stream in a new file.
    {.name = "rgb_flate_fast",
     .bits = 24,
     .compress = "FLATE",
     .encrypt = "ENCRYPT_AES256",
     .pages = 2,
     .flateThreads = 3,
     .filter = "PAETH",
     .width = 301,
     .height = 500,
     .flateFast = 1},
    {.name = "indexed_flate_fast",
     .bits = 8,
     .compress = "FLATE",
     .pages = 1,
     .flateThreads = 1,
     .width = 301,
     .height = 500,
     .flateFast = 1},
    // Each chunk coded as suits what it holds, and indexed rows filtered by the
    // fast coder's own rule.
    {.name = "rgb_flate_by_content",
     .bits = 24,
     .compress = "FLATE",
     .pages = 1,
     .flateThreads = 3,
     .filter = "PAETH",
     .width = 301,
     .height = 500,
     .flateFast = 2},
    {.name = "indexed_flate_by_content",
     .bits = 8,
     .compress = "FLATE",
     .pages = 2,
     .flateThreads = 2,
     .filter = "PAETH",
     .width = 301,
     .height = 500,
     .flateFast = 2},
    // The page's box, the picture's place and size and /Rotate, as texts that
    // round and as numbers, on appended pages, plain and encrypted.
    {"indexed_geometry", 8, nullptr, nullptr, 2, 0, nullptr, kWidth, kHeight, nullptr, true},
    {"rgb_geometry_128", 24, nullptr, "ENCRYPT_128", 2, 0, nullptr, kWidth, kHeight, nullptr, true},
    // libjpeg's float transform: its results hang on the floating-point
    // arithmetic the build uses (SSE on every build, also the C code that runs
    // when libjpeg's SIMD code is switched off), so it needs a page of noise.
    {"rgb_dct_float", 24, nullptr, nullptr, 1, 0, nullptr, 320, 240, "DCT_FLOAT"},
    // A JPEG file's data carried as it is: a new file, and pages appended to an
    // encrypted one (the data encrypted on its way out).
    {.name = "rgb_jpeg_carried",
     .bits = 24,
     .pages = 1,
     .jpeg = kColourJpeg,
     .jpegLength = sizeof kColourJpeg},
    {.name = "gray_jpeg_carried",
     .bits = 8,
     .encrypt = "ENCRYPT_128",
     .pages = 2,
     .jpeg = kGrayJpeg,
     .jpegLength = sizeof kGrayJpeg},
    // A TIFF strip's Group 4 data carried as it is: a new file and a page
    // appended to it, encrypted.
    {.name = "bilevel_g4_carried",
     .bits = 1,
     .encrypt = "ENCRYPT_128",
     .pages = 2,
     .fax = kGroup4Strip,
     .faxLength = sizeof kGroup4Strip},
    // AES-256: strings (the colour table), a strip coder's stream, an update.
    {"indexed_aes256", 8, "LZWDecode", "ENCRYPT_AES256", 2},
    // A PNG's IDAT data carried as it is: a new file and a page appended to it,
    // encrypted.
    {.name = "rgb_png_carried",
     .bits = 24,
     .encrypt = "ENCRYPT_128",
     .pages = 2,
     .png = kRgbIdat,
     .pngLength = sizeof kRgbIdat},
    // Adobe CMYK JPEG data carried as it is, on a page appended to an encrypted file.
    {.name = "cmyk_jpeg_carried",
     .bits = 24,
     .encrypt = "ENCRYPT_40",
     .pages = 2,
     .jpeg = kCmykJpeg,
     .jpegLength = sizeof kCmykJpeg},
    // JPEG 2000 data carried as it is: a JP2 file in a new file, and a
    // codestream on pages appended to an encrypted one.
    {.name = "jpx_rgb_carried",
     .bits = 24,
     .pages = 1,
     .jpx = kRgbJp2,
     .jpxLength = sizeof kRgbJp2},
    {.name = "jpx_gray_carried",
     .bits = 8,
     .encrypt = "ENCRYPT_128",
     .pages = 2,
     .jpx = kGrayCodestream,
     .jpxLength = sizeof kGrayCodestream},
    // Soft masks from alpha rows: 8-bit alpha on RC4 pages, alpha of only 0 and
    // 255 (one bit a pixel) on AES-256 pages, each on a new file and an update.
    {.name = "rgb_alpha_128",
     .bits = 24,
     .compress = "FLATE",
     .encrypt = "ENCRYPT_128",
     .pages = 2,
     .alpha = true},
    {.name = "indexed_alpha_aes256",
     .bits = 8,
     .encrypt = "ENCRYPT_AES256",
     .pages = 2,
     .width = 40,
     .alpha = true},
    // 16-bit samples: gray in a new file, RGB on threads with the plug-in's own
    // row filter, appended to an encrypted file.
    {.name = "gray16_flate", .bits = 16, .pages = 1, .deepSamples = true},
    {.name = "rgb48_flate_threads",
     .bits = 48,
     .encrypt = "ENCRYPT_128",
     .pages = 2,
     .flateThreads = 3,
     .filter = "PAETH",
     .deepSamples = true},
    // Ink samples: a new file, and pages on threads with the plug-in's own row
    // filter appended to an AES-256 file.
    {.name = "cmyk_flate", .bits = 32, .pages = 1, .cmykSamples = true},
    {.name = "cmyk_flate_threads",
     .bits = 32,
     .encrypt = "ENCRYPT_AES256",
     .pages = 2,
     .flateThreads = 3,
     .filter = "PAETH",
     .cmykSamples = true},
    // Ink samples with a soft mask of 8-bit alpha, on a new RC4 file and an
    // update of it.
    {.name = "cmyk_alpha_128",
     .bits = 32,
     .encrypt = "ENCRYPT_128",
     .pages = 2,
     .alpha = true,
     .cmykSamples = true},
};

// What the clock and the tick count say while the exports are written.
struct Clock {
    uint32_t year, month, day, hour, minute, second;
    int32_t bias;  // minutes to add to local time to get UTC
    int32_t daylightBias;
    bool daylightInForce;
};
inline constexpr Clock kClock{2026, 12, 22, 9, 30, 0, -60, 0, false};
inline constexpr uint32_t kTickCount = 123456789u;

// The random bytes (keys, salts, vectors) while a page is written: the test
// builds' fixed generator (core/platform_test_controls.cpp), a 32-bit xorshift
// giving its state's top byte per step, started anew for every page from this
// seed plus the page's number.
inline constexpr uint32_t kRandomSeed = 0x5EED2026u;
inline uint8_t next_random_byte(uint32_t& state) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return static_cast<uint8_t>(state >> 24);
}

inline constexpr int32_t kPixelsPerMeter = 3780;
inline constexpr int32_t kBlockRows = 5;  // rows per VRXDLwrite_block, top block first
inline constexpr const char* kUserPassword = "user";

// The file of a reference, and the name hashed into its identifier (the same
// in every build, wherever the file is written).
inline std::string file_name(const Reference& reference) {
    return std::string(reference.name) + ".pdf";
}

// One option as the host holds it: its key, kind word and bytes.
struct Option {
    std::string key;
    uint32_t kind;
    std::vector<uint8_t> bytes;
};

inline Option text_option(const std::string& key, const std::string& text) {
    std::vector<uint8_t> bytes(text.begin(), text.end());
    bytes.push_back(0);
    return {key, VRXDL_KIND_TEXT, bytes};
}

inline Option long_option(const std::string& key, uint32_t n) {
    return {key,
            VRXDL_KIND_LONG,
            {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
             static_cast<uint8_t>(n >> 24)}};
}

// A4 turned, the picture drawn larger than the page and past its left edge.
inline std::vector<Option> geometry_options() {
    return {text_option("PAGE_WIDTH", "841.88976"), text_option("PAGE_HEIGHT", "595.2756"),
            text_option("IMAGE_X", "-12.34567"),    long_option("IMAGE_Y", 100),
            text_option("IMAGE_WIDTH", "900.5"),    text_option("IMAGE_HEIGHT", " 417.0000 "),
            long_option("PAGE_ROTATE", 90)};
}

inline std::vector<Option> options_for(const Reference& reference) {
    std::vector<Option> options = {text_option("TITLE", "Reference"),
                                   {"CREATIONDATE", VRXDL_KIND_FLAG, {1, 0, 0, 0}}};
    if (reference.compress != nullptr)
        options.push_back(text_option("PDF_COMPRESS", reference.compress));
    if (reference.encrypt != nullptr) {
        options.push_back(text_option(reference.encrypt, "owner"));
        options.push_back(text_option("ENCRYPT_USER", kUserPassword));
    }
    if (reference.filter != nullptr) options.push_back(text_option("PNG_FILTER", reference.filter));
    if (reference.dctMethod != nullptr)
        options.push_back(text_option("JPEG_DCT_METHOD", reference.dctMethod));
    if (reference.flateThreads != 0) {
        const uint32_t n = reference.flateThreads;
        options.push_back({"FLATE_THREADS",
                           VRXDL_KIND_LONG,
                           {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                            static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24)}});
    }
    if (reference.flateFast != 0) options.push_back(long_option("FLATE_FAST", reference.flateFast));
    if (reference.geometry) {
        const std::vector<Option> geometry = geometry_options();
        options.insert(options.end(), geometry.begin(), geometry.end());
    }
    if (reference.jpeg != nullptr)
        options.push_back(
            {"JPEG_DATA", 0,
             std::vector<uint8_t>(reference.jpeg, reference.jpeg + reference.jpegLength)});
    if (reference.fax != nullptr)
        options.push_back(
            {"CCITT_DATA", 0,
             std::vector<uint8_t>(reference.fax, reference.fax + reference.faxLength)});
    if (reference.alpha) options.push_back({"ALPHA_ROWS", VRXDL_KIND_FLAG, {1, 0, 0, 0}});
    if (reference.deepSamples) options.push_back({"DEEP_SAMPLES", VRXDL_KIND_FLAG, {1, 0, 0, 0}});
    if (reference.cmykSamples) options.push_back({"CMYK_SAMPLES", VRXDL_KIND_FLAG, {1, 0, 0, 0}});
    if (reference.png != nullptr)
        options.push_back(
            {"PNG_DATA", 0,
             std::vector<uint8_t>(reference.png, reference.png + reference.pngLength)});
    if (reference.jpx != nullptr)
        options.push_back(
            {"JPX_DATA", 0,
             std::vector<uint8_t>(reference.jpx, reference.jpx + reference.jpxLength)});
    return options;
}

// "PNG_DATA_READER" instead of "PNG_DATA": the same data read out by the host
// in pieces through this reader, which must give the same file byte for byte.
// `differing` changes a byte of every piece from the second reading on, as a
// file rewritten between the plug-in's two readings would.
struct PieceReader {
    const uint8_t* bytes = nullptr;
    uint32_t length = 0;
    bool differing = false;
    int readings = 0;

    static int32_t VRXDL_CALL read(void* context, uint32_t offset, void* buffer, int32_t count) {
        auto& reader = *static_cast<PieceReader*>(context);
        if (offset == 0) ++reader.readings;
        if (count <= 0 || offset > reader.length ||
            static_cast<uint32_t>(count) > reader.length - offset)
            return -1;
        std::memcpy(buffer, reader.bytes + offset, static_cast<size_t>(count));
        if (reader.differing && reader.readings >= 2) static_cast<uint8_t*>(buffer)[0] ^= 1;
        return count;
    }
};

// The options of a reference that carries PNG data, the data given through `reader`.
inline std::vector<Option> options_read_out(const Reference& reference, PieceReader& reader) {
    reader.bytes = reference.png;
    reader.length = static_cast<uint32_t>(reference.pngLength);
    reader.readings = 0;
    const DataReader record{reader.length, &PieceReader::read, &reader};
    const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
    std::vector<Option> options = options_for(reference);
    for (Option& option : options)
        if (option.key == "PNG_DATA")
            option = {"PNG_DATA_READER", 0, std::vector<uint8_t>(bytes, bytes + sizeof record)};
    return options;
}

// A page of carried data is given no rows.
inline bool sends_rows(const Reference& reference) {
    return reference.jpeg == nullptr && reference.fax == nullptr && reference.png == nullptr &&
           reference.jpx == nullptr;
}

inline uint32_t row_size(int32_t width, uint16_t bits) {
    return random_pixels::padded_row_size(width, bits);
}

// A page's image as the host hands it over: its colour table and its rows,
// bottom-up, each padded to 4 bytes.
struct Image {
    int32_t width, height;
    std::vector<RGBQUAD> colors;
    std::vector<uint8_t> rows;
    uint32_t rowSize;
    std::vector<uint8_t> alpha;  // bottom-up, alphaRowSize bytes a row, with "ALPHA_ROWS"
    uint32_t alphaRowSize;
};

// Random pixels from `seed` (std::mt19937 gives the same numbers everywhere):
// colour table entries first, then the rows from the top, with indices inside
// the table and the padding bits past the last pixel zero.
inline Image image_for(const Reference& reference, uint32_t seed) {
    const uint16_t bits = reference.bits;
    const size_t colorCount = bits == 24 || bits == 16 || bits == 48 || bits == 32
                                  ? 0
                                  : (bits == 1 ? 2 : size_t{1} << bits);
    Image image;
    image.width = reference.width;
    image.height = reference.height;
    image.rowSize = row_size(image.width, bits);
    std::mt19937 random(seed);
    image.colors = random_pixels::colors(random, colorCount);
    const std::vector<uint8_t> topDown = random_pixels::top_down_rows(
        random, image.width, image.height, bits, static_cast<uint32_t>(colorCount));
    image.rows.resize(topDown.size());
    for (int32_t y = 0; y < image.height; ++y)
        std::copy_n(topDown.begin() + static_cast<long>(y) * image.rowSize, image.rowSize,
                    image.rows.begin() + static_cast<long>(image.height - 1 - y) * image.rowSize);
    if (!reference.alpha) return image;
    // Random alpha, or for an even width only 0 and 255.
    image.alphaRowSize = row_size(image.width, 8);
    image.alpha.assign(static_cast<size_t>(image.alphaRowSize) * image.height, 0);
    for (int32_t y = 0; y < image.height; ++y)
        for (int32_t x = 0; x < image.width; ++x) {
            const uint8_t value = static_cast<uint8_t>(random());
            image.alpha[static_cast<size_t>(y) * image.alphaRowSize + static_cast<size_t>(x)] =
                image.width % 2 == 0 ? (value & 1 ? 255 : 0) : value;
        }
    return image;
}

// The alpha block behind the block of `count` rows from image row `top`.
inline uint8_t* alpha_block(Image& image, int32_t top, int32_t count) {
    return image.alpha.data() +
           static_cast<size_t>(image.height - top - count) * image.alphaRowSize;
}

}  // namespace reference_set
