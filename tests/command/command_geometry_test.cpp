// Pages as people print them: paper sizes, fitting, margins and turns through the
// command's flags, each page read back by qpdf, poppler, mupdf and pdf.js, and
// the picture found on the drawn page where the flags put it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "command_runs.h"
#include "image_files.h"

using namespace command_runs;
using testing_support::PnmImage;
using testing_support::quoted;
using testing_support::read_file;
using testing_support::TempDir;

namespace {

// A black picture: on a white page, the dark pixels of a drawing are the picture.
void write_black_pgm(const std::string& path, int width, int height) {
    std::string bytes = "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    bytes.append(static_cast<size_t>(width) * height, '\0');
    testing_support::write_file(path, bytes);
}

struct Rect {
    double x0, y0, x1, y1;
};

// The dark pixels' bounds in a drawing, top-left origin; empty when none.
bool dark_bounds(const PnmImage& image, Rect& bounds) {
    int x0 = image.width, y0 = image.height, x1 = -1, y1 = -1;
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x)
            if (image.samples[static_cast<size_t>(y * image.width + x) * image.channels] < 128) {
                x0 = std::min(x0, x);
                y0 = std::min(y0, y);
                x1 = std::max(x1, x + 1);
                y1 = std::max(y1, y + 1);
            }
    bounds = {double(x0), double(y0), double(x1), double(y1)};
    return x1 >= 0;
}

struct GeometryCase {
    const char* name;
    int width, height;  // pixels of the black picture, at 72 dpi unless `flags` say
    const char* flags;
    // What the file holds, as the plug-in writes it.
    const char* box;     // "W H" of /MediaBox
    const char* placed;  // "W 0 0 H X Y" of the content stream's cm
    int rotate;
};

const GeometryCase kCases[] = {
    {"exact size from the resolution", 227, 149, "--dpi 300", "54.48 35.76", "54.48 0 0 35.76 0 0",
     0},
    {"whole points", 227, 149, "--dpi 300 --whole-points", "54 35", "54 0 0 35 0 0", 0},
    {"A4 into, landscape", 300, 200, "--page-size A4", "595.2756 841.8898",
     "595.2756 0 0 396.8504 0 222.5197", 0},
    {"A4 into, portrait", 200, 300, "--page-size a4 --fit into", "595.2756 841.8898",
     "561.2598 0 0 841.8898 17.0079 0", 0},
    {"A4 fill, landscape", 300, 200, "--page-size A4 --fit fill", "595.2756 841.8898",
     "1262.8346 0 0 841.8898 -333.7795 0", 0},
    {"Letter exact", 300, 200, "--page-size letter --fit exact", "612 792", "612 0 0 792 0 0", 0},
    {"Letter shrink, small", 100, 50, "--page-size Letter --fit shrink", "612 792",
     "100 0 0 50 256 371", 0},
    {"Letter shrink, large", 1000, 500, "--page-size Letter --fit shrink", "612 792",
     "612 0 0 306 0 243", 0},
    {"Letter enlarge, small", 100, 50, "--page-size Letter --fit enlarge", "612 792",
     "612 0 0 306 0 243", 0},
    {"Letter enlarge, large", 1000, 500, "--page-size Letter --fit enlarge", "612 792",
     "1000 0 0 500 -194 146", 0},
    {"points, margins H:V", 50, 100, "--page-size 200x100pt --margin 10pt:20pt", "200 100",
     "30 0 0 60 85 20", 0},
    {"inches", 300, 200, "--page-size 4inx3in", "288 216", "288 0 0 192 0 12", 0},
    {"centimetres", 300, 200, "--page-size 10x5cm", "283.4646 141.7323",
     "212.5984 0 0 141.7323 35.4331 0", 0},
    {"height only", 300, 200, "--page-size x297mm", "1262.8346 841.8898",
     "1262.8346 0 0 841.8898 0 0", 0},
    {"width only, margin", 300, 200, "--page-size 100mmx --margin 5mm", "283.4646 198.4252",
     "255.1181 0 0 170.0787 14.1732 14.1732", 0},
    {"margin without paper", 100, 50, "--margin 10pt", "120 70", "100 0 0 50 10 10", 0},
    {"auto turn, landscape on A4", 300, 200, "--page-size A4 --rotate auto", "841.8898 595.2756",
     "841.8898 0 0 561.2598 0 17.0079", 90},
    {"auto turn, portrait on A4", 200, 300, "--page-size A4 --rotate auto", "595.2756 841.8898",
     "561.2598 0 0 841.8898 17.0079 0", 0},
    {"turned 180", 100, 50, "--rotate 180", "100 50", "100 0 0 50 0 0", 180},
    {"A5 turned 270, margins", 100, 50, "--page-size A5 --rotate 270 --margin 1cm",
     "419.5276 595.2756", "362.8346 0 0 181.4173 28.3465 206.9291", 270},
};

