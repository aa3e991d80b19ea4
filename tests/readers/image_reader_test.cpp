// The image readers of the vr8pdf command: every format and depth read into the
// host's rows and colour table, and bad files refused with a clear error.
#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>
#include <zlib.h>

#include <cstdio>
// jpeglib.h needs <cstdio> before it.
#include <jpeglib.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "image_files.h"
#include "readers/image_reader.h"
#include "test_support.h"

namespace {

using image_files::Bytes;
using image_files::put16;
using image_files::put32;
using image_files::Rows;
using reader::ImageSource;
using testing_support::quoted;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// ---- Reading and checking -------------------------------------------------------

std::vector<uint32_t> gray_ramp() {
    std::vector<uint32_t> ramp(256);
    // Repeats the level in all three channels, so level 7 becomes 0x070707 and level 200 becomes
    // 0xC8C8C8. Gray pages are compared with the whole table, so a reader must hand out all 256
    // entries in rising order even when a picture uses three of them.
    for (uint32_t i = 0; i < 256; ++i) ramp[i] = i << 16 | i << 8 | i;
    return ramp;
}
// Built when the program starts, before a test body runs. The case tables that use it are made
// inside functions called from the tests, so they see it filled.
const std::vector<uint32_t> kGrayRamp = gray_ramp();
// The order of the two entries carries meaning: a 0 bit picks the first. Pages whose zero is black
// expect this table and pages whose zero is white expect the next one, with the bits themselves
// left as they are.
const std::vector<uint32_t> kBlackWhite = {0x000000, 0xFFFFFF};
const std::vector<uint32_t> kWhiteBlack = {0xFFFFFF, 0x000000};

// Packs each entry as 0xRRGGBB, so that tables can be compared and printed as plain numbers. The
// fourth byte of an RGBQUAD is left out and therefore not checked.
std::vector<uint32_t> colors_of(const std::vector<RGBQUAD>& palette) {
    std::vector<uint32_t> colors;
    for (const RGBQUAD& c : palette)
        colors.push_back(uint32_t{c.rgbRed} << 16 | uint32_t{c.rgbGreen} << 8 | c.rgbBlue);
    return colors;
}

// The bytes of a row that hold pixels, with bits rounded up to whole bytes: 10 pixels of 1 bit
// need 2 bytes, 3 pixels of 4 bits need 2, and 3 pixels of 24 bits need 9. What lies between this
// and the padded row size is padding. The product is taken as size_t, so wide rows do not
// overflow.
size_t used_bytes(const ImageSource& source) {
    const BITMAPINFOHEADER& h = source.info().header;
    return (static_cast<size_t>(h.biWidth) * h.biBitCount + 7) / 8;
}

// All rows of a page, top-down, in the host's padded layout.
bool read_all_rows(ImageSource& source, Bytes& rows, std::string& error) {
    const BITMAPINFOHEADER& h = source.info().header;
    const uint32_t rowSize = reader::bitmap_row_size(h.biWidth, h.biBitCount);
    // The buffer starts as 0xAA and not as zeros, so a padding byte or a row that the reader
    // leaves unwritten shows up in the comparison. The height is taken as positive here: pages are
    // handed out top-down with a positive biHeight, also when the file stores a negative one.
    rows.assign(static_cast<size_t>(rowSize) * static_cast<uint32_t>(h.biHeight), 0xAA);
    return source.read_rows(rows.data(), static_cast<uint32_t>(h.biHeight), rowSize, error);
}

// The error of opening or reading a file, empty when every page reads.
std::string first_failure(const std::string& path) {
    std::string error;
    auto pages = reader::open_image_pages(path, error);
    // An empty result means success to the callers, so a refusal without a text is turned into a
    // text of its own here and in the loop below. Otherwise a silent failure would pass for a good
    // file.
    if (pages.empty()) return error.empty() ? "no page and no error" : error;
    // Each page is read to its end before the next one starts, which the pages of a TIFF need
    // because they share one open file. The first failure ends the loop, so the text belongs to
    // the earliest bad page.
    for (auto& page : pages) {
        Bytes rows;
        if (!read_all_rows(*page, rows, error)) return error.empty() ? "no error text" : error;
    }
    return {};
}

// What a page must look like once read, which may differ from how the file stores it: a coloured
// 1-bit picture is expected with 4 bits, and a 16-bit or 32-bit one with 24. An empty palette
// stands for a page without a colour table.
struct Expected {
    uint16_t bits = 0;
    std::vector<uint32_t> palette;  // 0xRRGGBB
    Rows rows;                      // top-down, without padding
};

// Compares header, colour table and pixels of a page that has not been read yet, and reads it to
// the end in doing so. The tolerance is for lossy formats and applies to pixel bytes alone;
// header, table and padding must match exactly. An ASSERT leaves this function but not the calling
// test.
void expect_page(ImageSource& source, const Expected& expected, int tolerance = 0) {
    const BITMAPINFOHEADER& h = source.info().header;
    // Depth and row count are asserted and not merely expected, because the loops below index both
    // sets of rows by them.
    ASSERT_EQ(h.biBitCount, expected.bits);
    ASSERT_EQ(static_cast<size_t>(h.biHeight), expected.rows.size());
    EXPECT_EQ(h.biSize, 40u);
    EXPECT_EQ(h.biPlanes, 1);
    EXPECT_EQ(h.biCompression, 0u);
    // The table's size must be written out in the header. For 24-bit pages both sides are 0, as
    // their expected palette is empty.
    EXPECT_EQ(h.biClrUsed, source.info().palette.size());
    EXPECT_EQ(colors_of(source.info().palette), expected.palette);
    const uint32_t rowSize = reader::bitmap_row_size(h.biWidth, h.biBitCount);
    // The image size counts padded rows. A page of 3 by 2 pixels at 24 bits uses 9 bytes a row,
    // padded to 12, so biSizeImage must be 24 and not 18.
    EXPECT_EQ(h.biSizeImage, rowSize * static_cast<uint32_t>(h.biHeight));
    Bytes rows;
    std::string error;
    ASSERT_TRUE(read_all_rows(source, rows, error)) << error;
    const size_t used = used_bytes(source);
    for (size_t y = 0; y < expected.rows.size(); ++y) {
        SCOPED_TRACE("row " + std::to_string(y));
        // Checks the test's own table before it is indexed: an expected row written with too few
        // bytes would otherwise be read past its end in the loop below.
        ASSERT_EQ(expected.rows[y].size(), used);
        const uint8_t* row = rows.data() + y * rowSize;
        for (size_t i = 0; i < used; ++i) {
            EXPECT_NEAR(row[i], expected.rows[y][i], tolerance) << "byte " << i;
        }
        // The buffer was filled with 0xAA, so zeros here prove that the reader cleared the padding
        // itself.
        for (size_t i = used; i < rowSize; ++i) EXPECT_EQ(row[i], 0) << "padding byte " << i;
    }
    EXPECT_EQ(source.rows_left(), 0u);
}

// Opens the file, insists on exactly one page and checks it. The page objects are gone when this
// returns, so a caller may write the next case to the same path.
void expect_single_page(const std::string& path, const Expected& expected, int tolerance = 0) {
    std::string error;
    auto pages = reader::open_image_pages(path, error);
    ASSERT_EQ(pages.size(), 1u) << error;
    expect_page(*pages[0], expected, tolerance);
}

// ---- BMP files --------------------------------------------------------------------

using BmpFixture = image_files::BmpFile;
using image_files::bmp_bytes;

// One file to write and the page it must become. The name goes into the test trace, since all
// cases run within one test.
struct BmpCase {
    const char* name;
    BmpFixture fixture;
    Expected expected;
};

// The fixtures are filled by position: header size, width, height, bits, compression, colours
// used, palette, bit masks, pixels per metre, rows. The rows are listed top-down in both the
// fixture and the expectation, whichever way the file stores them; a negative height asks for a
// top-down file.
std::vector<BmpCase> bmp_cases() {
    const std::vector<uint32_t> four = {0x112233, 0x445566, 0x778899, 0xAABBCC};
    std::vector<uint32_t> sixteen(16);
    // Sixteen distinct grays: entry 1 is 0x0F0F0F and entry 15 is 0xE1E1E1. The factor is small
    // enough that no channel carries into the next.
    for (uint32_t i = 0; i < 16; ++i) sixteen[i] = i * 0x0F0F0F;
    // Some values worked out. The 2-bit row 0x1B 0xC0 holds the indices 0, 1, 2, 3, 3, which
    // become the 4-bit bytes 01 23 30. In 5-5-5 the bytes 10 02 are 0x0210, green 16 and blue 16
    // of 31, and 16 * 255 / 31 rounds to 132. In 5-6-5 the value 0x0020 is green 1 of 63, which
    // gives 4. In the 10-pixel 1-bit row the second byte 0xFF keeps its two used bits and becomes
    // 0xC0.
    return {
        {"1-bit black and white stays 1-bit, stray pad bits cleared",
         {40, 10, 3, 1, 0, 0, kBlackWhite, {}, 0, {{0xA5, 0xFF}, {0xFF, 0x40}, {0x00, 0x80}}},
         {1, kBlackWhite, {{0xA5, 0xC0}, {0xFF, 0x40}, {0x00, 0x80}}}},
        {"1-bit white and black keeps its table order",
         {40, 8, 1, 1, 0, 0, kWhiteBlack, {}, 0, {{0x0F}}},
         {1, kWhiteBlack, {{0x0F}}}},
        {"1-bit in colours widens to 4 bits",
         {40, 3, 1, 1, 0, 0, {0xFF0000, 0x0000FF}, {}, 0, {{0xA0}}},
         {4, {0xFF0000, 0x0000FF}, {{0x10, 0x10}}}},
        {"2-bit widens to 4 bits",
         {40, 5, 1, 2, 0, 0, four, {}, 0, {{0x1B, 0xC0}}},
         {4, four, {{0x01, 0x23, 0x30}}}},
        {"4-bit top-down",
         {40, 3, -2, 4, 0, 0, sixteen, {}, 0, {{0x12, 0x30}, {0x45, 0x60}}},
         {4, sixteen, {{0x12, 0x30}, {0x45, 0x60}}}},
        {"8-bit with three colours used",
         {40, 3, 2, 8, 0, 3, {0x010203, 0x040506, 0x070809}, {}, 0, {{0, 1, 2}, {2, 1, 0}}},
         {8, {0x010203, 0x040506, 0x070809}, {{0, 1, 2}, {2, 1, 0}}}},
        {"16-bit 5-5-5 becomes 24-bit",
         {40, 3, 1, 16, 0, 0, {}, {}, 0, {{0xFF, 0x7F, 0x00, 0x7C, 0x10, 0x02}}},
         {24, {}, {{255, 255, 255, 0, 0, 255, 132, 132, 0}}}},
        {"16-bit 5-6-5 bit fields",
         {40,
          3,
          1,
          16,
          3,
          0,
          {},
          {0xF800, 0x07E0, 0x001F},
          0,
          {{0x00, 0xF8, 0xE0, 0x07, 0x20, 0x00}}},
         {24, {}, {{0, 0, 255, 0, 255, 0, 0, 4, 0}}}},
        {"24-bit bottom-up with padding",
         {40,
          3,
          2,
          24,
          0,
          0,
          {},
          {},
          0,
          {{1, 2, 3, 4, 5, 6, 7, 8, 9}, {9, 8, 7, 6, 5, 4, 3, 2, 1}}},
         {24, {}, {{1, 2, 3, 4, 5, 6, 7, 8, 9}, {9, 8, 7, 6, 5, 4, 3, 2, 1}}}},
        {"32-bit drops the fourth byte",
         {40, 2, -1, 32, 0, 0, {}, {}, 0, {{1, 2, 3, 99, 4, 5, 6, 99}}},
         {24, {}, {{1, 2, 3, 4, 5, 6}}}},
        {"32-bit bit fields in a version 5 header",
         {124,
          2,
          1,
          32,
          3,
          0,
          {},
          {0x000000FF, 0x0000FF00, 0x00FF0000},
          0,
          {{10, 20, 30, 99, 40, 50, 60, 0}}},
         {24, {}, {{30, 20, 10, 60, 50, 40}}}},
        {"OS/2 core header with a 3-byte colour table",
         {12, 2, 2, 8, 0, 0, {0x102030, 0x405060}, {}, 0, {{0, 1}, {1, 1}}},
         {8, {0x102030, 0x405060}, {{0, 1}, {1, 1}}}},
    };
}

// The cases share one path, each file overwriting the last; the trace names the case that failed.
TEST(BmpReader, ReadsEveryDepthAndLayout) {
    TempDir dir;
    for (const BmpCase& c : bmp_cases()) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("image.bmp");
        write_file(path, bmp_bytes(c.fixture));
        expect_single_page(path, c.expected);
    }
}

TEST(BmpReader, CarriesResolutionAndFormat) {
    TempDir dir;
    // One resolution value in the fixture must come back on both axes, unchanged, since BMP
    // already stores pixels per metre as the host's header does.
    BmpFixture fixture{40, 1, 1, 24, 0, 0, {}, {}, 3780, {{1, 2, 3}}};
    write_file(dir.file("a.bmp"), bmp_bytes(fixture));
    std::string error;
    auto pages = reader::open_image_pages(dir.file("a.bmp"), error);
    ASSERT_EQ(pages.size(), 1u) << error;
    EXPECT_EQ(pages[0]->info().header.biXPelsPerMeter, 3780);
    EXPECT_EQ(pages[0]->info().header.biYPelsPerMeter, 3780);
    EXPECT_STREQ(pages[0]->info().format, "BMP");
}

// Blocks as the host sends them: the top block first, each block's top row at its
// highest address; a bottom-up file is read backwards for that.
TEST(BmpReader, FillsHostBlocksTopBlockFirst) {
    TempDir dir;
    BmpFixture fixture{40, 1, 5, 24, 0, 0, {}, {}, 0, {}};
    // Each row's bytes hold the row's own number, so a byte found in a block tells directly which
    // image row it came from.
    for (uint8_t y = 0; y < 5; ++y) fixture.rows.push_back({y, y, y});
    write_file(dir.file("a.bmp"), bmp_bytes(fixture));
    std::string error;
    auto pages = reader::open_image_pages(dir.file("a.bmp"), error);
    ASSERT_EQ(pages.size(), 1u) << error;
    ImageSource& source = *pages[0];
    // One 24-bit pixel takes 3 bytes, padded to 4. In a block of two rows the upper row therefore
    // starts at byte 4.
    const uint32_t stride = 4;
    Bytes block(2 * stride);
    ASSERT_TRUE(reader::read_block(source, block.data(), 2, stride, error)) << error;
    EXPECT_EQ(block[0], 1);       // lower row of the block: image row 1
    EXPECT_EQ(block[stride], 0);  // top row, highest address: image row 0
    ASSERT_TRUE(reader::read_block(source, block.data(), 2, stride, error)) << error;
    EXPECT_EQ(block[0], 3);
    EXPECT_EQ(block[stride], 2);
    // One of the five rows is left and two are asked for. The call must fail without using up that
    // row, because the next call reads it as row 4.
    EXPECT_FALSE(reader::read_block(source, block.data(), 2, stride, error));
    EXPECT_NE(error.find("1 are left"), std::string::npos) << error;
    ASSERT_TRUE(reader::read_block(source, block.data(), 1, stride, error)) << error;
    EXPECT_EQ(block[0], 4);
    EXPECT_EQ(source.rows_left(), 0u);
}

