// Four-component JPEG data handed over by the host ("JPEG_DATA") and carried
// into the page unchanged as /DeviceCMYK: the stream is the source's bytes,
// Adobe's inverted inks are turned back by /Decode, YCCK is converted by the
// readers as by libjpeg, and readers that draw in CMYK give libjpeg's inks.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include <jpeglib.h>
#include <lcms2.h>

#include "encode/jpeg_check.h"
#include "test_support.h"

using namespace testing_support;

namespace {

enum class Inks { AdobeCmyk, AdobeYcck, PlainCmyk };

struct CmykRecipe {
    const char* name;
    int32_t width, height;
    Inks inks;
    bool progressive = false;
};

// Smooth gradients with noise in each ink, some of them near none or full.
std::vector<uint8_t> ink_samples(int32_t width, int32_t height, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> samples(static_cast<size_t>(width) * height * 4);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            for (int c = 0; c < 4; ++c) {
                const int base = (x * (c + 2) + y * (4 - c)) % 230 + 10;
                samples[(static_cast<size_t>(y) * width + x) * 4 + c] =
                    static_cast<uint8_t>(base + static_cast<int>(random() % 9));
            }
    return samples;
}

std::string make_cmyk_jpeg(const CmykRecipe& recipe) {
    jpeg_compress_struct compressor{};
    jpeg_error_mgr errors{};
    compressor.err = jpeg_std_error(&errors);
    jpeg_create_compress(&compressor);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&compressor, &buffer, &size);
    compressor.image_width = static_cast<JDIMENSION>(recipe.width);
    compressor.image_height = static_cast<JDIMENSION>(recipe.height);
    compressor.input_components = 4;
    compressor.in_color_space = JCS_CMYK;
    jpeg_set_defaults(&compressor);
    jpeg_set_quality(&compressor, 92, TRUE);
    // libjpeg writes an Adobe marker for CMYK and YCCK, as Adobe's applications do.
    jpeg_set_colorspace(&compressor, recipe.inks == Inks::AdobeYcck ? JCS_YCCK : JCS_CMYK);
    if (recipe.inks == Inks::PlainCmyk) compressor.write_Adobe_marker = FALSE;
    if (recipe.progressive) jpeg_simple_progression(&compressor);
    jpeg_start_compress(&compressor, TRUE);
    const std::vector<uint8_t> samples = ink_samples(recipe.width, recipe.height, 7);
    const size_t stride = static_cast<size_t>(recipe.width) * 4;
    while (compressor.next_scanline < compressor.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(samples.data() + compressor.next_scanline * stride);
        jpeg_write_scanlines(&compressor, &row, 1);
    }
    jpeg_finish_compress(&compressor);
    jpeg_destroy_compress(&compressor);
    std::string bytes(reinterpret_cast<char*>(buffer), size);
    std::free(buffer);
    return bytes;
}

// The inks as libjpeg decodes the data, top-down; behind an Adobe marker the
// stored samples are inverted (0 is full ink).
std::vector<uint8_t> libjpeg_inks(const std::string& jpeg) {
    jpeg_decompress_struct decompressor{};
    jpeg_error_mgr errors{};
    decompressor.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&decompressor);
    jpeg_mem_src(&decompressor, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size());
    jpeg_read_header(&decompressor, TRUE);
    decompressor.out_color_space = JCS_CMYK;
    jpeg_start_decompress(&decompressor);
    const bool inverted = decompressor.saw_Adobe_marker != 0;
    std::vector<uint8_t> inks(static_cast<size_t>(decompressor.output_width) *
                              decompressor.output_height * 4);
    while (decompressor.output_scanline < decompressor.output_height) {
        JSAMPROW row = inks.data() + static_cast<size_t>(decompressor.output_scanline) *
                                         decompressor.output_width * 4;
        jpeg_read_scanlines(&decompressor, &row, 1);
    }
    jpeg_finish_decompress(&decompressor);
    jpeg_destroy_decompress(&decompressor);
    if (inverted)
        for (uint8_t& ink : inks) ink = static_cast<uint8_t>(255 - ink);
    return inks;
}

// A PAM file of four channels (CMYK), as mupdf and Ghostscript write it.
struct Pam {
    bool ok = false;
    int width = 0, height = 0;
    std::vector<uint8_t> samples;
};