std::vector<double> numbers(const std::string& text) {
    std::vector<double> values;
    const char* p = text.c_str();
    char* end = nullptr;
    for (double v = std::strtod(p, &end); end != p; v = std::strtod(p, &end)) {
        values.push_back(v);
        p = end;
    }
    return values;
}

// Where the picture must land on the page as drawn at 72 dpi (one device pixel
// per point), clipped to the page and turned as the page is shown.
Rect expected_pixels(const GeometryCase& c) {
    const std::vector<double> box = numbers(c.box), cm = numbers(c.placed);
    const double width = box[0], height = box[1];
    const double x0 = std::max(0.0, cm[4]), x1 = std::min(width, cm[4] + cm[0]);
    const double y0 = std::max(0.0, cm[5]), y1 = std::min(height, cm[5] + cm[3]);
    // Upright: x to the right, y from the top.
    const Rect upright{x0, height - y1, x1, height - y0};
    switch (c.rotate) {
        case 90:
            return {height - upright.y1, upright.x0, height - upright.y0, upright.x1};
        case 180:
            return {width - upright.x1, height - upright.y1, width - upright.x0,
                    height - upright.y0};
        case 270:
            return {upright.y0, width - upright.x1, upright.y1, width - upright.x0};
        default:
            return upright;
    }
}

void expect_picture_at(const std::string& pgm, const Rect& expected, const std::string& reader) {
    PnmImage drawn;
    ASSERT_TRUE(testing_support::read_pnm(pgm, drawn)) << reader << " drew nothing readable";
    Rect found{};
    ASSERT_TRUE(dark_bounds(drawn, found)) << reader << ": no picture on the page";
    const double edges[4][2] = {{found.x0, expected.x0},
                                {found.y0, expected.y0},
                                {found.x1, expected.x1},
                                {found.y1, expected.y1}};
    for (const auto& edge : edges)
        EXPECT_LE(std::fabs(edge[0] - edge[1]), 1.0)
            << reader << " shows the picture at " << found.x0 << "," << found.y0 << " to "
            << found.x1 << "," << found.y1 << " instead of " << expected.x0 << "," << expected.y0
            << " to " << expected.x1 << "," << expected.y1;
}

std::string without_trailing_zeros(std::string text) {
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
    return text;
}
std::string two_decimals(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    return without_trailing_zeros(text);
}
std::string one_decimal(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return without_trailing_zeros(text);
}

const char kMupdfIccNote[] = "warning: ICC support is not available\n";

class PageGeometryCommand : public ::testing::TestWithParam<GeometryCase> {
protected:
    void SetUp() override { expect_readers_installed(); }
    std::string file(const std::string& name) const { return dir_.file(name); }
    TempDir dir_;
};