TEST(BmpReader, WritesNothingBeyondTheRowSize) {
    TempDir dir;
    BmpFixture fixture{40, 1, 2, 24, 0, 0, {}, {}, 0, {{1, 2, 3}, {4, 5, 6}}};
    write_file(dir.file("a.bmp"), bmp_bytes(fixture));
    std::string error;
    auto pages = reader::open_image_pages(dir.file("a.bmp"), error);
    ASSERT_EQ(pages.size(), 1u) << error;
    // The distance of 7 bytes between rows is larger than the padded row of 4. In each group the
    // reader may write 3 pixel bytes and 1 zero of padding; the other 3 bytes belong to the caller
    // and must still hold 0xEE.
    Bytes rows(2 * 7, 0xEE);
    ASSERT_TRUE(pages[0]->read_rows(rows.data(), 2, 7, error)) << error;
    EXPECT_EQ(rows, (Bytes{1, 2, 3, 0, 0xEE, 0xEE, 0xEE, 4, 5, 6, 0, 0xEE, 0xEE, 0xEE}));
    EXPECT_FALSE(pages[0]->read_rows(rows.data(), 1, 3, error));
}

// An 8-bit BMP of 4 colours whose pixel data offset points 8 bytes into its
// 16-byte colour table (as Pillow's pal8_offset.bmp).
std::string pixels_inside_the_colour_table() {
    const BmpFixture indexed{40,
                             4,
                             2,
                             8,
                             0,
                             4,
                             {0x000000, 0xFF0000, 0x00FF00, 0x0000FF},
                             {},
                             0,
                             Rows(2, Bytes{0, 1, 2, 3})};
    std::string bytes = bmp_bytes(indexed);
    // File header, info header and half of the colour table: 62. The table's 16 bytes run from 54
    // to 70, the end that the expected error names.
    const uint32_t offset = 14 + 40 + 8;
    // The pixel data offset sits at byte 10 of the file header, four bytes with the lowest first,
    // so 62 is written as 3E 00 00 00.
    for (int i = 0; i < 4; ++i) bytes[10 + i] = static_cast<char>(offset >> (8 * i));
    return bytes;
}

