// The page geometry options as the plug-in reads them: what each value stands for,
// and which values refuse the export.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/geometry_options.h"
#include "host/host.h"
#include "vr8pdf/geometry_limits.h"

namespace {

struct LengthCase {
    const char* what;
    std::function<void(host::Options&, const char*)> give;
    bool accepted;
    int64_t units;  // when accepted
};

const LengthCase kLengths[] = {
    {"whole text", [](host::Options& o, const char* k) { o.text(k, "595"); }, true, 5950000},
    {"real text", [](host::Options& o, const char* k) { o.text(k, "595.28"); }, true, 5952800},
    {"blanks around", [](host::Options& o, const char* k) { o.text(k, " 12.5 "); }, true, 125000},
    {"plus sign", [](host::Options& o, const char* k) { o.text(k, "+7"); }, true, 70000},
    {"leading point", [](host::Options& o, const char* k) { o.text(k, ".5"); }, true, 5000},
    {"trailing point", [](host::Options& o, const char* k) { o.text(k, "5."); }, true, 50000},
    {"rounded down", [](host::Options& o, const char* k) { o.text(k, "1.00004"); }, true, 10000},
    {"rounded up", [](host::Options& o, const char* k) { o.text(k, "1.00005"); }, true, 10001},
    {"many decimals", [](host::Options& o, const char* k) { o.text(k, "2.999999999999"); }, true,
     30000},
    {"the limit", [](host::Options& o, const char* k) { o.text(k, "14400"); }, true, 144000000},
    {"long number", [](host::Options& o, const char* k) { o.number(k, 612); }, true, 6120000},
    {"byte number", [](host::Options& o, const char* k) { o.byte(k, 200); }, true, 2000000},
    {"word number", [](host::Options& o, const char* k) { o.word(k, 300); }, true, 3000000},
    {"just above the limit", [](host::Options& o, const char* k) { o.text(k, "14400.0001"); },
     false, 0},
    {"rounded above the limit", [](host::Options& o, const char* k) { o.text(k, "14400.00005"); },
     false, 0},
    {"far above", [](host::Options& o, const char* k) { o.text(k, "99999999999999999999999"); },
     false, 0},
    {"number above", [](host::Options& o, const char* k) { o.number(k, 14401); }, false, 0},
    {"nan", [](host::Options& o, const char* k) { o.text(k, "nan"); }, false, 0},
    {"inf", [](host::Options& o, const char* k) { o.text(k, "inf"); }, false, 0},
    {"exponent", [](host::Options& o, const char* k) { o.text(k, "1e3"); }, false, 0},
    {"comma", [](host::Options& o, const char* k) { o.text(k, "12,5"); }, false, 0},
    {"unit", [](host::Options& o, const char* k) { o.text(k, "12mm"); }, false, 0},
    {"two points", [](host::Options& o, const char* k) { o.text(k, "1.2.3"); }, false, 0},
    {"sign alone", [](host::Options& o, const char* k) { o.text(k, "-"); }, false, 0},
    {"point alone", [](host::Options& o, const char* k) { o.text(k, "."); }, false, 0},
    {"empty text", [](host::Options& o, const char* k) { o.text(k, ""); }, false, 0},
    {"blank inside", [](host::Options& o, const char* k) { o.text(k, "1 2"); }, false, 0},
    {"longer than a number",
     [](host::Options& o, const char* k) { o.text(k, std::string(40, '1')); }, false, 0},
    {"a flag", [](host::Options& o, const char* k) { o.flag(k, 1); }, false, 0},
    {"a descriptor", [](host::Options& o, const char* k) { o.descriptor(k, 40); }, false, 0},
    {"raw bytes of no kind",
     [](host::Options& o, const char* k) {
         o.raw(k, 0, {1, 2, 3, 4});
     },
     false, 0},
};

// Sizes must be positive; positions may be anywhere within the limit.
struct SignCase {
    const char* text;
    bool asSize, asPosition;
    int64_t units;
};
const SignCase kSigns[] = {
    {"0", false, true, 0},
    {"0.00004", false, true, 0},  // rounds to 0
    {"0.00005", true, true, 1},
    {"-0.5", false, true, -5000},
    {"-14400", false, true, -144000000},
    {"-14400.0001", false, false, 0},
};

const char* const kSizeKeys[] = {"PAGE_WIDTH", "PAGE_HEIGHT", "IMAGE_WIDTH", "IMAGE_HEIGHT"};
const char* const kPositionKeys[] = {"IMAGE_X", "IMAGE_Y"};

const GeometryLength& length_of(const PageGeometry& g, const std::string& key) {
    if (key == "PAGE_WIDTH") return g.pageWidth;
    if (key == "PAGE_HEIGHT") return g.pageHeight;
    if (key == "IMAGE_WIDTH") return g.imageWidth;
    if (key == "IMAGE_HEIGHT") return g.imageHeight;
    if (key == "IMAGE_X") return g.imageX;
    return g.imageY;
}

void expect_length(const char* key, const std::function<void(host::Options&)>& give, bool accepted,
                   int64_t units) {
    host::Options options;
    give(options);
    PageGeometry geometry{};
    ASSERT_EQ(read_page_geometry(options.list(), geometry), accepted);
    if (!accepted) return;
    const GeometryLength& length = length_of(geometry, key);
    EXPECT_TRUE(length.given);
    EXPECT_EQ(length.units, units);
}

TEST(GeometryOptions, EveryLengthKeyReadsTheSameValues) {
    for (const char* key :
         {"PAGE_WIDTH", "PAGE_HEIGHT", "IMAGE_X", "IMAGE_Y", "IMAGE_WIDTH", "IMAGE_HEIGHT"}) {
        for (const LengthCase& c : kLengths) {
            SCOPED_TRACE(std::string(key) + ": " + c.what);
            expect_length(
                key, [&](host::Options& o) { c.give(o, key); }, c.accepted, c.units);
        }
    }
}

TEST(GeometryOptions, SizesMustBePositivePositionsMayNot) {
    for (const SignCase& c : kSigns) {
        for (const char* key : kSizeKeys) {
            SCOPED_TRACE(std::string(key) + " " + c.text);
            expect_length(
                key, [&](host::Options& o) { o.text(key, c.text); }, c.asSize, c.units);
        }
        for (const char* key : kPositionKeys) {
            SCOPED_TRACE(std::string(key) + " " + c.text);
            expect_length(
                key, [&](host::Options& o) { o.text(key, c.text); }, c.asPosition, c.units);
        }
    }
    // A negative long number is a position, never a size.
    expect_length(
        "IMAGE_X", [](host::Options& o) { o.number("IMAGE_X", 0xFFFFFFF6u); }, true, -100000);
    expect_length(
        "IMAGE_WIDTH", [](host::Options& o) { o.number("IMAGE_WIDTH", 0xFFFFFFF6u); }, false, 0);
}

TEST(GeometryOptions, Rotation) {
    struct Case {
        std::function<void(host::Options&)> give;
        bool accepted;
        int32_t degrees;
    };
    const Case cases[] = {
        {[](host::Options& o) { o.text("PAGE_ROTATE", "0"); }, true, 0},
        {[](host::Options& o) { o.text("PAGE_ROTATE", "90"); }, true, 90},
        {[](host::Options& o) { o.number("PAGE_ROTATE", 180); }, true, 180},
        {[](host::Options& o) { o.byte("PAGE_ROTATE", 14); }, false, 0},
        {[](host::Options& o) { o.text("PAGE_ROTATE", "270"); }, true, 270},
        {[](host::Options& o) { o.text("PAGE_ROTATE", "360"); }, false, 0},
        {[](host::Options& o) { o.text("PAGE_ROTATE", "-90"); }, false, 0},
        {[](host::Options& o) { o.text("PAGE_ROTATE", "45"); }, false, 0},
        {[](host::Options& o) { o.text("PAGE_ROTATE", "90.5"); }, false, 0},
        {[](host::Options& o) { o.flag("PAGE_ROTATE", 90); }, false, 0},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        host::Options options;
        cases[i].give(options);
        PageGeometry geometry{};
        ASSERT_EQ(read_page_geometry(options.list(), geometry), cases[i].accepted);
        if (cases[i].accepted) {
            EXPECT_TRUE(geometry.rotateGiven);
            EXPECT_EQ(geometry.rotate, cases[i].degrees);
        }
    }
}

TEST(GeometryOptions, AbsentOptionsAreNotGiven) {
    host::Options options;
    options.text("PAGE_WIDTH ", "x")
        .text("page_width", "x")
        .missing_value("PAGE_HEIGHT")
        .text("TITLE", "T");
    PageGeometry geometry{};
    geometry.pageWidth.given = true;
    ASSERT_TRUE(read_page_geometry(options.list(), geometry));
    EXPECT_FALSE(geometry.pageWidth.given);
    EXPECT_FALSE(geometry.pageHeight.given);
    EXPECT_FALSE(geometry.rotateGiven);
    ASSERT_TRUE(read_page_geometry(nullptr, geometry));
    EXPECT_FALSE(geometry.imageX.given);
}

TEST(GeometryOptions, DotsPerInchFromPixelsPerMeter) {
    EXPECT_EQ(dots_per_inch(0), 72);
    EXPECT_EQ(dots_per_inch(2834), 72);
    EXPECT_EQ(dots_per_inch(2855), 73);
    EXPECT_EQ(dots_per_inch(11811), 300);
    EXPECT_EQ(dots_per_inch(-5), 72);
}

}  // namespace
