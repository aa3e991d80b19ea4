// A new file's objects, cross-reference section and trailer, byte for byte.
#include <gtest/gtest.h>

#include <cstring>

#include "core/platform_test_controls.h"
#include "test_support.h"

using namespace testing_support;

namespace {

const std::string kSignature = "%\xEA\xEA\xDA\xD1\r";

// One export through the library's own entry points, into the memory file.
std::string export_to_memory(int32_t width, int32_t height, uint16_t bits,
                             const host::Options* options = nullptr) {
    TestImage image = random_image(width, height, bits, bits == 24 ? 0 : (bits == 1 ? 2 : 16), 5);
    host::BitmapInfo bitmap(width, height, bits, image.colors);
    std::vector<uint8_t> rows = host::bottom_up(image.topDown, host::row_size(width, bits));
    memory_file() = MemoryFile{};
    void* session = VRXDLbegin_write("memory", memory_io(), "memory.pdf", bitmap.get(),
                                     options != nullptr ? options->list() : nullptr, 0);
    if (session == nullptr) return {};
    ProgressRecord progress{};
    VRXDLwrite_block(session, height, static_cast<int32_t>(host::row_size(width, bits)),
                     rows.data(), &progress);
    ExportResult result{};
    if (VRXDLend_write(session, &result) != VRXDL_DONE) return {};
    EXPECT_EQ(result.fileLength, memory_file().bytes.size());
    EXPECT_EQ(memory_file().closes, 1);
    return memory_file().bytes;
}

TEST(NewFile, BeginsWithTheFixedObjects) {
    host::Options options;
    options.text("PDF_COMPRESS", "FLATE");
    const std::string file = export_to_memory(100, 50, 8, &options);
    const std::string expected =
        "%PDF-1.3\r" + kSignature +
        "1 0 obj\r<<\r/Producer (Vistaray by Norvel Graphics, Inc.)\r>>\rendobj\r"
        "2 0 obj\r<<\r/Type /Catalog\r/Pages 3 0 R\r>>\rendobj\r"
        "3 0 obj\r<<\r/Type /Pages\r/Kids [4 0 R ]\r/Count 1\r/MediaBox [0 0 0 0]\r>>\rendobj\r"
        "4 0 obj\r<<\r/Type /Page\r/Parent 3 0 R\r/MediaBox [0 0 100 50]\r/Resources\r<<\r"
        "/XObject << /Im0 7 0 R >>\r/ProcSet 6 0 R \r>>\r/Contents [5 0 R]\r>>\rendobj\r"
        "5 0 obj\r<<\r/Length 29\r>>\rstream\r\nq\r100 0 0 50 0 0 cm\r/Im0 "
        "Do\rQ\rendstream\rendobj\r"
        "6 0 obj\r[ /PDF /ImageI ]\rendobj\r"
        "7 0 obj\r<<\r/Type /XObject\r/Subtype /Image\r/Name /Im0\r/Filter /FlateDecode\r"
        "/DecodeParms << /Predictor 10  /Colors 1 /BitsPerComponent 8 /Columns 100>>\r"
        "/Width 100\r/Height 50\r/BitsPerComponent 8\r/ColorSpace [  /Indexed /DeviceRGB 255 <\r";
    EXPECT_EQ(file.substr(0, expected.size()), expected);
}

TEST(NewFile, EndsWithACrossReferenceOfEveryObject) {
    const std::string file = export_to_memory(9, 4, 24);
    ASSERT_NE(file.rfind("\rxref\r"), std::string::npos);
    const size_t xref = file.rfind("\rxref\r") + 1;
    const std::string table = file.substr(xref);
    ASSERT_EQ(table.compare(0, 30, "xref\r0 10\r0000000000 65535 f \r"), 0) << table;
    for (int object = 1; object <= 9; ++object) {
        const std::string entry = table.substr(10 + 20 * object, 20);
        ASSERT_EQ(entry.substr(10), " 00000 n \r");
        const size_t offset = std::stoul(entry.substr(0, 10));
        EXPECT_EQ(file.compare(offset, std::to_string(object).size() + 7,
                               std::to_string(object) + " 0 obj\r"),
                  0)
            << object;
    }
    // Object 8 holds the stream's length, object 9 the number 0.
    EXPECT_NE(file.find("9 0 obj\r0\rendobj\r"), std::string::npos);
    const std::string trailer = table.substr(10 + 10 * 20);
    const std::string opening = "trailer\r<<\r/Size 10\r/Root 2 0 R\r/Info 1 0 R\r/ID [<";
    EXPECT_EQ(trailer.substr(0, opening.size()), opening);
    EXPECT_EQ(trailer.substr(opening.size() + 32, 2), "><");
    const std::string tail = "]\r\r>>\rstartxref\r" + std::to_string(xref) + "\r%%EOF\r";
    EXPECT_EQ(file.substr(file.size() - tail.size()), tail);
}

TEST(NewFile, StreamLengthObjectMatchesTheData) {
    const std::string file = export_to_memory(33, 17, 4);
    const size_t start = file.find("stream\r\n", file.find("7 0 obj")) + 8;
    const size_t end = file.find("\rendstream", start);
    EXPECT_NE(file.find("8 0 obj\r" + std::to_string(end - start) + "\rendobj\r"),
              std::string::npos);
}

TEST(InformationDictionary, TakesTheOptionTexts) {
    LocalTime time{2026, 12, 22, 14, 5, 9};
    platform_fix_clock(true, time, TimeZoneInfo{-60, 0, false});
    host::Options options;
    options.text("PDF_COMPRESS", "FLATE")
        .text("TITLE", "Plan (draft) \\ v2")
        .text("ARTIST", "Ann")
        .text("COPYRIGHT", "X")  // one character: left out
        .text("DESCRIPTION", "Survey")
        .text("KEYWORDS", "maps, roads")
        .text("SOFTWARE", "Scanner 3")
        .flag("CREATIONDATE", 0);
    const std::string file = export_to_memory(4, 4, 8, &options);
    platform_fix_clock(false, time, TimeZoneInfo{});
    EXPECT_NE(
        file.find("1 0 obj\r<<\r/Producer (Scanner 3)\r/CreationDate (D:20261222140509+01'00')"
                  "\r/Author (Ann)\r/Title (Plan \\(draft\\) \\\\ v2)\r/Subject (Survey)"
                  "\r/Keywords (maps, roads)\r>>\rendobj\r"),
        std::string::npos)
        << file.substr(0, 300);
}

TEST(InformationDictionary, CreationDateSwitch) {
    struct Case {
        const char* text;
        bool written;
    };
    for (const Case c :
         {Case{"on", true}, Case{"ON", true}, Case{"OFF", false}, Case{"YES", false}}) {
        host::Options options;
        options.text("CREATIONDATE", c.text);
        const std::string file = export_to_memory(4, 4, 8, &options);
        EXPECT_EQ(file.find("/CreationDate (D:") != std::string::npos, c.written) << c.text;
    }
}

TEST(InformationDictionary, ZoneOffsetSigns) {
    struct Case {
        TimeZoneInfo zone;
        const char* suffix;
    };
    const Case cases[] = {{{0, 0, false}, "-00'00')"},
                          {{300, -60, true}, "-04'00')"},
                          {{-330, 0, false}, "+05'30')"}};
    for (const Case& c : cases) {
        platform_fix_clock(true, LocalTime{2024, 1, 2, 3, 4, 5}, c.zone);
        host::Options options;
        options.flag("CREATIONDATE", 1);
        const std::string file = export_to_memory(4, 4, 8, &options);
        EXPECT_NE(file.find(std::string("(D:20240102030405") + c.suffix), std::string::npos)
            << c.suffix;
    }
    platform_fix_clock(false, LocalTime{}, TimeZoneInfo{});
}

}  // namespace