TEST(BmpReader, RefusesBadFiles) {
    TempDir dir;
    // Four pixels of 24 bits fill 12 bytes, a multiple of four, so the rows have no padding and
    // cutting 5 bytes off the file always cuts into pixels.
    const BmpFixture good{40, 4, 4, 24, 0, 0, {}, {}, 0, Rows(4, Bytes(12, 7))};
    struct Bad {
        const char* name;
        std::string bytes;
        const char* error;
    };
    // Applies one change to a copy of the good file, so each case differs from a readable BMP in
    // the thing it is named for and the cases do not affect one another.
    auto with = [&](auto change) {
        BmpFixture fixture = good;
        change(fixture);
        return bmp_bytes(fixture);
    };
    const std::string whole = bmp_bytes(good);
    // The 20-byte cut ends within the 40-byte info header that starts at byte 14. The mask 0xF00F
    // has two separate groups of bits and so names no single channel. A side of 60000 is within
    // the 65535 limit, so that case reaches the check on the total: 60000 rows of 180000 bytes. A
    // negative height means top-down, but a negative width has no meaning.
    const std::vector<Bad> cases = {
        {"truncated rows", whole.substr(0, whole.size() - 5), "truncated BMP: the rows need"},
        {"truncated header", whole.substr(0, 20), "truncated BMP: the header"},
        {"run-length coded", with([](BmpFixture& s) { s.compression = 1; }), "RLE8"},
        {"bit fields that are no plain masks", with([](BmpFixture& s) {
             s.bits = 16;
             s.compression = 3;
             s.masks = {0xF00F, 0x07E0, 0x001F};
         }),
         "not plain masks"},
        {"zero width", with([](BmpFixture& s) { s.width = 0; }), "no pixels"},
        {"zero height", with([](BmpFixture& s) {
             s.height = 0;
             s.rows.clear();
         }),
         "no pixels"},
        {"oversize width", with([](BmpFixture& s) { s.width = 70000; }), "larger than 65535"},
        {"oversize rows", with([](BmpFixture& s) {
             s.width = 60000;
             s.height = 60000;
         }),
         "MiB of rows"},
        {"unknown header size", with([](BmpFixture& s) { s.headerSize = 20; }),
         "header of 20 bytes"},
        {"unknown depth", with([](BmpFixture& s) { s.bits = 7; }), "7 bits per pixel"},
        {"negative width", with([](BmpFixture& s) { s.width = -4; }), "malformed"},
        {"pixel data inside the colour table", pixels_inside_the_colour_table(),
         "lies inside the colour table, which ends at 70"},
    };
    for (const Bad& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir.file("bad.bmp"), c.bytes);
        // Takes the error from opening or from reading, so a case does not fix at which of the two
        // the file is refused.
        const std::string error = first_failure(dir.file("bad.bmp"));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

// ---- Run-length coded BMP files -----------------------------------------------------

std::string bytes_of(std::initializer_list<int> values) {
    std::string bytes;
    // Appends value by value, so zero bytes are kept. They are common in run-length data, where a
    // text literal turned into a string would end at the first of them. The values must lie in 0
    // to 255.
    for (int v : values) bytes += static_cast<char>(v);
    return bytes;
}

// A BMP header together with an already coded pixel stream, kept apart so that a test can spoil
// either one on its own.
struct RleFixture {
    BmpFixture head;
    std::string data;
    std::string bytes() const {
        BmpFixture counted = head;
        // States the true number of colours, since the tables here are shorter than the depth
        // allows. A count of 0 would mean a full table, 256 entries at 8 bits, and the stream
        // would be taken for colours.
        counted.colorsUsed = static_cast<uint32_t>(head.palette.size());
        return image_files::bmp_run_length_bytes(counted, data);
    }
};

RleFixture rle_fixture(uint16_t bits, int32_t width, int32_t height, std::string data) {
    BmpFixture head;
    head.width = width;
    head.height = height;
    head.bits = bits;
    // In the BMP header 1 stands for RLE8 and 2 for RLE4. The value follows the depth here; a test
    // that wants the two to disagree changes the header afterwards.
    head.compression = bits == 8 ? 1 : 2;
    // Six colours, so the streams in the cases may use the indices 0 to 5.
    head.palette = {0x000000, 0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF, 0x808080};
    return {head, std::move(data)};
}

TEST(BmpReader, DecodesRunLengthCodedRows) {
    // The fixture is made just for its palette, which is the same for each size and depth.
    const std::vector<uint32_t> colors = rle_fixture(8, 1, 1, "").head.palette;
    struct Case {
        const char* name;
        RleFixture fixture;
        Rows rows;  // top-down
    };
    // Streams code the bottom row first.
    const std::vector<Case> cases = {
        {"RLE8 runs and ends of line",
         rle_fixture(8, 4, 3, bytes_of({2, 1, 2, 2, 0, 0, 4, 3, 0, 0, 1, 0, 3, 1, 0, 1})),
         {{0, 1, 1, 1}, {3, 3, 3, 3}, {1, 1, 2, 2}}},
        {"RLE8 absolute run of odd length padded to 16 bits",
         rle_fixture(8, 4, 2, bytes_of({0, 3, 5, 4, 3, 0, 1, 2, 0, 0, 0, 4, 1, 2, 3, 4, 0, 1})),
         {{1, 2, 3, 4}, {5, 4, 3, 2}}},
        {"RLE8 delta leaves index 0 behind, across rows",
         rle_fixture(8, 4, 3, bytes_of({1, 1, 0, 2, 2, 1, 1, 2, 0, 1})),
         {{0, 0, 0, 0}, {0, 0, 0, 2}, {1, 0, 0, 0}}},
        {"RLE8 delta within a row, end of bitmap before the last rows",
         rle_fixture(8, 5, 4, bytes_of({1, 4, 0, 2, 3, 0, 1, 5, 0, 1})),
         {{0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {4, 0, 0, 0, 5}}},
        {"RLE8 runs into the row's padding, as ImageMagick writes them",
         rle_fixture(8, 3, 2, bytes_of({4, 2, 0, 0, 2, 1, 2, 4, 0, 1})),
         {{1, 1, 4}, {2, 2, 2}}},
        {"RLE8 without end of line after a full row",
         rle_fixture(8, 2, 2, bytes_of({2, 1, 0, 0, 2, 3, 0, 1})),
         {{3, 3}, {1, 1}}},
        {"RLE4 runs alternate two indices",
         rle_fixture(4, 5, 2, bytes_of({5, 0x12, 0, 0, 4, 0x33, 1, 0x50, 0, 1})),
         {{0x33, 0x33, 0x50}, {0x12, 0x12, 0x10}}},
        {"RLE4 absolute runs of odd length, padded",
         rle_fixture(4, 5, 2,
                     bytes_of({0, 5, 0x12, 0x34, 0x50, 0, 0, 0, 0, 3, 0x54, 0x30, 2, 0x11, 0, 1})),
         {{0x54, 0x31, 0x10}, {0x12, 0x34, 0x50}}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir.file("rle.bmp"), c.fixture.bytes());
        // The depth is that of the file, as decoded rows hold plain indices: expect_page also
        // requires a header that states no compression.
        expect_single_page(dir.file("rle.bmp"), {c.fixture.head.bits, colors, c.rows});
    }
}

// An image whose rows hold runs, absolute runs and every index, coded by the
// test's own writer, read back in blocks of every size.
TEST(BmpReader, DecodesRunLengthCodedImagesInAnyBlocks) {
    TempDir dir;
    for (uint16_t bits : {uint16_t{8}, uint16_t{4}}) {
        SCOPED_TRACE(bits);
        // Sizes that leave remainders: at 4 bits the 101st pixel fills half a byte, and 37 rows
        // are no multiple of 2 or 5, so the last block is a short one.
        const int width = 101, height = 37;
        const uint32_t colors = bits == 8 ? 256 : 16;
        const Rows rows = image_files::packed_rows(width, height, 1, bits, [&](int x, int y, int) {
            // The left 40 columns change value every 9 pixels and so offer runs. Further right the
            // index moves on by 7 with each pixel, so neighbours differ and must be coded as they
            // stand.
            return static_cast<uint32_t>(x < 40 ? (x / 9 + y) % colors : (x * 7 + y * 3) % colors);
        });
        RleFixture fixture =
            rle_fixture(bits, width, height, image_files::bmp_run_length(rows, width, bits));
        // rle_fixture gives six colours, but the pattern uses indices up to 15 or 255. The table
        // is filled up to the full depth so that each index has an entry.
        fixture.head.palette.resize(colors, 0x123456);
        write_file(dir.file("rle.bmp"), fixture.bytes());
        // The file is opened again for each block size, since a page hands out its rows once, from
        // the top on. 37 reads the whole picture in one call.
        for (uint32_t blockRows : {1u, 2u, 5u, 37u}) {
            SCOPED_TRACE(blockRows);
            std::string error;
            auto pages = reader::open_image_pages(dir.file("rle.bmp"), error);
            ASSERT_EQ(pages.size(), 1u) << error;
            const uint32_t stride = reader::bitmap_row_size(width, bits);
            Bytes block(static_cast<size_t>(blockRows) * stride);
            for (uint32_t top = 0; top < height; top += blockRows) {
                // With blocks of 5 rows the eighth starts at row 35 and has 2 left to ask for. A
                // request for more rows than are left is refused, so the count must be cut.
                const uint32_t count = std::min<uint32_t>(blockRows, height - top);
                ASSERT_TRUE(reader::read_block(*pages[0], block.data(), count, stride, error))
                    << error;
                for (uint32_t k = 0; k < count; ++k) {
                    // The block's top row lies at its highest address: with 5 rows, image row top
                    // + 0 is at index 4 and top + 4 at index 0. The short last block is turned
                    // about its own count, not about blockRows.
                    const uint8_t* row = block.data() + static_cast<size_t>(count - 1 - k) * stride;
                    // Compares the pixel bytes alone; the expected rows are unpadded and their
                    // length sets how much is looked at.
                    ASSERT_EQ(Bytes(row, row + rows[top + k].size()), rows[top + k])
                        << "row " << top + k;
                }
            }
        }
    }
}

// ImageMagick writes palette bitmaps of 16 and 256 colours run-length coded
// (RLE8) when asked; the pixels must be the ones it decodes itself.
TEST(BmpReader, ReadsRunLengthCodedFilesOfImageMagick) {
    const std::string convert = testing_support::imagemagick();
    // A machine without ImageMagick fails the test and does not skip it, so the comparison with a
    // foreign writer cannot drop out unnoticed.
    ASSERT_FALSE(convert.empty()) << "ImageMagick is not installed: run scripts/install-deps.sh";
    TempDir dir;
    for (int colors : {16, 256}) {
        SCOPED_TRACE(colors);
        const std::string bmp = dir.file("rle.bmp");
        // Two commands in one: the first writes the BMP, the second has ImageMagick decode that
        // same file to 8-bit RGB, which serves as the reference. With && a failure of the first
        // also shows in the status.
        const auto made = testing_support::run_command(
            convert + " -size 83x41 plasma:fractal -seed 7 -colors " + std::to_string(colors) +
            " -compress RLE BMP3:" + quoted(bmp) + " && " + convert + " " + quoted(bmp) +
            " -depth 8 ppm:" + quoted(dir.file("rle.ppm")));
        ASSERT_EQ(made.status, 0) << made.output;
        // Byte 30 is the compression field, 16 bytes into the info header behind the 14-byte file
        // header. Without this check the test could pass on a plain BMP and say nothing about
        // run-length decoding.
        ASSERT_EQ(read_file(bmp).substr(30, 4), std::string("\1\0\0\0", 4));  // BI_RLE8
        testing_support::PnmImage decoded;
        ASSERT_TRUE(testing_support::read_pnm(dir.file("rle.ppm"), decoded));
        std::string error;
        auto pages = reader::open_image_pages(bmp, error);
        ASSERT_EQ(pages.size(), 1u) << error;
        Bytes rows;
        ASSERT_TRUE(read_all_rows(*pages[0], rows, error)) << error;
        const std::vector<uint32_t> palette = colors_of(pages[0]->info().palette);
        // The rows are taken as 8-bit for both colour counts, because RLE8 stores one byte a pixel
        // even with 16 colours: 83 bytes padded to 84.
        const uint32_t stride = reader::bitmap_row_size(83, 8);
        for (int y = 0; y < 41; ++y)
            for (int x = 0; x < 83; ++x) {
                // The comparison is by colour and not by index, as the PPM has no colour table.
                // at() throws on an index beyond the palette, so a bad index fails the test and
                // reads nothing outside the table.
                const uint32_t color = palette.at(rows[static_cast<size_t>(y) * stride + x]);
                // The PPM samples are three bytes a pixel without row padding, so the row length
                // is 83 pixels here and not the bitmap stride.
                const uint8_t* rgb = decoded.samples.data() + 3 * (y * 83 + x);
                ASSERT_EQ(color, uint32_t{rgb[0]} << 16 | uint32_t{rgb[1]} << 8 | rgb[2])
                    << "pixel " << x << ", " << y;
            }
    }
}

TEST(BmpReader, RefusesMalformedRunLengthData) {
    TempDir dir;
    struct Bad {
        const char* name;
        RleFixture fixture;
        const char* error;
    };
    // The stream itself is valid; only the negative height, which stands for top-down storage,
    // makes the file one to refuse.
    RleFixture topDown = rle_fixture(8, 4, 2, bytes_of({4, 1, 0, 1}));
    topDown.head.height = -2;
    // Made as RLE4 and then declared 8-bit, so that the depth and the compression contradict each
    // other.
    RleFixture wrongDepth = rle_fixture(4, 4, 2, bytes_of({4, 1, 0, 1}));
    wrongDepth.head.bits = 8;
    // Row numbers in the errors count from the top, so the first coded row of a 2-row picture is
    // row 2. At a width of 3 the stored row has room for 4 pixels: a run that ends at 4 is taken,
    // as the ImageMagick case above shows, while 2 and then 3 pixels reach 5 and are refused.
    const std::vector<Bad> cases = {
        {"run past the end of the row", rle_fixture(8, 4, 2, bytes_of({5, 1, 0, 1})),
         "run of 5 pixels passes the end of row 2"},
        {"run past the padding of the row", rle_fixture(8, 3, 2, bytes_of({2, 1, 3, 1, 0, 1})),
         "run of 3 pixels passes the end of row 2"},
        {"absolute run past the end of the row",
         rle_fixture(8, 4, 2, bytes_of({2, 1, 0, 3, 1, 2, 3, 0, 0, 1})),
         "run of 3 pixels passes the end"},
        {"RLE4 run past the end of the row", rle_fixture(4, 3, 1, bytes_of({9, 0x12, 0, 1})),
         "passes the end"},
        {"delta to the right of the image", rle_fixture(8, 4, 2, bytes_of({0, 2, 5, 0, 0, 1})),
         "leaves the image"},
        {"delta above the image", rle_fixture(8, 4, 2, bytes_of({0, 2, 0, 3, 0, 1})),
         "leaves the image"},
        {"cut inside an absolute run", rle_fixture(8, 4, 2, bytes_of({0, 4, 1, 2})),
         "ends inside an absolute run"},
        {"cut inside a delta", rle_fixture(8, 4, 2, bytes_of({0, 2, 1})), "ends inside a delta"},
        {"no end of bitmap", rle_fixture(8, 4, 2, bytes_of({4, 1, 0, 0})), "no end-of-bitmap"},
        {"no data at all", rle_fixture(8, 4, 2, ""), "run-length coded data is missing"},
        {"stored top-down", topDown, "must be stored bottom-up"},
        {"RLE4 of 8-bit pixels", wrongDepth, "malformed"},
    };
    for (const Bad& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir.file("bad.bmp"), c.fixture.bytes());
        const std::string error = first_failure(dir.file("bad.bmp"));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

// ---- Files in general -------------------------------------------------------------

TEST(ImageReader, RefusesWhatIsNoImageFile) {
    TempDir dir;
    write_file(dir.file("empty"), "");
    write_file(dir.file("text.bmp"), "hello, world");
    std::filesystem::create_directory(dir.file("folder"));
    // The file text.bmp shows that the name's ending does not decide the format; its first bytes
    // do.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {dir.file("missing.png"), "cannot open: No such file or directory"},
        {dir.file("empty"), "empty file"},
        {dir.file("text.bmp"), "not a BMP, PNG, JPEG, TIFF, PNM, GIF, WebP or JPEG 2000 file"},
        {dir.file("folder"), "cannot open: is a directory"},
    };
    for (const auto& [path, message] : cases) {
        SCOPED_TRACE(path);
        std::string error;
        EXPECT_TRUE(reader::open_image_pages(path, error).empty());
        // The whole message is compared, not a part of it, which also proves that the path is not
        // in it.
        EXPECT_EQ(error, message);
    }
}

// Standard input as "-": through a pipe it is kept in a temporary file, so that
// a TIFF, whose directory may lie anywhere, reads as well as a file; redirected
// from a file it is read where it lies.
std::string with_bytes(std::string header, std::initializer_list<uint8_t> bytes) {
    // Joins a text header with raw samples. The samples come as numbers because they may be zero
    // or above 127, which are awkward in a string literal.
    for (uint8_t b : bytes) header.push_back(static_cast<char>(b));
    return header;
}

// An APP1 EXIF block with an orientation and, after it, bytes of an embedded
// thumbnail: its own start and end-of-image markers, which end no file.
Bytes exif_orientation_block_with_thumbnail() {
    Bytes block = image_files::exif_orientation_block(1, false, true);
    // Reading must step over the block by its length. A search for the byte pair FF D9 would take
    // the thumbnail's end for the end of the file and keep too little of the pipe.
    block.insert(block.end(), {0xFF, 0xD8, 0xFF, 0xD9, 0x00});
    return block;
}

// Puts another descriptor in place of standard input for as long as the object lives and restores
// the old one in its destructor, so a test that leaves early does not spoil the input of the next.
class StandardInput {
public:
    // The old input is duplicated first, since dup2 closes what descriptor 0 stood for. Afterwards
    // descriptor 0 refers to the file or pipe by itself, so the caller may close its own fd at
    // once.
    explicit StandardInput(int fd) : saved_(::dup(STDIN_FILENO)) { ::dup2(fd, STDIN_FILENO); }
    ~StandardInput() {
        ::dup2(saved_, STDIN_FILENO);
        ::close(saved_);
    }
    // A copy would hold the same saved descriptor, and both destructors would restore and close
    // it.
    StandardInput(const StandardInput&) = delete;
    StandardInput& operator=(const StandardInput&) = delete;

private:
    int saved_;
};

// Reads all pages from "-" and gives the first error, empty when all is well, as first_failure
// does for a path. The number of pages comes back through the reference, also when a row fails
// later on. The folder receives the file that is used when the input is not a pipe.
std::string first_failure_of_standard_input(const std::string& bytes, bool throughPipe,
                                            const std::string& folder, size_t& pages) {
    int fd = -1;
    std::thread writer;
    if (throughPipe) {
        int ends[2];
        if (::pipe(ends) != 0) return "no pipe";
        fd = ends[0];
        // Written from a thread because a pipe holds a limited amount: once it is full, a write
        // blocks until somebody reads, and in a single thread nobody would. The lambda has its own
        // copy of the bytes and owns the write end; closing that end gives the reader its end of
        // file.
        writer = std::thread([bytes, in = ends[1]] {
            size_t done = 0;
            while (done < bytes.size()) {
                // A write to a pipe may take part of the bytes, so the loop goes on from where the
                // last one stopped.
                const ssize_t put = ::write(in, bytes.data() + done, bytes.size() - done);
                if (put <= 0) break;
                done += static_cast<size_t>(put);
            }
            ::close(in);
        });
    } else {
        write_file(folder + "/input", bytes);
        // Opened afresh after writing, so that reading starts at byte 0.
        fd = ::open((folder + "/input").c_str(), O_RDONLY);
    }
    std::string error;
    {
        // Declared before the pages, so it is destroyed after them: the pages may still use
        // standard input while they are read, and it is put back once they are gone.
        StandardInput redirected(fd);
        ::close(fd);
        auto opened = reader::open_image_pages("-", error);
        pages = opened.size();
        for (auto& page : opened) {
            Bytes rows;
            // A page that fails ends the loop and leaves its text in error, so that a later page
            // does not overwrite it.
            if (error.empty() && !read_all_rows(*page, rows, error)) break;
        }
        if (opened.empty() && error.empty()) error = "no page and no error";
    }
    // No thread was started for a redirected file, and joining such an object would throw.
    if (writer.joinable()) writer.join();
    return error;
}

// What is left unread of a pipe on standard input once the reader has opened
// it: the reader takes the format from the first bytes and keeps no more than
// the file's own structure holds. The pipe is drained afterwards.
struct PipedOpen {
    // Empty when the reader opened the pipe, and otherwise its message or a note that no pipe
    // could be made.
    std::string error;
    size_t pages = 0;
    std::string unread;
};
PipedOpen open_piped(const std::string& bytes) {
    PipedOpen result;
    int ends[2];
    if (::pipe(ends) != 0) return {"no pipe", 0, {}};
    // The inputs here reach 8 MiB, more than a pipe takes at once, so the writer has to run beside
    // the reader.
    std::thread writer([bytes, in = ends[1]] {
        for (size_t done = 0; done < bytes.size();) {
            const ssize_t put = ::write(in, bytes.data() + done, bytes.size() - done);
            if (put <= 0) break;
            done += static_cast<size_t>(put);
        }
        ::close(in);
    });
    {
        StandardInput redirected(ends[0]);
        ::close(ends[0]);
        // The pages are counted and destroyed within this statement. No rows are read, so what is
        // missing from the pipe afterwards is what opening alone took.
        result.pages = reader::open_image_pages("-", result.error).size();
        char buffer[65536];
        // Goes on until the writer has closed its end. That collects the bytes the reader left and
        // also lets a writer blocked on the full pipe finish, without which the join below would
        // wait for ever.
        for (ssize_t got; (got = ::read(STDIN_FILENO, buffer, sizeof buffer)) > 0;)
            result.unread.append(buffer, static_cast<size_t>(got));
    }
    writer.join();
    return result;
}

TEST(ImageReader, StandardInputIsKeptOnlyAsFarAsItsFormatGoes) {
    TempDir dir;
    image_files::PngFile png;
    png.width = 3;
    png.height = 2;
    png.rows = {{1, 2, 3}, {4, 5, 6}};
    std::string error;
    ASSERT_TRUE(image_files::write_png_file(dir.file("a.png"), png, error)) << error;
    image_files::JpegFile jpeg;
    jpeg.pixels.assign(16 * 16 * 3, 0x80);
    // With the thumbnail's end marker inside the EXIF block, the JPEG case can leave the tail
    // unread only if the reader gets past that marker.
    jpeg.exif = exif_orientation_block_with_thumbnail();
    ASSERT_TRUE(image_files::write_jpeg_file(dir.file("a.jpg"), jpeg, error)) << error;
    // Bytes after the image's end, of which no more than the last read (a MiB at
    // most) is taken.
    const std::string tail = "after the image: " + std::string(4u << 20, 'x');
    struct Case {
        const char* name;
        std::string bytes;
        size_t pages;
        const char* error;
        // What would be left if the reader took not one byte more than it needs. Reading ahead is
        // allowed for, so the comparison below accepts up to a MiB less.
        std::string unread;
    };
    BmpFixture bmp;
    bmp.width = 3;
    bmp.height = -2;  // top-down
    bmp.bits = 24;
    bmp.rows = {{1, 2, 3, 4, 5, 6, 7, 8, 9}, {9, 8, 7, 6, 5, 4, 3, 2, 1}};
    // 8 MiB of one byte that begins none of the known formats. Refusing it must cost the first 8
    // bytes and leave the rest in the pipe.
    const std::string garbage(8u << 20, '\x17');
    const std::vector<Case> cases = {
        {"PNG", read_file(dir.file("a.png")) + tail, 1, "", tail},
        {"JPEG with a thumbnail in its EXIF block", read_file(dir.file("a.jpg")) + tail, 1, "",
         tail},
        {"BMP", bmp_bytes(bmp) + tail, 1, "", tail},
        {"a sequence of PNM images",
         with_bytes("P6 1 1 255\n", {1, 2, 3}) +
             with_bytes("\nP5 # two gray\n2 1 65535\n", {0, 9, 1, 0}) + tail,
         2, "", tail},
        // Refused at its first bytes: not one of them is kept.
        {"no image", garbage, 0, "not a BMP, PNG, JPEG, TIFF, PNM, GIF, WebP or JPEG 2000 file",
         garbage.substr(8)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PipedOpen opened = open_piped(c.bytes);
        EXPECT_EQ(opened.pages, c.pages) << opened.error;
        EXPECT_EQ(opened.error, c.error);
        EXPECT_EQ(opened.error.find("standard input"), std::string::npos) << "the caller names it";
        // The lower bound: of a tail slightly over 4 MiB, at least about 3 MiB must still be in
        // the pipe. A reader that copied the whole input first would leave nothing and fail here.
        EXPECT_GE(opened.unread.size() + (1u << 20), c.unread.size());
        // The upper bound, and the content: what is left must be an exact end of the expected
        // rest. A longer remainder would mean that part of the image itself was not taken.
        EXPECT_TRUE(c.unread.size() >= opened.unread.size() &&
                    c.unread.compare(c.unread.size() - opened.unread.size(), std::string::npos,
                                     opened.unread) == 0)
            << opened.unread.size() << " bytes left unread";
    }
}

TEST(ImageReader, ReadsStandardInputAsAnyFile) {
    TempDir dir;
    image_files::TiffPage page =
        image_files::tiff_page(5, 3, 8, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_LZW);
    page.rows = Rows(3, Bytes{1, 2, 3, 4, 5});
    std::string made;
    // The same page twice, which makes two directories in one file. The second is found by an
    // offset, so the input has to be readable at any position.
    ASSERT_TRUE(image_files::write_tiff_file(dir.file("two.tif"), {page, page}, made)) << made;
    BmpFixture bmp{40, 3, 2, 24, 0, 0, {}, {}, 0, Rows(2, Bytes(9, 7))};
    struct Case {
        const char* name;
        std::string bytes;
        size_t pages;
    };
    const std::vector<Case> cases = {
        {"TIFF of two pages", read_file(dir.file("two.tif")), 2},
        {"BMP", bmp_bytes(bmp), 1},
    };
    for (const Case& c : cases) {
        // Runs both ways of feeding standard input, as a pipe cannot be repositioned and a
        // redirected file can.
        for (bool throughPipe : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (throughPipe ? " through a pipe" : " from a file"));
            size_t pages = 0;
            EXPECT_EQ(first_failure_of_standard_input(c.bytes, throughPipe, dir.path(), pages), "");
            EXPECT_EQ(pages, c.pages);
        }
    }
    size_t pages = 0;
    // A pipe closed without a byte must be reported as an empty file does by name, not as an
    // unknown format.
    EXPECT_EQ(first_failure_of_standard_input("", true, dir.path(), pages), "empty file");
    EXPECT_EQ(first_failure_of_standard_input("hello", true, dir.path(), pages),
              "not a BMP, PNG, JPEG, TIFF, PNM, GIF, WebP or JPEG 2000 file");
}

// ---- PNG files --------------------------------------------------------------------

using PngFixture = image_files::PngFile;

// The assertion ends this helper and marks the test as failed, but the calling test goes on to its
// next line.
void write_png(const std::string& path, const PngFixture& fixture) {
    std::string error;
    ASSERT_TRUE(image_files::write_png_file(path, fixture, error)) << error;
}

struct PngCase {
    const char* name;
    PngFixture fixture;
    Expected expected;
};

png_color_16 gray_key(png_uint_16 gray) {
    // Starts from zeros, so the fields that do not matter for this colour type are defined. libpng
    // looks at gray for gray images and at the three colours for RGB ones.
    png_color_16 color{};
    color.gray = gray;
    return color;
}
png_color_16 rgb_key(png_uint_16 red, png_uint_16 green, png_uint_16 blue) {
    png_color_16 color{};
    color.red = red;
    color.green = green;
    color.blue = blue;
    return color;
}

// The fixtures are filled by position: width, height, bit depth, colour type, interlaced, palette,
// palette alpha, whether a transparent colour is set, that colour, pixels per metre, rows. The
// rows are as PNG stores them: RGB order, and 16-bit samples with the high byte first.
std::vector<PngCase> png_cases() {
    const std::vector<uint32_t> four = {0x112233, 0x445566, 0x778899, 0xAABBCC};
    std::vector<uint32_t> sixteen(16);
    // The three channels grow at different rates, entry 15 being 0xF0E10F, so a swapped red and
    // blue would not go unnoticed as it would with grays.
    for (uint32_t i = 0; i < 16; ++i) sixteen[i] = i * 0x100F01;
    // Low depths are stretched to the full range: 2-bit levels by 85, so 0x1B gives 0, 85, 170,
    // 255, and 4-bit levels by 17, so 3 gives 51. Transparency is laid over white: gray 0 at alpha
    // 128 becomes 255 - 128 = 127, and red at alpha 128 becomes 0xFF7F7F. A palette's alpha is
    // worked into the colour table, which leaves the indices as they are.
    return {
        {"gray 1-bit stays 1-bit",
         {10, 2, 1, PNG_COLOR_TYPE_GRAY, false, {}, {}, false, {}, 0, {{0xA5, 0xC0}, {0x00, 0x40}}},
         {1, kBlackWhite, {{0xA5, 0xC0}, {0x00, 0x40}}}},
        {"gray 2-bit becomes 8-bit",
         {4, 1, 2, PNG_COLOR_TYPE_GRAY, false, {}, {}, false, {}, 0, {{0x1B}}},
         {8, kGrayRamp, {{0, 85, 170, 255}}}},
        {"gray 4-bit becomes 8-bit",
         {4, 1, 4, PNG_COLOR_TYPE_GRAY, false, {}, {}, false, {}, 0, {{0x0F, 0x3C}}},
         {8, kGrayRamp, {{0, 255, 51, 204}}}},
        {"gray 8-bit",
         {3, 1, 8, PNG_COLOR_TYPE_GRAY, false, {}, {}, false, {}, 0, {{0, 7, 200}}},
         {8, kGrayRamp, {{0, 7, 200}}}},
        {"gray 16-bit scaled to 8",
         {3,
          1,
          16,
          PNG_COLOR_TYPE_GRAY,
          false,
          {},
          {},
          false,
          {},
          0,
          {{0, 0, 0x12, 0x12, 0xFF, 0xFF}}},
         {8, kGrayRamp, {{0, 0x12, 255}}}},
        {"gray with alpha over white",
         {3,
          1,
          8,
          PNG_COLOR_TYPE_GRAY_ALPHA,
          false,
          {},
          {},
          false,
          {},
          0,
          {{100, 255, 100, 0, 0, 128}}},
         {8, kGrayRamp, {{100, 255, 127}}}},
        {"gray with a transparent level",
         {2, 1, 8, PNG_COLOR_TYPE_GRAY, false, {}, {}, true, gray_key(7), 0, {{7, 8}}},
         {8, kGrayRamp, {{255, 8}}}},
        {"palette 1-bit in colours widens to 4 bits",
         {3, 1, 1, PNG_COLOR_TYPE_PALETTE, false, {0xFF0000, 0x00FF00}, {}, false, {}, 0, {{0x40}}},
         {4, {0xFF0000, 0x00FF00}, {{0x01, 0x00}}}},
        {"palette 2-bit widens to 4 bits",
         {3, 1, 2, PNG_COLOR_TYPE_PALETTE, false, four, {}, false, {}, 0, {{0xE4}}},
         {4, four, {{0x32, 0x10}}}},
        {"palette 4-bit",
         {3, 1, 4, PNG_COLOR_TYPE_PALETTE, false, sixteen, {}, false, {}, 0, {{0x12, 0x30}}},
         {4, sixteen, {{0x12, 0x30}}}},
        {"palette 8-bit with tRNS laid over white",
         {2,
          1,
          8,
          PNG_COLOR_TYPE_PALETTE,
          false,
          {0x102030, 0xFF0000},
          {0, 128},
          false,
          {},
          0,
          {{0, 1}}},
         {8, {0xFFFFFF, 0xFF7F7F}, {{0, 1}}}},
        {"RGB 8-bit becomes blue-green-red",
         {2, 1, 8, PNG_COLOR_TYPE_RGB, false, {}, {}, false, {}, 0, {{1, 2, 3, 250, 251, 252}}},
         {24, {}, {{3, 2, 1, 252, 251, 250}}}},
        {"RGB 16-bit scaled to 8",
         {1, 1, 16, PNG_COLOR_TYPE_RGB, false, {}, {}, false, {}, 0, {{1, 1, 2, 2, 3, 3}}},
         {24, {}, {{3, 2, 1}}}},
        {"RGBA over white",
         {2,
          1,
          8,
          PNG_COLOR_TYPE_RGB_ALPHA,
          false,
          {},
          {},
          false,
          {},
          0,
          {{255, 0, 0, 255, 0, 0, 255, 0}}},
         {24, {}, {{0, 0, 255, 255, 255, 255}}}},
        {"RGB with a transparent colour",
         {2,
          1,
          8,
          PNG_COLOR_TYPE_RGB,
          false,
          {},
          {},
          true,
          rgb_key(1, 2, 3),
          0,
          {{1, 2, 3, 4, 5, 6}}},
         {24, {}, {{255, 255, 255, 6, 5, 4}}}},
    };
}

TEST(PngReader, ReadsEveryColourTypeAndDepth) {
    TempDir dir;
    for (const PngCase& c : png_cases()) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("image.png");
        write_png(path, c.fixture);
        expect_single_page(path, c.expected);
    }
}

// A pattern whose every pixel differs, written interlaced and plain.
PngFixture rgb_pattern(uint32_t width, uint32_t height, bool interlaced) {
    // The uses below stay small but the products do not: they wrap at 256, so column 9 gets 270 -
    // 256 = 14 as its red value. The green and the sum of both coordinates tell such columns
    // apart.
    PngFixture fixture{width, height, 8, PNG_COLOR_TYPE_RGB, interlaced, {}, {}, false, {}, 0, {}};
    for (uint32_t y = 0; y < height; ++y) {
        Bytes row;
        for (uint32_t x = 0; x < width; ++x) {
            row.push_back(static_cast<uint8_t>(x * 30));
            row.push_back(static_cast<uint8_t>(y * 40));
            row.push_back(static_cast<uint8_t>(x + y));
        }
        fixture.rows.push_back(row);
    }
    return fixture;
}

Expected bgr_of(const PngFixture& fixture) {
    // The page that an 8-bit RGB fixture must become: 24 bits without a palette, each pixel turned
    // round, so 1 2 3 becomes 3 2 1.
    Expected expected{24, {}, {}};
    for (const Bytes& row : fixture.rows) {
        Bytes bgr;
        for (size_t i = 0; i + 2 < row.size(); i += 3) {
            bgr.push_back(row[i + 2]);
            bgr.push_back(row[i + 1]);
            bgr.push_back(row[i]);
        }
        expected.rows.push_back(bgr);
    }
    return expected;
}

TEST(PngReader, ReadsInterlacedImagesWhole) {
    TempDir dir;
    // At 7 by 5 pixels each of the seven interlace passes has at least one pixel: the second
    // starts at column 4 and the third at row 4, which smaller pictures would not have.
    const PngFixture fixture = rgb_pattern(7, 5, true);
    write_png(dir.file("a.png"), fixture);
    expect_single_page(dir.file("a.png"), bgr_of(fixture));
}

TEST(PngReader, ReadsInSmallBlocks) {
    TempDir dir;
    const PngFixture fixture = rgb_pattern(5, 9, false);
    write_png(dir.file("a.png"), fixture);
    std::string error;
    auto pages = reader::open_image_pages(dir.file("a.png"), error);
    ASSERT_EQ(pages.size(), 1u) << error;
    const Expected expected = bgr_of(fixture);
    // Five pixels take 15 bytes, padded to 16. The comparison below takes the 15 and leaves the
    // padding byte out.
    const uint32_t stride = reader::bitmap_row_size(5, 24);
    for (uint32_t y = 0; y < 9; y += 3) {
        Bytes block(3 * stride);
        ASSERT_TRUE(reader::read_block(*pages[0], block.data(), 3, stride, error)) << error;
        for (uint32_t k = 0; k < 3; ++k) {
            // Row k of the block, counted from the top, lies at index 2 - k, since the block's top
            // row is at its highest address.
            const Bytes row(block.begin() + (2 - k) * stride,
                            block.begin() + (2 - k) * stride + 15);
            EXPECT_EQ(row, expected.rows[y + k]) << "row " << y + k;
        }
    }
}

TEST(PngReader, CarriesResolutionPerMeter) {
    TempDir dir;
    // PNG keeps its resolution per metre as well, so the value has to pass through unrounded;
    // 11811 is 300 dots per inch.
    PngFixture fixture{1, 1, 8, PNG_COLOR_TYPE_GRAY, false, {}, {}, false, {}, 11811, {{5}}};
    write_png(dir.file("a.png"), fixture);
    std::string error;
    auto pages = reader::open_image_pages(dir.file("a.png"), error);
    ASSERT_EQ(pages.size(), 1u) << error;
    EXPECT_EQ(pages[0]->info().header.biXPelsPerMeter, 11811);
    EXPECT_EQ(pages[0]->info().header.biYPelsPerMeter, 11811);
}

// Rewrites the IHDR fields and its checksum, so that only the changed field is bad.
std::string with_header(std::string png, uint32_t width, uint32_t height, int bitDepth,
                        int colorType, int interlace) {
    auto put_be = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) png[at + i] = static_cast<char>(v >> (24 - 8 * i));
    };
    // Offsets in a PNG file: 8 bytes of signature, 4 of length and 4 of type put the IHDR data at
    // 16. Width and height come first, then bit depth at 24, colour type at 25 and interlacing at
    // 28.
    put_be(16, width);
    put_be(20, height);
    png[24] = static_cast<char>(bitDepth);
    png[25] = static_cast<char>(colorType);
    png[28] = static_cast<char>(interlace);
    // The checksum covers the type and the 13 data bytes, 17 in all from byte 12, and is stored
    // behind them at 29. Without a new one libpng would refuse the file for its checksum and the
    // changed field would not be tested.
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(png.data() + 12), 17);
    put_be(29, static_cast<uint32_t>(crc));
    return png;
}

