// Inputs that do not hold still: files another program cuts short while the
// command reads them, and inputs that are not files (FIFOs).
#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "command_runs.h"
#include "image_files.h"
#include "test_support.h"

namespace {

using command_runs::contains;
using command_runs::page_count;
using command_runs::qpdf_check;
using command_runs::vr8pdf;
using testing_support::CommandResult;
using testing_support::quoted;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

image_files::Bytes gradient(uint32_t width, uint32_t height) {
    image_files::Bytes pixels;
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const uint32_t color = command_runs::color_at(static_cast<int>(x), static_cast<int>(y));
            pixels.insert(pixels.end(),
                          {static_cast<uint8_t>(color >> 16), static_cast<uint8_t>(color >> 8),
                           static_cast<uint8_t>(color)});
        }
    }
    return pixels;
}

void write_rgb_png(const std::string& path, uint32_t width, uint32_t height) {
    image_files::PngFile png;
    png.width = width;
    png.height = height;
    png.colorType = PNG_COLOR_TYPE_RGB;
    png.rows = image_files::packed_rows(
        static_cast<int>(width), static_cast<int>(height), 3, 8,
        [](int x, int y, int c) { return (command_runs::color_at(x, y) >> (16 - 8 * c)) & 0xFF; });
    std::string error;
    ASSERT_TRUE(image_files::write_png_file(path, png, error)) << error;
}

void write_rgb_jpeg(const std::string& path, uint32_t width, uint32_t height) {
    image_files::JpegFile jpeg;
    jpeg.width = width;
    jpeg.height = height;
    jpeg.pixels = gradient(width, height);
    std::string error;
    ASSERT_TRUE(image_files::write_jpeg_file(path, jpeg, error)) << error;
}

// The variables that make a run cut `input` to `size` bytes before its
// `write`-th write of the document `document` (a name in the run's folder).
std::string truncating(const std::string& input, uint64_t size, const std::string& document,
                       int write) {
    return "ASAN_OPTIONS=\"$ASAN_OPTIONS:verify_asan_link_order=0\" LD_PRELOAD=" +
           quoted(VR8PDF_TRUNCATE_INPUT_LIBRARY) + " VR8PDF_TRUNCATE_INPUT=" + quoted(input) +
           " VR8PDF_TRUNCATE_TO=" + std::to_string(size) +
           " VR8PDF_TRUNCATE_WRITING=" + quoted(document) +
           " VR8PDF_TRUNCATE_AT_WRITE=" + std::to_string(write) + " ";
}

class InputTest : public ::testing::Test {
protected:
    void SetUp() override { command_runs::expect_readers_installed(); }
    std::string file(const std::string& name) const { return dir_.file(name); }
    // doc.pdf of one page, that the runs of a test append to; its bytes.
    std::string document_of_one_page() {
        command_runs::write_ppm(file("first.ppm"), 32, 24);
        EXPECT_EQ(
            vr8pdf("-q -o " + quoted(file("doc.pdf")) + " " + quoted(file("first.ppm"))).status, 0);
        return read_file(file("doc.pdf"));
    }
    TempDir dir_;
};

// ---- Inputs cut short while they are read ---------------------------------------------

struct CutCase {
    const char* name;
    void (*make)(const std::string& path);
    const char* arguments;
    uint64_t keptBytes;  // what is left of the input
    int atWrite;         // cut before this write of the document
};
void PrintTo(const CutCase& c, std::ostream* out) {
    *out << c.name;
}

// A carried PNG's IDAT data and a carried JPEG are handed to the plug-in as a
// copy of their file; a coded input is read block by block. Whenever another
// program cuts the file meanwhile, the page fails with the same words, the
// document stays as it was and the run goes on to its end.
class CutInput : public InputTest, public ::testing::WithParamInterface<CutCase> {};

