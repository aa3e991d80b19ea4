// Bitmaps of ink samples ("CMYK_SAMPLES": 32 bits a pixel, cyan, magenta,
// yellow, black, 0 for no ink): Flate pages of /DeviceCMYK whose decoded
// samples are the host's exactly, drawn in CMYK by mupdf and Ghostscript as
// those inks; plain, filtered, threaded, encrypted, appended and profiled pages
// alike. Without the option a 32-bit bitmap stays refused, and a coding other
// than Flate is refused.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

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

std::string as_text(const std::vector<uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

std::string password_words(const char* flag, const std::string& password) {
    return password.empty() ? "" : std::string(" ") + flag + quoted(password);
}

std::string object_of_image(const std::string& pdf, const std::string& password, int page) {
    const CommandResult pages =
        run_command("qpdf --show-pages --with-images" + password_words("--password=", password) +
                    " " + quoted(pdf));
    size_t at = 0;
    for (int i = 0; i <= page && at != std::string::npos; ++i)
        at = pages.output.find("/Im0: ", i == 0 ? 0 : at + 1);
    if (at == std::string::npos) return "";
    return std::to_string(std::atoi(pages.output.c_str() + at + 6));
}

// The image's samples as qpdf decodes its stream (inflate, undo the PNG filters).
std::string qpdf_samples(const std::string& pdf, const std::string& password, int page = 0) {
    return run_command("qpdf --show-object=" + object_of_image(pdf, password, page) +
                       " --filtered-stream-data" + password_words("--password=", password) + " " +
                       quoted(pdf))
        .output;
}

// A PAM file of four channels, as mupdf and Ghostscript write CMYK pages.
std::vector<uint8_t> read_cmyk_pam(const std::string& path, int32_t width, int32_t height) {
    std::ifstream in(path, std::ios::binary);
    std::string line;
    if (!std::getline(in, line) || line != "P7") return {};
    int depth = 0, gotWidth = 0, gotHeight = 0;
    while (std::getline(in, line) && line != "ENDHDR") {
        std::istringstream words(line);
        std::string key;
        words >> key;
        if (key == "WIDTH") words >> gotWidth;
        if (key == "HEIGHT") words >> gotHeight;
        if (key == "DEPTH") words >> depth;
    }
    if (depth != 4 || gotWidth != width || gotHeight != height) return {};
    std::vector<uint8_t> samples(static_cast<size_t>(width) * height * 4);
    in.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(samples.size()));
    if (static_cast<size_t>(in.gcount()) != samples.size()) return {};
    return samples;
}