Pam read_pam(const std::string& path) {
    Pam pam;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    if (!std::getline(in, line) || line != "P7") return pam;
    int depth = 0;
    while (std::getline(in, line) && line != "ENDHDR") {
        std::istringstream words(line);
        std::string key;
        words >> key;
        if (key == "WIDTH") words >> pam.width;
        if (key == "HEIGHT") words >> pam.height;
        if (key == "DEPTH") words >> depth;
    }
    if (depth != 4 || pam.width <= 0 || pam.height <= 0) return pam;
    pam.samples.resize(static_cast<size_t>(pam.width) * pam.height * 4);
    in.read(reinterpret_cast<char*>(pam.samples.data()),
            static_cast<std::streamsize>(pam.samples.size()));
    pam.ok = static_cast<size_t>(in.gcount()) == pam.samples.size();
    return pam;
}

Pam drawn_in_cmyk(const std::string& command, const std::string& out) {
    std::remove(out.c_str());
    const CommandResult run = run_command(command);
    if (run.status != 0) {
        ADD_FAILURE() << run.output;
        return {};
    }
    return read_pam(out);
}

std::string password_words(const char* flag, const std::string& password) {
    return password.empty() ? "" : std::string(" ") + flag + quoted(password);
}

Pam mupdf_cmyk(const std::string& pdf, const TempDir& dir, const std::string& password = "") {
    const std::string out = dir.file("mupdf.pam");
    return drawn_in_cmyk("mutool draw -q -A 0 -r 72 -c cmyk" + password_words("-p ", password) +
                             " -o " + quoted(out) + " " + quoted(pdf),
                         out);
}

Pam ghostscript_cmyk(const std::string& pdf, const TempDir& dir, const std::string& password = "") {
    const std::string out = dir.file("ghostscript.pam");
    return drawn_in_cmyk("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pamcmyk32 -r72" +
                             password_words("-sPDFPassword=", password) + " -o " + quoted(out) +
                             " " + quoted(pdf),
                         out);
}

int largest_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size() || a.empty()) return 256;
    int largest = 0;
    for (size_t i = 0; i < a.size(); ++i) largest = std::max(largest, std::abs(a[i] - b[i]));
    return largest;
}

double mean_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size() || a.empty()) return 256;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) sum += std::abs(a[i] - b[i]);
    return sum / static_cast<double>(a.size());
}

const uint8_t* bytes_of(const std::string& text) {
    return reinterpret_cast<const uint8_t*>(text.data());
}

host::ExportRun export_carried(const std::string& pdf, int32_t width, int32_t height, uint16_t bits,
                               const host::Options& options) {
    host::BitmapInfo bitmap(width, height, bits);
    host::ExportRequest request;
    request.path = pdf;
    request.bitmap = &bitmap;
    request.options = &options;
    return host::run_export(plugin(), request);
}

// The readers that draw in CMYK give libjpeg's inks (within a level of their
// own rounding); poppler's extraction is the source's file.
void expect_cmyk_readers(const std::string& pdf, const TempDir& dir, const std::string& jpeg,
                         int32_t width, int32_t height, const std::string& password = "") {
    const std::vector<uint8_t> inks = libjpeg_inks(jpeg);
    struct Reader {
        const char* name;
        Pam drawn;
    };
    const Reader readers[] = {{"mupdf", mupdf_cmyk(pdf, dir, password)},
                              {"ghostscript", ghostscript_cmyk(pdf, dir, password)}};
    for (const Reader& reader : readers) {
        SCOPED_TRACE(reader.name);
        ASSERT_TRUE(reader.drawn.ok);
        EXPECT_EQ(reader.drawn.width, width);
        EXPECT_EQ(reader.drawn.height, height);
        EXPECT_LE(largest_difference(reader.drawn.samples, inks), 1);
    }
    const CommandResult all = run_command("pdfimages -all" + password_words("-upw ", password) +
                                          " " + quoted(pdf) + " " + quoted(dir.file("all")));
    ASSERT_EQ(all.status, 0) << all.output;
    EXPECT_EQ(read_file(dir.file("all-000.jpg")), jpeg);
}

// poppler and pdf.js draw CMYK only as RGB, each with a formula of its own;
// against Ghostscript's RGB they agree within a few levels on average, where
// inks read the wrong way round would be a hundred levels away.
constexpr double kRgbFormulaMean = 24.0;

