// Alpha rows sent behind each block of rows ("ALPHA_ROWS"): the page's image
// names a soft mask, numbered with the number every page leaves free, whose
// samples are the host's alpha (one bit a pixel when it is only 0 and 255);
// readers draw the composite; encrypted pages and appends of pages with and
// without masks stay files that readers open and later exports append to.
#include <gtest/gtest.h>

#include <cstdio>

#include "test_support.h"

using namespace testing_support;

namespace {

using Bytes = std::vector<uint8_t>;

enum class Alpha { Ramp, Binary, Opaque };

// Top-down alpha, one byte a pixel.
Bytes alpha_of(int32_t width, int32_t height, Alpha kind, uint32_t seed) {
    std::mt19937 random(seed);
    Bytes alpha(static_cast<size_t>(width) * height);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            uint8_t& a = alpha[static_cast<size_t>(y) * width + x];
            switch (kind) {
                case Alpha::Ramp:
                    a = static_cast<uint8_t>((x * 255 / (width - 1) + (random() % 3)) & 0xFF);
                    break;
                case Alpha::Binary:
                    a = (x + y) % 3 == 0 ? 0 : 255;
                    break;
                case Alpha::Opaque:
                    a = 255;
                    break;
            }
        }
    return alpha;
}

// The host's bottom-up alpha rows, padded to 4 bytes.
Bytes alpha_rows(const Bytes& topDown, int32_t width) {
    const uint32_t stride = host::row_size(width, 8);
    Bytes padded(stride * (topDown.size() / width), 0);
    for (size_t y = 0; y < topDown.size() / width; ++y)
        std::copy_n(topDown.begin() + static_cast<ptrdiff_t>(y * width), width,
                    padded.begin() + static_cast<ptrdiff_t>(y * stride));
    return host::bottom_up(padded, stride);
}

host::ExportRun export_masked(const std::string& pdf, TestImage& image, const Bytes& alpha,
                              const host::Options& options, int32_t blockRows) {
    host::BitmapInfo bitmap(image.width, image.height, image.bits, image.colors, 0);
    const Bytes rows = host::bottom_up(image.topDown, host::row_size(image.width, image.bits));
    const Bytes alphaRows = alpha_rows(alpha, image.width);
    host::ExportRequest request;
    request.path = pdf;
    request.bitmap = &bitmap;
    request.rows = &rows;
    request.options = &options;
    request.blockRows = blockRows;
    request.alpha = &alphaRows;
    return host::run_export(plugin(), request);
}

void expect_masked_export(const std::string& pdf, TestImage& image, const Bytes& alpha,
                          const host::Options& options, int32_t blockRows = 7) {
    const host::ExportRun run = export_masked(pdf, image, alpha, options, blockRows);
    ASSERT_TRUE(run.started);
    for (const int32_t result : run.blockResults) EXPECT_EQ(result, VRXDL_DONE);
    EXPECT_EQ(run.endResult, VRXDL_DONE);
    EXPECT_TRUE(host::take_errors().empty());
}

// The colour of a pixel drawn over white.
Bytes over_white(const Bytes& rgb, const Bytes& alpha) {
    Bytes shown(rgb.size());
    for (size_t i = 0; i < rgb.size(); ++i) {
        const int a = alpha[i / 3];
        shown[i] = static_cast<uint8_t>((rgb[i] * a + 255 * (255 - a) + 127) / 255);
    }
    return shown;
}

int largest_difference(const Bytes& a, const Bytes& b) {
    if (a.size() != b.size()) return 256;
    int largest = 0;
    for (size_t i = 0; i < a.size(); ++i) largest = std::max(largest, std::abs(a[i] - b[i]));
    return largest;
}

// The soft mask's samples as pdfimages extracts them: a gray PPM, or a PBM of
// one bit a pixel (1 black, which is a mask sample 0).
Bytes extracted_mask(const std::string& pdf, const TempDir& dir, const std::string& password = "") {
    const std::string prefix = dir.file("mask");
    const CommandResult run =
        run_command("pdfimages" + (password.empty() ? std::string() : " -upw " + password) +
                    " -f 1 -l 1 " + quoted(pdf) + " " + quoted(prefix));
    PnmImage pnm;
    Bytes samples;
    if (run.status == 0 && read_pnm(prefix + "-001.ppm", pnm))
        for (size_t i = 0; i < pnm.samples.size(); i += 3) samples.push_back(pnm.samples[i]);
    else if (run.status == 0 && read_pnm(prefix + "-001.pbm", pnm))
        for (const uint8_t bit : pnm.samples) samples.push_back(bit ? 0 : 255);
    std::remove((prefix + "-000.ppm").c_str());
    std::remove((prefix + "-001.ppm").c_str());
    std::remove((prefix + "-001.pbm").c_str());
    return samples;
}

