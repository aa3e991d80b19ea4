// The walk of carried CCITT fax codes against the former walk (one code a
// step, kept as an oracle): the same verdict and the same row for every strip
// libtiff codes from random and scan-like pictures of many widths, for every
// cut and many bit flips of them, for other layouts of the same data, and for
// the fuzzer's seeds and random bytes read as the fuzzer reads them.
#include <gtest/gtest.h>

#include <tiffio.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "ccitt_walk_oracle.h"
#include "encode/ccitt_check.h"
#include "test_support.h"

using namespace testing_support;

namespace {

// 32-bit draws, so that they fit the counts they make.
struct Engine {
    std::mt19937 draw;
    explicit Engine(uint32_t seed) : draw(seed) {}
    uint32_t operator()() { return static_cast<uint32_t>(draw()); }
};

struct Coding {
    const char* name;
    uint16_t compression;
    uint32_t group3Options;
};

constexpr Coding kCodings[] = {
    {"g4", COMPRESSION_CCITTFAX4, 0},
    {"g3_1d", COMPRESSION_CCITTFAX3, 0},
    {"g3_2d", COMPRESSION_CCITTFAX3, GROUP3OPT_2DENCODING},
    {"g3_1d_aligned", COMPRESSION_CCITTFAX3, GROUP3OPT_FILLBITS},
    {"g3_2d_aligned", COMPRESSION_CCITTFAX3, GROUP3OPT_2DENCODING | GROUP3OPT_FILLBITS},
};

CcittLayout layout_of(const Coding& coding, uint32_t width, uint32_t height) {
    CcittLayout layout{};
    layout.k = coding.compression == COMPRESSION_CCITTFAX4          ? -1
               : (coding.group3Options & GROUP3OPT_2DENCODING) != 0 ? 1
                                                                    : 0;
    layout.byteAlign = (coding.group3Options & GROUP3OPT_FILLBITS) != 0;
    layout.columns = width;
    layout.rows = height;
    return layout;
}

// The one strip libtiff codes the rows (1 bits ink, rows packed as TIFF packs
// them) to.
std::vector<uint8_t> coded_strip(const Coding& coding, uint32_t width, uint32_t height,
                                 std::vector<uint8_t>& rows, const TempDir& dir) {
    const size_t rowBytes = (size_t{width} + 7) / 8;
    std::vector<uint8_t> strip;
    const std::string path = dir.file("fax.tif");
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    if (tiff == nullptr) return strip;
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, coding.compression);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, height);
    if (coding.compression == COMPRESSION_CCITTFAX3)
        TIFFSetField(tiff, TIFFTAG_GROUP3OPTIONS, coding.group3Options);
    for (uint32_t y = 0; y < height; ++y) TIFFWriteScanline(tiff, &rows[y * rowBytes], y, 0);
    TIFFClose(tiff);
    tiff = TIFFOpen(path.c_str(), "r");
    if (tiff == nullptr) return strip;
    const tmsize_t size = TIFFRawStripSize(tiff, 0);
    strip.resize(static_cast<size_t>(size));
    TIFFReadRawStrip(tiff, 0, strip.data(), size);
    TIFFClose(tiff);
    return strip;
}