void expect_rgb_readers_agree(const std::string& pdf, const TempDir& dir, int32_t width,
                              int32_t height) {
    const Decoded ghostscript = ghostscript_page(pdf, dir);
    ASSERT_TRUE(ghostscript.ok) << ghostscript.message;
    const std::string png = dir.file("poppler");
    const CommandResult drawn = run_command("pdftoppm -r 72 " + quoted(pdf) + " " + quoted(png));
    ASSERT_EQ(drawn.status, 0) << drawn.output;
    PnmImage poppler;
    ASSERT_TRUE(read_pnm(png + "-1.ppm", poppler));
    const Decoded pdfjs = pdfjs_image(pdf);
    ASSERT_TRUE(pdfjs.ok) << pdfjs.message;
    EXPECT_EQ(pdfjs.width, width);
    EXPECT_EQ(pdfjs.height, height);
    EXPECT_LE(mean_difference(rgb_samples(poppler), ghostscript.rgb), kRgbFormulaMean) << "poppler";
    EXPECT_LE(mean_difference(pdfjs.rgb, ghostscript.rgb), kRgbFormulaMean) << "pdf.js";
}

class CarriedCmykReaders : public ::testing::TestWithParam<CmykRecipe> {};

void PrintTo(const CmykRecipe& recipe, std::ostream* out) {
    *out << recipe.name;
}

TEST_P(CarriedCmykReaders, StreamIsTheSourceAndReadersDrawItsInks) {
    const CmykRecipe recipe = GetParam();
    const std::string jpeg = make_cmyk_jpeg(recipe);
    TempDir dir;
    const std::string pdf = dir.file("cmyk.pdf");
    host::Options options;
    options.borrowed("JPEG_DATA", 0, bytes_of(jpeg), static_cast<uint32_t>(jpeg.size()));
    host::take_errors();
    expect_export_done(export_carried(pdf, recipe.width, recipe.height, 24, options), pdf);
    const std::string file = read_file(pdf);
    EXPECT_EQ(stream_with(file, "/Subtype /Image"), jpeg);
    const std::string dictionary = dictionary_with(file, "/Subtype /Image");
    EXPECT_NE(dictionary.find("/ColorSpace /DeviceCMYK\r"), std::string::npos);
    EXPECT_EQ(dictionary.find("/Decode [1 0 1 0 1 0 1 0]\r") != std::string::npos,
              recipe.inks != Inks::PlainCmyk);
    EXPECT_EQ(dictionary.find("/ColorTransform 1") != std::string::npos,
              recipe.inks == Inks::AdobeYcck);
    EXPECT_EQ(qpdf_check(pdf).status, 0) << qpdf_check(pdf).output;
    expect_cmyk_readers(pdf, dir, jpeg, recipe.width, recipe.height);
    expect_rgb_readers_agree(pdf, dir, recipe.width, recipe.height);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, CarriedCmykReaders,
    ::testing::Values(CmykRecipe{"adobe_cmyk", 45, 33, Inks::AdobeCmyk},
                      CmykRecipe{"adobe_ycck", 40, 24, Inks::AdobeYcck},
                      CmykRecipe{"cmyk_without_adobe_marker", 37, 21, Inks::PlainCmyk},
                      CmykRecipe{"progressive_adobe_cmyk", 50, 30, Inks::AdobeCmyk, true}),
    [](const ::testing::TestParamInfo<CmykRecipe>& param) {
        return std::string(param.param.name);
    });

}  // namespace