TEST_P(PageGeometryCommand, ReadersSeeTheBoxAndThePictureWhereTheFlagsPutIt) {
    const GeometryCase& c = GetParam();
    write_black_pgm(file("in.pgm"), c.width, c.height);
    const std::string pdf = file("out.pdf");
    const CommandResult run =
        vr8pdf(std::string(c.flags) + " -o " + quoted(pdf) + " " + quoted(file("in.pgm")));
    ASSERT_EQ(run.status, 0) << run.output;

    const std::string bytes = read_file(pdf);
    EXPECT_TRUE(contains(bytes, std::string("/MediaBox [0 0 ") + c.box + "]\r")) << c.box;
    EXPECT_TRUE(contains(bytes, std::string("q\r") + c.placed + " cm\r/Im0 Do\rQ")) << c.placed;
    EXPECT_EQ(contains(bytes, "/Rotate "), c.rotate != 0);
    if (c.rotate != 0) {
        EXPECT_TRUE(contains(bytes, "/Rotate " + std::to_string(c.rotate) + "\r"));
    }

    // The added line says the page's size in points and millimetres.
    const std::vector<double> box = numbers(c.box);
    const std::string shownSize = "on a page of " + two_decimals(box[0]) + " x " +
                                  two_decimals(box[1]) + " pt (" + one_decimal(box[0] / 72 * 25.4) +
                                  " x " + one_decimal(box[1] / 72 * 25.4) + " mm)";
    EXPECT_TRUE(contains(run.output, shownSize)) << shownSize << "\n" << run.output;

    EXPECT_TRUE(qpdf_check(pdf));
    const CommandResult info =
        testing_support::run_command("pdfinfo -box " + quoted(pdf) + " | tr -s ' '");
    ASSERT_EQ(info.status, 0) << info.output;
    char mediaBox[96];
    std::snprintf(mediaBox, sizeof mediaBox, "MediaBox: 0.00 0.00 %.2f %.2f\n", box[0], box[1]);
    EXPECT_TRUE(contains(info.output, mediaBox)) << info.output;
    EXPECT_TRUE(contains(info.output, "Page rot: " + std::to_string(c.rotate) + "\n"))
        << info.output;

    const Rect expected = expected_pixels(c);
    const CommandResult poppler = testing_support::run_command(
        "pdftoppm -r 72 -gray -singlefile " + quoted(pdf) + " " + quoted(file("poppler")));
    ASSERT_EQ(poppler.status, 0) << poppler.output;
    EXPECT_EQ(poppler.output, "");
    expect_picture_at(file("poppler.pgm"), expected, "pdftoppm");
    const CommandResult mupdf = testing_support::run_command(
        "mutool draw -q -r 72 -o " + quoted(file("mupdf.ppm")) + " " + quoted(pdf) + " 1");
    ASSERT_EQ(mupdf.status, 0) << mupdf.output;
    // Debian's mupdf says this of every indexed page; it is no complaint about the file.
    std::string said = mupdf.output;
    for (size_t at; (at = said.find(kMupdfIccNote)) != std::string::npos;)
        said.erase(at, std::strlen(kMupdfIccNote));
    EXPECT_EQ(said, "");
    expect_picture_at(file("mupdf.ppm"), expected, "mutool draw");

    const testing_support::PdfjsImages pdfjs = testing_support::pdfjs_images(pdf);
    ASSERT_TRUE(pdfjs.ok) << pdfjs.message;
    ASSERT_EQ(pdfjs.images.size(), 1u);
    EXPECT_EQ(pdfjs.images[0].width, c.width);
    EXPECT_EQ(pdfjs.images[0].height, c.height);
    EXPECT_TRUE(std::all_of(pdfjs.images[0].samples.begin(), pdfjs.images[0].samples.end(),
                            [](uint8_t s) { return s == 0; }))
        << "pdf.js decodes other pixels";
}

INSTANTIATE_TEST_SUITE_P(Flags, PageGeometryCommand, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<GeometryCase>& param) {
                             std::string name;
                             for (const char* p = param.param.name; *p != 0; ++p)
                                 if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                             return name;
                         });