std::vector<uint8_t> drawn_in_cmyk(const std::string& command, const std::string& out,
                                   const InkImage& image) {
    std::remove(out.c_str());
    const CommandResult run = run_command(command);
    EXPECT_EQ(run.status, 0) << run.output;
    return read_cmyk_pam(out, image.width, image.height);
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

// mupdf and Ghostscript draw the inks as they are, within a level of rounding.
void expect_cmyk_readers(const std::string& pdf, const TempDir& dir, const InkImage& image,
                         const std::string& password) {
    const std::string mupdfOut = dir.file("mupdf.pam"), gsOut = dir.file("gs.pam");
    const std::vector<uint8_t> mupdf =
        drawn_in_cmyk("mutool draw -q -A 0 -r 72 -c cmyk" + password_words("-p ", password) +
                          " -o " + quoted(mupdfOut) + " " + quoted(pdf),
                      mupdfOut, image);
    const std::vector<uint8_t> ghostscript = drawn_in_cmyk(
        "gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pamcmyk32 -r72" +
            password_words("-sPDFPassword=", password) + " -o " + quoted(gsOut) + " " + quoted(pdf),
        gsOut, image);
    EXPECT_LE(largest_difference(mupdf, image.samples), 1) << "mupdf";
    EXPECT_LE(largest_difference(ghostscript, image.samples), 1) << "ghostscript";
}

// poppler and pdf.js draw CMYK only as RGB, each with a formula of its own;
// against Ghostscript's RGB they agree within a few levels on average, where
// inks read the wrong way round would be a hundred levels away.
constexpr double kRgbFormulaMean = 24.0;

void expect_rgb_readers_agree(const std::string& pdf, const TempDir& dir, const InkImage& image,
                              const std::string& password) {
    const Decoded ghostscript = ghostscript_page(pdf, dir, password);
    ASSERT_TRUE(ghostscript.ok) << ghostscript.message;
    const Decoded poppler = poppler_image(pdf, dir, password);
    ASSERT_TRUE(poppler.ok) << poppler.message;
    const Decoded pdfjs = pdfjs_image(pdf, password);
    ASSERT_TRUE(pdfjs.ok) << pdfjs.message;
    EXPECT_EQ(pdfjs.width, image.width);
    EXPECT_EQ(pdfjs.height, image.height);
    EXPECT_LE(mean_difference(poppler.rgb, ghostscript.rgb), kRgbFormulaMean) << "poppler";
    EXPECT_LE(mean_difference(pdfjs.rgb, ghostscript.rgb), kRgbFormulaMean) << "pdf.js";
}

host::Options& ink_options(host::Options& options) {
    options.flag("CMYK_SAMPLES", 1);
    return options;
}

struct Setting {
    const char* name;
    void (*apply)(host::Options&);
    const char* header;
    const char* password;
};

const Setting kSettings[] = {
    {"plain", [](host::Options&) {}, "%PDF-1.3\r", ""},
    {"paeth", [](host::Options& o) { o.text("PNG_FILTER", "PAETH"); }, "%PDF-1.3\r", ""},
    {"threads", [](host::Options& o) { o.number("FLATE_THREADS", 3).text("PNG_FILTER", "SUB"); },
     "%PDF-1.3\r", ""},
    {"rc4_40", [](host::Options& o) { o.text("ENCRYPT_40", "owner").text("ENCRYPT_USER", "user"); },
     "%PDF-1.3\r", "user"},
    {"rc4_128",
     [](host::Options& o) { o.text("ENCRYPT_128", "owner").text("ENCRYPT_USER", "user"); },
     "%PDF-1.4\r", "user"},
    {"aes256",
     [](host::Options& o) { o.text("ENCRYPT_AES256", "owner").text("ENCRYPT_USER", "user"); },
     "%PDF-1.7\r", "user"},
};

struct Shape {
    const char* name;
    int32_t width, height;
};

const Shape kShapes[] = {{"wide", 67, 41}, {"one_column", 1, 3}};

TEST(CmykSamples, PagesDecodeToTheHostsInksAndReadersDrawThem) {
    for (const Shape& shape : kShapes) {
        for (const Setting& setting : kSettings) {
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
            EXPECT_EQ(written.substr(0, 9), setting.header);
            const std::string dictionary = dictionary_with(written, "/Subtype /Image");
            EXPECT_NE(dictionary.find("/ColorSpace /DeviceCMYK\r"), std::string::npos)
                << dictionary;
            EXPECT_NE(dictionary.find("/BitsPerComponent 8"), std::string::npos) << dictionary;
            EXPECT_NE(dictionary.find("/Colors 4"), std::string::npos) << dictionary;
            EXPECT_EQ(dictionary.find("/Decode ["), std::string::npos) << dictionary;
            const CommandResult check = qpdf_check(pdf, setting.password);
            EXPECT_EQ(check.status, 0) << check.output;
            EXPECT_TRUE(qpdf_samples(pdf, setting.password) == as_text(image.samples))
                << "qpdf decodes other samples";
            expect_cmyk_readers(pdf, dir, image, setting.password);
            expect_rgb_readers_agree(pdf, dir, image, setting.password);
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
        std::string first;
        for (const uint32_t threads : {1u, 2u, 5u}) {
            host::Options options;
            ink_options(options).number("FLATE_THREADS", threads).text("PNG_FILTER", filter);
            const std::string stream = export_stream(dir.file("t.pdf"), image.host, &options, 16);
            if (first.empty()) first = stream;
            EXPECT_TRUE(stream == first) << threads << " threads";
        }
        EXPECT_FALSE(first.empty());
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
        TestImage rows = random_image(20, 10, 24, 0, 3);
        host::Options options;
        ink_options(options);
        host::take_errors();
        if (inksFirst) {
            expect_export_done(export_image(plugin(), pdf, inks.host, &options), pdf);
            expect_export_done(export_image(plugin(), pdf, rows), pdf);
        } else {
            expect_export_done(export_image(plugin(), pdf, rows), pdf);
            expect_export_done(export_image(plugin(), pdf, inks.host, &options), pdf);
        }
        EXPECT_TRUE(host::take_errors().empty());
        EXPECT_EQ(qpdf_check(pdf).status, 0) << qpdf_check(pdf).output;
        EXPECT_EQ(run_command("qpdf --show-npages " + quoted(pdf)).output, "2\n");
        EXPECT_TRUE(qpdf_samples(pdf, "", inksFirst ? 0 : 1) == as_text(inks.samples));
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
    EXPECT_TRUE(qpdf_samples(pdf, "") == as_text(image.samples));
    expect_cmyk_readers(pdf, dir, image, "");
}

// Without the option a 32-bit bitmap stays refused; with it, a coding that
// cannot hold ink samples is refused, and the target stays as it was.
TEST(CmykSamples, RefusedWithCode5AndNoChange) {
    TempDir dir;
    const std::string fresh = dir.file("fresh.pdf"), existing = dir.file("existing.pdf");
    TestImage first = random_image(10, 10, 24, 0, 9);
    export_image(plugin(), existing, first);
    const std::string before = read_file(existing);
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
        for (const std::string& target : {fresh, existing}) {
            host::Options options;
            if (bad.inks) ink_options(options);
            if (bad.coding != nullptr) options.text("PDF_COMPRESS", bad.coding);
            host::take_errors();
            EXPECT_FALSE(export_image(plugin(), target, image, &options).started);
            EXPECT_EQ(codes(host::take_errors()), std::vector<int32_t>{VRXDL_ERR_DEPTH});
        }
        EXPECT_FALSE(file_exists(fresh));
        EXPECT_TRUE(read_file(existing) == before) << "the file changed";
    }
}

}  // namespace
