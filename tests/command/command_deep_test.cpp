// Inputs of 16-bit samples (PNG, PNM with a maximum above 255) become pages of
// 16-bit samples: qpdf decodes the page's stream to the input's samples (those
// of a maximum other than 65535 scaled to 0..65535, each keeping a value of its
// own), readers draw them within a level of their 8-bit values, and --depth 8
// gives the page an 8-bit input of the scaled samples gets, byte for byte.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "command_runs.h"
#include "image_files.h"
#include "sample_pages.h"
#include "test_support.h"

using namespace testing_support;
using command_runs::vr8pdf;

namespace {

using image_files::Bytes;

struct DeepInput {
    const char* name;
    const char* kind;  // "png", "pnm" or "tif"
    int channels;
    uint32_t maxValue;  // PNM: the file's maximum
    bool interlaced;    // PNG: Adam7, its rows coded again; TIFF: white is 0
    const char* arguments;
    const char* added;  // in the command's "added" line
};

const DeepInput kInputs[] = {
    {"png_gray", "png", 1, 65535, false, "", "16-bit PNG, Flate, its own data carried as it is"},
    {"png_rgb", "png", 3, 65535, false, "", "48-bit PNG, Flate, its own data carried as it is"},
    {"png_rgb_interlaced", "png", 3, 65535, true, "", "48-bit PNG, Flate)"},
    {"png_gray_coded_again", "png", 1, 65535, false, "--zip-level 9", "16-bit PNG, Flate)"},
    {"pgm_65535", "pnm", 1, 65535, false, "", "16-bit PNM, Flate)"},
    {"ppm_65535", "pnm", 3, 65535, false, "", "48-bit PNM, Flate)"},
    {"pgm_4095", "pnm", 1, 4095, false, "", "16-bit PNM, Flate)"},
    {"ppm_1000", "pnm", 3, 1000, false, "", "48-bit PNM, Flate)"},
    {"jpeg_asked", "pnm", 3, 65535, false, "-c jpeg",
     "48-bit PNM, Flate, not the JPEG asked for: 16-bit samples are coded by Flate only"},
    {"tiff_gray", "tif", 1, 65535, false, "", "16-bit TIFF, Flate)"},
    {"tiff_gray_white_is_zero", "tif", 1, 65535, true, "", "16-bit TIFF, Flate)"},
    {"tiff_rgb_deflate", "tif", 3, 65535, false, "", "48-bit TIFF, Flate)"},
};

int width_of(const DeepInput&) {
    return 37;
}
int height_of(const DeepInput&) {
    return 23;
}

uint32_t sample(const DeepInput& input, int x, int y, int c) {
    const uint32_t noise =
        (static_cast<uint32_t>(x) * 2654435761u) ^ (static_cast<uint32_t>(y + c) * 40503u);
    // Both ends of the range, where 8-bit scaling rounds differently.
    if ((x + y) % 11 == 0) return c == 0 ? input.maxValue : 0;
    return (x * 977u + y * 541u + c * 20000u + (noise >> 22)) % (input.maxValue + 1);
}

// The input file, and its samples as the page must hold them: 0..65535, big-endian.
std::string write_input(const DeepInput& input, const TempDir& dir, Bytes& samples) {
    const int width = width_of(input), height = height_of(input);
    const image_files::SampleAt at = [&](int x, int y, int c) { return sample(input, x, y, c); };
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < input.channels; ++c) {
                const uint64_t scaled =
                    (uint64_t{at(x, y, c)} * 65535 + input.maxValue / 2) / input.maxValue;
                samples.push_back(static_cast<uint8_t>(scaled >> 8));
                samples.push_back(static_cast<uint8_t>(scaled & 0xFF));
            }
    const std::string path = dir.file(std::string(input.name) + "." + input.kind);
    if (std::string(input.kind) == "pnm") {
        write_file(path, image_files::pnm_bytes(input.channels == 3 ? '6' : '5', width, height,
                                                static_cast<int>(input.maxValue), at));
        return path;
    }
    if (std::string(input.kind) == "tif") {
        const bool whiteIsZero = input.interlaced;
        image_files::TiffPage page = image_files::tiff_page(
            static_cast<uint32_t>(width), static_cast<uint32_t>(height), 16,
            static_cast<uint16_t>(input.channels),
            input.channels == 3 ? PHOTOMETRIC_RGB
            : whiteIsZero       ? PHOTOMETRIC_MINISWHITE
                                : PHOTOMETRIC_MINISBLACK,
            input.channels == 3 ? COMPRESSION_ADOBE_DEFLATE : COMPRESSION_NONE);
        page.rowsPerStrip = 5;
        page.rows = image_files::packed_rows(
            width, height, input.channels, 16,
            [&](int x, int y, int c) { return whiteIsZero ? 65535 - at(x, y, c) : at(x, y, c); });
        // libtiff takes 16-bit samples in this machine's order.
        for (Bytes& row : page.rows)
            for (size_t i = 0; i + 1 < row.size(); i += 2) {
                const uint16_t value = static_cast<uint16_t>(row[i] << 8 | row[i + 1]);
                std::memcpy(row.data() + i, &value, 2);
            }
        std::string error;
        EXPECT_TRUE(image_files::write_tiff_file(path, {page}, error)) << error;
        return path;
    }
    image_files::PngFile png;
    png.width = static_cast<uint32_t>(width);
    png.height = static_cast<uint32_t>(height);
    png.bitDepth = 16;
    png.colorType = input.channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY;
    png.interlaced = input.interlaced;
    png.rows = image_files::packed_rows(width, height, input.channels, 16, at);
    std::string error;
    EXPECT_TRUE(image_files::write_png_file(path, png, error)) << error;
    return path;
}

