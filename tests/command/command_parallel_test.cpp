// The command decodes the next block of a page on a thread of its own while the
// plug-in codes the one before it. Pages of several blocks in every format come
// out as the reader decodes them in one go; a block that cannot be read, and an
// interruption while the reader is ahead, end the page as they did when blocks
// were read in turn. Also run under ThreadSanitizer (the Parallel tests).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "command_runs.h"
#include "image_files.h"
#include "readers/image_reader.h"
#include "test_support.h"

namespace {

using command_runs::contains;
using command_runs::lines_of;
using command_runs::page_count;
using command_runs::qpdf_check;
using command_runs::vr8pdf;
using image_files::Bytes;
using testing_support::CommandResult;
using testing_support::quoted;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Rows of 3012 bytes (24 bits), 4015 with alpha or 1004 (8 bits): several of
// the command's blocks of a quarter MiB (88, 66 or 262 rows), the last one short.
constexpr int kWidth = 1003;
constexpr int kHeight = 333;

uint32_t sample_at(int x, int y, int c) {
    return static_cast<uint32_t>((x * (3 + c) + y * (5 + 2 * c) + ((x ^ y) & 15)) & 0xFF);
}

// The picture as RGB samples, top row first.
using Samples = std::vector<uint8_t>;

// What the reader makes of `input`, read whole: what an exact page shows, its
// colours as they are and its alpha (if any) in `alpha`, which the page's soft
// mask holds.
Samples reader_picture(const std::string& input, Samples* alpha = nullptr) {
    std::string error;
    reader::ReadOptions options;
    options.keepProfiles = true;
    options.keepAlpha = true;
    auto pages = reader::open_image_pages(input, options, error);
    if (pages.empty()) return {};
    reader::ImageSource& source = *pages[0];
    const BITMAPINFOHEADER& header = source.info().header;
    const int width = header.biWidth, height = header.biHeight;
    const uint32_t stride = reader::bitmap_row_size(width, header.biBitCount);
    Bytes rows(static_cast<size_t>(stride) * height);
    Samples alphaRows(source.info().alpha ? static_cast<size_t>(width) * height : 0);
    if (!source.read_rows(rows.data(), static_cast<uint32_t>(height), stride, error,
                          {alphaRows.data(), width}))
        return {};
    if (alpha != nullptr) *alpha = alphaRows;
    Samples rgb;
    for (int y = 0; y < height; ++y) {
        const uint8_t* row = rows.data() + static_cast<size_t>(y) * stride;
        for (int x = 0; x < width; ++x) {
            if (header.biBitCount == 24) {
                rgb.insert(rgb.end(), {row[3 * x + 2], row[3 * x + 1], row[3 * x]});
            } else {
                const RGBQUAD& c = source.info().palette.at(row[x]);
                rgb.insert(rgb.end(), {c.rgbRed, c.rgbGreen, c.rgbBlue});
            }
        }
    }
    return rgb;
}

// Page `page` of `pdf` as pdfimages decodes it, as RGB samples; its soft
// mask's samples (if any) in `mask`.
Samples page_picture(const std::string& pdf, int page, const TempDir& dir,
                     Samples* mask = nullptr) {
    const std::string prefix = dir.file("page" + std::to_string(page));
    const std::string range = " -f " + std::to_string(page) + " -l " + std::to_string(page);
    if (testing_support::run_command("pdfimages" + range + " " + quoted(pdf) + " " + quoted(prefix))
            .status != 0)
        return {};
    testing_support::PnmImage pnm;
    if (!testing_support::read_pnm(prefix + "-000.ppm", pnm) &&
        !testing_support::read_pnm(prefix + "-000.pgm", pnm))
        return {};
    testing_support::PnmImage maskImage;
    if (mask != nullptr && testing_support::read_pnm(prefix + "-001.ppm", maskImage))
        for (size_t i = 0; i < maskImage.samples.size(); i += 3)
            mask->push_back(maskImage.samples[i]);
    return testing_support::rgb_samples(pnm);
}

struct Input {
    const char* name;
    std::function<bool(const std::string& path)> write;
};

bool write_png(const std::string& path, int colorType, int channels, bool interlaced) {
    image_files::PngFile png;
    png.width = kWidth;
    png.height = kHeight;
    png.colorType = colorType;
    png.interlaced = interlaced;
    png.rows = image_files::packed_rows(kWidth, kHeight, channels, 8, sample_at);
    std::string error;
    return image_files::write_png_file(path, png, error);
}

bool write_tiff(const std::string& path, uint16_t samples, uint16_t photometric,
                uint16_t compression) {
    image_files::TiffPage page =
        image_files::tiff_page(kWidth, kHeight, 8, samples, photometric, compression);
    page.rowsPerStrip = 40;  // strips across the blocks' edges
    page.rows = image_files::packed_rows(kWidth, kHeight, samples, 8, sample_at);
    std::string error;
    return image_files::write_tiff_file(path, {page}, error);
}

bool write_jpeg(const std::string& path) {
    image_files::JpegFile jpeg;
    jpeg.width = kWidth;
    jpeg.height = kHeight;
    jpeg.quality = 90;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            for (int c = 0; c < 3; ++c)
                jpeg.pixels.push_back(static_cast<uint8_t>(sample_at(x, y, c)));
    std::string error;
    return image_files::write_jpeg_file(path, jpeg, error);
}

bool write_bmp(const std::string& path) {
    image_files::BmpFile bmp;
    bmp.width = kWidth;
    bmp.height = kHeight;
    bmp.bits = 24;
    // The file's pixels are blue, green, red.
    bmp.rows = image_files::packed_rows(kWidth, kHeight, 3, 8,
                                        [](int x, int y, int c) { return sample_at(x, y, 2 - c); });
    write_file(path, image_files::bmp_bytes(bmp));
    return true;
}

bool write_ppm(const std::string& path) {
    write_file(path, image_files::pnm_bytes('6', kWidth, kHeight, 255, sample_at));
    return true;
}

const Input kInputs[] = {
    {"PPM", write_ppm},
    {"BMP", write_bmp},
    {"PNG colour", [](const std::string& p) { return write_png(p, PNG_COLOR_TYPE_RGB, 3, false); }},
    {"PNG colour and alpha",
     [](const std::string& p) { return write_png(p, PNG_COLOR_TYPE_RGB_ALPHA, 4, false); }},
    {"PNG interlaced",
     [](const std::string& p) { return write_png(p, PNG_COLOR_TYPE_RGB, 3, true); }},
    {"PNG gray", [](const std::string& p) { return write_png(p, PNG_COLOR_TYPE_GRAY, 1, false); }},
    {"TIFF colour",
     [](const std::string& p) { return write_tiff(p, 3, PHOTOMETRIC_RGB, COMPRESSION_LZW); }},
    {"TIFF gray",
     [](const std::string& p) {
         return write_tiff(p, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE);
     }},
    {"JPEG", write_jpeg},
};

// Named for the ThreadSanitizer run, which takes the Parallel tests.
class Parallel : public ::testing::Test {
protected:
    void SetUp() override { command_runs::expect_readers_installed(); }
    std::string file(const std::string& name) const { return dir_.file(name); }
    std::string q(const std::string& name) const { return quoted(file(name)); }
    TempDir dir_;
};

TEST_F(Parallel, CommandPagesOfSeveralBlocksInEveryFormatShowTheWholePictureInOrder) {
    std::string inputs;
    for (size_t i = 0; i < std::size(kInputs); ++i) {
        const std::string path = file("input" + std::to_string(i));
        ASSERT_TRUE(kInputs[i].write(path)) << kInputs[i].name;
        inputs += " " + quoted(path);
    }
    // One coder thread and several: the reader is ahead of either.
    for (const char* threads : {"1", "4"}) {
        SCOPED_TRACE(threads);
        const std::string pdf = file(std::string("out") + threads + ".pdf");
        const CommandResult run =
            vr8pdf(std::string("-q -c flate --threads ") + threads + " -o " + quoted(pdf) + inputs);
        ASSERT_EQ(run.status, 0) << run.output;
        EXPECT_TRUE(qpdf_check(pdf));
        ASSERT_EQ(page_count(pdf), static_cast<int>(std::size(kInputs)));
        for (size_t i = 0; i < std::size(kInputs); ++i) {
            Samples alpha, mask;
            const Samples expected = reader_picture(file("input" + std::to_string(i)), &alpha);
            ASSERT_EQ(expected.size(), size_t{kWidth} * kHeight * 3) << kInputs[i].name;
            EXPECT_TRUE(page_picture(pdf, static_cast<int>(i) + 1, dir_, &mask) == expected)
                << kInputs[i].name;
            EXPECT_TRUE(mask == alpha) << kInputs[i].name;
        }
    }
}

// A file cut after a few blocks: the blocks before it reached the plug-in while
// the reader was ahead, and the page is taken back out of the file all the same;
// the next input still becomes a page.
TEST_F(Parallel, CommandBlockThatCannotBeReadLosesOnlyItsPage) {
    const std::string whole = image_files::pnm_bytes('6', kWidth, kHeight, 255, sample_at);
    const size_t rowBytes = size_t{kWidth} * 3;
    write_file(file("cut.ppm"), whole.substr(0, whole.size() - 100 * rowBytes));
    ASSERT_TRUE(write_ppm(file("good.ppm")));
    ASSERT_EQ(vr8pdf("-q -o " + q("doc.pdf") + " " + q("good.ppm")).status, 0);
    const std::string before = read_file(file("doc.pdf"));
    for (const char* rule : {"", "--append "}) {
        SCOPED_TRACE(rule);
        const std::string pdf = *rule == '\0' ? "new.pdf" : "doc.pdf";
        const CommandResult run = vr8pdf(std::string("-q -c flate --threads 2 ") + rule + "-o " +
                                         q(pdf) + " " + q("cut.ppm") + " " + q("good.ppm"));
        EXPECT_EQ(run.status, 1);
        const std::vector<std::string> lines = lines_of(run.output);
        ASSERT_EQ(lines.size(), 1u) << run.output;
        EXPECT_TRUE(contains(lines[0],
                             "cut.ppm: truncated PNM: row 234 of 333 is incomplete; not added to"))
            << lines[0];
        EXPECT_TRUE(qpdf_check(file(pdf)));
    }
    EXPECT_EQ(page_count(file("new.pdf")), 1);
    EXPECT_EQ(page_count(file("doc.pdf")), 2);
    EXPECT_EQ(read_file(file("doc.pdf")).substr(0, before.size()), before);
}

// SIGTERM while pages are coded and read ahead: the run ends at the next block
// with the reader thread joined, and leaves no file behind.
TEST_F(Parallel, CommandInterruptionEndsThePageWhileTheReaderIsAhead) {
    command_runs::write_noise_ppm(file("noise.ppm"), 4000, 3000, 7);
    const command_runs::Started run = command_runs::start_vr8pdf(
        {"--progress", "-c", "flate", "--threads", "1", "-o", file("out.pdf"), file("noise.ppm")},
        file("said.txt"));
    bool coding = false;
    for (int i = 0; i < 2000 && !coding; ++i) {
        coding = contains(read_file(file("said.txt")), "#");
        if (!coding) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(coding) << read_file(file("said.txt"));
    ASSERT_EQ(::kill(run.pid, SIGTERM), 0);
    EXPECT_EQ(command_runs::wait_for(run), 1);
    const std::string said = read_file(file("said.txt"));
    EXPECT_TRUE(contains(said, "not added: interrupted")) << said;
    EXPECT_EQ(command_runs::folder_entries(dir_.path()),
              (std::vector<std::string>{"noise.ppm", "said.txt"}));
}

}  // namespace