// `png` with a chunk behind its IHDR chunk of `type` that declares `length`
// bytes and begins with `data`, the rest of the file behind it.
std::string with_chunk(const std::string& png, const char* type, uint32_t length,
                       const std::string& data) {
    // 8 bytes of signature and 25 of the IHDR chunk: the new chunk starts at byte 33, the position
    // that the expected errors name.
    std::string bytes = png.substr(0, 33);
    // The length is written with its high byte first, whatever the size of the data that follows.
    // A length larger than the data is the point of the cases that use this.
    for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>(length >> shift);
    return bytes + type + data + png.substr(33);
}

TEST(PngReader, RefusesBadFiles) {
    TempDir dir;
    write_png(dir.file("good.png"), rgb_pattern(40, 30, false));
    const std::string good = read_file(dir.file("good.png"));
    // The undamaged file has to read first; otherwise the refusals below would prove nothing about
    // the damage.
    ASSERT_EQ(first_failure(dir.file("good.png")), "");
    std::string badHeaderCrc = good;
    // The IHDR checksum fills the bytes 29 to 32; one flipped bit in it leaves all header fields
    // good.
    badHeaderCrc[30] = static_cast<char>(badHeaderCrc[30] ^ 0x01);
    // The IDAT chunk follows IHDR: its length, type, data, then its checksum.
    ASSERT_EQ(good.substr(37, 4), "IDAT");
    // The length has four bytes from 33 on, and the lower two are enough: the picture has 30 rows
    // of 121 bytes before compression, far below 64 KiB.
    const size_t dataLength =
        static_cast<size_t>(static_cast<uint8_t>(good[35]) << 8 | static_cast<uint8_t>(good[36]));
    std::string badDataCrc = good;
    // The IDAT data starts at 41, behind 4 bytes of length and 4 of type, so its checksum starts
    // right after dataLength further bytes.
    badDataCrc[41 + dataLength] = static_cast<char>(badDataCrc[41 + dataLength] ^ 0x01);
    struct Bad {
        const char* name;
        std::string bytes;
        std::string error;
    };
    // The end chunk is 12 bytes long, so cutting 12 removes exactly that and leaves the image data
    // whole. 0x7FFFFFF0 is the 2147483632 of the message. The interlaced case claims 30000 by
    // 30000 gray pixels, about 858 MiB, which would have to be held at once since each pass adds
    // to rows all over the picture.
    const std::vector<Bad> cases = {
        {"wrong IHDR checksum", badHeaderCrc, "CRC error"},
        {"wrong IDAT checksum", badDataCrc, "CRC error"},
        {"cut inside the data", good.substr(0, good.size() / 2),
         "truncated PNG: the file ends after " + std::to_string(good.size() / 2) +
             " bytes, inside the IDAT chunk"},
        {"cut before the end chunk", good.substr(0, good.size() - 12),
         "truncated PNG: the file ends after " + std::to_string(good.size() - 12) + " bytes"},
        {"a text chunk longer than the file", with_chunk(good, "tEXt", 0x7FFFFFF0u, "key\0value"),
         "truncated PNG: the file ends inside the tEXt chunk at byte 33, which declares 2147483632 "
         "bytes of data, longer than the file"},
        {"a profile cut short",
         with_chunk(good, "iCCP", static_cast<uint32_t>(good.size()), "name\0\0x"),
         "the iCCP chunk at byte 33, which declares " + std::to_string(good.size()) +
             " bytes of data, past the end of the file"},
        {"zero width", with_header(good, 0, 30, 8, 2, 0), "bad PNG file"},
        {"oversize width", with_header(good, 70000, 30, 8, 2, 0), "larger than 65535"},
        {"interlaced beyond the buffer limit", with_header(good, 30000, 30000, 8, 0, 1),
         "decoded whole"},
        {"only the signature", good.substr(0, 8), "truncated PNG: the file ends after 8 bytes"},
    };
    for (const Bad& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir.file("bad.png"), c.bytes);
        const std::string error = first_failure(dir.file("bad.png"));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        // Errors are to fit on one line, so a line break from a library's text must not get
        // through.
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
}