// Values that cannot make a page: usage errors that name the value, before any
// input is read or any file written.
TEST(PageGeometryFlags, BadValuesAreUsageErrorsNamingTheValue) {
    TempDir dir;
    write_black_pgm(dir.file("in.pgm"), 30, 20);
    const auto zeros = [](size_t count) { return std::string(count, '0'); };
    const std::pair<std::string, std::string> cases[] = {
        {"--page-size 0x0", "'0x0'"},
        {"--page-size 0x0mm", "'0x0mm'"},
        {"--page-size nan", "'nan'"},
        {"--page-size nanxnanmm", "'nanxnanmm'"},
        {"--page-size 1e3x1e3pt", "'1e3x1e3pt'"},
        {"--page-size 210x297", "'210x297'"},
        {"--page-size x", "'x'"},
        {"--page-size A7", "'A7'"},
        {"--page-size 300x10in", "'300x10in'"},
        {"--page-size 14400.1x100pt", "'14400.1x100pt'"},
        {"--page-size A4 --margin 105mm", "'105mm'"},
        {"--page-size A4 --margin 1mm:150mm", "'1mm:150mm'"},
        {"--page-size 100x100pt --margin 50pt", "'50pt'"},
        {"--margin nan", "'nan'"},
        {"--margin 10", "'10'"},
        {"--margin -5mm", "'-5mm'"},
        {"--margin 1:2:3mm", "'1:2:3mm'"},
        {"--margin 20000pt", "'20000pt'"},
        // Numbers of more digits than a double holds are too large, not malformed,
        // and refused before any page.
        {"--margin 1" + zeros(308) + "pt", "is too large"},
        {"--margin 1" + zeros(308) + "mm", "is too large"},
        {"--margin 1" + zeros(400) + "pt", "is too large"},
        {"--margin 1mm:1" + zeros(308) + ".5in", "is too large"},
        {"--page-size 1" + zeros(308) + "x5mm", "is too large"},
        {"--page-size 1" + zeros(400) + "x5mm", "is too large"},
        {"--page-size 0.00001x5pt", "too small"},
        {"--page-size 0." + zeros(400) + "1x5pt", "too small"},
        {"--fit wide --page-size A4", "'wide'"},
        {"--fit fill", "--page-size"},
        {"--rotate 45", "'45'"},
        {"--rotate -90", "'-90'"},
    };
    for (const auto& [flags, named] : cases) {
        SCOPED_TRACE(flags);
        const CommandResult run =
            vr8pdf(flags + " -o " + quoted(dir.file("out.pdf")) + " " + quoted(dir.file("in.pgm")));
        EXPECT_EQ(run.status, 2) << run.output;
        EXPECT_TRUE(contains(run.output, named)) << run.output;
        EXPECT_FALSE(testing_support::file_exists(dir.file("out.pdf")));
    }
}

// Margins that leave no room on the largest page refuse the page with a message
// that says so.
TEST(PageGeometryFlags, MarginsThatFillTheLargestPage) {
    TempDir dir;
    write_black_pgm(dir.file("small.pgm"), 30, 20);
    const CommandResult margin = vr8pdf("--margin 100in:1in -o " + quoted(dir.file("m.pdf")) + " " +
                                        quoted(dir.file("small.pgm")));
    EXPECT_EQ(margin.status, 1) << margin.output;
    EXPECT_TRUE(contains(margin.output, "small.pgm not added: the margins are too large"))
        << margin.output;
    EXPECT_FALSE(testing_support::file_exists(dir.file("m.pdf")));
    // A paper side asked for, the other following the picture beyond the limit.
    write_black_pgm(dir.file("wide.pgm"), 15000, 2);
    const CommandResult paper =
        vr8pdf("--page-size x100mm -o " + quoted(dir.file("p.pdf")) + " " +
               quoted(dir.file("wide.pgm")) + " " + quoted(dir.file("small.pgm")));
    EXPECT_EQ(paper.status, 1) << paper.output;
    EXPECT_TRUE(contains(paper.output,
                         "wide.pgm not added: the page would be 2125984.25 x 283.46 "
                         "points with the picture drawn 2125984.25 x 283.46: too large"))
        << paper.output;
    EXPECT_EQ(page_count(dir.file("p.pdf")), 1);
}

// Without a paper size a page is the picture's size at its resolution, but no
// side under 3 points (readers refuse such pages, or show nothing) nor over
// PDF's 14,400: another resolution brings it within, and a file's resolution
// that --dpi could not give is not believed. Every page is one that Ghostscript,
// poppler and mupdf draw, with the picture on it.
struct SizeLimitCase {
    const char* name;
    const char* file;  // in the test folder
    const char* flags;
    const char* box;    // "W H" of /MediaBox
    const char* notes;  // in the added line
};

