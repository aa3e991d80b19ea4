// The page geometry options: the numbers as PDF real numbers, the page object and
// content stream they make, and the exports they refuse before a byte changes.
#include <gtest/gtest.h>

#include <cstring>

#include "core/platform_test_controls.h"
#include "pdf/page_geometry.h"
#include "test_support.h"

using namespace testing_support;

namespace {

TEST(PdfReal, AtMostFourDecimalsNoTrailingZerosWholeNumbersAsIntegers) {
    const std::pair<int64_t, const char*> cases[] = {
        {0, "0"},
        {10000, "1"},
        {5952756, "595.2756"},
        {5952800, "595.28"},
        {5000, "0.5"},
        {1, "0.0001"},
        {10, "0.001"},
        {-5000, "-0.5"},
        {-1, "-0.0001"},
        {-3337795, "-333.7795"},
        {144000000, "14400"},
        {-144000000, "-14400"},
        {1234500, "123.45"},
        {100000, "10"},
    };
    for (const auto& [units, text] : cases) {
        char written[kRealTextCapacity];
        format_pdf_real(units, written);
        EXPECT_STREQ(written, text) << units;
    }
}

// One export through the linked entry points into the memory file; empty when
// the start was refused.
std::string export_to_memory(int32_t width, int32_t height, const host::Options& options,
                             bool exists = false, const std::string& existing = "") {
    TestImage image = random_image(width, height, 8, 16, 3);
    host::BitmapInfo bitmap(width, height, 8, image.colors);
    std::vector<uint8_t> rows = host::bottom_up(image.topDown, host::row_size(width, 8));
    memory_file() = MemoryFile{};
    memory_file().exists = exists;
    memory_file().bytes = existing;
    void* session =
        VRXDLbegin_write("memory", memory_io(), "memory.pdf", bitmap.get(), options.list(), 0);
    if (session == nullptr) return {};
    ProgressRecord progress{};
    VRXDLwrite_block(session, height, static_cast<int32_t>(host::row_size(width, 8)), rows.data(),
                     &progress);
    ExportResult result{};
    EXPECT_EQ(VRXDLend_write(session, &result), VRXDL_DONE);
    return memory_file().bytes;
}

void give_every_geometry_option(host::Options& options) {
    options.text("PDF_COMPRESS", "FLATE")
        .text("PAGE_WIDTH", "595.2756")
        .text("PAGE_HEIGHT", "841.8898")
        .text("IMAGE_X", "-12.5")
        .text("IMAGE_Y", "222.51969")
        .text("IMAGE_WIDTH", "620.00")
        .number("IMAGE_HEIGHT", 396)
        .text("PAGE_ROTATE", "270");
}

TEST(PageGeometry, ThePageAndItsContentCarryTheNumbers) {
    host::Options options;
    give_every_geometry_option(options);
    const std::string file = export_to_memory(100, 50, options);
    const std::string page =
        "4 0 obj\r<<\r/Type /Page\r/Parent 3 0 R\r/MediaBox [0 0 595.2756 841.8898]\r/Rotate 270\r"
        "/Resources\r<<\r/XObject << /Im0 7 0 R >>\r/ProcSet 6 0 R \r>>\r/Contents [5 0 "
        "R]\r>>\rendobj\r";
    const std::string text = "q\r620 0 0 396 -12.5 222.5197 cm\r/Im0 Do\rQ";
    const std::string content = "5 0 obj\r<<\r/Length " + std::to_string(text.size()) +
                                "\r>>\rstream\r\n" + text + "\rendstream\rendobj\r";
    EXPECT_NE(file.find(page + content), std::string::npos) << file.substr(0, 700);
    // The page tree root keeps its empty box.
    EXPECT_NE(file.find("/Count 1\r/MediaBox [0 0 0 0]\r"), std::string::npos);
}

TEST(PageGeometry, EachOptionAloneKeepsTheOthersAsTheySize) {
    struct Case {
        const char* key;
        const char* value;
        const char* box;
        const char* cm;
    };
    const Case cases[] = {
        {"PAGE_WIDTH", "200", "[0 0 200 50]", "100 0 0 50 0 0 cm"},
        {"PAGE_HEIGHT", "80.25", "[0 0 100 80.25]", "100 0 0 50 0 0 cm"},
        {"IMAGE_X", "10", "[0 0 100 50]", "100 0 0 50 10 0 cm"},
        {"IMAGE_Y", "-3", "[0 0 100 50]", "100 0 0 50 0 -3 cm"},
        {"IMAGE_WIDTH", "33.3333", "[0 0 100 50]", "33.3333 0 0 50 0 0 cm"},
        {"IMAGE_HEIGHT", "7", "[0 0 100 50]", "100 0 0 7 0 0 cm"},
        {"PAGE_ROTATE", "0", "[0 0 100 50]\r/Resources", "100 0 0 50 0 0 cm"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        host::Options options;
        options.text("PDF_COMPRESS", "FLATE").text(c.key, c.value);
        const std::string file = export_to_memory(100, 50, options);
        EXPECT_NE(file.find(std::string("/MediaBox ") + c.box), std::string::npos);
        EXPECT_NE(file.find(std::string("q\r") + c.cm + "\r/Im0 Do\rQ"), std::string::npos);
        EXPECT_EQ(file.find("/Rotate"), std::string::npos);
    }
}

TEST(PageGeometry, WholeNumbersGiveTheBytesOfAPageWithoutOptions) {
    host::Options plain;
    plain.text("PDF_COMPRESS", "FLATE");
    host::Options same;
    same.text("PDF_COMPRESS", "FLATE")
        .text("PAGE_WIDTH", "100.0000")
        .number("PAGE_HEIGHT", 50)
        .text("IMAGE_X", "0")
        .text("IMAGE_Y", "-0")
        .text("IMAGE_WIDTH", "100")
        .text("IMAGE_HEIGHT", "50");
    // The file identifier hashes the tick count.
    platform_fix_tick_count(true, 4711);
    EXPECT_EQ(export_to_memory(100, 50, same), export_to_memory(100, 50, plain));
    platform_fix_tick_count(false, 0);
}

class GeometryRefusal : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(plugin().loaded()) << plugin().error();
        host::take_errors();
        host::reset_io_counters();
    }
    TempDir dir;
};