TEST(PngReader, KeepsFailingAfterAnError) {
    TempDir dir;
    write_png(dir.file("good.png"), rgb_pattern(40, 30, false));
    const std::string good = read_file(dir.file("good.png"));
    write_file(dir.file("cut.png"), good.substr(0, good.size() / 2));
    std::string error;
    auto pages = reader::open_image_pages(dir.file("cut.png"), error);
    // Half the file still has its header, so opening succeeds and the failure comes with the rows.
    ASSERT_EQ(pages.size(), 1u) << error;
    Bytes rows;
    ASSERT_FALSE(read_all_rows(*pages[0], rows, error));
    // The first message is kept because a further call must repeat it exactly. A reader that went
    // on with the damaged decoder could give wrong rows or another reason.
    const std::string first = error;
    Bytes row(reader::bitmap_row_size(40, 24));
    EXPECT_FALSE(
        pages[0]->read_rows(row.data(), 1, static_cast<std::ptrdiff_t>(row.size()), error));
    EXPECT_EQ(error, first);
}

// `png` with the size in its header changed (and the header's checksum made
// right again): a picture that claims another size than its data holds.
std::string with_png_size(std::string png, uint32_t width, uint32_t height) {
    auto put_big = [&](size_t at, uint32_t value) {
        for (int i = 0; i < 4; ++i) png.at(at + i) = static_cast<char>(value >> (24 - 8 * i));
    };
    // The same places as in with_header, 16 and 20, but depth, colour type and interlacing stay as
    // they were. at() throws if the file is shorter than its header.
    put_big(16, width);
    put_big(20, height);
    const auto* header = reinterpret_cast<const Bytef*>(png.data() + 12);
    put_big(29, static_cast<uint32_t>(crc32(0, header, 17)));
    return png;
}

// Deflate codes at most about a thousand bytes in one: a PNG that claims far more
// pixels than its data can hold is refused before its rows are decoded.
TEST(PngReader, RefusesPicturesLargerThanTheirFileMayDecodeTo) {
    TempDir dir;
    image_files::PngFile small;
    small.width = 8;
    small.height = 2;
    small.bitDepth = 1;
    // One byte a row, 8 pixels of 1 bit. The file stays tiny, and the limit on what it may decode
    // to rests almost wholly on the fixed 256 MiB.
    small.rows = {{0x00}, {0xFF}};
    std::string error;
    ASSERT_TRUE(image_files::write_png_file(dir.file("small.png"), small, error)) << error;
    const std::string bytes = read_file(dir.file("small.png"));
    // 65535 pixels of 1 bit take 8192 bytes, times 65535 rows just under 512 MiB, which the
    // message rounds down to 511.
    write_file(dir.file("bomb.png"), with_png_size(bytes, 65535, 65535));
    error.clear();
    // Refused on opening: no page is handed out whose rows could then be asked for.
    EXPECT_TRUE(reader::open_image_pages(dir.file("bomb.png"), error).empty());
    EXPECT_NE(
        error.find(
            "PNG image of 65535 by 65535 pixels (511 MiB of samples) in a file of " +
            std::to_string(bytes.size()) +
            " bytes: more than the 256 MiB such a file may decode to (256 MiB and 2048 a byte"),
        std::string::npos)
        << error;
    EXPECT_NE(error.find("refused as a decoding bomb"), std::string::npos) << error;
    // Within the budget, the same data cut short is refused by libpng as it is read.
    write_file(dir.file("short.png"), with_png_size(bytes, 8, 4000));
    // 4000 rows of one byte are far below the limit, so this file opens by its header and fails
    // for want of data.
    EXPECT_NE(first_failure(dir.file("short.png")).find("bad PNG file"), std::string::npos);
}

// ---- JPEG files ---------------------------------------------------------------------

using JpegFixture = image_files::JpegFile;

void write_jpeg(const std::string& path, const JpegFixture& fixture) {
    std::string error;
    ASSERT_TRUE(image_files::write_jpeg_file(path, fixture, error)) << error;
}

// Four 8-by-8 quadrants of one colour each, so that quality 100 keeps them nearly exact.
Bytes quadrants(const std::vector<Bytes>& colors) {
    Bytes pixels;
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x) {
            // The colours go top left, top right, bottom left, bottom right: the pixel in column 3
            // of row 9 takes colour 1 * 2 + 0 = 2. The quadrants match JPEG's blocks of 8 by 8, so
            // no block holds an edge that compression would blur.
            const Bytes& color = colors[(y / 8) * 2 + x / 8];
            pixels.insert(pixels.end(), color.begin(), color.end());
        }
    return pixels;
}

Expected quadrant_rows(uint16_t bits, std::vector<uint32_t> palette,
                       const std::vector<Bytes>& colors) {
    Expected expected{bits, std::move(palette), {}};
    const Bytes pixels = quadrants(colors);
    // The number of samples a pixel comes from the first colour, 1 or 3 here, giving rows of 16 or
    // 48 bytes. At these lengths the rows need no padding.
    const size_t rowBytes = 16 * colors[0].size();
    for (uint32_t y = 0; y < 16; ++y)
        expected.rows.emplace_back(pixels.begin() + y * rowBytes,
                                   pixels.begin() + (y + 1) * rowBytes);
    return expected;
}

TEST(JpegReader, ReadsGrayRgbAndCmyk) {
    TempDir dir;
    const std::vector<Bytes> rgb = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
    const std::vector<Bytes> bgr = {{0, 0, 255}, {0, 255, 0}, {255, 0, 0}, {255, 255, 255}};
    // Adobe CMYK files store inverted inks: these are magenta, cyan, yellow and black.
    const std::vector<Bytes> cmyk = {
        {255, 0, 255, 255}, {0, 255, 255, 255}, {255, 255, 0, 255}, {255, 255, 255, 0}};
    // The CMYK colours as the host must get them, blue first. The first has magenta as its one
    // full ink, stored as 0, so green is 0 and red and blue are 255.
    const std::vector<Bytes> shown = {{255, 0, 255}, {255, 255, 0}, {0, 255, 255}, {0, 0, 0}};
    struct Case {
        const char* name;
        JpegFixture fixture;
        Expected expected;
    };
    // The fixtures are filled by position: width, height, samples a pixel, colour space,
    // progressive, density unit, density, pixels.
    const std::vector<Case> cases = {
        {"gray",
         {16, 16, 1, JCS_GRAYSCALE, false, 0, 1, quadrants({{40}, {200}, {0}, {255}})},
         quadrant_rows(8, kGrayRamp, {{40}, {200}, {0}, {255}})},
        {"RGB", {16, 16, 3, JCS_RGB, false, 0, 1, quadrants(rgb)}, quadrant_rows(24, {}, bgr)},
        {"progressive RGB",
         {16, 16, 3, JCS_RGB, true, 0, 1, quadrants(rgb)},
         quadrant_rows(24, {}, bgr)},
        {"Adobe CMYK",
         {16, 16, 4, JCS_CMYK, false, 0, 1, quadrants(cmyk)},
         quadrant_rows(24, {}, shown)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_jpeg(dir.file("a.jpg"), c.fixture);
        // JPEG is lossy even at quality 100, and the colour conversion rounds, so a byte may be
        // off by up to 3.
        expect_single_page(dir.file("a.jpg"), c.expected, 3);
    }
}

TEST(JpegReader, CarriesDensityAsPixelsPerMeter) {
    TempDir dir;
    struct Case {
        uint8_t unit;
        uint16_t density;
        int32_t perMeter;
    };
    // Unit 1 is dots per inch: 300 / 0.0254 rounds to 11811. Unit 2 is dots per centimetre, so 100
    // becomes 10000. Unit 0 gives a ratio of the sides and no size, so the resolution must stay 0
    // although a density of 1 is present.
    for (const Case& c : {Case{1, 300, 11811}, Case{2, 100, 10000}, Case{0, 1, 0}}) {
        SCOPED_TRACE(int{c.unit});
        write_jpeg(dir.file("a.jpg"),
                   {16, 16, 1, JCS_GRAYSCALE, false, c.unit, c.density, Bytes(256, 9)});
        std::string error;
        auto pages = reader::open_image_pages(dir.file("a.jpg"), error);
        ASSERT_EQ(pages.size(), 1u) << error;
        EXPECT_EQ(pages[0]->info().header.biXPelsPerMeter, c.perMeter);
        EXPECT_EQ(pages[0]->info().header.biYPelsPerMeter, c.perMeter);
    }
}

TEST(JpegReader, RefusesBadFiles) {
    TempDir dir;
    Bytes noise(64 * 64 * 3);
    // Noise that compresses badly, so the image data makes up most of the file and a cut at half
    // its length falls within it.
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>(i * 7919 % 251);
    // Both kinds are tried because they meet the cut at different moments: a sequential file is
    // decoded row by row, a progressive one has to be read through before its rows are complete.
    for (bool progressive : {false, true}) {
        SCOPED_TRACE(progressive ? "progressive" : "sequential");
        write_jpeg(dir.file("good.jpg"), {64, 64, 3, JCS_RGB, progressive, 0, 1, noise});
        const std::string good = read_file(dir.file("good.jpg"));
        ASSERT_EQ(first_failure(dir.file("good.jpg")), "");
        write_file(dir.file("cut.jpg"), good.substr(0, good.size() / 2));
        EXPECT_NE(
            first_failure(dir.file("cut.jpg")).find("truncated JPEG: Premature end of JPEG file"),
            std::string::npos);
    }
    // The APP0 marker declares 8,308 bytes (" t"): the file ends inside it.
    write_file(dir.file("junk.jpg"), std::string("\xFF\xD8\xFF\xE0") + " this is no JPEG");
    EXPECT_NE(
        first_failure(dir.file("junk.jpg")).find("truncated JPEG: Premature end of JPEG file"),
        std::string::npos);
    // A frame header whose length does not fit its components.
    write_file(dir.file("junk.jpg"),
               std::string("\xFF\xD8\xFF\xC0\0\x03\x08\0\x10\0\x10\x01", 12) + "this is no JPEG");
    EXPECT_NE(first_failure(dir.file("junk.jpg")).find("bad JPEG file: Bogus marker length"),
              std::string::npos);

    // Files of the kinds libjpeg is not built for are named as such.
    write_jpeg(dir.file("good.jpg"), {16, 16, 1, JCS_GRAYSCALE, false, 0, 1, Bytes(256, 9)});
    const std::string good = read_file(dir.file("good.jpg"));
    // FF C0 marks the frame header of a baseline JPEG. Behind the two marker bytes come two of
    // length and then the sample precision, hence the offsets 1 and 4 below.
    const size_t frame = good.find("\xFF\xC0");
    ASSERT_NE(frame, std::string::npos);
    struct Kind {
        char marker;
        char precision;
        const char* said;
    };
    // The frame header of a good file is relabelled: C1 with 12 bits is an extended frame, C3 a
    // lossless one, C5 one of the hierarchical kinds. The rest of the file stays a baseline
    // picture, so the refusal has to come from the header.
    for (const Kind& k : {Kind{'\xC1', 12, "a 12-bit JPEG, which vr8pdf does not take"},
                          Kind{'\xC3', 8, "a lossless JPEG, which vr8pdf does not take"},
                          Kind{'\xC5', 8, "a hierarchical JPEG, which vr8pdf does not take"}}) {
        std::string bytes = good;
        bytes[frame + 1] = k.marker;
        bytes[frame + 4] = k.precision;
        write_file(dir.file("kind.jpg"), bytes);
        const std::string error = first_failure(dir.file("kind.jpg"));
        EXPECT_NE(error.find(k.said), std::string::npos) << error;
    }
}

// A progressive image is decoded whole by libjpeg: its size claims memory.
TEST(JpegReader, RefusesProgressiveImagesBeyondTheMemoryLimit) {
    TempDir dir;
    // A real progressive file of 16 by 16 pixels, so that all but the size patched in below is
    // valid. C2 is the marker of a progressive frame.
    write_jpeg(dir.file("a.jpg"), {16, 16, 1, JCS_GRAYSCALE, true, 0, 1, Bytes(256, 9)});
    const std::string bytes =
        image_files::with_frame_size(read_file(dir.file("a.jpg")), 0xC2, 30000, 30000);
    ASSERT_FALSE(bytes.empty());
    write_file(dir.file("big.jpg"), bytes);
    // 900 million coefficients of 2 bytes would need about 1.7 GiB, well past the limit, while the
    // file itself is tiny.
    const std::string error = first_failure(dir.file("big.jpg"));
    EXPECT_NE(error.find("needs more than 512 MiB to decode"), std::string::npos) << error;
}

// ---- TIFF files ---------------------------------------------------------------------

using TiffFixture = image_files::TiffPage;

// Strips of two rows, and the tags a reader may do without written all the same.
TiffFixture tiff_fixture(uint32_t width, uint32_t height, uint16_t bits, uint16_t samples,
                         uint16_t photometric, uint16_t compression = COMPRESSION_NONE) {
    TiffFixture fixture =
        image_files::tiff_page(width, height, bits, samples, photometric, compression);
    // Two rows a strip, so a page of three rows has a full strip and a short last one.
    fixture.rowsPerStrip = 2;
    fixture.orientation = ORIENTATION_TOPLEFT;
    fixture.sampleFormat = SAMPLEFORMAT_UINT;
    return fixture;
}

void write_tiff(const std::string& path, const std::vector<TiffFixture>& pages) {
    std::string error;
    ASSERT_TRUE(image_files::write_tiff_file(path, pages, error)) << error;
}

Bytes native16(std::initializer_list<uint16_t> values) {
    Bytes bytes;
    for (uint16_t v : values) {
        uint8_t pair[2];
        // Copied in the machine's own byte order, since libtiff takes 16-bit samples that way and
        // swaps them itself where the file needs it.
        std::memcpy(pair, &v, 2);
        bytes.push_back(pair[0]);
        bytes.push_back(pair[1]);
    }
    return bytes;
}

// Height and rows cannot disagree, as the height is the number of rows given. It is read before
// the rows are moved away.
TiffFixture palette_fixture(uint16_t bits, uint32_t width, Rows rows,
                            const std::vector<uint32_t>& colors) {
    TiffFixture fixture =
        tiff_fixture(width, static_cast<uint32_t>(rows.size()), bits, 1, PHOTOMETRIC_PALETTE);
    fixture.rows = std::move(rows);
    fixture.palette = colors;
    return fixture;
}

// A TIFF colour map has an entry for each possible index, so an 8-bit page comes back with 256
// colours, the unused ones black, even when the fixture names two.
std::vector<uint32_t> padded_palette(std::vector<uint32_t> colors, size_t entries) {
    colors.resize(entries, 0);
    return colors;
}

// An RGB pattern of distinct pixels, and the same as the reader must give it.
Rows rgb_rows(uint32_t width, uint32_t height) {
    Rows rows;
    for (uint32_t y = 0; y < height; ++y) {
        Bytes row;
        for (uint32_t x = 0; x < width; ++x) {
            // The three channels depend on the column, the row and both, so a tile or a plane put
            // in the wrong place changes the bytes. The values wrap at 256 on larger pictures.
            row.push_back(static_cast<uint8_t>(x * 6));
            row.push_back(static_cast<uint8_t>(y * 11));
            row.push_back(static_cast<uint8_t>(x + 3 * y));
        }
        rows.push_back(row);
    }
    return rows;
}
Rows bgr_rows(const Rows& rgb) {
    Rows rows;
    for (const Bytes& row : rgb) {
        Bytes out;
        for (size_t i = 0; i + 2 < row.size(); i += 3)
            out.insert(out.end(), {row[i + 2], row[i + 1], row[i]});
        rows.push_back(out);
    }
    return rows;
}

struct TiffCase {
    const char* name;
    TiffFixture fixture;
    Expected expected;
};

// The order of the cases matters: the tests of files with several pages pick theirs by index from
// this list, so a new case belongs at the end.
std::vector<TiffCase> tiff_cases() {
    // Rows of 20 pixels: two and a half bytes, with the last four bits zero as the reader is to
    // leave them.
    const Rows bits = {{0xA5, 0xFF, 0xF0}, {0x00, 0x0F, 0x50}, {0xFF, 0x00, 0xA0}};
    const std::vector<uint32_t> four = {0x112233, 0x445566, 0x778899, 0xAABBCC};
    const std::vector<uint32_t> two = {0xFF0000, 0x008000};
    TiffFixture tiled = tiff_fixture(40, 20, 8, 3, PHOTOMETRIC_RGB);
    tiled.rows = rgb_rows(40, 20);
    // Tiles of 16 over 40 by 20 pixels make three columns and two rows, the last column with 8
    // used pixels and the last row of tiles with 4 used lines.
    tiled.tileSize = 16;
    TiffFixture planes = tiff_fixture(5, 3, 8, 3, PHOTOMETRIC_RGB);
    planes.rows = rgb_rows(5, 3);
    planes.separatePlanes = true;
    TiffFixture flipped = tiff_fixture(2, 3, 8, 1, PHOTOMETRIC_MINISBLACK);
    flipped.rows = {{1, 2}, {3, 4}, {5, 6}};  // stored bottom row first
    // The first stored row is the bottom one, so the page must begin with {5, 6} and end with {1,
    // 2}.
    flipped.orientation = ORIENTATION_BOTLEFT;
    TiffFixture rgba = tiff_fixture(2, 1, 8, 4, PHOTOMETRIC_RGB);
    // Red at alpha 128 over white gives 255, 127, 127, expected as 127, 127, 255 with blue first.
    // The second pixel is opaque black and must stay so.
    rgba.rows = {{255, 0, 0, 128, 0, 0, 0, 255}};
    rgba.extraSamples = {EXTRASAMPLE_UNASSALPHA};
    TiffFixture grayAlpha = tiff_fixture(2, 1, 8, 2, PHOTOMETRIC_MINISBLACK);
    grayAlpha.rows = {{0, 0, 50, 255}};
    grayAlpha.extraSamples = {EXTRASAMPLE_UNASSALPHA};
    TiffFixture fax = tiff_fixture(20, 3, 1, 1, PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX4);
    fax.rows = bits;
    TiffFixture lzwGray = tiff_fixture(3, 1, 8, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_LZW);
    lzwGray.rows = {{0, 128, 255}};
    TiffFixture gray4 = tiff_fixture(3, 1, 4, 1, PHOTOMETRIC_MINISWHITE);
    // Three 4-bit levels 0, 15 and 5 where zero is white: the stretched values 0, 255 and 85 are
    // inverted to 255, 0 and 170.
    gray4.rows = {{0x0F, 0x50}};
    TiffFixture gray16 = tiff_fixture(2, 1, 16, 1, PHOTOMETRIC_MINISBLACK);
    gray16.rows = {native16({0x1212, 0xFFFF})};
    TiffFixture rgb8 = tiff_fixture(2, 1, 8, 3, PHOTOMETRIC_RGB, COMPRESSION_ADOBE_DEFLATE);
    rgb8.rows = {{1, 2, 3, 4, 5, 6}};
    TiffFixture rgb16 = tiff_fixture(1, 1, 16, 3, PHOTOMETRIC_RGB);
    rgb16.rows = {native16({0x0101, 0x0202, 0x0303})};
    TiffFixture bilevel = tiff_fixture(20, 3, 1, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_PACKBITS);
    bilevel.rows = bits;
    return {
        {"bilevel Group 4, white is zero",
         fax,
         {1, kWhiteBlack, {{0xA5, 0xFF, 0xF0}, {0x00, 0x0F, 0x50}, {0xFF, 0x00, 0xA0}}}},
        {"bilevel PackBits, black is zero", bilevel, {1, kBlackWhite, bits}},
        {"gray 8-bit LZW", lzwGray, {8, kGrayRamp, {{0, 128, 255}}}},
        {"gray 4-bit, white is zero", gray4, {8, kGrayRamp, {{255, 0, 170}}}},
        {"gray 16-bit", gray16, {8, kGrayRamp, {{0x12, 0xFF}}}},
        {"gray with alpha over white", grayAlpha, {8, kGrayRamp, {{255, 50}}}},
        {"palette 8-bit with a 16-bit colour map",
         palette_fixture(8, 3, {{0, 1, 1}}, two),
         {8, padded_palette(two, 256), {{0, 1, 1}}}},
        {"palette 2-bit widens to 4 bits",
         palette_fixture(2, 4, {{0x1B}}, four),
         {4, four, {{0x01, 0x23}}}},
        {"palette 1-bit in colours widens to 4 bits",
         palette_fixture(1, 3, {{0xA0}}, two),
         {4, two, {{0x10, 0x10}}}},
        {"RGB 8-bit Deflate", rgb8, {24, {}, {{3, 2, 1, 6, 5, 4}}}},
        {"RGB 16-bit", rgb16, {24, {}, {{3, 2, 1}}}},
        {"RGBA with straight alpha over white", rgba, {24, {}, {{127, 127, 255, 0, 0, 0}}}},
        {"tiled RGB", tiled, {24, {}, bgr_rows(tiled.rows)}},
        {"RGB in separate planes", planes, {24, {}, bgr_rows(planes.rows)}},
        {"gray stored bottom-up stays gray", flipped, {8, kGrayRamp, {{5, 6}, {3, 4}, {1, 2}}}},
    };
}

TEST(TiffReader, ReadsEveryKindOfPage) {
    TempDir dir;
    for (const TiffCase& c : tiff_cases()) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("image.tif");
        write_tiff(path, {c.fixture});
        expect_single_page(path, c.expected);
    }
}