void write_size_limit_pictures(const TempDir& dir) {
    using namespace image_files;
    const auto black = [](int, int, int) { return 0u; };
    // pHYs of 50,000,000 dpi.
    PngFile png;
    png.width = 3;
    png.height = 2;
    png.pixelsPerMeter = 1968503937;
    png.rows = packed_rows(3, 2, 1, 8, black);
    std::string error;
    ASSERT_TRUE(write_png_file(dir.file("dense.png"), png, error)) << error;
    // 762,000 dpi across, 0.08 dpi down.
    BmpFile bmp;
    bmp.width = 127;
    bmp.height = 64;
    bmp.bits = 8;
    bmp.palette.assign(256, 0);
    bmp.rows.assign(64, Bytes(127, 0));
    std::string bytes = bmp_bytes(bmp);
    const uint32_t across = 30000000, down = 3;
    for (int i = 0; i < 4; ++i) {
        bytes[38 + i] = static_cast<char>(across >> (8 * i));
        bytes[42 + i] = static_cast<char>(down >> (8 * i));
    }
    testing_support::write_file(dir.file("skewed.bmp"), bytes);
    // A thousandth of a dot per inch.
    TiffPage tiff = tiff_page(40, 30, 8, 1, PHOTOMETRIC_MINISBLACK);
    tiff.rows.assign(30, Bytes(40, 0));
    tiff.resolution = 0.001f;
    ASSERT_TRUE(write_tiff_file(dir.file("dense.tif"), {tiff}, error)) << error;
    write_black_pgm(dir.file("dot.pgm"), 1, 1);
    write_black_pgm(dir.file("wide.pgm"), 15000, 2);
    write_black_pgm(dir.file("large.pgm"), 20000, 300);
}

const SizeLimitCase kSizeLimitCases[] = {
    {"pHYs beyond belief", "dense.png", "", "4.5 3",
     "its resolution of 50000000 dpi taken as 72 dpi: a file's resolution is 1 to 100000 dpi, "
     "at 48 dpi, not 72 dpi: a page side is at least 3 points"},
    {"BMP resolution beyond belief", "skewed.bmp", "", "127 64",
     "its resolution of 762000 x 0.08 dpi taken as 72 dpi: a file's resolution is 1 to 100000 dpi"},
    {"TIFF resolution beyond belief", "dense.tif", "", "40 30",
     "its resolution of 0.03 dpi taken as 72 dpi: a file's resolution is 1 to 100000 dpi"},
    {"a dot in whole points", "dot.pgm", "--dpi 300 --whole-points", "3 3",
     "at 24 dpi, not 300 dpi: a page side is at least 3 points"},
    {"a dot, exact", "dot.pgm", "--dpi 300", "3 3",
     "at 24 dpi, not 300 dpi: a page side is at least 3 points"},
    {"larger than PDF's pages", "large.pgm", "", "14400 216",
     "at 100 dpi, not 72 dpi: a page side is at most 14400 points"},
    {"too long for both limits", "wide.pgm", "--whole-points", "14400 3",
     "at 75 dpi, not 72 dpi: a page side is at most 14400 points, the page made up to 3 points "
     "around it"},
};