namespace {

// ---- Encrypted, appended, with a profile ----------------------------------------------

TEST(CarriedCmyk, EncryptedAndAppendedPagesCarryTheSameInks) {
    const CmykRecipe recipe{"photo", 40, 30, Inks::AdobeCmyk};
    const std::string jpeg = make_cmyk_jpeg(recipe);
    for (const char* encryption : {"", "ENCRYPT_40", "ENCRYPT_128", "ENCRYPT_AES256"}) {
        SCOPED_TRACE(encryption);
        TempDir dir;
        const std::string pdf = dir.file("doc.pdf");
        host::Options first;
        host::Options options;
        for (host::Options* each : {&first, &options})
            if (*encryption != '\0') each->text(encryption, "owner").text("ENCRYPT_USER", "user");
        const std::string password = *encryption != '\0' ? "user" : "";
        TestImage rows = random_image(20, 10, 24, 0, 3);
        host::take_errors();
        export_image(plugin(), pdf, rows, &first);
        options.borrowed("JPEG_DATA", 0, bytes_of(jpeg), static_cast<uint32_t>(jpeg.size()));
        expect_export_done(export_carried(pdf, recipe.width, recipe.height, 24, options), pdf);
        EXPECT_EQ(qpdf_check(pdf, password).status, 0) << qpdf_check(pdf, password).output;
        const CommandResult all =
            run_command("pdfimages -all -f 2" + password_words("-upw ", password) + " " +
                        quoted(pdf) + " " + quoted(dir.file("all")));
        ASSERT_EQ(all.status, 0) << all.output;
        EXPECT_EQ(read_file(dir.file("all-000.jpg")), jpeg);
        const std::vector<uint8_t> inks = libjpeg_inks(jpeg);
        const Pam drawn =
            drawn_in_cmyk("mutool draw -q -A 0 -r 72 -c cmyk" + password_words("-p ", password) +
                              " -o " + quoted(dir.file("p2.pam")) + " " + quoted(pdf) + " 2",
                          dir.file("p2.pam"));
        ASSERT_TRUE(drawn.ok);
        EXPECT_LE(largest_difference(drawn.samples, inks), 1);
        const PdfjsImages shown = pdfjs_images(pdf, password);
        ASSERT_TRUE(shown.ok) << shown.message;
        EXPECT_EQ(shown.images.size(), 2u);
    }
}

// Ghostscript's default CMYK profile stands for a press profile: described by
// it, the inks are drawn in CMYK as they are.
const char* kCmykProfile = "/usr/share/color/icc/ghostscript/default_cmyk.icc";

TEST(CarriedCmyk, ACmykProfileTravelsWithTheDataAndOnlyThatKind) {
    const std::string cmykProfile = read_file(kCmykProfile);
    ASSERT_FALSE(cmykProfile.empty())
        << "Ghostscript's CMYK profile is not installed: run scripts/install-deps.sh";
    cmsHPROFILE srgbProfile = cmsCreate_sRGBProfile();
    cmsUInt32Number size = 0;
    cmsSaveProfileToMem(srgbProfile, nullptr, &size);
    std::string srgb(size, '\0');
    cmsSaveProfileToMem(srgbProfile, srgb.data(), &size);
    cmsCloseProfile(srgbProfile);

    const CmykRecipe recipe{"photo", 30, 20, Inks::AdobeCmyk};
    const std::string jpeg = make_cmyk_jpeg(recipe);
    const std::string rgbJpeg = [] {
        // Three components described by a CMYK profile: refused.
        jpeg_compress_struct compressor{};
        jpeg_error_mgr errors{};
        compressor.err = jpeg_std_error(&errors);
        jpeg_create_compress(&compressor);
        unsigned char* buffer = nullptr;
        unsigned long length = 0;
        jpeg_mem_dest(&compressor, &buffer, &length);
        compressor.image_width = 30;
        compressor.image_height = 20;
        compressor.input_components = 3;
        compressor.in_color_space = JCS_RGB;
        jpeg_set_defaults(&compressor);
        jpeg_start_compress(&compressor, TRUE);
        std::vector<uint8_t> row(90, 128);
        while (compressor.next_scanline < compressor.image_height) {
            JSAMPROW pointer = row.data();
            jpeg_write_scanlines(&compressor, &pointer, 1);
        }
        jpeg_finish_compress(&compressor);
        jpeg_destroy_compress(&compressor);
        std::string bytes(reinterpret_cast<char*>(buffer), length);
        std::free(buffer);
        return bytes;
    }();
    struct Refused {
        const char* why;
        const std::string& data;
        const std::string& profile;
    };
    for (const Refused& refused : {Refused{"rgb profile for cmyk data", jpeg, srgb},
                                   Refused{"cmyk profile for rgb data", rgbJpeg, cmykProfile}}) {
        SCOPED_TRACE(refused.why);
        TempDir dir;
        const std::string pdf = dir.file("refused.pdf");
        host::Options options;
        options.borrowed("JPEG_DATA", 0, bytes_of(refused.data),
                         static_cast<uint32_t>(refused.data.size()));
        options.borrowed("ICC_PROFILE", 0, bytes_of(refused.profile),
                         static_cast<uint32_t>(refused.profile.size()));
        host::take_errors();
        EXPECT_FALSE(export_carried(pdf, 30, 20, 24, options).started);
        EXPECT_EQ(codes(host::take_errors()), std::vector<int32_t>{VRXDL_ERR_DEPTH});
        EXPECT_FALSE(file_exists(pdf));
    }

    TempDir dir;
    const std::string pdf = dir.file("profile.pdf");
    host::Options options;
    options.borrowed("JPEG_DATA", 0, bytes_of(jpeg), static_cast<uint32_t>(jpeg.size()));
    options.borrowed("ICC_PROFILE", 0, bytes_of(cmykProfile),
                     static_cast<uint32_t>(cmykProfile.size()));
    host::take_errors();
    expect_export_done(export_carried(pdf, 30, 20, 24, options), pdf);
    const std::string file = read_file(pdf);
    EXPECT_NE(dictionary_with(file, "/Subtype /Image").find("/ColorSpace [/ICCBased 6 0 R]"),
              std::string::npos);
    EXPECT_NE(dictionary_with(file, "/Alternate").find("/N 4\r/Alternate /DeviceCMYK\r"),
              std::string::npos);
    EXPECT_EQ(stream_with(file, "/Alternate"), cmykProfile);
    EXPECT_EQ(qpdf_check(pdf).status, 0) << qpdf_check(pdf).output;
    const Pam drawn = ghostscript_cmyk(pdf, dir);
    ASSERT_TRUE(drawn.ok);
    EXPECT_LE(largest_difference(drawn.samples, libjpeg_inks(jpeg)), 1);
    const Decoded pdfjs = pdfjs_image(pdf);
    EXPECT_TRUE(pdfjs.ok) << pdfjs.message;
}

// ---- What is refused ------------------------------------------------------------------

std::string with_byte(std::string jpeg, size_t at, uint8_t value) {
    jpeg[at] = static_cast<char>(value);
    return jpeg;
}

size_t marker_at(const std::string& jpeg, uint8_t code) {
    for (size_t i = 2; i + 1 < jpeg.size(); ++i)
        if (static_cast<uint8_t>(jpeg[i]) == 0xFF && static_cast<uint8_t>(jpeg[i + 1]) == code)
            return i;
    return std::string::npos;
}

// Four components are checked as strictly as three: each of these is refused
// with code 5 before the target is touched.
TEST(CarriedCmyk, DataThatDoesNotFitIsRefusedWithCode5) {
    const std::string cmyk = make_cmyk_jpeg({"photo", 32, 24, Inks::AdobeCmyk});
    const size_t adobe = marker_at(cmyk, 0xEE);
    const size_t sos = marker_at(cmyk, 0xDA);
    struct Bad {
        const char* name;
        std::string data;
        uint16_t bits;
        int32_t width;
    };
    const Bad cases[] = {
        {"cmyk_as_gray", cmyk, 8, 32},
        {"cmyk_as_indexed", cmyk, 4, 32},
        {"width_disagrees", cmyk, 24, 31},
        // Transform 1 for four components: libjpeg guesses YCCK with a warning.
        {"adobe_transform_1", with_byte(cmyk, adobe + 15, 1), 24, 32},
        {"cut_in_the_scan", cmyk.substr(0, (sos + cmyk.size()) / 2), 24, 32},
        {"scan_out_of_the_frames_order", with_byte(with_byte(cmyk, sos + 5, 2), sos + 7, 1), 24,
         32},
    };
    for (const Bad& bad : cases) {
        SCOPED_TRACE(bad.name);
        TempDir dir;
        const std::string pdf = dir.file("bad.pdf");
        host::Options options;
        options.borrowed("JPEG_DATA", 0, bytes_of(bad.data),
                         static_cast<uint32_t>(bad.data.size()));
        host::take_errors();
        EXPECT_FALSE(export_carried(pdf, bad.width, 24, bad.bits, options).started);
        EXPECT_EQ(codes(host::take_errors()), std::vector<int32_t>{VRXDL_ERR_DEPTH});
        EXPECT_FALSE(file_exists(pdf));
    }
}

}  // namespace
