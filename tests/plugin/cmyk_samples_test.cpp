// Bitmaps of ink samples ("CMYK_SAMPLES": 32 bits a pixel, cyan, magenta,
// yellow, black, 0 for no ink): Flate pages of /DeviceCMYK whose decoded
// samples are the host's exactly, drawn in CMYK by mupdf and Ghostscript as
// those inks; plain, filtered, threaded, encrypted, appended and profiled pages
// alike. Without the option a 32-bit bitmap stays refused, and a coding other
// than Flate is refused.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "sample_pages.h"
#include "test_support.h"

using namespace testing_support;

namespace {

struct InkImage {
    int32_t width = 0, height = 0;
    std::vector<uint8_t> samples;  // top-down, unpadded
    TestImage host;                // the host's rows, padded
};

// Gradients with noise in each ink, edges, and pixels of no and of full ink.
InkImage ink_image(int32_t width, int32_t height, uint32_t seed) {
    std::mt19937 random(seed);
    InkImage image;
    image.width = width;
    image.height = height;
    const uint32_t stride = host::row_size(width, 32);
    image.host.width = width;
    image.host.height = height;
    image.host.bits = 32;
    image.host.topDown.assign(static_cast<size_t>(stride) * height, 0);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            for (int c = 0; c < 4; ++c) {
                int value = (x * (c + 3) + y * (5 - c) + ((x / 6 + y / 4) % 2) * 60) % 256;
                value = (value + static_cast<int>(random() % 7)) % 256;
                if ((x + y) % 11 == 0) value = c == 3 ? 255 : 0;
                const auto sample = static_cast<uint8_t>(value);
                image.samples.push_back(sample);
                image.host
                    .topDown[static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4 + c] =
                    sample;
            }
    return image;
}

host::Options& ink_options(host::Options& options) {
    options.flag("CMYK_SAMPLES", 1);
    return options;
}

struct Shape {
    const char* name;
    int32_t width, height;
};

const Shape kShapes[] = {{"wide", 67, 41}, {"one_column", 1, 3}};

TEST(CmykSamples, PagesDecodeToTheHostsInksAndReadersDrawThem) {
    for (const Shape& shape : kShapes) {
        for (const PageSetting& setting : page_settings()) {
            SCOPED_TRACE(std::string(shape.name) + " " + setting.name);
            TempDir dir;
            InkImage image = ink_image(shape.width, shape.height, 5);
            const std::string pdf = dir.file("inks.pdf");
            host::Options options;
            setting.apply(ink_options(options));
            host::take_errors();
            expect_export_done(export_image(plugin(), pdf, image.host, &options, 7), pdf);
            EXPECT_TRUE(host::take_errors().empty());
            const std::string written = read_file(pdf);
            EXPECT_EQ(written.substr(0, 9), header_line(setting, 3));
            const std::string dictionary = dictionary_with(written, "/Subtype /Image");
            EXPECT_NE(dictionary.find("/ColorSpace /DeviceCMYK\r"), std::string::npos)
                << dictionary;
            EXPECT_NE(dictionary.find("/BitsPerComponent 8"), std::string::npos) << dictionary;
            EXPECT_NE(dictionary.find("/Colors 4"), std::string::npos) << dictionary;
            EXPECT_EQ(dictionary.find("/Decode ["), std::string::npos) << dictionary;
            const CommandResult check = qpdf_check(pdf, setting.password);
            EXPECT_EQ(check.status, 0) << check.output;
            EXPECT_TRUE(qpdf_image_samples(pdf, setting.password) == text_of(image.samples))
                << "qpdf decodes other samples";
            expect_inks_drawn_in_cmyk(pdf, dir, image.samples, image.width, image.height,
                                      setting.password);
            expect_cmyk_drawn_as_rgb_near_ghostscript(pdf, dir,
                                                      poppler_image(pdf, dir, setting.password),
                                                      image.width, image.height, setting.password);
        }
    }
}

// The threaded coder makes the same bytes whatever the number of threads, the
// row filters taking four bytes a pixel as libpng's do.
TEST(CmykSamples, ThreadCountsGiveTheSameStream) {
    InkImage image = ink_image(300, 200, 8);
    TempDir dir;
    for (const char* filter : {"PAETH", "AVERAGE", "ADAPTIVE"}) {
        SCOPED_TRACE(filter);
        expect_same_stream_at_any_thread_count(
            dir.file("t.pdf"), image.host,
            [filter](host::Options& options) { ink_options(options).text("PNG_FILTER", filter); });
    }
}

// An ink page appended to a file of RGB pages, and an RGB page to a file of an
// ink page: every page reads back.
TEST(CmykSamples, AppendedPagesReadBack) {
    TempDir dir;
    InkImage inks = ink_image(40, 30, 3);
    for (const bool inksFirst : {false, true}) {
        SCOPED_TRACE(inksFirst ? "ink page first" : "RGB page first");
        const std::string pdf = dir.file(inksFirst ? "a.pdf" : "b.pdf");
        host::Options options;
        export_beside_an_rgb_page(pdf, inks.host, ink_options(options), inksFirst);
        EXPECT_TRUE(qpdf_image_samples(pdf, "", inksFirst ? 0 : 1) == text_of(inks.samples));
        const PdfjsImages shown = pdfjs_images(pdf);
        ASSERT_TRUE(shown.ok) << shown.message;
        EXPECT_EQ(shown.images.size(), 2u);
    }
}

// Ghostscript's default CMYK profile stands for a press profile: it travels
// byte for byte, and described by it the inks are drawn in CMYK as they are.
// A profile of three components does not describe inks.
TEST(CmykSamples, AFourComponentProfileTravelsWithTheInks) {
    const std::string cmykProfile = read_file("/usr/share/color/icc/ghostscript/default_cmyk.icc");
    const std::string rgbProfile = read_file("/usr/share/color/icc/ghostscript/srgb.icc");
    ASSERT_FALSE(cmykProfile.empty() || rgbProfile.empty())
        << "Ghostscript's profiles are not installed: run scripts/install-deps.sh";
    InkImage image = ink_image(30, 20, 4);
    TempDir dir;
    const std::string pdf = dir.file("profile.pdf");
    const auto bytes = [](const std::string& text) {
        return reinterpret_cast<const uint8_t*>(text.data());
    };
    {
        host::Options options;
        ink_options(options).borrowed("ICC_PROFILE", 0, bytes(rgbProfile),
                                      static_cast<uint32_t>(rgbProfile.size()));
        host::take_errors();
        EXPECT_FALSE(export_image(plugin(), pdf, image.host, &options).started);
        EXPECT_EQ(codes(host::take_errors()), std::vector<int32_t>{VRXDL_ERR_DEPTH});
        EXPECT_FALSE(file_exists(pdf));
    }
    host::Options options;
    ink_options(options).borrowed("ICC_PROFILE", 0, bytes(cmykProfile),
                                  static_cast<uint32_t>(cmykProfile.size()));
    host::take_errors();
    expect_export_done(export_image(plugin(), pdf, image.host, &options), pdf);
    const std::string file = read_file(pdf);
    EXPECT_NE(dictionary_with(file, "/Subtype /Image").find("/ColorSpace [/ICCBased "),
              std::string::npos);
    EXPECT_NE(dictionary_with(file, "/Alternate").find("/N 4\r/Alternate /DeviceCMYK\r"),
              std::string::npos);
    EXPECT_EQ(stream_with(file, "/Alternate"), cmykProfile);
    EXPECT_EQ(qpdf_check(pdf).status, 0) << qpdf_check(pdf).output;
    EXPECT_TRUE(qpdf_image_samples(pdf) == text_of(image.samples));
    expect_inks_drawn_in_cmyk(pdf, dir, image.samples, image.width, image.height);
}

// Without the option a 32-bit bitmap stays refused; with it, a coding that
// cannot hold ink samples is refused, and the target stays as it was.
TEST(CmykSamples, RefusedWithCode5AndNoChange) {
    TempDir dir;
    const UntouchedTargets targets(dir);
    struct Bad {
        const char* name;
        uint16_t bits;
        bool inks;
        const char* coding;  // "PDF_COMPRESS", or null
    };
    const Bad cases[] = {
        {"32 bits without the option", 32, false, nullptr},
        {"48 bits with the option", 48, true, nullptr},
        {"JPEG", 32, true, "JPEG"},
        {"LZW", 32, true, "LZWDecode"},
        {"Group 4", 32, true, "CCITTFax4Decode"},
        {"RunLength", 32, true, "RunLengthDecode"},
    };
    for (const Bad& bad : cases) {
        SCOPED_TRACE(bad.name);
        TestImage image = ink_image(6, 4, 1).host;
        image.bits = bad.bits;
        image.topDown.assign(size_t{host::row_size(image.width, bad.bits)} * image.height, 0);
        expect_depth_refused(targets, image, bad.inks ? "CMYK_SAMPLES" : nullptr, bad.coding);
    }
}

// The samples of object `object` as qpdf decodes them.
std::string qpdf_object_samples(const std::string& pdf, int object, const std::string& password) {
    return run_command("qpdf --show-object=" + std::to_string(object) + " --filtered-stream-data" +
                       password_option(" --password=", password) + " " + quoted(pdf))
        .output;
}

// Ink rows with alpha rows behind each block ("ALPHA_ROWS"): the inks as the
// page's image, the alpha as its soft mask in the number every page leaves
// free, plain, filtered, threaded and encrypted alike, and a second such page
// appended takes the next free number; mupdf draws the composite over paper.
TEST(CmykSamples, AlphaRowsGiveTheInksASoftMask) {
    for (const PageSetting& setting : page_settings()) {
        SCOPED_TRACE(setting.name);
        TempDir dir;
        const std::string pdf = dir.file("masked.pdf");
        std::vector<std::vector<uint8_t>> alphas;
        std::vector<InkImage> images;
        for (uint32_t page = 0; page < 2; ++page) {
            images.push_back(ink_image(67, 41, 20 + page));
            InkImage& image = images.back();
            std::vector<uint8_t> alpha(static_cast<size_t>(image.width) * image.height);
            for (size_t i = 0; i < alpha.size(); ++i)
                alpha[i] = static_cast<uint8_t>((i * 7 + page * 50) % 256);
            alphas.push_back(alpha);
            const uint32_t stride = host::row_size(image.width, 8);
            std::vector<uint8_t> padded(static_cast<size_t>(stride) * image.height, 0);
            for (int32_t y = 0; y < image.height; ++y)
                std::copy_n(alpha.begin() + static_cast<ptrdiff_t>(y) * image.width, image.width,
                            padded.begin() + static_cast<ptrdiff_t>(y) * stride);
            const std::vector<uint8_t> alphaRows = host::bottom_up(padded, stride);
            const std::vector<uint8_t> rows =
                host::bottom_up(image.host.topDown, host::row_size(image.width, 32));
            host::BitmapInfo bitmap(image.width, image.height, 32);
            host::Options options;
            setting.apply(ink_options(options));
            options.flag("ALPHA_ROWS", 1);
            host::ExportRequest request;
            request.path = pdf;
            request.bitmap = &bitmap;
            request.rows = &rows;
            request.options = &options;
            request.blockRows = 7;
            request.alpha = &alphaRows;
            host::take_errors();
            const host::ExportRun run = host::run_export(plugin(), request);
            ASSERT_TRUE(run.started);
            for (const int32_t result : run.blockResults) EXPECT_EQ(result, VRXDL_DONE);
            EXPECT_EQ(run.endResult, VRXDL_DONE);
            EXPECT_TRUE(host::take_errors().empty());
        }
        const std::string written = read_file(pdf);
        const std::string dictionary = dictionary_with(written, "/Subtype /Image");
        EXPECT_NE(dictionary.find("/ColorSpace /DeviceCMYK\r"), std::string::npos) << dictionary;
        EXPECT_NE(dictionary.find("/SMask 10 0 R\r"), std::string::npos) << dictionary;
        const CommandResult check = qpdf_check(pdf, setting.password);
        EXPECT_EQ(check.status, 0) << check.output;
        EXPECT_EQ(check.output.find("WARNING"), std::string::npos) << check.output;
        for (int page = 0; page < 2; ++page) {
            SCOPED_TRACE(page);
            const auto p = static_cast<size_t>(page);
            EXPECT_TRUE(qpdf_image_samples(pdf, setting.password, page) ==
                        text_of(images[p].samples));
            // Every image is followed by its mask, an image too.
            const std::string image = dictionary_with(written, "/Subtype /Image", 2 * page);
            const size_t at = image.find("/SMask ");
            ASSERT_NE(at, std::string::npos) << image;
            EXPECT_TRUE(qpdf_object_samples(pdf, std::atoi(image.c_str() + at + 7),
                                            setting.password) == text_of(alphas[p]));
        }
        std::vector<uint8_t> composite;
        for (size_t i = 0; i < images[0].samples.size(); ++i)
            composite.push_back(
                static_cast<uint8_t>((images[0].samples[i] * alphas[0][i / 4] + 127) / 255));
        const CmykDrawing drawn = mupdf_cmyk_page(pdf, dir, setting.password);
        ASSERT_TRUE(drawn.ok) << drawn.message;
        EXPECT_LE(largest_sample_difference(drawn.inks, composite), 2);
    }
}

}  // namespace