// Runs of random lengths up to `longest`; a third of the rows repeat the one
// above. Or, scan-like: glyph-sized blocks of ink on white with a little
// noise at their edges, rows much like the ones above them.
std::vector<uint8_t> picture(uint32_t width, uint32_t height, bool scanLike, uint32_t longest,
                             Engine& engine) {
    const size_t rowBytes = (size_t{width} + 7) / 8;
    std::vector<uint8_t> rows(rowBytes * height, 0);
    auto set = [&](uint32_t x, uint32_t y) {
        rows[y * rowBytes + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    };
    const uint32_t glyph = 3 + engine() % 40;
    for (uint32_t y = 0; y < height; ++y) {
        if (scanLike) {
            for (uint32_t x = 0; x < width; ++x) {
                const bool block = (x / glyph + y / glyph * 7) % 5 < 2 && x % glyph < glyph * 2 / 3;
                const bool noise = engine() % 64 == 0;
                if (block != noise) set(x, y);
            }
            continue;
        }
        if (y > 0 && engine() % 3 == 0) {
            std::memcpy(&rows[y * rowBytes], &rows[(y - 1) * rowBytes], rowBytes);
            continue;
        }
        bool ink = engine() % 2 == 0;
        for (uint32_t x = 0; x < width; ink = !ink)
            for (uint32_t run = 1 + engine() % longest; run > 0 && x < width; --run, ++x)
                if (ink) set(x, y);
    }
    return rows;
}

bool same_verdict(const std::vector<uint8_t>& data, size_t length, const CcittLayout& layout) {
    const auto size = static_cast<uint32_t>(length);
    // An exact copy, so that a read past the data's end is a read past a buffer.
    const std::vector<uint8_t> exact(data.begin(), data.begin() + static_cast<long>(length));
    const CcittWalk fast = walk_ccitt_data(exact.data(), size, layout);
    const CcittWalk oracle = oracle_walk_ccitt_data(exact.data(), size, layout);
    EXPECT_EQ(static_cast<int>(fast.fault), static_cast<int>(oracle.fault))
        << "length " << length << ", k " << layout.k << ", " << layout.columns << " x "
        << layout.rows;
    EXPECT_EQ(fast.row, oracle.row) << "length " << length;
    return fast.fault == oracle.fault && fast.row == oracle.row;
}

// The strip whole, with a row more, with other widths and codings, cut at
// every length (at most `cuts` of them, spread evenly) and with bits flipped.
void compare_around(const std::vector<uint8_t>& strip, const CcittLayout& layout, size_t cuts,
                    int flips, Engine& engine) {
    ASSERT_TRUE(same_verdict(strip, strip.size(), layout));
    CcittLayout other = layout;
    ++other.rows;
    ASSERT_TRUE(same_verdict(strip, strip.size(), other));
    for (const int32_t change : {-1, 1, 8}) {
        other = layout;
        other.columns = static_cast<uint32_t>(static_cast<int32_t>(layout.columns) + change);
        if (other.columns > 0) {
            ASSERT_TRUE(same_verdict(strip, strip.size(), other));
        }
    }
    for (const int32_t k : {-1, 0, 1}) {
        other = layout;
        other.k = k;
        other.byteAlign = !layout.byteAlign && k >= 0;
        ASSERT_TRUE(same_verdict(strip, strip.size(), other));
    }
    const size_t step = std::max<size_t>(1, strip.size() / cuts);
    for (size_t length = 1; length < strip.size(); length += step)
        ASSERT_TRUE(same_verdict(strip, length, layout));
    std::vector<uint8_t> flipped;
    for (int flip = 0; flip < flips; ++flip) {
        flipped = strip;
        for (uint32_t bits = 1 + engine() % 3; bits > 0; --bits) {
            const size_t bit = engine() % (flipped.size() * 8);
            flipped[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
        }
        ASSERT_TRUE(same_verdict(flipped, flipped.size(), layout));
        ASSERT_TRUE(same_verdict(flipped, flipped.size() - flipped.size() / 3, layout));
    }
}

TEST(CcittWalk, GivesTheFormerVerdictsOnLibtiffStripsTheirCutsAndFlips) {
    TempDir dir;
    Engine engine(7);
    const uint32_t longestRun[] = {1, 3, 12, 70, 3000};
    for (int page = 0; page < 90; ++page) {
        const uint32_t width = page < 12 ? 1 + static_cast<uint32_t>(page)
                                         : 1 + static_cast<uint32_t>(engine() % 5000);
        const uint32_t height = 1 + static_cast<uint32_t>(engine() % 30);
        const bool scanLike = page % 3 == 2;
        std::vector<uint8_t> rows = picture(width, height, scanLike, longestRun[page % 5], engine);
        for (const Coding& coding : kCodings) {
            SCOPED_TRACE(std::string(coding.name) + " page " + std::to_string(page) + ", " +
                         std::to_string(width) + " x " + std::to_string(height));
            const std::vector<uint8_t> strip = coded_strip(coding, width, height, rows, dir);
            ASSERT_FALSE(strip.empty());
            const CcittLayout layout = layout_of(coding, width, height);
            EXPECT_EQ(
                walk_ccitt_data(strip.data(), static_cast<uint32_t>(strip.size()), layout).fault,
                CcittFault::Decodes);
            compare_around(strip, layout, 400, 60, engine);
        }
    }
}

// The fuzzer's reading of its input: the first four bytes the layout.
bool same_verdict_as_fuzzed(const std::vector<uint8_t>& input) {
    if (input.size() < 5) return true;
    CcittLayout layout{};
    layout.k = static_cast<int32_t>(input[0] % 3) - 1;
    layout.byteAlign = layout.k >= 0 && (input[0] & 0x80) != 0;
    layout.columns = 1 + ((uint32_t{input[1]} << 4) | (input[2] >> 4));
    layout.rows = 1 + ((uint32_t{input[2]} & 0x0F) << 8 | input[3]);
    const std::vector<uint8_t> data(input.begin() + 4, input.end());
    return same_verdict(data, data.size(), layout);
}

TEST(CcittWalk, GivesTheFormerVerdictsOnTheFuzzSeedsAndRandomBytes) {
    const std::string corpus = std::string(VR8PDF_SOURCE_DIR) + "/tests/fuzz/corpus/carried_ccitt/";
    Engine engine(11);
    for (const char* seed : {"group4_100x40", "group3_byte_aligned_100x40"}) {
        std::ifstream in(corpus + seed, std::ios::binary);
        const std::vector<uint8_t> input((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
        ASSERT_GT(input.size(), 4u) << seed;
        ASSERT_TRUE(same_verdict_as_fuzzed(input));
        for (size_t length = 5; length < input.size(); ++length) {
            const std::vector<uint8_t> cut(input.begin(),
                                           input.begin() + static_cast<long>(length));
            ASSERT_TRUE(same_verdict_as_fuzzed(cut));
        }
        for (int flip = 0; flip < 3000; ++flip) {
            std::vector<uint8_t> flipped = input;
            const size_t bit = 32 + engine() % ((flipped.size() - 4) * 8);
            flipped[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
            ASSERT_TRUE(same_verdict_as_fuzzed(flipped));
        }
    }
    // Random bytes, mostly ones or mostly zeros or even: runs of V0 codes,
    // long zero runs, and noise.
    for (int input = 0; input < 20000; ++input) {
        std::vector<uint8_t> bytes(5 + engine() % 300);
        const uint32_t bias = engine() % 3;
        for (uint8_t& byte : bytes) {
            byte = static_cast<uint8_t>(engine());
            if (bias == 1) byte |= static_cast<uint8_t>(engine());
            if (bias == 2) byte &= static_cast<uint8_t>(engine());
        }
        bytes[1] = static_cast<uint8_t>(engine() % 2);  // up to 512 columns: rows end often
        ASSERT_TRUE(same_verdict_as_fuzzed(bytes));
    }
}

}  // namespace