struct MaskCase {
    const char* name;
    uint16_t bits;
    Alpha alpha;
    int bitsPerSample;  // of the mask
};

void PrintTo(const MaskCase& c, std::ostream* out) {
    *out << c.name;
}

class MaskedPages : public ::testing::TestWithParam<MaskCase> {};

TEST_P(MaskedPages, TheMaskHoldsTheAlphaAndReadersDrawTheComposite) {
    const MaskCase c = GetParam();
    TempDir dir;
    const std::string pdf = dir.file("masked.pdf");
    TestImage image = random_image(37, 23, c.bits, c.bits == 24 ? 0 : 256, 5);
    const Bytes alpha = alpha_of(image.width, image.height, c.alpha, 6);
    host::Options options;
    options.text("PDF_COMPRESS", "FLATE");
    options.flag("ALPHA_ROWS", 1);
    expect_masked_export(pdf, image, alpha, options);
    const std::string file = read_file(pdf);
    EXPECT_NE(dictionary_with(file, "/Subtype /Image").find("/SMask 10 0 R\r"), std::string::npos);
    EXPECT_NE(file.find("10 0 obj\r<<\r/Type /XObject\r/Subtype /Image\r/Width 37\r/Height 23\r"
                        "/ColorSpace /DeviceGray\r/BitsPerComponent " +
                        std::to_string(c.bitsPerSample) + "\r"),
              std::string::npos);
    EXPECT_NE(file.find("trailer\r<<\r/Size 11\r"), std::string::npos);
    const CommandResult check = qpdf_check(pdf);
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_EQ(check.output.find("WARNING"), std::string::npos) << check.output;

    // The colour samples and the mask's, exactly.
    const Decoded colours = poppler_image(pdf, dir);
    ASSERT_TRUE(colours.ok) << colours.message;
    EXPECT_EQ(colours.rgb, image.expectedRgb);
    EXPECT_EQ(extracted_mask(pdf, dir), alpha);
    // Drawn over white, as a page of paper shows it.
    const Bytes expected = over_white(image.expectedRgb, alpha);
    for (const Decoded& drawn : {mupdf_page(pdf, dir), ghostscript_page(pdf, dir)}) {
        ASSERT_TRUE(drawn.ok) << drawn.message;
        EXPECT_LE(largest_difference(drawn.rgb, expected), 2);
    }
    const PdfjsImages shown = pdfjs_images(pdf, "", true);
    ASSERT_TRUE(shown.ok) << shown.message;
    ASSERT_EQ(shown.images.size(), 1u);
    EXPECT_EQ(shown.images[0].samples, image.expectedRgb);
    EXPECT_EQ(shown.alpha.at(0), alpha);
}

INSTANTIATE_TEST_SUITE_P(Pictures, MaskedPages,
                         ::testing::Values(MaskCase{"rgb_ramp", 24, Alpha::Ramp, 8},
                                           MaskCase{"rgb_binary", 24, Alpha::Binary, 1},
                                           MaskCase{"indexed_ramp", 8, Alpha::Ramp, 8},
                                           MaskCase{"indexed_binary", 8, Alpha::Binary, 1},
                                           MaskCase{"rgb_opaque", 24, Alpha::Opaque, 1}),
                         [](const ::testing::TestParamInfo<MaskCase>& param) {
                             return std::string(param.param.name);
                         });

struct Protection {
    const char* name;
    const char* key;  // the encryption option, or none
};

void PrintTo(const Protection& p, std::ostream* out) {
    *out << p.name;
}

class MixedAppends : public ::testing::TestWithParam<Protection> {};