// The values the users get wrong: each refuses the export with code 5
// alone, before the target is opened; an existing file keeps every byte.
TEST_F(GeometryRefusal, BadValuesRefuseWithCode5AndLeaveTheFileAlone) {
    const std::pair<const char*, const char*> bad[] = {
        {"PAGE_WIDTH", "0"},     {"PAGE_HEIGHT", "-1"},     {"IMAGE_WIDTH", "nan"},
        {"IMAGE_HEIGHT", "inf"}, {"PAGE_WIDTH", "14400.5"}, {"IMAGE_X", "-20000"},
        {"IMAGE_Y", "1e2"},      {"PAGE_ROTATE", "45"},     {"PAGE_HEIGHT", ""},
    };
    TestImage image = random_image(6, 4, 8, 16, 2);
    const std::string existing = dir.file("existing.pdf");
    ASSERT_EQ(export_image(plugin(), existing, image).endResult, VRXDL_DONE);
    const std::string before = read_file(existing);
    for (const auto& [key, value] : bad) {
        SCOPED_TRACE(std::string(key) + "=" + value);
        host::Options options;
        options.text("PAGE_WIDTH", "300").text(key, value);
        for (const std::string& path : {dir.file("new.pdf"), existing}) {
            host::BitmapInfo bitmap(6, 4, 8, image.colors);
            host::reset_io_counters();
            EXPECT_EQ(plugin().begin_write(path.c_str(), host::posix_io(), "target.pdf",
                                           bitmap.get(), options.list(), 0),
                      nullptr);
            const auto reports = host::take_errors();
            EXPECT_EQ(codes(reports), std::vector<int32_t>{VRXDL_ERR_DEPTH});
            ASSERT_FALSE(reports.empty());
            EXPECT_EQ(reports[0].datum, "target.pdf");
            EXPECT_EQ(host::io_counters().opens, 0);
        }
        EXPECT_FALSE(file_exists(dir.file("new.pdf")));
        EXPECT_EQ(read_file(existing), before);
    }
}

// Pages of other sizes appended to one file, the last two encrypted: every
// reader sees each page's own box and turn.
TEST_F(GeometryRefusal, AppendedAndEncryptedPagesKeepTheirOwnGeometry) {
    struct Page {
        const char* width;
        const char* height;
        const char* rotate;
        const char* pdfinfo;  // pdfinfo -box's MediaBox values, blanks squeezed
        const char* rotation;
    };
    const Page pages[] = {{"595.2756", "841.8898", "0", "0.00 0.00 595.28 841.89", "0"},
                          {"612", "792", "90", "0.00 0.00 612.00 792.00", "90"},
                          {"100.5", "50.25", "180", "0.00 0.00 100.50 50.25", "180"}};
    for (const bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "encrypted" : "plain");
        const std::string path = dir.file(encrypted ? "encrypted.pdf" : "plain.pdf");
        for (const Page& page : pages) {
            TestImage image = random_image(30, 20, 24, 0, 7);
            host::Options options;
            options.text("PAGE_WIDTH", page.width)
                .text("PAGE_HEIGHT", page.height)
                .text("IMAGE_X", "10.25")
                .text("IMAGE_Y", "20")
                .text("IMAGE_WIDTH", "30.5")
                .text("IMAGE_HEIGHT", "20.125")
                .text("PAGE_ROTATE", page.rotate);
            if (encrypted) options.text("ENCRYPT_128", "owner").text("ENCRYPT_USER", "user");
            ASSERT_EQ(export_image(plugin(), path, image, &options).endResult, VRXDL_DONE);
        }
        const std::string password = encrypted ? "user" : "";
        EXPECT_EQ(qpdf_check(path, password).status, 0) << qpdf_check(path, password).output;
        const std::string passwordFlag = encrypted ? " -upw user" : "";
        for (int i = 0; i < 3; ++i) {
            const std::string number = std::to_string(i + 1);
            const CommandResult info = run_command("pdfinfo -box" + passwordFlag + " -f " + number +
                                                   " -l " + number + " '" + path + "' | tr -s ' '");
            ASSERT_EQ(info.status, 0) << info.output;
            EXPECT_NE(info.output.find("Page " + number + " MediaBox: " + pages[i].pdfinfo + "\n"),
                      std::string::npos)
                << info.output;
            EXPECT_NE(info.output.find("Page " + number + " rot: " + pages[i].rotation + "\n"),
                      std::string::npos)
                << info.output;
        }
        if (encrypted) {
            // The content stream is encrypted like every stream: no plain text of it.
            EXPECT_EQ(read_file(path).find("30.5 0 0 20.125"), std::string::npos);
        } else {
            EXPECT_NE(read_file(path).find("q\r30.5 0 0 20.125 10.25 20 cm\r/Im0 Do\rQ"),
                      std::string::npos);
        }
    }
}

}  // namespace