// A page as the reader gives it, with its alpha when it keeps one.
struct ReadPage {
    // Set once the last row has been read, so an early return leaves it false with the reason in
    // error.
    bool ok = false;
    std::string error;
    BITMAPINFOHEADER header{};
    std::vector<uint32_t> palette;
    Bytes rows, alpha;
};

ReadPage read_page(const std::string& path, const reader::ReadOptions& options) {
    ReadPage page;
    auto pages = reader::open_image_pages(path, options, page.error);
    // A count other than one leaves ok false as well, so the caller's assertion stops there.
    if (pages.size() != 1) return page;
    ImageSource& source = *pages[0];
    page.header = source.info().header;
    page.palette = colors_of(source.info().palette);
    const uint32_t rowSize = reader::bitmap_row_size(page.header.biWidth, page.header.biBitCount);
    const auto height = static_cast<uint32_t>(page.header.biHeight);
    const auto width = static_cast<uint32_t>(page.header.biWidth);
    page.rows.assign(static_cast<size_t>(rowSize) * height, 0xAA);
    reader::AlphaRows alpha;
    // The alpha is asked for only when the page announces it. It has one byte a pixel and no
    // padding, so its stride is the width and not the size of a colour row.
    if (source.info().alpha) {
        page.alpha.assign(static_cast<size_t>(width) * height, 0xAA);
        alpha = {page.alpha.data(), static_cast<std::ptrdiff_t>(width)};
    }
    // A few rows at a time, so that bands are crossed within a read and between reads.
    for (uint32_t y = 0; y < height; y += 3) {
        const uint32_t count = std::min(3u, height - y);
        reader::AlphaRows part = alpha;
        // Alpha moves on with the rows: at row 3 of a page 45 wide it starts at byte 135. A page
        // without alpha keeps the null pointer, on which nothing may be added.
        if (part.data != nullptr) part.data += static_cast<size_t>(y) * width;
        if (!source.read_rows(page.rows.data() + static_cast<size_t>(y) * rowSize, count, rowSize,
                              page.error, part))
            return page;
    }
    page.ok = true;
    return page;
}

// A picture stored in tiles, or in a plane for each sample, is the picture
// stored in strips of interleaved samples: the same header, colour table, rows
// and alpha, at every depth, also read from the last band up.
TEST(TiffReader, TilesAndPlanesReadAsStrips) {
    // A kind of pixel, to be stored in each layout that suits it. The extra samples name what
    // follows the colour samples, and their number is part of samples.
    struct Kind {
        const char* name;
        uint16_t bits, samples, photometric;
        std::vector<uint16_t> extraSamples;
    };
    const Kind kinds[] = {
        {"bilevel", 1, 1, PHOTOMETRIC_MINISBLACK, {}},
        {"gray 2-bit", 2, 1, PHOTOMETRIC_MINISBLACK, {}},
        {"gray 4-bit, white is zero", 4, 1, PHOTOMETRIC_MINISWHITE, {}},
        {"gray 8-bit", 8, 1, PHOTOMETRIC_MINISBLACK, {}},
        {"palette 4-bit", 4, 1, PHOTOMETRIC_PALETTE, {}},
        {"palette 4-bit with alpha", 4, 2, PHOTOMETRIC_PALETTE, {EXTRASAMPLE_UNASSALPHA}},
        {"palette 8-bit with alpha", 8, 2, PHOTOMETRIC_PALETTE, {EXTRASAMPLE_UNASSALPHA}},
        {"gray 16-bit with alpha, white is zero",
         16,
         2,
         PHOTOMETRIC_MINISWHITE,
         {EXTRASAMPLE_UNASSALPHA}},
        {"RGB with alpha and one more sample",
         8,
         5,
         PHOTOMETRIC_RGB,
         {EXTRASAMPLE_UNASSALPHA, EXTRASAMPLE_UNSPECIFIED}},
        {"RGB 16-bit with associated alpha", 16, 4, PHOTOMETRIC_RGB, {EXTRASAMPLE_ASSOCALPHA}},
        {"CMYK", 8, 4, PHOTOMETRIC_SEPARATED, {}},
        {"CMYK 16-bit with alpha", 16, 5, PHOTOMETRIC_SEPARATED, {EXTRASAMPLE_UNASSALPHA}},
    };
    // With tiles of 16 the last column has 13 used pixels and the last row of tiles 5 used lines;
    // with tiles of 32 these are 13 and 5 again.
    constexpr uint32_t kSideX = 45, kSideY = 37;  // tiles cut at both edges
    struct Layout {
        const char* name;
        uint32_t tileSize;
        bool separatePlanes;
    };
    const Layout layouts[] = {
        {"tiles of 16", 16, false},
        {"tiles of 32", 32, false},
        {"planes in strips", 0, true},
        {"planes in tiles", 16, true},
    };
    reader::ReadOptions options;
    // With the alpha kept apart, errors in it show by themselves and are not hidden by laying the
    // picture over white.
    options.keepAlpha = true;
    options.cmykSamples = true;
    TempDir dir;
    for (const Kind& kind : kinds)
        for (const int orientation : {ORIENTATION_TOPLEFT, ORIENTATION_BOTRIGHT}) {
            SCOPED_TRACE(std::string(kind.name) + ", orientation " + std::to_string(orientation));
            TiffFixture strips = tiff_fixture(kSideX, kSideY, kind.bits, kind.samples,
                                              kind.photometric, COMPRESSION_LZW);
            // Strips of 5 rows line up neither with the tiles of 16 and 32 nor with the reads of
            // 3, so the band borders fall in different places in the files compared.
            strips.rowsPerStrip = 5;
            strips.orientation = static_cast<uint16_t>(orientation);
            strips.extraSamples = kind.extraSamples;
            // A colour for each index, 16 or 256 of them; the other kinds have no table.
            if (kind.photometric == PHOTOMETRIC_PALETTE)
                for (uint32_t i = 0; i < (1u << kind.bits); ++i)
                    strips.palette.push_back(i * 0x1F0D05u % 0x1000000u);
            // The largest sample value of the depth: 1 for bilevel, 15 for 4 bits, 65535 for 16.
            // The pattern is taken modulo top + 1, so each value fits its sample.
            const uint32_t top = (1u << std::min<uint16_t>(kind.bits, 16)) - 1;
            strips.rows = image_files::packed_rows(
                kSideX, kSideY, kind.samples, kind.bits, [top](int x, int y, int c) {
                    return static_cast<uint32_t>(x * 7919 + y * 104729 + c * 1299709) % (top + 1);
                });
            write_tiff(dir.file("strips.tif"), {strips});
            // The page in strips is the reference. That strips themselves read right is checked
            // against fixed values in the test above; here the layouts must agree with it.
            const ReadPage expected = read_page(dir.file("strips.tif"), options);
            ASSERT_TRUE(expected.ok) << expected.error;
            for (const Layout& layout : layouts) {
                // A single sample has but one plane, so there is nothing to separate. Depths below
                // 8 bits are left out of the plane layouts, so the 4-bit palette with alpha is
                // tried in tiles alone.
                if (layout.separatePlanes && (kind.samples == 1 || kind.bits < 8)) continue;
                SCOPED_TRACE(layout.name);
                // A copy that differs in layout only: same samples, orientation and palette. A
                // tile size of 0 keeps the strips.
                TiffFixture stored = strips;
                stored.tileSize = layout.tileSize;
                stored.separatePlanes = layout.separatePlanes;
                write_tiff(dir.file("layout.tif"), {stored});
                const ReadPage page = read_page(dir.file("layout.tif"), options);
                ASSERT_TRUE(page.ok) << page.error;
                // The header is compared byte by byte, all 40 of them, which also covers
                // resolution and sizes.
                EXPECT_EQ(std::memcmp(&page.header, &expected.header, sizeof page.header), 0);
                EXPECT_EQ(page.palette, expected.palette);
                EXPECT_TRUE(page.rows == expected.rows);
                EXPECT_TRUE(page.alpha == expected.alpha);
            }
        }
}

