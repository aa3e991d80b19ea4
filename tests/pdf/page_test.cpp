// Whole pages read back by real PDF readers: every accepted depth must open
// without complaint and decode to exactly the source pixels.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "test_support.h"

using namespace testing_support;

namespace {

struct PageCase {
    int32_t width, height;
    uint16_t bits;
    size_t colors;
    bool lightFirst;  // bilevel table white, black
    int32_t blockRows;
};

std::string describe(const PageCase& c) {
    char text[96];
    std::snprintf(text, sizeof text, "%d bpp %dx%d, %zu colours%s, blocks of %d", c.bits, c.width,
                  c.height, c.colors, c.lightFirst ? " light first" : "", c.blockRows);
    return text;
}

TestImage image_for(const PageCase& c, uint32_t seed) {
    TestImage image = random_image(c.width, c.height, c.bits, c.colors, seed);
    // Bilevel images get exactly black and white, in the order the case asks for, in place of
    // random colours.
    if (c.bits == 1) {
        const RGBQUAD dark{0, 0, 0, 0}, light{255, 255, 255, 0};
        image.colors =
            c.lightFirst ? std::vector<RGBQUAD>{light, dark} : std::vector<RGBQUAD>{dark, light};
        // The expected pixels were computed from the replaced table, so they must be computed
        // again after the change.
        compute_expected_rgb(image);
    }
    return image;
}

void expect_poppler_pixels(const std::string& pdf, const TestImage& image, const TempDir& dir) {
    const CommandResult extracted =
        run_command("pdfimages '" + pdf + "' '" + dir.file("img") + "'");
    ASSERT_EQ(extracted.status, 0) << extracted.output;
    // pdfimages is silent when all is well, so any output counts as a complaint even with status
    // 0.
    EXPECT_EQ(extracted.output, "");
    PnmImage pnm;
    // pdfimages numbers its files from 000 and writes one-bit images as .pbm, others as .ppm.
    const std::string name = dir.file(image.bits == 1 ? "img-000.pbm" : "img-000.ppm");
    ASSERT_TRUE(read_pnm(name, pnm)) << name;
    ASSERT_EQ(pnm.width, image.width);
    ASSERT_EQ(pnm.height, image.height);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both pixel arrays.
    EXPECT_TRUE(rgb_samples(pnm) == image.expectedRgb) << "poppler decodes other pixels";
}

void expect_mupdf_pixels(const std::string& pdf, const TestImage& image, const TempDir& dir) {
    // At 72 dpi a page without resolution shows one image pixel per device pixel.
    const std::string out = dir.file("page.ppm");
    // -A 0 turns antialiasing off; smoothed edges would differ from the source pixels.
    const CommandResult drawn =
        run_command("mutool draw -q -A 0 -r 72 -o '" + out + "' '" + pdf + "'");
    ASSERT_EQ(drawn.status, 0) << drawn.output;
    PnmImage pnm;
    ASSERT_TRUE(read_pnm(out, pnm));
    ASSERT_EQ(pnm.width, image.width);
    ASSERT_EQ(pnm.height, image.height);
    EXPECT_TRUE(rgb_samples(pnm) == image.expectedRgb) << "mupdf draws other pixels";
}

void expect_pdfjs_pixels(const std::string& pdf, const TestImage& image) {
    const PdfjsImages decoded = pdfjs_images(pdf);
    ASSERT_TRUE(decoded.ok) << decoded.message;
    // Exactly one image must be found before the first is read.
    ASSERT_EQ(decoded.images.size(), 1u);
    const PnmImage& pnm = decoded.images[0];
    ASSERT_EQ(pnm.width, image.width);
    ASSERT_EQ(pnm.height, image.height);
    // The samples are compared without rgb_samples, so the helper must deliver RGB at every depth.
    EXPECT_TRUE(pnm.samples == image.expectedRgb) << "pdf.js decodes other pixels";
}

class PageTest : public ::testing::TestWithParam<PageCase> {};

TEST_P(PageTest, RealReadersDecodeTheSourcePixels) {
    const PageCase c = GetParam();
    SCOPED_TRACE(describe(c));
    TempDir dir;
    const std::string pdf = dir.file("page.pdf");
    // The seed depends on width and depth alone, so a failure can be repeated. Both 101 by 33
    // bilevel cases get 101 * 131 + 1 = 13232.
    TestImage image = image_for(c, static_cast<uint32_t>(c.width * 131 + c.bits));
    host::Options options;
    options.text("PDF_COMPRESS", "FLATE");
    const host::ExportRun run = export_image(plugin(), pdf, image, &options, c.blockRows);
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.endResult, VRXDL_DONE);
    for (int32_t result : run.blockResults) EXPECT_EQ(result, VRXDL_DONE);
    EXPECT_TRUE(host::take_errors().empty());
    EXPECT_EQ(run.fileLength, read_file(pdf).size());

