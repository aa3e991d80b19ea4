// Bitmaps of 16-bit samples ("DEEP_SAMPLES": 16-bit gray, 48-bit RGB, samples
// big-endian): Flate pages with /BitsPerComponent 16 whose decoded samples are
// the host's exactly, drawn by readers as the samples' high bytes; plain,
// filtered, threaded, encrypted and appended pages alike. Without the option
// such bitmaps stay refused, and a coding other than Flate is refused.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sample_pages.h"
#include "test_support.h"

using namespace testing_support;

namespace {

struct DeepImage {
    int32_t width = 0, height = 0;
    uint16_t bits = 0;             // 16 gray, 48 RGB
    std::vector<uint8_t> samples;  // top-down, big-endian, unpadded
    TestImage host;                // the host's rows, padded
};

int components_of(uint16_t bits) {
    return bits == 48 ? 3 : 1;
}

// Ramps, edges and noise in both bytes, so that a sample's low byte matters.
DeepImage deep_image(int32_t width, int32_t height, uint16_t bits) {
    DeepImage image;
    image.width = width;
    image.height = height;
    image.bits = bits;
    const int channels = components_of(bits);
    const uint32_t stride = host::row_size(width, bits);
    image.host.width = width;
    image.host.height = height;
    image.host.bits = bits;
    image.host.topDown.assign(static_cast<size_t>(stride) * height, 0);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            for (int c = 0; c < channels; ++c) {
                const uint32_t noise = (static_cast<uint32_t>(x) * 2654435761u) ^
                                       (static_cast<uint32_t>(y + c) * 40503u);
                const auto value = static_cast<uint16_t>(
                    (x * 977 + y * 541 + c * 20000 + ((x / 7 + y / 5) % 2) * 9000 + (noise >> 22)) %
                    65536);
                const uint8_t bytes[2] = {static_cast<uint8_t>(value >> 8),
                                          static_cast<uint8_t>(value & 0xFF)};
                image.samples.insert(image.samples.end(), bytes, bytes + 2);
                uint8_t* at = image.host.topDown.data() + static_cast<size_t>(y) * stride +
                              (static_cast<size_t>(x) * channels + c) * 2;
                at[0] = bytes[0];
                at[1] = bytes[1];
            }
    return image;
}

void expect_readers_draw(const std::string& pdf, const TempDir& dir, const DeepImage& image,
                         const std::string& password) {
    // pdfimages' PPM, not its PNG: poppler 22's 16-bit RGB PNG writes 0 for
    // samples whose 8-bit value is 255.
    const std::vector<ReaderPage> readers = every_reader_page(pdf, dir, password);
    const std::vector<uint8_t> expected = eight_bit_rgb(image.samples, components_of(image.bits));
    for (const ReaderPage& reader : readers) {
        ASSERT_TRUE(reader.decoded.ok) << reader.name << ": " << reader.decoded.message;
        EXPECT_EQ(reader.decoded.width, image.width) << reader.name;
        EXPECT_EQ(reader.decoded.height, image.height) << reader.name;
        EXPECT_TRUE(within_one_level(reader.decoded.rgb, expected))
            << reader.name << " draws other pixels";
    }
}

host::Options& deep_options(host::Options& options) {
    options.flag("DEEP_SAMPLES", 1);
    return options;
}

struct Shape {
    const char* name;
    int32_t width, height;
    uint16_t bits;
};

const Shape kShapes[] = {{"gray16", 67, 41, 16}, {"rgb48", 61, 43, 48}, {"rgb48_odd", 1, 3, 48}};

TEST(DeepSamples, PagesDecodeToTheHostsSamplesAndReadersDrawThem) {
    for (const Shape& shape : kShapes) {
        for (const PageSetting& setting : page_settings()) {
            SCOPED_TRACE(std::string(shape.name) + " " + setting.name);
            TempDir dir;
            DeepImage image = deep_image(shape.width, shape.height, shape.bits);
            const std::string pdf = dir.file("deep.pdf");
            host::Options options;
            setting.apply(deep_options(options));
            host::take_errors();
            const host::ExportRun run = export_image(plugin(), pdf, image.host, &options, 7);
            expect_export_done(run, pdf);
            EXPECT_TRUE(host::take_errors().empty());
            const std::string written = read_file(pdf);
            EXPECT_EQ(written.substr(0, 9), header_line(setting, 5));
            const std::string dictionary = dictionary_with(written, "/Subtype /Image");
            EXPECT_NE(dictionary.find("/BitsPerComponent 16"), std::string::npos) << dictionary;
            EXPECT_NE(dictionary.find(shape.bits == 48 ? "/DeviceRGB" : "/DeviceGray"),
                      std::string::npos)
                << dictionary;
            EXPECT_NE(dictionary.find(std::string("/Colors ") + (shape.bits == 48 ? "3" : "1")),
                      std::string::npos)
                << dictionary;
            const CommandResult check = qpdf_check(pdf, setting.password);
            EXPECT_EQ(check.status, 0) << check.output;
            EXPECT_TRUE(qpdf_image_samples(pdf, setting.password) == text_of(image.samples))
                << "qpdf decodes other samples";
            expect_readers_draw(pdf, dir, image, setting.password);
        }
    }
}

// The threaded coder makes the same bytes whatever the number of threads.
TEST(DeepSamples, ThreadCountsGiveTheSameStream) {
    DeepImage image = deep_image(300, 200, 48);
    TempDir dir;
    expect_same_stream_at_any_thread_count(
        dir.file("t.pdf"), image.host,
        [](host::Options& options) { deep_options(options).text("PNG_FILTER", "PAETH"); });
}

// A page of 16-bit samples appended to a file of 8-bit pages, and one of 8 bits
// appended to a file of 16-bit samples: every page reads back.
TEST(DeepSamples, AppendedPagesReadBack) {
    TempDir dir;
    DeepImage deep = deep_image(40, 30, 48);
    for (const bool deepFirst : {false, true}) {
        SCOPED_TRACE(deepFirst ? "deep page first" : "8-bit page first");
        const std::string pdf = dir.file(deepFirst ? "a.pdf" : "b.pdf");
        host::Options options;
        export_beside_an_rgb_page(pdf, deep.host, deep_options(options), deepFirst);
        EXPECT_TRUE(qpdf_image_samples(pdf, "", deepFirst ? 0 : 1) == text_of(deep.samples));
        const PdfjsImages shown = pdfjs_images(pdf);
        ASSERT_TRUE(shown.ok) << shown.message;
        ASSERT_EQ(shown.images.size(), 2u);
        EXPECT_TRUE(within_one_level(rgb_samples(shown.images[deepFirst ? 0 : 1]),
                                     eight_bit_rgb(deep.samples, 3)));
    }
}

// Without the option a 16- or 48-bit bitmap stays refused; with it, a coding
// that cannot hold 16-bit samples is refused, and the target stays as it was.
TEST(DeepSamples, RefusedWithCode5AndNoChange) {
    TempDir dir;
    const UntouchedTargets targets(dir);
    struct Bad {
        const char* name;
        uint16_t bits;
        bool deep;
        const char* coding;  // "PDF_COMPRESS", or null
    };
    const Bad cases[] = {
        {"gray without the option", 16, false, nullptr},
        {"RGB without the option", 48, false, nullptr},
        {"32 bits with the option", 32, true, nullptr},
        {"JPEG", 48, true, "JPEG"},
        {"LZW", 16, true, "LZWDecode"},
        {"Group 4", 16, true, "CCITTFax4Decode"},
        {"RunLength", 48, true, "RunLengthDecode"},
    };
    for (const Bad& bad : cases) {
        SCOPED_TRACE(bad.name);
        TestImage image =
            bad.bits == 32 ? random_image(4, 4, 24, 0, 1) : deep_image(6, 4, bad.bits).host;
        image.bits = bad.bits;
        image.topDown.assign(size_t{host::row_size(image.width, bad.bits)} * image.height, 0);
        expect_depth_refused(targets, image, bad.deep ? "DEEP_SAMPLES" : nullptr, bad.coding);
    }
}

// Flate asked for by name, or no coding at all, gives the page.
TEST(DeepSamples, FlateOrNoCodingAskedForGivesThePage) {
    TempDir dir;
    DeepImage image = deep_image(9, 5, 16);
    for (const char* coding : {"FLATE", "NONE", "anything"}) {
        SCOPED_TRACE(coding);
        const std::string pdf = dir.file("page.pdf");
        std::remove(pdf.c_str());
        host::Options options;
        deep_options(options).text("PDF_COMPRESS", coding);
        host::take_errors();
        expect_export_done(export_image(plugin(), pdf, image.host, &options), pdf);
        EXPECT_TRUE(qpdf_image_samples(pdf) == text_of(image.samples));
    }
}

}  // namespace
