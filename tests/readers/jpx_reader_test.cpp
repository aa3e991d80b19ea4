// The JPEG 2000 reader: JP2 files and codestreams recognised by their content,
// decoded to the samples they hold, marked as data the plug-in may carry where
// it can, and damaged or oversized files refused with a reason.
#include <gtest/gtest.h>

#include <random>

#include "image_files.h"
#include "readers/image_reader.h"
#include "test_support.h"

using namespace testing_support;

namespace {

// Count is in samples, not bytes: above eight bits each sample takes two bytes, high byte first.
// The fixed seed gives the same data on each run, so a failure can be repeated.
image_files::Bytes noise(size_t count, uint32_t seed, int precision = 8) {
    std::mt19937 random(seed);
    image_files::Bytes bytes;
    for (size_t i = 0; i < count; ++i) {
        if (precision <= 8) {
            bytes.push_back(static_cast<uint8_t>(random() % 256));
        } else {
            // The modulo keeps the sample within its precision: at 12 bits it is at most 4095, so
            // the high byte is at most 15.
            const auto value = static_cast<uint32_t>(random() % (1u << precision));
            bytes.push_back(static_cast<uint8_t>(value >> 8));
            bytes.push_back(static_cast<uint8_t>(value));
        }
    }
    return bytes;
}

// The rows as the host gets them, top-down, without padding: gray or red, green, blue.
std::vector<uint8_t> samples_of(reader::ImageSource& source) {
    const reader::ImageInfo& info = source.info();
    const uint32_t width = static_cast<uint32_t>(info.header.biWidth);
    const uint32_t channels = info.header.biBitCount == 24 ? 3 : 1;
    // A Windows bitmap row is padded to four bytes: 23 pixels of 24 bits fill 69 bytes but take
    // 72, so rows must be stepped by stride and not by width.
    const uint32_t stride = reader::bitmap_row_size(info.header.biWidth, info.header.biBitCount);
    std::vector<uint8_t> rows(static_cast<size_t>(stride) *
                              static_cast<uint32_t>(info.header.biHeight));
    std::string error;
    // The function returns a value, so a fatal ASSERT cannot be used here; after a failed read it
    // goes on with whatever the buffer holds.
    EXPECT_TRUE(
        source.read_rows(rows.data(), static_cast<uint32_t>(info.header.biHeight), stride, error))
        << error;
    std::vector<uint8_t> samples;
    // Colour rows hold blue, green, red, and 2 - c turns them round: for x = 1, red (c = 0) is
    // byte 5 of the row. Gray has one byte per pixel and no offset.
    for (uint32_t y = 0; y < static_cast<uint32_t>(info.header.biHeight); ++y)
        for (uint32_t x = 0; x < width; ++x)
            for (uint32_t c = 0; c < channels; ++c)
                samples.push_back(rows[y * stride + x * channels + (channels == 3 ? 2 - c : 0)]);
    return samples;
}

TEST(JpxReader, ReadsJp2AndCodestreamsToTheirSamples) {
    struct Case {
        const char* name;
        int components;
        int precision;
        bool jp2;
        // The value expected in codedJpx.
        bool carried;
    };
    const Case cases[] = {
        {"rgb.jp2", 3, 8, true, true},
        {"gray.j2k", 1, 8, false, true},
        // Twelve bits scaled to eight: rows, not carried data.
        {"twelve.jp2", 3, 12, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        image_files::JpxFile jpx;
        jpx.width = 23;
        jpx.height = 17;
        jpx.components = c.components;
        jpx.precision = c.precision;
        jpx.jp2 = c.jp2;
        jpx.pixels = noise(size_t{23} * 17 * static_cast<size_t>(c.components), 5, c.precision);
        std::string error;
        ASSERT_TRUE(image_files::write_jpx_file(dir.file(c.name), jpx, error)) << error;
        auto pages = reader::open_image_pages(dir.file(c.name), error);
        ASSERT_EQ(pages.size(), 1u) << error;
        const reader::ImageInfo& info = pages[0]->info();
        EXPECT_STREQ(info.format, "JPEG 2000");
        EXPECT_EQ(info.header.biWidth, 23);
        EXPECT_EQ(info.header.biHeight, 17);
        EXPECT_EQ(info.header.biBitCount, c.components == 3 ? 24 : 8);
        EXPECT_EQ(info.codedJpx, c.carried);
        std::vector<uint8_t> expected;
        // Builds the expected samples from the source pixels, two bytes at a time above eight
        // bits, matching the layout noise() writes.
        for (size_t i = 0; i<jpx.pixels.size(); i += c.precision> 8 ? 2 : 1) {
            const uint32_t value =
                c.precision > 8 ? (jpx.pixels[i] << 8 | jpx.pixels[i + 1]) : jpx.pixels[i];
            const uint32_t top = (1u << c.precision) - 1;
            // Adding top / 2 rounds to the nearest value: 2048 of 4095 becomes 128, where plain
            // division would give 127. At eight bits the value comes out unchanged.
            expected.push_back(static_cast<uint8_t>((value * 255ull + top / 2) / top));
        }
        EXPECT_EQ(samples_of(*pages[0]), expected);
    }
}

TEST(JpxReader, DamagedAndOversizedFilesAreRefusedWithAReason) {
    TempDir dir;
    image_files::JpxFile jpx;
    // The other fields keep their defaults, so this count has to agree with the default size and
    // components, as do the 16 and 24 used for reading below.
    jpx.pixels = noise(16 * 16 * 3, 2);
    std::string error;
    ASSERT_TRUE(image_files::write_jpx_file(dir.file("good.jp2"), jpx, error)) << error;
    const std::string good = read_file(dir.file("good.jp2"));
    jpx.jp2 = false;
    ASSERT_TRUE(image_files::write_jpx_file(dir.file("good.j2k"), jpx, error)) << error;
    const std::string codestream = read_file(dir.file("good.j2k"));
    // The codestream's SIZ claims 60000 by 60000 pixels: a few bytes cannot code them.
    std::string bomb = codestream;
    // These offsets hold only for a bare codestream, where SIZ directly follows the two-byte start
    // marker; a JP2 file has boxes first. Each field is four bytes, high byte first, and 0xEA60 is
    // 60000.
    for (size_t at : {size_t{8}, size_t{12}, size_t{24}, size_t{28}}) {  // its size and tile
        bomb[at] = 0;
        bomb[at + 1] = 0;
        bomb[at + 2] = static_cast<char>(0xEA);
        bomb[at + 3] = 0x60;
    }
    struct Case {
        const char* name;
        std::string bytes;
        // Text that must occur somewhere in the error, not the whole message.
        const char* reason;
    };
    const Case cases[] = {
        {"cut_header.jp2", good.substr(0, 60), "damaged JPEG 2000 header"},
        {"cut_data.j2k", codestream.substr(0, codestream.size() / 2), "damaged JPEG 2000"},
        {"bomb.j2k", bomb, "60000 by 60000 pixels"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir.file(c.name), c.bytes);
        // Cleared so that the message of an earlier case cannot satisfy the check below.
        error.clear();
        auto pages = reader::open_image_pages(dir.file(c.name), error);
        // Data is decoded on the first read of rows: the damage shows there.
        if (!pages.empty()) {
            std::vector<uint8_t> rows(reader::bitmap_row_size(16, 24) * 16u);
            EXPECT_FALSE(
                pages[0]->read_rows(rows.data(), 16, reader::bitmap_row_size(16, 24), error));
        }
        // Covers both ways to fail: the error comes from opening if no page was returned,
        // otherwise from read_rows.
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
}

}  // namespace