    const CommandResult check = run_command("qpdf --check '" + pdf + "'");
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_EQ(check.output.find("WARNING"), std::string::npos) << check.output;
    expect_poppler_pixels(pdf, image, dir);
    expect_mupdf_pixels(pdf, image, dir);
    expect_pdfjs_pixels(pdf, image);
}

// Odd widths leave rows that end inside a byte or need padding: 101 pixels of 1 bit fill 13 bytes
// of a 16-byte row, and at 24 bits 303 of 304. Some block heights do not divide the image, as with
// 33 rows in blocks of 7, where 5 remain for the last.
INSTANTIATE_TEST_SUITE_P(
    EveryDepth, PageTest,
    ::testing::Values(PageCase{1, 1, 1, 2, false, 0}, PageCase{7, 5, 1, 2, true, 2},
                      PageCase{101, 33, 1, 2, false, 7}, PageCase{101, 33, 1, 2, true, 0},
                      PageCase{1, 3, 4, 16, false, 1}, PageCase{7, 9, 4, 2, false, 4},
                      PageCase{101, 20, 4, 16, false, 0}, PageCase{1, 1, 8, 256, false, 0},
                      PageCase{7, 11, 8, 200, false, 3}, PageCase{101, 40, 8, 256, false, 0},
                      PageCase{101, 17, 8, 16, false, 5}, PageCase{1, 2, 24, 0, false, 1},
                      PageCase{7, 7, 24, 0, false, 0}, PageCase{101, 50, 24, 0, false, 9}),
    [](const ::testing::TestParamInfo<PageCase>& param) {
        const PageCase& c = param.param;
        // Test names must be unique and may hold only letters, digits and underscores, so all
        // fields go in, as in 1bpp_101x33_2colors_lightfirst_blocks0.
        return std::to_string(c.bits) + "bpp_" + std::to_string(c.width) + "x" +
               std::to_string(c.height) + "_" + std::to_string(c.colors) + "colors" +
               (c.lightFirst ? "_lightfirst" : "") + "_blocks" + std::to_string(c.blockRows);
    });

TEST(PageSize, FollowsTheResolution) {
    struct SizeCase {
        int32_t width, height, pixelsPerMeter;
        long pageWidth, pageHeight;
    };
    // 11811 px/m is 300 dpi; resolutions that round below 72 dpi count as 72.
    const SizeCase cases[] = {{300, 200, 11811, 72, 48},  {640, 100, 2834, 640, 100},
                              {640, 100, 2854, 640, 100}, {640, 100, 2855, 631, 98},
                              {100, 40, 3780, 75, 30},    {64, 32, 0, 64, 32},
                              {64, 32, -5, 64, 32}};
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(c.pixelsPerMeter);
        TempDir dir;
        TestImage image = random_image(c.width, c.height, 8, 256, 3);
        const std::string pdf = dir.file("size.pdf");
        ASSERT_EQ(export_image(plugin(), pdf, image, nullptr, 0, c.pixelsPerMeter).endResult,
                  VRXDL_DONE);
        char box[64];
        std::snprintf(box, sizeof box, "/MediaBox [0 0 %ld %ld]\r", c.pageWidth, c.pageHeight);
        const std::string bytes = read_file(pdf);
        // The /Parent line ties the box to the page object, as the page tree root has a /MediaBox
        // of its own.
        EXPECT_NE(bytes.find(std::string("/Type /Page\r/Parent 3 0 R\r") + box), std::string::npos);
        char size[64];
        std::snprintf(size, sizeof size, "Page size:       %ld x %ld pts", c.pageWidth,
                      c.pageHeight);
        const CommandResult info = run_command("pdfinfo '" + pdf + "'");
        EXPECT_EQ(info.status, 0);
        EXPECT_NE(info.output.find(size), std::string::npos) << info.output;
    }
}

}  // namespace
