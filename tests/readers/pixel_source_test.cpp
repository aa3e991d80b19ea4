// Pictures in memory as image sources. Every kind, in every layout an array
// library makes of its memory (padded, flipped, sliced, transposed, planar),
// gives the header, colour table and rows the PNM reader gives for the same
// pixels as a PGM, PPM or PBM file, or the BMP reader for an 8-bit BMP with the
// same colour table. The memory is mapped between inaccessible pages, flush
// against one or the other, so a byte read outside the plane crashes the test.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "image_files/image_files.h"
#include "readers/image_reader.h"
#include "readers/pixel_source.h"
#include "test_support.h"

using reader::ImageSource;
using reader::PixelKind;
using reader::PixelPlane;
using testing_support::TempDir;

namespace {

// ---- Pictures -------------------------------------------------------------------

struct Picture {
    PixelKind kind;
    uint32_t width, height;
    std::vector<uint32_t> palette;  // 0xRRGGBB, Indexed8 only
    std::vector<uint8_t> samples;   // top-down, channels() a pixel; PackedBilevel: 1 white
    uint32_t channels() const { return kind == PixelKind::Rgb8 ? 3 : 1; }
    uint8_t at(uint32_t x, uint32_t y, uint32_t c) const {
        return samples[(size_t{y} * width + x) * channels() + c];
    }
};

Picture random_picture(PixelKind kind, uint32_t width, uint32_t height, uint32_t colors,
                       uint32_t seed) {
    std::mt19937 random(seed);
    Picture picture{kind, width, height, {}, {}};
    picture.samples.resize(size_t{width} * height * picture.channels());
    for (uint8_t& sample : picture.samples) {
        const auto value = static_cast<uint32_t>(random());
        switch (kind) {
            case PixelKind::Bilevel:  // white as any byte but 0
                sample = static_cast<uint8_t>(value % 2 == 0 ? 0 : 1 + (value >> 8) % 255);
                break;
            case PixelKind::PackedBilevel:
                sample = static_cast<uint8_t>(value % 2);
                break;
            case PixelKind::Indexed8:
                sample = static_cast<uint8_t>(value % colors);
                break;
            default:
                sample = static_cast<uint8_t>(value);
        }
    }
    for (uint32_t i = 0; i < (kind == PixelKind::Indexed8 ? colors : 0); ++i)
        picture.palette.push_back(static_cast<uint32_t>(random() & 0xFFFFFFu));
    return picture;
}

std::vector<RGBQUAD> rgb_quads(const std::vector<uint32_t>& colors) {
    std::vector<RGBQUAD> quads;
    for (uint32_t color : colors) {
        RGBQUAD quad{};
        quad.rgbRed = static_cast<uint8_t>(color >> 16);
        quad.rgbGreen = static_cast<uint8_t>(color >> 8);
        quad.rgbBlue = static_cast<uint8_t>(color);
        quads.push_back(quad);
    }
    return quads;
}

// The same pixels as the file the readers compare with.
std::string reference_file(const Picture& picture, int32_t pixelsPerMeter) {
    const int w = static_cast<int>(picture.width), h = static_cast<int>(picture.height);
    switch (picture.kind) {
        case PixelKind::Gray16:  // 16-bit planes have tests of their own
        case PixelKind::Rgb16:
            return {};
        case PixelKind::Gray8:
            return image_files::pnm_bytes('5', w, h, 255,
                                          [&](int x, int y, int) { return picture.at(x, y, 0); });
        case PixelKind::Rgb8:
            return image_files::pnm_bytes('6', w, h, 255,
                                          [&](int x, int y, int c) { return picture.at(x, y, c); });
        case PixelKind::Bilevel:  // PBM: a sample other than 0 is black
            return image_files::pnm_bytes('4', w, h, 1, [&](int x, int y, int) {
                return picture.at(x, y, 0) == 0 ? 1u : 0u;
            });
        case PixelKind::PackedBilevel:
            return image_files::pnm_bytes('4', w, h, 1, [&](int x, int y, int) {
                return picture.at(x, y, 0) == 1 ? 0u : 1u;
            });
        case PixelKind::Indexed8: {
            image_files::BmpFile bmp;
            bmp.width = w;
            bmp.height = h;
            bmp.bits = 8;
            bmp.colorsUsed = static_cast<uint32_t>(picture.palette.size());
            bmp.palette = picture.palette;
            bmp.pixelsPerMeter = pixelsPerMeter;
            for (uint32_t y = 0; y < picture.height; ++y)
                bmp.rows.emplace_back(picture.samples.begin() + y * w,
                                      picture.samples.begin() + (y + 1) * w);
            return image_files::bmp_bytes(bmp);
        }
    }
    return {};
}

// ---- Memory ---------------------------------------------------------------------

// Bytes between two inaccessible pages, the used ones flush against the upper
// page or the lower one.
class GuardedBytes {
public:
    GuardedBytes(size_t bytes, bool flushHigh) {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        pages_ = (bytes + page_ - 1) / page_ + 2;
        void* map = mmap(nullptr, pages_ * page_, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        base_ = map == MAP_FAILED ? nullptr : static_cast<uint8_t*>(map);
        if (base_ == nullptr) return;
        mprotect(base_, page_, PROT_NONE);
        mprotect(base_ + (pages_ - 1) * page_, page_, PROT_NONE);
        bytes_ = flushHigh ? base_ + (pages_ - 1) * page_ - bytes : base_ + page_;
        std::memset(base_ + page_, 0xA5, (pages_ - 2) * page_);
    }
    ~GuardedBytes() {
        if (base_ != nullptr) munmap(base_, pages_ * page_);
    }
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;
    uint8_t* bytes() const { return bytes_; }

private:
    size_t page_ = 0, pages_ = 0;
    uint8_t* base_ = nullptr;
    uint8_t* bytes_ = nullptr;
};

enum class Layout {
    Packed,
    PaddedRows,
    FlippedRows,
    FlippedColumns,
    EveryOtherRow,
    EveryOtherColumn,
    Transposed,       // the rows of a column-major array (NumPy's .T)
    ReversedSamples,  // blue, green, red in memory (NumPy's [..., ::-1])
    Planar,           // a plane per sample (channels first)
};

const char* layout_name(Layout layout) {
    const char* names[] = {"Packed",         "PaddedRows",      "FlippedRows",
                           "FlippedColumns", "EveryOtherRow",   "EveryOtherColumn",
                           "Transposed",     "ReversedSamples", "Planar"};
    return names[static_cast<int>(layout)];
}

struct Strides {
    std::ptrdiff_t row, pixel, sample;
};

// The strides of `layout`, as an array library would make them over a buffer
// of the picture's samples in that order.
Strides strides_of(Layout layout, const Picture& picture) {
    const auto channels = static_cast<std::ptrdiff_t>(picture.channels());
    const auto w = static_cast<std::ptrdiff_t>(picture.width);
    const auto h = static_cast<std::ptrdiff_t>(picture.height);
    const std::ptrdiff_t packedRow =
        picture.kind == PixelKind::PackedBilevel ? (w + 7) / 8 : w * channels;
    switch (layout) {
        case Layout::Packed:
            return {packedRow, channels, 1};
        case Layout::PaddedRows:
            return {packedRow + 13, channels, 1};
        case Layout::FlippedRows:
            return {-packedRow, channels, 1};
        case Layout::FlippedColumns:
            return {packedRow, -channels, 1};
        case Layout::EveryOtherRow:
            return {2 * packedRow, channels, 1};
        case Layout::EveryOtherColumn:
            return {2 * packedRow, 2 * channels, 1};
        case Layout::Transposed:
            return {channels, h * channels, 1};
        case Layout::ReversedSamples:
            return {packedRow, channels, -1};
        case Layout::Planar:
            return {w, 1, w * h};
    }
    return {};
}

// The picture laid out by `strides` in guarded memory, and the plane over it.
struct Placed {
    std::unique_ptr<GuardedBytes> memory;
    PixelPlane plane;
};

Placed place(const Picture& picture, const Strides& strides, bool flushHigh,
             int32_t pixelsPerMeter) {
    Placed placed;
    PixelPlane& plane = placed.plane;
    plane.width = picture.width;
    plane.height = picture.height;
    plane.rowStride = strides.row;
    plane.pixelStride = strides.pixel;
    plane.sampleStride = strides.sample;
    plane.kind = picture.kind;
    plane.palette = rgb_quads(picture.palette);
    plane.pixelsPerMeter = pixelsPerMeter;
    reader::PlaneExtent extent;
    std::string error;
    plane.data = reinterpret_cast<const uint8_t*>(uintptr_t{1} << 30);  // only for the extent
    if (!reader::plane_extent(plane, extent, error)) {
        ADD_FAILURE() << error;
        return placed;
    }
    placed.memory = std::make_unique<GuardedBytes>(extent.bytes, flushHigh);
    uint8_t* origin = placed.memory->bytes() - extent.lowest;
    plane.data = origin;
    if (picture.kind == PixelKind::PackedBilevel) {
        std::mt19937 spare(picture.width);  // the bits beyond a row's end are anything
        for (uint32_t y = 0; y < picture.height; ++y) {
            uint8_t* row = origin + static_cast<std::ptrdiff_t>(y) * strides.row;
            for (uint32_t b = 0; b < (picture.width + 7) / 8; ++b)
                row[b] = static_cast<uint8_t>(spare());
            for (uint32_t x = 0; x < picture.width; ++x) {
                const auto bit = static_cast<uint8_t>(0x80u >> (x % 8));
                row[x / 8] = static_cast<uint8_t>(picture.at(x, y, 0) ? row[x / 8] | bit
                                                                      : row[x / 8] & ~bit);
            }
        }
        return placed;
    }
    for (uint32_t y = 0; y < picture.height; ++y)
        for (uint32_t x = 0; x < picture.width; ++x)
            for (uint32_t c = 0; c < picture.channels(); ++c)
                origin[static_cast<std::ptrdiff_t>(y) * strides.row +
                       static_cast<std::ptrdiff_t>(x) * strides.pixel +
                       static_cast<std::ptrdiff_t>(c) * strides.sample] = picture.at(x, y, c);
    return placed;
}

// ---- Reading ----------------------------------------------------------------------

// The host's rows, top-down, read as the command reads them: in blocks of
// `blockRows`, each block bottom-up in memory.
std::string read_rows(ImageSource& source, uint32_t blockRows, std::vector<uint8_t>& rows) {
    const BITMAPINFOHEADER& header = source.info().header;
    const uint32_t stride = reader::bitmap_row_size(header.biWidth, header.biBitCount);
    rows.clear();
    std::vector<uint8_t> block;
    std::string error;
    for (uint32_t left = source.rows_left(); left > 0; left = source.rows_left()) {
        const uint32_t count = std::min(left, blockRows);
        block.assign(size_t{count} * stride, 0xEE);
        if (!reader::read_block(source, block.data(), count, stride, error)) return error;
        for (uint32_t i = count; i-- > 0;)
            rows.insert(rows.end(), block.begin() + i * stride, block.begin() + (i + 1) * stride);
    }
    return {};
}

void expect_same_page(ImageSource& pixels, ImageSource& file) {
    const reader::ImageInfo& ours = pixels.info();
    const reader::ImageInfo& theirs = file.info();
    EXPECT_STREQ(ours.format, "pixels");
    EXPECT_EQ(0, std::memcmp(&ours.header, &theirs.header, sizeof ours.header))
        << ours.header.biWidth << "x" << ours.header.biHeight << " " << ours.header.biBitCount
        << " bits, " << ours.header.biClrUsed << " colours, " << ours.header.biXPelsPerMeter
        << " against " << theirs.header.biWidth << "x" << theirs.header.biHeight << " "
        << theirs.header.biBitCount << " bits, " << theirs.header.biClrUsed << " colours, "
        << theirs.header.biXPelsPerMeter;
    ASSERT_EQ(ours.palette.size(), theirs.palette.size());
    EXPECT_TRUE(ours.palette.empty() || std::memcmp(ours.palette.data(), theirs.palette.data(),
                                                    ours.palette.size() * sizeof(RGBQUAD)) == 0);
    EXPECT_TRUE(ours.notes.empty() && ours.iccProfile.empty());
    EXPECT_FALSE(ours.codedJpeg || ours.codedPng || ours.codedFax.present);
    std::vector<uint8_t> ourRows, theirRows;
    ASSERT_EQ(read_rows(pixels, 5, ourRows), "");
    ASSERT_EQ(read_rows(file, 7, theirRows), "");
    EXPECT_TRUE(ourRows == theirRows) << "the rows differ";
}

const char* kind_name(PixelKind kind) {
    const char* names[] = {"Gray8", "Rgb8", "Bilevel", "PackedBilevel", "Indexed8"};
    return names[static_cast<int>(kind)];
}

bool layout_applies(Layout layout, PixelKind kind) {
    if (layout == Layout::ReversedSamples || layout == Layout::Planar)
        return kind == PixelKind::Rgb8;
    if (kind == PixelKind::PackedBilevel)  // its bytes make a row
        return layout == Layout::Packed || layout == Layout::PaddedRows ||
               layout == Layout::FlippedRows || layout == Layout::EveryOtherRow;
    return true;
}

struct Size {
    uint32_t width, height, colors;
};

// ---- Equal to the file readers ------------------------------------------------------

TEST(PixelSource, EveryKindAndLayoutGivesTheFileReadersPage) {
    const PixelKind kinds[] = {PixelKind::Gray8, PixelKind::Rgb8, PixelKind::Bilevel,
                               PixelKind::PackedBilevel, PixelKind::Indexed8};
    const Layout layouts[] = {
        Layout::Packed,         Layout::PaddedRows,      Layout::FlippedRows,
        Layout::FlippedColumns, Layout::EveryOtherRow,   Layout::EveryOtherColumn,
        Layout::Transposed,     Layout::ReversedSamples, Layout::Planar};
    // Odd widths leave spare bits and padding bytes; 1 by 1 has no stride at all.
    const Size sizes[] = {{37, 23, 5}, {1, 1, 1}, {64, 9, 256}, {9, 40, 16}};
    TempDir dir;
    uint32_t seed = 1;
    for (PixelKind kind : kinds) {
        for (const Size& size : sizes) {
            const Picture picture =
                random_picture(kind, size.width, size.height, size.colors, seed++);
            const int32_t pixelsPerMeter = kind == PixelKind::Indexed8 ? 3780 : 0;
            const std::string path = dir.file("reference");
            testing_support::write_file(path, reference_file(picture, pixelsPerMeter));
            for (Layout layout : layouts) {
                if (!layout_applies(layout, kind)) continue;
                for (bool flushHigh : {false, true}) {
                    SCOPED_TRACE(std::string(kind_name(kind)) + " " + layout_name(layout) + " " +
                                 std::to_string(size.width) + "x" + std::to_string(size.height) +
                                 (flushHigh ? ", memory ends at a guard page"
                                            : ", memory starts at a guard page"));
                    Placed placed =
                        place(picture, strides_of(layout, picture), flushHigh, pixelsPerMeter);
                    ASSERT_TRUE(placed.memory);
                    std::string error;
                    auto pixels = reader::open_pixels(placed.plane, error);
                    ASSERT_TRUE(pixels) << error;
                    auto pages = reader::open_image_pages(path, error);
                    ASSERT_EQ(pages.size(), 1u) << error;
                    expect_same_page(*pixels, *pages[0]);
                }
            }
        }
    }
}

// 16-bit samples in this machine's order, packed or flipped both ways (and RGB
// with its samples reversed), flush against a guard page: the rows of a PNM of
// maximum 65535 with those samples, kept 16-bit or cut to 8 bits alike.
TEST(PixelSource, SixteenBitSamplesGiveThePnmReadersRows) {
    TempDir dir;
    for (const PixelKind kind : {PixelKind::Gray16, PixelKind::Rgb16}) {
        const bool rgb = kind == PixelKind::Rgb16;
        const uint32_t width = 13, height = 7, channels = rgb ? 3 : 1;
        std::mt19937 random(5);
        std::vector<uint16_t> samples(size_t{width} * height * channels);
        for (uint16_t& sample : samples) sample = static_cast<uint16_t>(random());
        const std::string path = dir.file("reference.pnm");
        testing_support::write_file(
            path,
            image_files::pnm_bytes(rgb ? '6' : '5', width, height, 65535, [&](int x, int y, int c) {
                return uint32_t{samples[(static_cast<size_t>(y) * width + x) * channels + c]};
            }));
        for (const bool flipped : {false, true}) {
            for (const bool flushHigh : {false, true}) {
                SCOPED_TRACE(std::string(rgb ? "Rgb16" : "Gray16") +
                             (flipped ? " flipped" : " packed") +
                             (flushHigh ? ", memory ends at a guard page"
                                        : ", memory starts at a guard page"));
                GuardedBytes memory(samples.size() * 2, flushHigh);
                ASSERT_NE(memory.bytes(), nullptr);
                std::memcpy(memory.bytes(), samples.data(), samples.size() * 2);
                const std::ptrdiff_t sample = 2, pixel = 2 * channels, row = pixel * width;
                PixelPlane plane;
                plane.kind = kind;
                plane.width = width;
                plane.height = height;
                plane.rowStride = flipped ? -row : row;
                plane.pixelStride = flipped ? -pixel : pixel;
                plane.sampleStride = rgb ? (flipped ? -sample : sample) : 0;
                // The top-left pixel's first sample, wherever the strides start.
                plane.data = memory.bytes() +
                             (flipped ? static_cast<std::ptrdiff_t>(samples.size() * 2) - 2 : 0);
                for (const bool eightBits : {false, true}) {
                    SCOPED_TRACE(eightBits ? "cut to 8 bits" : "16-bit rows");
                    plane.eightBitSamples = eightBits;
                    std::string error;
                    auto pixels = reader::open_pixels(plane, error);
                    ASSERT_TRUE(pixels) << error;
                    reader::ReadOptions options;
                    options.deepSamples = !eightBits;
                    auto pages = reader::open_image_pages(path, options, error);
                    ASSERT_EQ(pages.size(), 1u) << error;
                    if (!flipped) {
                        expect_same_page(*pixels, *pages[0]);
                        continue;
                    }
                    // Flipped both ways (and its samples reversed): the page
                    // turned half round, red and blue swapped.
                    std::vector<uint8_t> ours;
                    ASSERT_EQ(read_rows(*pixels, 3, ours), "");
                    EXPECT_EQ(pixels->info().header.biBitCount, pages[0]->info().header.biBitCount);
                    std::vector<uint8_t> theirs;
                    ASSERT_EQ(read_rows(*pages[0], 7, theirs), "");
                    const uint32_t stride = reader::bitmap_row_size(
                        static_cast<int32_t>(width), pages[0]->info().header.biBitCount);
                    const uint32_t bytesPerSample = eightBits ? 1 : 2;
                    bool turned = ours.size() == theirs.size();
                    for (uint32_t y = 0; turned && y < height; ++y)
                        for (uint32_t x = 0; x < width; ++x)
                            for (uint32_t c = 0; c < channels; ++c)
                                for (uint32_t b = 0; b < bytesPerSample; ++b) {
                                    const uint32_t cOurs = rgb ? channels - 1 - c : c;
                                    const size_t at =
                                        size_t{y} * stride +
                                        (size_t{x} * channels + cOurs) * bytesPerSample + b;
                                    const size_t from =
                                        size_t{height - 1 - y} * stride +
                                        (size_t{width - 1 - x} * channels + c) * bytesPerSample + b;
                                    turned = turned && ours[at] == theirs[from];
                                }
                    EXPECT_TRUE(turned) << "the rows are not the file's turned";
                }
            }
        }
    }
}

TEST(PixelSource, ResolutionGivenGoesIntoBothDirections) {
    const Picture picture = random_picture(PixelKind::Gray8, 10, 4, 0, 7);
    Placed placed = place(picture, strides_of(Layout::Packed, picture), false, 11811);
    std::string error;
    auto pixels = reader::open_pixels(placed.plane, error);
    ASSERT_TRUE(pixels) << error;
    EXPECT_EQ(pixels->info().header.biXPelsPerMeter, 11811);
    EXPECT_EQ(pixels->info().header.biYPelsPerMeter, 11811);
}

// A broadcast array: every row the same memory.
TEST(PixelSource, ZeroStridesRepeatOnePixel) {
    const uint8_t gray = 77;
    PixelPlane plane;
    plane.data = &gray;
    plane.width = 5;
    plane.height = 3;
    plane.kind = PixelKind::Gray8;
    std::string error;
    auto pixels = reader::open_pixels(plane, error);
    ASSERT_TRUE(pixels) << error;
    std::vector<uint8_t> rows;
    ASSERT_EQ(read_rows(*pixels, 2, rows), "");
    const std::vector<uint8_t> row = {77, 77, 77, 77, 77, 0, 0, 0};
    std::vector<uint8_t> expected;
    for (int i = 0; i < 3; ++i) expected.insert(expected.end(), row.begin(), row.end());
    EXPECT_EQ(rows, expected);
}

// ---- Real readers ----------------------------------------------------------------------

// The colour a reader must show for a pixel of the picture.
std::vector<uint8_t> shown_rgb(const Picture& picture) {
    std::vector<uint8_t> rgb;
    for (uint32_t y = 0; y < picture.height; ++y) {
        for (uint32_t x = 0; x < picture.width; ++x) {
            uint32_t color = 0;
            switch (picture.kind) {
                case PixelKind::Gray16:
                case PixelKind::Rgb16:
                    break;
                case PixelKind::Gray8:
                    color = picture.at(x, y, 0) * 0x010101u;
                    break;
                case PixelKind::Rgb8:
                    color = uint32_t{picture.at(x, y, 0)} << 16 |
                            uint32_t{picture.at(x, y, 1)} << 8 | picture.at(x, y, 2);
                    break;
                case PixelKind::Bilevel:
                    color = picture.at(x, y, 0) == 0 ? 0 : 0xFFFFFFu;
                    break;
                case PixelKind::PackedBilevel:
                    color = picture.at(x, y, 0) == 1 ? 0xFFFFFFu : 0;
                    break;
                case PixelKind::Indexed8:
                    color = picture.palette[picture.at(x, y, 0)];
                    break;
            }
            rgb.insert(rgb.end(), {static_cast<uint8_t>(color >> 16),
                                   static_cast<uint8_t>(color >> 8), static_cast<uint8_t>(color)});
        }
    }
    return rgb;
}

class PixelSourceReaders : public ::testing::TestWithParam<PixelKind> {};

// Flipped rows (the one layout every kind has) through the plug-in, coded
// without loss: every reader shows the picture's own pixels.
TEST_P(PixelSourceReaders, ShowThePicturesPixels) {
    const Picture picture = random_picture(GetParam(), 29, 17, 7, 41);
    Placed placed = place(picture, strides_of(Layout::FlippedRows, picture), true, 0);
    ASSERT_TRUE(placed.memory);
    std::string error;
    auto pixels = reader::open_pixels(placed.plane, error);
    ASSERT_TRUE(pixels) << error;
    testing_support::TestImage image;
    image.width = pixels->info().header.biWidth;
    image.height = pixels->info().header.biHeight;
    image.bits = pixels->info().header.biBitCount;
    image.colors = pixels->info().palette;
    ASSERT_EQ(read_rows(*pixels, 4, image.topDown), "");
    TempDir dir;
    const std::string pdf = dir.file("pixels.pdf");
    host::Options lossless;  // 24-bit pages are DCT unless the host asks
    lossless.text("PDF_COMPRESS", "FLATE");
    ASSERT_EQ(testing_support::export_image(testing_support::plugin(), pdf, image, &lossless, 5)
                  .endResult,
              VRXDL_DONE);
    EXPECT_EQ(testing_support::qpdf_check(pdf).status, 0)
        << testing_support::qpdf_check(pdf).output;
    const std::vector<uint8_t> expected = shown_rgb(picture);
    const std::vector<testing_support::ReaderPage> readers =
        testing_support::every_reader_page(pdf, dir);
    for (const testing_support::ReaderPage& reader : readers) {
        ASSERT_TRUE(reader.decoded.ok) << reader.name << ": " << reader.decoded.message;
        EXPECT_EQ(reader.decoded.width, 29) << reader.name;
        EXPECT_EQ(reader.decoded.height, 17) << reader.name;
        EXPECT_TRUE(reader.decoded.rgb == expected) << reader.name << " shows other pixels";
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, PixelSourceReaders,
                         ::testing::Values(PixelKind::Gray8, PixelKind::Rgb8, PixelKind::Bilevel,
                                           PixelKind::PackedBilevel, PixelKind::Indexed8),
                         [](const ::testing::TestParamInfo<PixelKind>& param) {
                             return std::string(kind_name(param.param));
                         });

// No copy is taken when the source opens: each block's rows are the memory as
// it is when they are read.
TEST(PixelSource, RowsAreTakenFromTheCallersMemoryAsTheyAreRead) {
    std::vector<uint8_t> gray(4 * 3, 10);
    PixelPlane plane;
    plane.data = gray.data();
    plane.width = 4;
    plane.height = 3;
    plane.rowStride = 4;
    plane.pixelStride = 1;
    std::string error;
    auto pixels = reader::open_pixels(plane, error);
    ASSERT_TRUE(pixels) << error;
    uint8_t row[4] = {};
    ASSERT_TRUE(reader::read_block(*pixels, row, 1, 4, error)) << error;
    EXPECT_EQ(row[0], 10);
    std::fill(gray.begin(), gray.end(), uint8_t{20});
    ASSERT_TRUE(reader::read_block(*pixels, row, 1, 4, error)) << error;
    EXPECT_EQ(row[0], 20);
}

// ---- Indices beyond the colour table ------------------------------------------------

TEST(PixelSource, AnIndexBeyondTheColourTableFailsItsRowNamingThePixel) {
    Picture picture = random_picture(PixelKind::Indexed8, 6, 5, 4, 3);
    picture.samples[3 * 6 + 2] = 4;  // pixel [3, 2]
    Placed placed = place(picture, strides_of(Layout::Packed, picture), true, 0);
    std::string error;
    auto pixels = reader::open_pixels(placed.plane, error);
    ASSERT_TRUE(pixels) << error;
    std::vector<uint8_t> block(8 * 3);
    EXPECT_TRUE(reader::read_block(*pixels, block.data(), 3, 8, error)) << error;
    EXPECT_FALSE(reader::read_block(*pixels, block.data(), 2, 8, error));
    EXPECT_EQ(error, "pixel [3, 2] has index 4, beyond the colour table's 4 colours");
    std::string again;
    EXPECT_FALSE(reader::read_block(*pixels, block.data(), 2, 8, again));
    EXPECT_EQ(again, error);
}

// ---- Planes refused -------------------------------------------------------------------

struct BadPlane {
    const char* name;
    void (*change)(PixelPlane&);
    const char* error;
};

constexpr std::ptrdiff_t kLargest = std::numeric_limits<std::ptrdiff_t>::max();
constexpr std::ptrdiff_t kSmallest = std::numeric_limits<std::ptrdiff_t>::min();
const uint8_t kSomeBytes[16] = {};

const BadPlane kBadPlanes[] = {
    {"no data", [](PixelPlane& p) { p.data = nullptr; }, "pixels have no data"},
    {"no columns", [](PixelPlane& p) { p.width = 0; }, "pixels image has no pixels (0 by 4)"},
    {"no rows", [](PixelPlane& p) { p.height = 0; }, "pixels image has no pixels (4 by 0)"},
    {"too wide", [](PixelPlane& p) { p.width = 65536; },
     "pixels image of 65536 by 4 pixels is larger than 65535 pixels a side"},
    {"too high", [](PixelPlane& p) { p.height = 0xFFFFFFFFu; },
     "pixels image of 4 by 4294967295 pixels is larger than 65535 pixels a side"},
    {"too many bytes of rows",
     [](PixelPlane& p) {
         p.kind = PixelKind::Rgb8;
         p.width = p.height = 65535;
     },
     "pixels image of 65535 by 65535 pixels needs 12287 MiB of rows, more than 2047 MiB"},
    {"unknown kind", [](PixelPlane& p) { p.kind = static_cast<PixelKind>(9); },
     "pixels of unknown kind 9"},
    {"indices without colours",
     [](PixelPlane& p) {
         p.kind = PixelKind::Indexed8;
         p.palette.clear();
     },
     "indexed pixels need a colour table of 1 to 256 colours, not 0"},
    {"257 colours",
     [](PixelPlane& p) {
         p.kind = PixelKind::Indexed8;
         p.palette.resize(257);
     },
     "indexed pixels need a colour table of 1 to 256 colours, not 257"},
    {"colours for gray", [](PixelPlane& p) { p.palette.resize(2); },
     "only indexed pixels take a colour table (this one has 2 colours)"},
    {"negative resolution", [](PixelPlane& p) { p.pixelsPerMeter = -1; },
     "pixels' resolution of -1 pixels per meter is negative"},
    {"row stride that overflows", [](PixelPlane& p) { p.rowStride = kLargest; },
     "reach beyond the addressable memory"},
    {"negative row stride that overflows", [](PixelPlane& p) { p.rowStride = kSmallest; },
     "reach beyond the addressable memory"},
    {"pixel stride that overflows",
     [](PixelPlane& p) {
         p.width = 65535;
         p.pixelStride = kLargest / 65534 + 1;
     },
     "reach beyond the addressable memory"},
    {"sample stride that overflows",
     [](PixelPlane& p) {
         p.kind = PixelKind::Rgb8;
         p.sampleStride = kSmallest / 2;
     },
     "reach beyond the addressable memory"},
    {"strides that add up beyond the addresses",
     [](PixelPlane& p) {
         p.rowStride = kLargest / 4;
         p.pixelStride = kLargest / 4;
     },
     "reach beyond the addressable memory"},
    {"rows below address 0",
     [](PixelPlane& p) {
         p.data = reinterpret_cast<const uint8_t*>(uintptr_t{64});
         p.rowStride = -100;
     },
     "reach beyond the addressable memory"},
    {"rows beyond the last address",
     [](PixelPlane& p) {
         p.data = reinterpret_cast<const uint8_t*>(std::numeric_limits<uintptr_t>::max() - 64);
         p.rowStride = 100;
     },
     "reach beyond the addressable memory"},
    {"packed rows beyond the last address",
     [](PixelPlane& p) {
         p.kind = PixelKind::PackedBilevel;
         p.width = 16;
         p.data = reinterpret_cast<const uint8_t*>(std::numeric_limits<uintptr_t>::max());
         p.rowStride = 0;
     },
     "reach beyond the addressable memory"},
};

class PixelPlaneRefused : public ::testing::TestWithParam<BadPlane> {};

TEST_P(PixelPlaneRefused, WithItsReason) {
    PixelPlane plane;
    plane.data = kSomeBytes;
    plane.width = 4;
    plane.height = 4;
    plane.rowStride = 4;
    plane.pixelStride = 1;
    plane.sampleStride = 1;
    plane.kind = PixelKind::Gray8;
    GetParam().change(plane);
    std::string error;
    EXPECT_EQ(reader::open_pixels(plane, error), nullptr);
    EXPECT_NE(error.find(GetParam().error), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(Planes, PixelPlaneRefused, ::testing::ValuesIn(kBadPlanes),
                         [](const ::testing::TestParamInfo<BadPlane>& param) {
                             std::string name;
                             for (const char* c = param.param.name; *c; ++c)
                                 if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                             return name;
                         });

}  // namespace