TEST(TiffReader, EveryDirectoryIsAPage) {
    TempDir dir;
    const std::vector<TiffCase> all = tiff_cases();
    // Pages that differ in depth, palette, compression and layout, so that anything carried over
    // from one directory to the next would show.
    const std::vector<size_t> chosen = {0, 6, 12, 2};  // bilevel, palette, tiled RGB, gray
    std::vector<TiffFixture> fixtures;
    for (size_t i : chosen) fixtures.push_back(all[i].fixture);
    write_tiff(dir.file("pages.tif"), fixtures);
    std::string error;
    auto pages = reader::open_image_pages(dir.file("pages.tif"), error);
    ASSERT_EQ(pages.size(), chosen.size()) << error;
    // The third page first: a page that has not started may take the file.
    {
        SCOPED_TRACE(all[chosen[2]].name);
        expect_page(*pages[2], all[chosen[2]].expected);
    }
    // The pages skipped at first must still read from their own beginning after another page has
    // used the file.
    for (size_t i : {size_t{0}, size_t{1}, size_t{3}}) {
        SCOPED_TRACE(all[chosen[i]].name);
        expect_page(*pages[i], all[chosen[i]].expected);
    }
}

TEST(TiffReader, RefusesPagesReadInterleaved) {
    TempDir dir;
    const std::vector<TiffCase> all = tiff_cases();
    write_tiff(dir.file("pages.tif"), {all[0].fixture, all[2].fixture});
    std::string error;
    auto pages = reader::open_image_pages(dir.file("pages.tif"), error);
    ASSERT_EQ(pages.size(), 2u) << error;
    // Both pages have rows of 4 bytes: 20 pixels of 1 bit fill 3 and 3 gray pixels fill 3, each
    // padded to 4.
    Bytes row(8);
    // The first page has three rows and stops after one, so it is unfinished when the second takes
    // the file. Its next read must be refused, as going on would mean decoding from a place that
    // is lost.
    ASSERT_TRUE(pages[0]->read_rows(row.data(), 1, 4, error)) << error;
    ASSERT_TRUE(pages[1]->read_rows(row.data(), 1, 4, error)) << error;
    EXPECT_FALSE(pages[0]->read_rows(row.data(), 1, 4, error));
    EXPECT_NE(error.find("one after another"), std::string::npos) << error;
}

TEST(TiffReader, CarriesResolution) {
    TempDir dir;
    struct Case {
        float resolution;
        uint16_t unit;
        int32_t perMeter;
    };
    // 300 an inch rounds to 11811 a metre, and 100 a centimetre is 10000. Without a unit the 72
    // says nothing about size, so 0 must come out.
    for (const Case& c : {Case{300, RESUNIT_INCH, 11811}, Case{100, RESUNIT_CENTIMETER, 10000},
                          Case{72, RESUNIT_NONE, 0}}) {
        SCOPED_TRACE(int{c.unit});
        TiffFixture fixture = tiff_fixture(1, 1, 8, 1, PHOTOMETRIC_MINISBLACK);
        fixture.rows = {{7}};
        fixture.resolution = c.resolution;
        fixture.resolutionUnit = c.unit;
        write_tiff(dir.file("a.tif"), {fixture});
        std::string error;
        auto pages = reader::open_image_pages(dir.file("a.tif"), error);
        ASSERT_EQ(pages.size(), 1u) << error;
        EXPECT_EQ(pages[0]->info().header.biXPelsPerMeter, c.perMeter);
        EXPECT_EQ(pages[0]->info().header.biYPelsPerMeter, c.perMeter);
    }
}

TEST(TiffReader, RefusesBadFiles) {
    TempDir dir;
    TiffFixture big = tiff_fixture(64, 64, 8, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_LZW);
    for (uint32_t y = 0; y < 64; ++y) {
        Bytes row(64);
        for (uint32_t x = 0; x < 64; ++x) row[x] = static_cast<uint8_t>(x * y * 31 + y);
        big.rows.push_back(row);
    }
    write_tiff(dir.file("good.tif"), {big});
    const std::string good = read_file(dir.file("good.tif"));
    ASSERT_EQ(first_failure(dir.file("good.tif")), "");
    TiffFixture floats = tiff_fixture(2, 1, 32, 1, PHOTOMETRIC_MINISBLACK);
    // 32-bit samples marked as floating point. The file is well formed, so the refusal is about
    // the kind of sample and not about damage.
    floats.sampleFormat = SAMPLEFORMAT_IEEEFP;
    floats.rows = {Bytes(8, 0)};
    write_tiff(dir.file("floats.tif"), {floats});
    struct Bad {
        const char* name;
        std::string bytes;
        const char* error;
    };
    // In the second case the directory offset is FF FF FF 00, lowest byte first: almost 16 MiB
    // into a file of 8 bytes.
    const std::vector<Bad> cases = {
        // libtiff writes the strips before the directory: a cut loses the directory.
        {"cut in half", good.substr(0, good.size() / 2),
         "truncated TIFF: cannot open: TIFFFetchDirectory: Can not read TIFF directory count"},
        {"directory beyond the end", std::string("II*\0\xFF\xFF\xFF\x00", 8),
         "truncated TIFF: cannot open: TIFFFetchDirectory: Can not read TIFF directory count"},
        {"floating-point samples", read_file(dir.file("floats.tif")), "floating-point"},
    };
    for (const Bad& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir.file("bad.tif"), c.bytes);
        const std::string error = first_failure(dir.file("bad.tif"));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
}

// An uncompressed gray TIFF with its directory before the strip, so that a cut
// file keeps its directory and loses only image data.
std::string directory_first_tiff(uint32_t width, uint32_t height,
                                 uint32_t orientation = ORIENTATION_TOPLEFT, bool withData = true) {
    // The length is given so that the zero byte of the little-endian signature is kept; the file
    // begins with these four bytes and the directory's offset, 8.
    std::string out("II*\0", 4);
    put32(out, 8);
    const uint16_t entries = 9;
    put16(out, entries);
    // 8 bytes of header, 2 for the number of entries, 9 entries of 12 and 4 for the next
    // directory: the strip starts at byte 122.
    const uint32_t dataStart = 8 + 2 + entries * 12 + 4;
    auto entry = [&](uint32_t tag, uint32_t type, uint32_t value) {
        put16(out, tag);
        put16(out, type);
        put32(out, 1);
        put32(out, value);  // a SHORT sits in the low half, little-endian
    };
    // TIFF wants the entries in rising order of tag, so a new one has to go to its place and be
    // counted in entries; dataStart follows from that count.
    entry(TIFFTAG_IMAGEWIDTH, TIFF_LONG, width);
    entry(TIFFTAG_IMAGELENGTH, TIFF_LONG, height);
    entry(TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, 8);
    entry(TIFFTAG_COMPRESSION, TIFF_SHORT, COMPRESSION_NONE);
    entry(TIFFTAG_PHOTOMETRIC, TIFF_SHORT, PHOTOMETRIC_MINISBLACK);
    entry(TIFFTAG_STRIPOFFSETS, TIFF_LONG, dataStart);
    entry(TIFFTAG_ORIENTATION, TIFF_SHORT, orientation);
    entry(TIFFTAG_ROWSPERSTRIP, TIFF_LONG, height);
    // One strip holds the whole picture. The byte count is stated in full even when withData is
    // false and no data follows.
    entry(TIFFTAG_STRIPBYTECOUNTS, TIFF_LONG, width * height);
    put32(out, 0);
    if (withData) {
        // The samples count up in sevens, so a page 3 wide has the stored rows 0, 7, 14 and 21,
        // 28, 35.
        for (uint32_t i = 0; i < width * height; ++i) out += static_cast<char>(i * 7);
    }
    return out;
}

// A tiled RGB TIFF of 16 by 16 pixels whose one tile is 2^32 - 32 pixels wide
// and 262160 rows high, with 4093 extra samples of 16 bits: a tile of more than
// 2^63 bytes, which no signed 64-bit size holds.
std::string tile_past_signed_sizes_tiff() {
    const uint32_t samples = 4096;
    const uint16_t entries = 12;
    // Values that do not fit the 4 bytes of an entry lie behind the directory, in the order of
    // these offsets: the depths at 158, the kinds of the extra samples at 8350 and the tile's data
    // at 16536.
    const uint32_t bitsAt = 8 + 2 + entries * 12 + 4;
    const uint32_t extraAt = bitsAt + samples * 2;
    const uint32_t dataAt = extraAt + (samples - 3) * 2;
    std::string out("II*\0", 4);
    put32(out, 8);
    put16(out, entries);
    auto entry = [&](uint32_t tag, uint32_t type, uint32_t count, uint32_t value) {
        put16(out, tag);
        put16(out, type);
        put32(out, count);
        put32(out, value);  // a SHORT sits in the low half, little-endian
    };
    entry(TIFFTAG_IMAGEWIDTH, TIFF_LONG, 1, 16);
    entry(TIFFTAG_IMAGELENGTH, TIFF_LONG, 1, 16);
    entry(TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, samples, bitsAt);
    entry(TIFFTAG_COMPRESSION, TIFF_SHORT, 1, COMPRESSION_NONE);
    entry(TIFFTAG_PHOTOMETRIC, TIFF_SHORT, 1, PHOTOMETRIC_RGB);
    entry(TIFFTAG_SAMPLESPERPIXEL, TIFF_SHORT, 1, samples);
    entry(TIFFTAG_PLANARCONFIG, TIFF_SHORT, 1, PLANARCONFIG_CONTIG);
    // 2^32 - 32 pixels by 262160 rows by 8192 bytes a pixel is just over 2^63 bytes. Each factor
    // is a possible value by itself; the product is what goes wrong.
    entry(TIFFTAG_TILEWIDTH, TIFF_LONG, 1, 0xFFFFFFE0u);
    entry(TIFFTAG_TILELENGTH, TIFF_LONG, 1, 262160);
    entry(TIFFTAG_TILEOFFSETS, TIFF_LONG, 1, dataAt);
    entry(TIFFTAG_TILEBYTECOUNTS, TIFF_LONG, 1, 64);
    entry(TIFFTAG_EXTRASAMPLES, TIFF_SHORT, samples - 3, extraAt);
    put32(out, 0);
    // The two arrays must be written in the order and lengths that the offsets above were worked
    // out with: 4096 depths, then 4093 kinds.
    for (uint32_t i = 0; i < samples; ++i) put16(out, 16);
    for (uint32_t i = 0; i + 3 < samples; ++i) put16(out, EXTRASAMPLE_UNSPECIFIED);
    out.append(64, '\0');
    return out;
}