std::string filtered_image(const std::string& pdf) {
    return run_command("qpdf --show-object=7 --filtered-stream-data " + quoted(pdf)).output;
}

// The file with its /ID blanked: a new file's identifier is its own every time.
std::string without_identifier(std::string pdf) {
    const size_t at = pdf.find("/ID [");
    const size_t end = at == std::string::npos ? at : pdf.find(']', at);
    if (end != std::string::npos) pdf.replace(at, end - at, end - at, '.');
    return pdf;
}

class CommandDeep : public ::testing::TestWithParam<DeepInput> {};

TEST_P(CommandDeep, PageHoldsTheSamplesAndReadersDrawThem) {
    command_runs::expect_readers_installed();
    const DeepInput& input = GetParam();
    TempDir dir;
    Bytes samples;
    const std::string path = write_input(input, dir, samples);
    const std::string pdf = dir.file("deep.pdf");
    const CommandResult run =
        vr8pdf(std::string(input.arguments) + " -o " + quoted(pdf) + " " + quoted(path));
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find(input.added), std::string::npos) << run.output;
    const std::string written = read_file(pdf);
    EXPECT_EQ(written.substr(0, 9), "%PDF-1.5\r");
    EXPECT_NE(dictionary_with(written, "/Subtype /Image").find("/BitsPerComponent 16"),
              std::string::npos);
    EXPECT_EQ(qpdf_check(pdf).status, 0) << qpdf_check(pdf).output;
    EXPECT_TRUE(filtered_image(pdf) == std::string(samples.begin(), samples.end()))
        << "qpdf decodes other samples";
    const std::vector<uint8_t> expected = eight_bit_rgb(samples, input.channels);
    const std::vector<ReaderPage> readers = every_reader_page(pdf, dir);
    for (const ReaderPage& reader : readers) {
        ASSERT_TRUE(reader.decoded.ok) << reader.name << ": " << reader.decoded.message;
        EXPECT_TRUE(within_one_level(reader.decoded.rgb, expected))
            << reader.name << " draws other pixels";
    }
}

std::string name_of(const ::testing::TestParamInfo<DeepInput>& param) {
    return param.param.name;
}

INSTANTIATE_TEST_SUITE_P(Inputs, CommandDeep, ::testing::ValuesIn(kInputs), name_of);

// The PNM inputs: they have an 8-bit twin of the same samples scaled.
std::vector<DeepInput> pnm_inputs() {
    std::vector<DeepInput> inputs;
    for (const DeepInput& input : kInputs)
        if (std::string(input.kind) == "pnm") inputs.push_back(input);
    return inputs;
}

class CommandDeepPnm : public ::testing::TestWithParam<DeepInput> {};

// --depth 8: the page of an 8-bit input whose samples are the scaled ones, as
// such inputs were read before their 16 bits were kept.
TEST_P(CommandDeepPnm, DepthEightGivesTheEightBitInputsPage) {
    const DeepInput& input = GetParam();
    TempDir dir;
    Bytes samples;
    const std::string path = write_input(input, dir, samples);
    const std::string twin = dir.file("twin.pnm");
    write_file(twin, image_files::pnm_bytes(input.channels == 3 ? '6' : '5', width_of(input),
                                            height_of(input), 255, [&](int x, int y, int c) {
                                                return (sample(input, x, y, c) * 255u +
                                                        input.maxValue / 2) /
                                                       input.maxValue;
                                            }));
    const std::string pdf = dir.file("page.pdf");
    ASSERT_EQ(vr8pdf("--depth 8 -o " + quoted(pdf) + " " + quoted(path)).status, 0);
    const std::string cut = read_file(pdf);
    std::remove(pdf.c_str());
    ASSERT_EQ(vr8pdf("-o " + quoted(pdf) + " " + quoted(twin)).status, 0);
    EXPECT_TRUE(without_identifier(cut) == without_identifier(read_file(pdf)))
        << "--depth 8 made another file";
    EXPECT_EQ(cut.substr(0, 9), "%PDF-1.3\r");
}

INSTANTIATE_TEST_SUITE_P(Inputs, CommandDeepPnm, ::testing::ValuesIn(pnm_inputs()), name_of);

TEST(CommandDeepOptions, DepthTakesOnlyEight) {
    for (const char* value : {"16", "0", "eight", ""}) {
        const CommandResult run = vr8pdf(std::string("--depth '") + value + "' -o /dev/null x.png");
        EXPECT_EQ(run.status, 2) << value << ": " << run.output;
        EXPECT_NE(run.output.find("--depth takes 8"), std::string::npos) << run.output;
    }
}

}  // namespace