// Pages with and without masks after one another, in every order: each update
// numbers its page as ever, the mask of a page in the number it leaves free.
TEST_P(MixedAppends, PagesWithAndWithoutMasksAppendAndReadersTakeThem) {
    const Protection p = GetParam();
    TempDir dir;
    const std::string pdf = dir.file("mixed.pdf");
    const bool masked[] = {true, true, false, true, false, false, true};
    std::vector<Bytes> alphas;
    std::vector<Bytes> colours;
    for (size_t page = 0; page < std::size(masked); ++page) {
        TestImage image = random_image(20 + static_cast<int32_t>(page), 11, 24, 0,
                                       30 + static_cast<uint32_t>(page));
        const Bytes alpha =
            alpha_of(image.width, image.height, Alpha::Ramp, 40 + static_cast<uint32_t>(page));
        host::Options options;
        options.text("PDF_COMPRESS", "FLATE");
        if (p.key != nullptr) {
            options.text(p.key, "owner");
            options.text("ENCRYPT_USER", "user");
        }
        if (masked[page]) {
            options.flag("ALPHA_ROWS", 1);
            expect_masked_export(pdf, image, alpha, options, 4);
        } else {
            export_stream(pdf, image, &options, 4);
        }
        alphas.push_back(masked[page] ? alpha : Bytes{});
        colours.push_back(image.expectedRgb);
    }
    const std::string password = p.key != nullptr ? "user" : "";
    const std::string given = password.empty() ? "" : " --password=user";
    const CommandResult check = qpdf_check(pdf, password);
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_EQ(check.output.find("WARNING"), std::string::npos) << check.output;
    const CommandResult pages = run_command("qpdf --show-npages" + given + " " + quoted(pdf));
    EXPECT_EQ(pages.output, std::to_string(std::size(masked)) + "\n");
    // Each page's mask, decrypted, is its alpha: object 7 x i + 10.
    for (size_t page = 0; page < std::size(masked); ++page) {
        if (!masked[page]) continue;
        const CommandResult data =
            run_command("qpdf" + given + " --show-object=" + std::to_string(7 * page + 10) +
                        " --filtered-stream-data " + quoted(pdf));
        EXPECT_EQ(data.output, std::string(alphas[page].begin(), alphas[page].end())) << page;
    }
    const PdfjsImages shown = pdfjs_images(pdf, password, true);
    ASSERT_TRUE(shown.ok) << shown.message;
    ASSERT_EQ(shown.images.size(), std::size(masked));
    for (size_t page = 0; page < std::size(masked); ++page) {
        EXPECT_EQ(shown.images[page].samples, colours[page]) << page;
        if (masked[page])
            EXPECT_EQ(shown.alpha[page], alphas[page]) << page;
        else
            EXPECT_TRUE(shown.alpha[page].empty()) << page;
    }
    const Decoded drawn = mupdf_page(pdf, dir, password);
    EXPECT_TRUE(drawn.ok) << drawn.message;
}

INSTANTIATE_TEST_SUITE_P(Protections, MixedAppends,
                         ::testing::Values(Protection{"plain", nullptr},
                                           Protection{"rc4_40", "ENCRYPT_40"},
                                           Protection{"rc4_128", "ENCRYPT_128"},
                                           Protection{"aes_256", "ENCRYPT_AES256"}),
                         [](const ::testing::TestParamInfo<Protection>& param) {
                             return std::string(param.param.name);
                         });

// What a host cannot have: a mask for data it coded itself, or for more pixels
// than the coded alpha may take in memory; the target is not touched.
TEST(SoftMask, AnImageTooLargeForItsMaskIsRefusedWithCode5AndNoFile) {
    TempDir dir;
    const std::string pdf = dir.file("large.pdf");
    host::BitmapInfo bitmap(9000, 8000, 24, {}, 0);
    host::Options options;
    options.flag("ALPHA_ROWS", 1);
    host::ExportRequest request;
    request.path = pdf;
    request.bitmap = &bitmap;
    request.options = &options;
    const host::ExportRun run = host::run_export(plugin(), request);
    EXPECT_FALSE(run.started);
    EXPECT_EQ(codes(host::take_errors()), std::vector<int32_t>{VRXDL_ERR_DEPTH});
    EXPECT_FALSE(file_exists(pdf));
}

// An alpha block of another row count than its rows' block is refused: the
// page is reported damaged, and the file still ends readably.
TEST(SoftMask, AnAlphaBlockThatDoesNotMatchItsRowsIsRefused) {
    TempDir dir;
    const std::string pdf = dir.file("short.pdf");
    TestImage image = random_image(10, 6, 24, 0, 3);
    host::BitmapInfo bitmap(image.width, image.height, image.bits, image.colors, 0);
    host::Options options;
    options.text("PDF_COMPRESS", "FLATE");
    options.flag("ALPHA_ROWS", 1);
    Bytes rows = host::bottom_up(image.topDown, host::row_size(image.width, image.bits));
    Bytes alpha(host::row_size(image.width, 8) * 6, 255);
    const host::Plugin& p = plugin();
    void* session =
        p.begin_write(pdf.c_str(), host::posix_io(), pdf.c_str(), bitmap.get(), options.list(), 0);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(p.write_block(session, 6, static_cast<int32_t>(host::row_size(image.width, 24)),
                            rows.data(), nullptr),
              VRXDL_DONE);
    EXPECT_EQ(p.write_block(session, 5, static_cast<int32_t>(host::row_size(image.width, 8)),
                            alpha.data(), nullptr),
              VRXDL_FAILED);
    ExportResult result{};
    EXPECT_EQ(p.end_write(session, &result), VRXDL_FAILED);
    EXPECT_EQ(result.fileLength, 0u);
    host::take_errors();
    // Its rows are cut short (a warning), its objects all there.
    const CommandResult check = qpdf_check(pdf);
    EXPECT_TRUE(check.status == 0 || check.status == 3) << check.output;
    EXPECT_EQ(check.output.find("ERROR"), std::string::npos) << check.output;
    EXPECT_EQ(run_command("qpdf --show-npages " + quoted(pdf)).output, "1\n");
}

}  // namespace