TEST(TiffReader, RefusesATilePastAnySizeOnOneLine) {
    TempDir dir;
    write_file(dir.file("huge-tile.tif"), tile_past_signed_sizes_tiff());
    std::string error;
    // Has to be refused while opening, before a buffer for a tile is asked for.
    EXPECT_TRUE(reader::open_image_pages(dir.file("huge-tile.tif"), error).empty());
    EXPECT_NE(error.find("bad TIFF file"), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
}

TEST(TiffReader, RefusesStripDataCutShort) {
    TempDir dir;
    const std::string whole = directory_first_tiff(64, 64);
    write_file(dir.file("good.tif"), whole);
    ASSERT_EQ(first_failure(dir.file("good.tif")), "");
    // Takes 2000 of the 4096 strip bytes away. The directory lies before the strip and stays
    // whole, so the loss has to be found by comparing offsets with the file's length.
    write_file(dir.file("cut.tif"), whole.substr(0, whole.size() - 2000));
    // Refused as it is opened: no row of it is decoded (and coded into a page) in vain.
    std::string error;
    EXPECT_TRUE(reader::open_image_pages(dir.file("cut.tif"), error).empty());
    // 122 + 64 * 64 = 4218 is where the strip should end, and 4218 - 2000 = 2218 is the size of
    // the file.
    EXPECT_EQ(error,
              "page 1: bad TIFF file: strip 1 of 1 ends at byte 4218, beyond the end of the "
              "file (2218 bytes): the file is cut short");
}

// The first directory's strip byte counts (tag 279) of a little-endian TIFF
// halved, as a copy cut short on its way would leave them: the strips lose their
// second halves, the directory stays whole.
std::string with_strips_halved(std::string tiff) {
    // Reads a little-endian number of 2 or 4 bytes, from the highest byte down. at() throws if a
    // damaged offset points outside the file.
    auto get = [&](size_t at, size_t bytes) {
        uint32_t value = 0;
        for (size_t i = bytes; i-- > 0;) value = value << 8 | static_cast<uint8_t>(tiff.at(at + i));
        return value;
    };
    auto set = [&](size_t at, size_t bytes, uint32_t value) {
        for (size_t i = 0; i < bytes; ++i) tiff.at(at + i) = static_cast<char>(value >> (8 * i));
    };
    // The offset of the first directory is at byte 4. An entry has 12 bytes: the tag at 0, the
    // type at 2, the count at 4, and the value or its offset at 8.
    const uint32_t directory = get(4, 4);
    for (uint32_t e = 0, entries = get(directory, 2); e < entries; ++e) {
        const size_t entry = directory + 2 + 12 * size_t{e};
        if (get(entry, 2) != TIFFTAG_STRIPBYTECOUNTS) continue;
        const size_t size = get(entry + 2, 2) == TIFF_SHORT ? 2 : 4;
        const uint32_t count = get(entry + 4, 4);
        // Values that fit into 4 bytes stand in the entry itself; more of them lie elsewhere and
        // the entry holds their offset. Two SHORT counts are inline, three are not.
        const size_t values = count * size <= 4 ? entry + 8 : get(entry + 8, 4);
        // Each count is halved with rounding down, and the strip data itself is not touched. The
        // file therefore keeps its length, and a check against its end finds nothing wrong.
        for (uint32_t i = 0; i < count; ++i)
            set(values + i * size, size, get(values + i * size, size) / 2);
    }
    return tiff;
}

// libtiff decodes a strip cut short as far as it goes, warns, and fills the rest
// with zero samples: half a page of black (Group 4) or gray (JPEG) rows. Every
// such page is refused with libtiff's reason, read top-down or from the bottom up.
TEST(TiffReader, RefusesStripsCutShortThatLibtiffOnlyWarnsAbout) {
    TempDir dir;
    TiffFixture fax = tiff_fixture(1000, 1000, 1, 1, PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX4);
    // One strip for the whole page, so that halving its byte count takes away a large part of the
    // rows.
    fax.rowsPerStrip = 1000;
    for (uint32_t y = 0; y < fax.height; ++y) {
        Bytes row(125);
        // The rows differ from one another, so Group 4 cannot code them in a few bits and half of
        // the data is really needed for the lower rows.
        for (uint32_t x = 0; x < row.size(); ++x)
            row[x] = static_cast<uint8_t>((x * 37 + y * 11) ^ (y >> 3));
        fax.rows.push_back(row);
    }
    TiffFixture faxFlipped = fax;
    faxFlipped.orientation = ORIENTATION_BOTLEFT;
    TiffFixture photo = tiff_fixture(256, 256, 8, 3, PHOTOMETRIC_RGB, COMPRESSION_JPEG);
    photo.rowsPerStrip = 256;
    photo.rows = rgb_rows(256, 256);
    struct Case {
        const char* name;
        TiffFixture fixture;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"Group 4", fax, "Premature EOF"},
        {"Group 4 read from the last strip up", faxFlipped, "Premature EOF"},
        {"JPEG", photo, "Premature end of JPEG file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_tiff(dir.file("whole.tif"), {c.fixture});
        // The whole file must read, in order that the failure of its halved copy comes from the
        // missing data.
        ASSERT_EQ(first_failure(dir.file("whole.tif")), "");
        write_file(dir.file("cut.tif"), with_strips_halved(read_file(dir.file("whole.tif"))));
        const std::string error = first_failure(dir.file("cut.tif"));
        // Three parts are looked for: the page and rows concerned, the statement that they cannot
        // be decoded, and the library's own reason. The exact row numbers are left open.
        EXPECT_NE(error.find("bad TIFF file: page 1: rows from "), std::string::npos) << error;
        EXPECT_NE(error.find(" cannot be decoded: "), std::string::npos) << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
}

// Rows stored bottom-up stream from the last strip up; a quarter turn holds the
// picture whole, within the buffer limit.
TEST(TiffReader, ReorientsWithinTheBufferLimit) {
    TempDir dir;
    write_file(dir.file("small.tif"), directory_first_tiff(3, 2, ORIENTATION_BOTLEFT));
    // Stored rows {0, 7, 14} and {21, 28, 35}, the first of them at the bottom.
    expect_single_page(dir.file("small.tif"), {8, kGrayRamp, {{21, 28, 35}, {0, 7, 14}}});
    // Without its data: a flipped page is not refused for its size, only for what is missing.
    // 160 KiB of other bytes make the file large enough to decode to 858 MiB of samples.
    const std::string filler(160 << 10, '\0');
    // 122 bytes of header and directory and 163840 of filler make 163962 bytes. At 4096 a byte on
    // top of 256 MiB such a file may decode to about 896 MiB, so the 858 MiB claimed pass that
    // check and the later one is reached.
    write_file(dir.file("big.tif"),
               directory_first_tiff(30000, 30000, ORIENTATION_BOTLEFT, false) + filler);
    std::string error = first_failure(dir.file("big.tif"));
    EXPECT_NE(error.find("beyond the end of the file (163962 bytes): the file is cut short"),
              std::string::npos)
        << error;
    // The same size with a quarter turn: output rows are then columns of the file, so the picture
    // cannot be streamed and the limit on memory applies.
    write_file(dir.file("big.tif"),
               directory_first_tiff(30000, 30000, ORIENTATION_RIGHTTOP, false) + filler);
    error = first_failure(dir.file("big.tif"));
    EXPECT_NE(error.find("turned a quarter right by its TIFF orientation 6 must be held whole and "
                         "needs 858 MiB, more than 512 MiB"),
              std::string::npos)
        << error;
}

// A TIFF of one strip that claims `width` by `height` pixels and holds `data`:
// the shape of a decoding bomb.
std::string claimed_tiff(uint32_t width, uint32_t height, uint16_t bits, uint16_t compression,
                         uint16_t orientation, const std::string& data) {
    std::string out("II*\0", 4);
    put32(out, 8);
    const uint16_t entries = 9;
    put16(out, entries);
    auto entry = [&](uint32_t tag, uint32_t type, uint32_t value) {
        put16(out, tag);
        put16(out, type);
        put32(out, 1);
        put32(out, value);
    };
    entry(TIFFTAG_IMAGEWIDTH, TIFF_LONG, width);
    entry(TIFFTAG_IMAGELENGTH, TIFF_LONG, height);
    entry(TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, bits);
    entry(TIFFTAG_COMPRESSION, TIFF_SHORT, compression);
    entry(TIFFTAG_PHOTOMETRIC, TIFF_SHORT, PHOTOMETRIC_MINISWHITE);
    // The data starts right after the directory, at byte 122, so the file is 122 bytes longer than
    // the data: 138, 8314 and 132 bytes in the cases below.
    entry(TIFFTAG_STRIPOFFSETS, TIFF_LONG, 8 + 2 + entries * 12 + 4);
    entry(TIFFTAG_ORIENTATION, TIFF_SHORT, orientation);
    entry(TIFFTAG_ROWSPERSTRIP, TIFF_LONG, height);
    // The true length of the data, so the strip lies within the file. Only the claimed size is out
    // of proportion.
    entry(TIFFTAG_STRIPBYTECOUNTS, TIFF_LONG, static_cast<uint32_t>(data.size()));
    put32(out, 0);
    return out + data;
}

// Group 4 codes a row like the one above it in one bit: 8 KiB hold a blank page
// of 65,535 by 65,535 pixels. A page that claims more samples than its file may
// decode to is refused at once, before a row is decoded or a turned picture's
// 512 MiB are taken; real pages, blank ones too, are far within.
TEST(TiffReader, RefusesPicturesLargerThanTheirFileMayDecodeTo) {
    TempDir dir;
    const std::string white(8192, '\xFF');  // 65,536 rows, each like the one above
    struct Bomb {
        const char* name;
        std::string bytes;
        const char* error;
    };
    // The limits worked out: 138 bytes at 8192 each add about 1 MiB to the fixed 256, giving 257;
    // 8314 bytes add almost 65 MiB, giving 320 after rounding down; and 132 bytes at 4096 each add
    // about half a MiB, which is rounded away.
    const std::vector<Bomb> bombs = {
        {"Group 4, 133 bytes, turned a quarter",
         claimed_tiff(65535, 65535, 1, COMPRESSION_CCITTFAX4, ORIENTATION_RIGHTTOP,
                      std::string(16, '\xFF')),
         "TIFF image of 65535 by 65535 pixels (511 MiB of samples) in a file of 138 bytes: more "
         "than "
         "the 257 MiB such a file may decode to (256 MiB and 8192 a byte; refused as a decoding "
         "bomb); its picture would be held whole to be turned"},
        {"Group 4 whose every row decodes",
         claimed_tiff(65535, 65535, 1, COMPRESSION_CCITTFAX4, 1, white),
         "in a file of 8314 bytes: more than the 320 MiB"},
        {"gray rows without their data",
         claimed_tiff(60000, 30000, 8, COMPRESSION_NONE, 1, std::string(10, '\0')),
         "TIFF image of 60000 by 30000 pixels (1716 MiB of samples) in a file of 132 bytes: more "
         "than the 256 MiB such a file may decode to (256 MiB and 4096 a byte"},
    };
    for (const Bomb& c : bombs) {
        SCOPED_TRACE(c.name);
        write_file(dir.file("bomb.tif"), c.bytes);
        std::string error;
        // No page may come back, which shows that the size was judged on opening and not when the
        // first row was asked for.
        EXPECT_TRUE(reader::open_image_pages(dir.file("bomb.tif"), error).empty());
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    // A blank page at 600 dpi, 33.7 million pixels in 8 KiB or less, reads.
    TiffFixture blank =
        tiff_fixture(5100, 6600, 1, 1, PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX4);
    blank.rowsPerStrip = 6600;
    // 5100 pixels of 1 bit need 637.5 bytes, so 638 a row. Zero is white in this page. Decoded it
    // comes to about 4 MiB, far below the 256 MiB that a file of any size may reach.
    blank.rows.assign(6600, Bytes(638, 0));
    write_tiff(dir.file("blank.tif"), {blank});
    EXPECT_LT(read_file(dir.file("blank.tif")).size(), 8192u);
    EXPECT_EQ(first_failure(dir.file("blank.tif")), "");
}

// ---- PNM files ----------------------------------------------------------------------

struct PnmCase {
    const char* name;
    std::string bytes;
    Expected expected;
};

TEST(PnmReader, ReadsEveryKind) {
    TempDir dir;
    // In P1 and P4 a 1 is black, so the bits stay as they are and the colour table begins with
    // white. Other maxima are stretched to 255 and rounded: 5 of 15 gives 85, 500 of 1000 gives
    // 128, 50 of 100 gives 128. Two-byte samples have the high byte first, so 03 E8 is 1000. Bits
    // beyond the width are cleared, FF becoming C0 in the row of 10 pixels.
    const std::vector<PnmCase> cases = {
        {"P1 with a comment",
         "P1\n# made by hand\n3 2\n1 0 1\n0 1 0\n",
         {1, kWhiteBlack, {{0xA0}, {0x40}}}},
        {"P1 without blanks between bits", "P1 3 1\n101", {1, kWhiteBlack, {{0xA0}}}},
        {"P4",
         with_bytes("P4\n10 2\n", {0xFF, 0xFF, 0x00, 0x40}),
         {1, kWhiteBlack, {{0xFF, 0xC0}, {0x00, 0x40}}}},
        {"P2 with maximum 15", "P2 3 1 15\n0 15 5\n", {8, kGrayRamp, {{0, 255, 85}}}},
        {"P5", with_bytes("P5 3 1 255\n", {0, 9, 255}), {8, kGrayRamp, {{0, 9, 255}}}},
        {"P5 with two-byte samples",
         with_bytes("P5 3 1 1000\n", {0, 0, 0x03, 0xE8, 0x01, 0xF4}),
         {8, kGrayRamp, {{0, 255, 128}}}},
        {"P3", "P3\n2 1\n255\n1 2 3 4 5 6\n", {24, {}, {{3, 2, 1, 6, 5, 4}}}},
        {"P6 with 16-bit samples",
         with_bytes("P6 1 1 65535\n", {1, 1, 2, 2, 3, 3}),
         {24, {}, {{3, 2, 1}}}},
        {"P6 with maximum 100",
         with_bytes("P6 1 1 100\n", {100, 50, 0}),
         {24, {}, {{0, 128, 255}}}},
    };
    for (const PnmCase& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir.file("image.pnm"), c.bytes);
        expect_single_page(dir.file("image.pnm"), c.expected);
    }
}

// netpbm's tools write a sequence of images as one file, header after header.
TEST(PnmReader, EveryImageOfASequenceIsAPage) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<Expected> pages;
    };
    // The pages differ in kind and depth, so each must take its maximum and layout from its own
    // header. Text that begins no header ends the sequence without an error, and the images before
    // it still count.
    const std::vector<Case> cases = {
        {"bytes: P6, P5 and P4, blanks between",
         with_bytes("P6 1 1 255\n", {1, 2, 3}) + with_bytes("\nP5 2 1 255\n", {9, 255}) +
             with_bytes("P4 3 1\n", {0xA0}),
         {{24, {}, {{3, 2, 1}}}, {8, kGrayRamp, {{9, 255}}}, {1, kWhiteBlack, {{0xA0}}}}},
        {"text: P2, P1 and P3",
         "P2 2 1 15\n0 15\nP1 3 1\n101\nP3 1 1 255 4 5 6\n",
         {{8, kGrayRamp, {{0, 255}}}, {1, kWhiteBlack, {{0xA0}}}, {24, {}, {{6, 5, 4}}}}},
        {"what is no header after an image is no image",
         with_bytes("P5 1 1 255\n", {7}) + "\n-- end of the sequence --\n",
         {{8, kGrayRamp, {{7}}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir.file("sequence.pnm"), c.bytes);
        std::string error;
        auto pages = reader::open_image_pages(dir.file("sequence.pnm"), error);
        ASSERT_EQ(pages.size(), c.pages.size()) << error;
        for (size_t i = 0; i < pages.size(); ++i) {
            SCOPED_TRACE("page " + std::to_string(i + 1));
            // The pages are read in the order of the file, each to its end.
            expect_page(*pages[i], c.pages[i]);
        }
    }
    // A bad header refuses the file; a last image cut short fails as it is read.
    write_file(dir.file("bad.pnm"), with_bytes("P5 1 1 255\n", {7}) + "P5 0 1 255\n");
    // A width of 0 in the second header refuses the file as a whole, though the first image is
    // good; the message says which image is meant.
    EXPECT_NE(first_failure(dir.file("bad.pnm")).find("image 2: PNM image has no pixels"),
              std::string::npos)
        << first_failure(dir.file("bad.pnm"));
    write_file(dir.file("cut.pnm"),
               with_bytes("P5 1 1 255\n", {7}) + with_bytes("P5 2 2 255\n", {1, 2, 3}));
    std::string error;
    // Both images have good headers, so the file opens with two pages. The second needs 4 samples
    // and has 3: its first row is complete and the error names row 2.
    EXPECT_EQ(reader::open_image_pages(dir.file("cut.pnm"), error).size(), 2u) << error;
    EXPECT_NE(first_failure(dir.file("cut.pnm")).find("truncated PNM: row 2 of 2"),
              std::string::npos);
}

TEST(PnmReader, RefusesBadFiles) {
    TempDir dir;
    struct Bad {
        const char* name;
        std::string bytes;
        const char* error;
    };
    // The truncated files hold their first row whole, 6 of 7 bytes in P6 and 2 of 3 numbers in P2,
    // so it is row 2 that is reported. The limits are tried just outside: a maximum of 0 and one
    // of 70000, a width of 0 and one of 70000. The number with fourteen digits does not fit 32
    // bits and must be refused, not wrapped.
    const std::vector<Bad> cases = {
        {"truncated P6", with_bytes("P6 2 2 255\n", {1, 2, 3, 4, 5, 6, 7}),
         "truncated PNM: row 2 of 2"},
        {"truncated P2", "P2 2 2 255\n1 2 3", "truncated PNM: row 2 of 2"},
        {"sample above the maximum", with_bytes("P5 2 1 10\n", {3, 11}),
         "sample 11 is above the maximum 10"},
        {"maximum 0", "P5 2 1 0\n", "outside 1 to 65535"},
        {"maximum too large", "P5 2 1 70000\n", "outside 1 to 65535"},
        {"zero width", "P5 0 1 255\n", "no pixels"},
        {"oversize width", "P4 70000 1\n", "larger than 65535"},
        {"letters for a size", "P6 abc 1 255\n", "malformed"},
        {"a bit that is no bit", "P1 2 1 1 2", "malformed bit"},
        {"huge number", "P5 99999999999999 1 255\n", "malformed"},
        // The samples follow the one blank after the header; there is none here.
        {"comment after the maximum", with_bytes("P6 1 1 255#c\n", {1, 2, 3}),
         "maximum sample value is followed by a comment"},
        {"comment after a bitmap's height", with_bytes("P4 8 1#c\n", {0x55}),
         "height is followed by a comment"},
    };
    for (const Bad& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir.file("bad.pnm"), c.bytes);
        const std::string error = first_failure(dir.file("bad.pnm"));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

}  // namespace