TEST_P(CutInput, FailsItsPageAndLeavesTheDocumentAsItWas) {
    const CutCase& c = GetParam();
    const std::string pdf = file("doc.pdf");
    const std::string before = document_of_one_page();
    ASSERT_FALSE(HasFatalFailure());
    const std::string input = file(std::string("input.") + c.name);
    c.make(input);
    ASSERT_FALSE(HasFatalFailure());
    command_runs::write_ppm(file("after.ppm"), 16, 16);

    const CommandResult run = vr8pdf(std::string(c.arguments) + " --append -o " + quoted(pdf) +
                                         " " + quoted(input) + " " + quoted(file("after.ppm")),
                                     truncating(input, c.keptBytes, "doc.pdf", c.atWrite));
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_TRUE(contains(run.output, input + ": changed while it was read; not added to " + pdf))
        << run.output;
    EXPECT_TRUE(contains(run.output, "added " + file("after.ppm"))) << run.output;
    EXPECT_TRUE(qpdf_check(pdf));
    EXPECT_EQ(page_count(pdf), 2);
    EXPECT_EQ(read_file(pdf).compare(0, before.size(), before), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, CutInput,
    ::testing::Values(
        CutCase{"png", [](const std::string& p) { write_rgb_png(p, 300, 200); }, "", 100, 1},
        CutCase{"png_at_its_data", [](const std::string& p) { write_rgb_png(p, 300, 200); }, "",
                100, 4},
        CutCase{"jpg", [](const std::string& p) { write_rgb_jpeg(p, 300, 200); }, "", 600, 1},
        CutCase{"jpg_at_its_data", [](const std::string& p) { write_rgb_jpeg(p, 300, 200); }, "",
                600, 4},
        // More rows than one block: the second is read after the page began.
        CutCase{"ppm", [](const std::string& p) { command_runs::write_ppm(p, 1500, 1000); },
                "-c flate", 3000000, 1},
        CutCase{"coded_png", [](const std::string& p) { write_rgb_png(p, 1500, 1000); },
                "-c flate --png-filter", 2000, 1}),
    [](const ::testing::TestParamInfo<CutCase>& param) { return std::string(param.param.name); });

// The plug-in reads a carried PNG's IDAT data out of the file twice, to check
// it and to write it: a byte rewritten in place between the two readings, the
// file's size and times kept, fails the page as a cut does, and the document
// stays as it was.
TEST_F(InputTest, ACarriedPngRewrittenInPlaceWithItsTimesKeptFailsItsPage) {
    const std::string pdf = file("doc.pdf");
    const std::string before = document_of_one_page();
    ASSERT_FALSE(HasFatalFailure());
    // Noise, so that its data is larger than the window the command reads it
    // through (256 KiB): the second reading reads the file again.
    image_files::PngFile png;
    png.width = 600;
    png.height = 400;
    png.colorType = PNG_COLOR_TYPE_RGB;
    png.rows = image_files::packed_rows(600, 400, 3, 8, [](int x, int y, int c) {
        uint32_t h = static_cast<uint32_t>((y * 600 + x) * 3 + c) * 2654435761u;
        h ^= h >> 15;
        h *= 2246822519u;
        return static_cast<int>((h ^ (h >> 13)) & 0xFF);
    });
    const std::string input = file("input.png");
    std::string error;
    ASSERT_TRUE(image_files::write_png_file(input, png, error)) << error;
    ASSERT_GT(std::filesystem::file_size(input), 2u * 256 * 1024);
    command_runs::write_ppm(file("after.ppm"), 16, 16);
    // Within the first IDAT chunk's payload (signature, IHDR, then IDAT at 33).
    const std::string rewriting =
        truncating(input, 0, "doc.pdf", 1) + "VR8PDF_TRUNCATE_FLIP_AT=200 ";

    const CommandResult run =
        vr8pdf("--append -o " + quoted(pdf) + " " + quoted(input) + " " + quoted(file("after.ppm")),
               rewriting);
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_TRUE(contains(run.output, input + ": changed while it was read; not added to " + pdf))
        << run.output;
    EXPECT_TRUE(contains(run.output, "added " + file("after.ppm"))) << run.output;
    EXPECT_TRUE(qpdf_check(pdf));
    EXPECT_EQ(page_count(pdf), 2);
    EXPECT_EQ(read_file(pdf).compare(0, before.size(), before), 0);
}

// A coded input whose byte is rewritten in place while the page is read, its
// size and times set back as they were: its change time still tells, and the
// page fails as a cut does.
struct RewriteCase {
    const char* name;
    void (*make)(const std::string& path);
    const char* arguments;
    uint64_t rewrittenAt;  // the offset of the byte inverted
};
void PrintTo(const RewriteCase& c, std::ostream* out) {
    *out << c.name;
}

class RewrittenInput : public InputTest, public ::testing::WithParamInterface<RewriteCase> {};

TEST_P(RewrittenInput, WithItsTimesSetBackFailsItsPage) {
    const RewriteCase& c = GetParam();
    const std::string pdf = file("doc.pdf");
    const std::string before = document_of_one_page();
    ASSERT_FALSE(HasFatalFailure());
    const std::string input = file(std::string("input.") + c.name);
    c.make(input);
    ASSERT_FALSE(HasFatalFailure());
    command_runs::write_ppm(file("after.ppm"), 16, 16);
    const std::string rewriting = truncating(input, 0, "doc.pdf", 1) +
                                  "VR8PDF_TRUNCATE_FLIP_AT=" + std::to_string(c.rewrittenAt) + " ";

    const CommandResult run = vr8pdf(std::string(c.arguments) + " --append -o " + quoted(pdf) +
                                         " " + quoted(input) + " " + quoted(file("after.ppm")),
                                     rewriting);
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_TRUE(contains(run.output, input + ": changed while it was read; not added to " + pdf))
        << run.output;
    EXPECT_TRUE(contains(run.output, "added " + file("after.ppm"))) << run.output;
    EXPECT_TRUE(qpdf_check(pdf));
    EXPECT_EQ(page_count(pdf), 2);
    EXPECT_EQ(read_file(pdf).compare(0, before.size(), before), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, RewrittenInput,
    ::testing::Values(
        // In the rows of the second block.
        RewriteCase{"ppm", [](const std::string& p) { command_runs::write_ppm(p, 1500, 1000); },
                    "-c flate", 4000000},
        // Within the first IDAT chunk's payload.
        RewriteCase{"coded_png", [](const std::string& p) { write_rgb_png(p, 1500, 1000); },
                    "-c flate --png-filter", 2000}),
    [](const ::testing::TestParamInfo<RewriteCase>& param) {
        return std::string(param.param.name);
    });

// ---- Inputs that are not files ----------------------------------------------------

// Whether process `pid` holds `path` open (a FIFO once its open returned).
bool holds_open(pid_t pid, const std::string& path) {
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        if (std::filesystem::read_symlink(entry.path(), error) == path) return true;
    }
    return false;
}

// False once the process has ended (a zombie holds no file).
bool still_running(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t name = stat.rfind(')');
    return name != std::string::npos && name + 2 < stat.size() && stat[name + 2] != 'Z';
}

void wait_until_it_holds_open(pid_t pid, const std::string& path) {
    while (!holds_open(pid, path)) {
        ASSERT_TRUE(still_running(pid)) << "the run ended before it opened " << path;
        std::this_thread::yield();
    }
}

// A FIFO that no program writes: the open returns, and the wait for its first
// bytes ends at the first interruption, as the wait for standard input does.
class FifoWithoutWriter : public InputTest, public ::testing::WithParamInterface<int> {};

TEST_P(FifoWithoutWriter, EndsAtTheFirstInterruption) {
    const std::string fifo = file("scanner");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string pdf = file("out.pdf");
    const command_runs::Started run =
        command_runs::start_vr8pdf({"-o", pdf, fifo}, file("run.txt"));
    ASSERT_GT(run.pid, 0);
    wait_until_it_holds_open(run.pid, fifo);
    ASSERT_FALSE(HasFatalFailure());
    ::kill(run.pid, GetParam());
    EXPECT_EQ(command_runs::wait_for(run), 1);
    const std::string said = read_file(file("run.txt"));
    EXPECT_TRUE(contains(said, fifo + ": cannot read: Interrupted system call")) << said;
    EXPECT_TRUE(contains(said, "vr8pdf: interrupted")) << said;
    EXPECT_FALSE(std::filesystem::exists(pdf));
}

INSTANTIATE_TEST_SUITE_P(Signals, FifoWithoutWriter, ::testing::Values(SIGINT, SIGTERM, SIGHUP));

// A FIFO that a program writes is read as standard input is: recognised by its
// first bytes, kept as far as its format goes, garbage refused at once.
TEST_F(InputTest, AFifoIsReadAsStandardInputIs) {
    const std::string fifo = file("scanner");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    write_rgb_png(file("scan.png"), 40, 30);
    write_rgb_jpeg(file("shot.jpg"), 40, 30);
    const std::string pdf = file("out.pdf");
    for (const char* input : {"scan.png", "shot.jpg"}) {
        SCOPED_TRACE(input);
        // What follows the picture's end stays in the FIFO, unread.
        const CommandResult run = vr8pdf(
            "-q --append -o " + quoted(pdf) + " " + quoted(fifo),
            "(cat " + quoted(file(input)) + "; head -c 100000 /dev/zero) >" + quoted(fifo) + " & ");
        EXPECT_EQ(run.status, 0) << run.output;
    }
    EXPECT_TRUE(qpdf_check(pdf));
    EXPECT_EQ(page_count(pdf), 2);

    const CommandResult garbage =
        vr8pdf("-q --append -o " + quoted(pdf) + " " + quoted(fifo),
               "head -c 100000000 /dev/zero >" + quoted(fifo) + " 2>/dev/null & ");
    EXPECT_EQ(garbage.status, 1) << garbage.output;
    EXPECT_TRUE(contains(garbage.output,
                         fifo + ": not a BMP, PNG, JPEG, TIFF, PNM, GIF, WebP or JPEG 2000 file"))
        << garbage.output;
    EXPECT_EQ(page_count(pdf), 2);
}

// A link planted in the --each folder while the run waits for its first input
// (a FIFO that the test writes once the link is there) fails the input whose
// output it names; the link and what it leads to stay as they were.
TEST_F(InputTest, EachFollowsNoLinkPlantedDuringTheRun) {
    const std::string fifo = file("scanner");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    write_rgb_png(file("scan.png"), 40, 30);
    command_runs::write_ppm(file("b.ppm"), 16, 16);
    const std::string out = file("out");
    const command_runs::Started run = command_runs::start_vr8pdf(
        {"--jobs", "1", "--each", out, fifo, file("b.ppm")}, file("run.txt"));
    ASSERT_GT(run.pid, 0);
    wait_until_it_holds_open(run.pid, fifo);
    ASSERT_FALSE(HasFatalFailure());
    write_file(file("theirs.pdf"), "%PDF-1.4\nsomeone else's\n");
    std::filesystem::create_symlink(file("theirs.pdf"), out + "/b.pdf");
    ASSERT_EQ(testing_support::run_command("cat " + quoted(file("scan.png")) + " >" + quoted(fifo))
                  .status,
              0);
    EXPECT_EQ(command_runs::wait_for(run), 1);
    const std::string said = read_file(file("run.txt"));
    EXPECT_TRUE(
        contains(said, out + "/b.pdf: a symbolic link inside the --each folder, not followed"))
        << said;
    EXPECT_EQ(page_count(out + "/scanner.pdf"), 1);
    EXPECT_EQ(std::filesystem::read_symlink(out + "/b.pdf"), file("theirs.pdf"));
    EXPECT_EQ(read_file(file("theirs.pdf")), "%PDF-1.4\nsomeone else's\n");
}

}  // namespace