TEST(PageGeometryFlags, PagesOfAPicturesOwnSizeStayWithinTheLimits) {
    expect_readers_installed();
    TempDir dir;
    write_size_limit_pictures(dir);
    for (const SizeLimitCase& c : kSizeLimitCases) {
        SCOPED_TRACE(c.name);
        const std::string pdf = dir.file("out.pdf");
        std::remove(pdf.c_str());
        const CommandResult run =
            vr8pdf(std::string(c.flags) + " -o " + quoted(pdf) + " " + quoted(dir.file(c.file)));
        ASSERT_EQ(run.status, 0) << run.output;
        EXPECT_TRUE(contains(run.output, c.notes)) << run.output;
        EXPECT_TRUE(contains(read_file(pdf), std::string("/MediaBox [0 0 ") + c.box + "]\r"))
            << read_file(pdf).substr(0, 600);
        EXPECT_TRUE(qpdf_check(pdf));
        const std::vector<double> box = numbers(c.box);
        const testing_support::Decoded drawings[] = {testing_support::ghostscript_page(pdf, dir),
                                                     testing_support::mupdf_page(pdf, dir)};
        for (const testing_support::Decoded& drawn : drawings) {
            ASSERT_TRUE(drawn.ok) << drawn.message;
            EXPECT_LE(std::fabs(drawn.width - box[0]), 1.0);
            EXPECT_LE(std::fabs(drawn.height - box[1]), 1.0);
            EXPECT_TRUE(std::any_of(drawn.rgb.begin(), drawn.rgb.end(), [](uint8_t v) {
                return v < 128;
            })) << "the picture is not on the page";
        }
        const CommandResult poppler = testing_support::run_command(
            "pdftoppm -r 72 -gray -singlefile " + quoted(pdf) + " " + quoted(dir.file("poppler")));
        EXPECT_EQ(poppler.status, 0) << poppler.output;
        EXPECT_EQ(poppler.output, "");
    }
}

// Pages of other sizes appended to one document, also encrypted: each keeps its
// own box and turn, and every reader opens the file.
TEST(PageGeometryFlags, AppendedPagesOfOtherSizesPlainAndEncrypted) {
    expect_readers_installed();
    struct Page {
        const char* flags;
        const char* mediaBox;  // pdfinfo's, blanks squeezed
        int rotate;
    };
    const Page pages[] = {
        {"--page-size A4 --margin 1cm", "0.00 0.00 595.28 841.89", 0},
        {"--page-size Letter --rotate auto", "0.00 0.00 792.00 612.00", 90},
        {"--whole-points --dpi 300", "0.00 0.00 72.00 48.00", 0},
        {"--page-size 5x3in --fit fill --rotate 180", "0.00 0.00 360.00 216.00", 180}};
    for (const bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "encrypted" : "plain");
        TempDir dir;
        write_black_pgm(dir.file("in.pgm"), 300, 200);
        const std::string pdf = dir.file("doc.pdf");
        const std::string security = encrypted ? "--encrypt 128 --no-copy " : "";
        const std::string variables =
            encrypted ? "VR8PDF_OWNER_PASSWORD=owner VR8PDF_USER_PASSWORD=user" : "";
        for (size_t i = 0; i < std::size(pages); ++i) {
            const CommandResult run =
                vr8pdf(security + pages[i].flags + (i > 0 ? " --append" : "") + " -o " +
                           quoted(pdf) + " " + quoted(dir.file("in.pgm")),
                       variables);
            ASSERT_EQ(run.status, 0) << run.output;
        }
        const std::string password = encrypted ? "user" : "";
        EXPECT_TRUE(qpdf_check(pdf, password));
        EXPECT_EQ(page_count(pdf, password), static_cast<int>(std::size(pages)));
        const std::string upw = encrypted ? " -upw user" : "";
        for (size_t i = 0; i < std::size(pages); ++i) {
            const std::string n = std::to_string(i + 1);
            const CommandResult info =
                testing_support::run_command("pdfinfo -box" + upw + " -f " + n + " -l " + n + " " +
                                             quoted(pdf) + " | tr -s ' '");
            ASSERT_EQ(info.status, 0) << info.output;
            EXPECT_TRUE(
                contains(info.output, "Page " + n + " MediaBox: " + pages[i].mediaBox + "\n"))
                << info.output;
            EXPECT_TRUE(contains(info.output,
                                 "Page " + n + " rot: " + std::to_string(pages[i].rotate) + "\n"))
                << info.output;
        }
        const CommandResult mupdf = testing_support::run_command(
            "mutool draw -q -r 10" + std::string(encrypted ? " -p user" : "") + " -o " +
            quoted(dir.file("page%d.ppm")) + " " + quoted(pdf));
        EXPECT_EQ(mupdf.status, 0) << mupdf.output;
        const testing_support::PdfjsImages pdfjs = testing_support::pdfjs_images(pdf, password);
        ASSERT_TRUE(pdfjs.ok) << pdfjs.message;
        EXPECT_EQ(pdfjs.images.size(), std::size(pages));
    }
}

}  // namespace
