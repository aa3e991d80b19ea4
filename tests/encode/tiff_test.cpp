// CCITT Group 3 and 4, LZW and RunLength data made by the TIFF coder: real
// readers give back the source pixels for every depth, whatever the block
// split; each coding ends as PDF expects it; only strip bytes reach the file;
// and the coder's open, allocation and write failures give the export's results.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>

#include <tiffio.h>

#include "core/platform_test_controls.h"
#include "encode/image_dictionary.h"
#include "encode/tiff_encoder.h"
#include "test_support.h"

using namespace testing_support;

namespace {

enum class Content { Noise, Runs };

uint32_t get_sample(const uint8_t* row, int32_t x, uint16_t bits) {
    switch (bits) {
        case 1:
            return (row[x / 8] >> (7 - x % 8)) & 1u;
        case 4:
            return (row[x / 2] >> (x % 2 == 0 ? 4 : 0)) & 0x0Fu;
        case 8:
            return row[x];
        default:
            return row[3 * x] | (row[3 * x + 1] << 8) |
                   (static_cast<uint32_t>(row[3 * x + 2]) << 16);
    }
}

void set_sample(uint8_t* row, int32_t x, uint16_t bits, uint32_t value) {
    switch (bits) {
        case 1: {
            const auto mask = static_cast<uint8_t>(0x80 >> (x % 8));
            row[x / 8] = static_cast<uint8_t>(value ? row[x / 8] | mask : row[x / 8] & ~mask);
            break;
        }
        case 4: {
            const int shift = x % 2 == 0 ? 4 : 0;
            row[x / 2] =
                static_cast<uint8_t>((row[x / 2] & ~(0x0F << shift)) | ((value & 0x0F) << shift));
            break;
        }
        case 8:
            row[x] = static_cast<uint8_t>(value);
            break;
        default:
            row[3 * x] = static_cast<uint8_t>(value);
            row[3 * x + 1] = static_cast<uint8_t>(value >> 8);
            row[3 * x + 2] = static_cast<uint8_t>(value >> 16);
            break;
    }
}

// Long runs in rows that mostly repeat or shift the row above: what fax and
// LZW coders meet in scanned pages. Noise is their worst case.
void fill_with_runs(TestImage& image, uint32_t seed) {
    std::mt19937 random(seed);
    const uint32_t rowSize = host::row_size(image.width, image.bits);
    const uint32_t values = image.bits == 24 ? 0x1000000u : 1u << image.bits;
    std::fill(image.topDown.begin(), image.topDown.end(), uint8_t{0});
    for (int32_t y = 0; y < image.height; ++y) {
        uint8_t* row = image.topDown.data() + static_cast<size_t>(y) * rowSize;
        const uint8_t* above = row - rowSize;
        const uint32_t kind = y == 0 ? 0 : static_cast<uint32_t>(random() % 3);
        if (kind == 1) {
            std::memcpy(row, above, rowSize);
            continue;
        }
        if (kind == 2) {
            const int shift = static_cast<int>(random() % 7) - 3;
            for (int32_t x = 0; x < image.width; ++x) {
                const int32_t from = std::clamp(x + shift, 0, image.width - 1);
                set_sample(row, x, image.bits, get_sample(above, from, image.bits));
            }
            continue;
        }
        for (int32_t x = 0; x < image.width;) {
            const int32_t run = 1 + static_cast<int32_t>(random() % static_cast<uint32_t>(std::max(
                                                                        1, image.width / 3)));
            const auto value = static_cast<uint32_t>(random() % values);
            for (int32_t end = std::min(image.width, x + run); x < end; ++x)
                set_sample(row, x, image.bits, value);
        }
    }
}

TestImage coded_image(int32_t width, int32_t height, uint16_t bits, Content content, uint32_t seed,
                      bool lightFirst = false) {
    const size_t colors = bits == 1 || bits == 24 ? 0 : (1u << bits);
    TestImage image = random_image(width, height, bits, colors, seed);
    if (bits == 1) {
        const RGBQUAD dark{0, 0, 0, 0}, light{255, 255, 255, 0};
        image.colors =
            lightFirst ? std::vector<RGBQUAD>{light, dark} : std::vector<RGBQUAD>{dark, light};
    }
    if (content == Content::Runs) fill_with_runs(image, seed);
    compute_expected_rgb(image);
    return image;
}

std::string bits_of(const std::string& bytes) {
    std::string bits;
    bits.reserve(bytes.size() * 8);
    for (const char c : bytes)
        for (int i = 7; i >= 0; --i) bits += ((static_cast<uint8_t>(c) >> i) & 1) ? '1' : '0';
    return bits;
}

// Zero bits after the last one bit: the padding of the last byte.
size_t trailing_zeros(const std::string& bits) {
    const size_t last = bits.rfind('1');
    return last == std::string::npos ? bits.size() : bits.size() - 1 - last;
}

const char kEndOfLine[] = "000000000001";

// Group 3, one-dimensional: each row begins with an end-of-line code, and the
// return-to-control (six more of them) follows the last row, starting on a byte
// boundary. No sequence of code words holds eleven zero bits in a row, so every
// such run is an EOL.
void expect_group3_framing(const std::string& data, int32_t rows) {
    const std::string bits = bits_of(data);
    EXPECT_EQ(bits.compare(0, 12, kEndOfLine), 0) << "the data starts with an EOL";
    int32_t endsOfLine = 0;
    size_t zeros = 0;
    for (const char bit : bits) {
        if (bit == '1' && zeros >= 11) ++endsOfLine;
        zeros = bit == '0' ? zeros + 1 : 0;
    }
    EXPECT_EQ(endsOfLine, rows + 6);
    const std::string returnToControl("\x00\x10\x01\x00\x10\x01\x00\x10\x01", 9);
    ASSERT_GE(data.size(), returnToControl.size());
    EXPECT_EQ(data.substr(data.size() - returnToControl.size()), returnToControl);
}

// Group 4: the data ends with the end-of-facsimile-block, two EOL codes.
void expect_group4_framing(const std::string& data) {
    std::string bits = bits_of(data);
    EXPECT_LT(trailing_zeros(bits), 8u);
    bits.erase(bits.size() - trailing_zeros(bits));
    const std::string block = std::string(kEndOfLine) + kEndOfLine;
    ASSERT_GE(bits.size(), block.size());
    EXPECT_EQ(bits.compare(bits.size() - block.size(), block.size(), block), 0);
}

// PackBits: every row coded on its own, no end-of-data byte (128), and the
// last run ends at the last byte.
void expect_runlength_framing(const std::string& data, int32_t rows, size_t rowBytes) {
    std::vector<uint8_t> decoded;
    size_t at = 0;
    while (at < data.size()) {
        const auto header = static_cast<uint8_t>(data[at++]);
        ASSERT_NE(header, 128) << "end-of-data byte at " << at - 1;
        if (header < 128) {
            ASSERT_LE(at + header + 1, data.size());
            decoded.insert(decoded.end(), data.begin() + static_cast<long>(at),
                           data.begin() + static_cast<long>(at + header + 1));
            at += header + 1u;
        } else {
            ASSERT_LT(at, data.size());
            decoded.insert(decoded.end(), 257u - header, static_cast<uint8_t>(data[at++]));
        }
        if (decoded.size() % rowBytes != 0) {
            // A run may not cross into the next row.
            ASSERT_LT(decoded.size() % rowBytes, rowBytes);
            ASSERT_EQ(decoded.size() / rowBytes, (decoded.size() - 1) / rowBytes);
        }
    }
    EXPECT_EQ(decoded.size(), static_cast<size_t>(rows) * rowBytes);
}

// LZW as PDF reads it with /EarlyChange 1: a clear code first, codes of 9 to 12
// bits, and the end-of-information code last. Returns the decoded bytes.
std::vector<uint8_t> decode_lzw(const std::string& data, bool& endedWithEoi) {
    std::vector<std::vector<uint8_t>> table;
    std::vector<uint8_t> out;
    const std::string bits = bits_of(data);
    size_t at = 0;
    int width = 9;
    std::vector<uint8_t> previous;
    endedWithEoi = false;
    bool first = true;
    auto reset = [&] {
        table.assign(258, {});
        for (int i = 0; i < 256; ++i) table[i] = {static_cast<uint8_t>(i)};
        width = 9;
        previous.clear();
    };
    reset();
    while (at + static_cast<size_t>(width) <= bits.size()) {
        const unsigned code = static_cast<unsigned>(std::stoul(bits.substr(at, width), nullptr, 2));
        at += width;
        if (first) {
            EXPECT_EQ(code, 256u) << "the data starts with a clear code";
            first = false;
        }
        if (code == 256) {
            reset();
            continue;
        }
        if (code == 257) {
            endedWithEoi = bits.size() - at < 8 && bits.find('1', at) == std::string::npos;
            return out;
        }
        std::vector<uint8_t> entry;
        if (code < table.size()) {
            entry = table[code];
        } else {
            EXPECT_EQ(code, table.size());
            if (previous.empty()) return out;
            entry = previous;
            entry.push_back(previous[0]);
        }
        out.insert(out.end(), entry.begin(), entry.end());
        if (!previous.empty()) {
            std::vector<uint8_t> added = previous;
            added.push_back(entry[0]);
            table.push_back(added);
        }
        previous = entry;
        // Early change: the width grows one code before the table needs it.
        const size_t next = table.size() + 1;
        width = next >= 2048 ? 12 : next >= 1024 ? 11 : next >= 512 ? 10 : 9;
    }
    return out;
}

void expect_lzw_framing(const std::string& data, int32_t rows, size_t rowBytes) {
    bool endedWithEoi = false;
    const std::vector<uint8_t> decoded = decode_lzw(data, endedWithEoi);
    EXPECT_TRUE(endedWithEoi) << "the last code is end-of-information";
    EXPECT_EQ(decoded.size(), static_cast<size_t>(rows) * rowBytes);
}

struct Coding {
    const char* name;
    const char* compress;  // the PDF_COMPRESS text; null: the depth's default
    uint32_t compression;
    uint16_t bits;
};

const Coding kCodings[] = {
    {"g4_default", nullptr, kCompressionG4, 1},
    {"g4", "CCITTFax4Decode", kCompressionG4, 1},
    {"g3", "CCITTFax3Decode", kCompressionG3, 1},
    {"rle", "RunLengthDecode", kCompressionRunLength, 1},
    {"lzw1", "LZWDecode", kCompressionLzw, 1},
    {"lzw4", "LZWDecode", kCompressionLzw, 4},
    {"lzw8", "LZWDecode", kCompressionLzw, 8},
    {"lzw24", "LZWDecode", kCompressionLzw, 24},
};

std::string filter_parameters(const Coding& coding, int32_t width, int32_t height) {
    const std::string size =
        "/Columns " + std::to_string(width) + " /Rows " + std::to_string(height);
    switch (coding.compression) {
        case kCompressionG3:
            return "/Filter /CCITTFaxDecode\r/DecodeParms << /K 0 " + size + " /BlackIs1 true>>\r";
        case kCompressionG4:
            return "/Filter /CCITTFaxDecode\r/DecodeParms << /K -1 " + size + " /BlackIs1 true>>\r";
        case kCompressionRunLength:
            return "/Filter /RunLengthDecode\r/Width";
        default: {
            const bool rgb = coding.bits == 24;
            return "/Filter /LZWDecode\r/DecodeParms << /Predictor " +
                   std::string(rgb ? "2" : "1") + "  /Colors " + (coding.bits == 1 ? "1" : "3") +
                   " /BitsPerComponent " + std::to_string(rgb ? 8 : coding.bits) + " /Columns " +
                   std::to_string(width) + " /EarlyChange 1>>\r";
        }
    }
}

void expect_framing(const Coding& coding, const std::string& data, const TestImage& image) {
    const size_t rowBytes = (static_cast<size_t>(image.width) * image.bits + 7) / 8;
    switch (coding.compression) {
        case kCompressionG3:
            expect_group3_framing(data, image.height);
            break;
        case kCompressionG4:
            expect_group4_framing(data);
            break;
        case kCompressionRunLength:
            expect_runlength_framing(data, image.height, rowBytes);
            break;
        default:
            expect_lzw_framing(data, image.height, rowBytes);
            break;
    }
}

void expect_readers_decode(const std::string& pdf, const TestImage& image, const TempDir& dir,
                           const std::string& password = "") {
    const CommandResult check = qpdf_check(pdf, password);
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_EQ(check.output.find("WARNING"), std::string::npos) << check.output;
    const Decoded poppler = poppler_image(pdf, dir, password);
    ASSERT_TRUE(poppler.ok) << poppler.message;
    EXPECT_EQ(poppler.message, "");
    EXPECT_EQ(poppler.width, image.width);
    EXPECT_EQ(poppler.height, image.height);
    EXPECT_TRUE(poppler.rgb == image.expectedRgb) << "poppler decodes other pixels";
    const Decoded mupdf = mupdf_page(pdf, dir, password);
    ASSERT_TRUE(mupdf.ok) << mupdf.message;
    EXPECT_EQ(mupdf.width, image.width);
    EXPECT_EQ(mupdf.height, image.height);
    EXPECT_TRUE(mupdf.rgb == image.expectedRgb) << "mupdf draws other pixels";
    const Decoded pdfjs = pdfjs_image(pdf, password);
    ASSERT_TRUE(pdfjs.ok) << pdfjs.message;
    EXPECT_EQ(pdfjs.width, image.width);
    EXPECT_EQ(pdfjs.height, image.height);
    EXPECT_TRUE(pdfjs.rgb == image.expectedRgb) << "pdf.js decodes other pixels";
}

// ---- Real readers, every coding and depth ------------------------------------------------

struct ReaderCase {
    Coding coding;
    int32_t width;
    Content content;
};

void PrintTo(const ReaderCase& c, std::ostream* out) {
    *out << c.coding.name << ", width " << c.width
         << (c.content == Content::Noise ? ", noise" : ", runs");
}

class TiffCodingReaders : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(TiffCodingReaders, DecodeTheSourcePixelsWhateverTheBlocks) {
    const ReaderCase c = GetParam();
    const int32_t height = c.width == 1 ? 17 : c.width == 7 ? 13 : 37;
    TempDir dir;
    // A swapped bilevel table on every other case: the pipeline's inversion must
    // meet the fax coders' /BlackIs1 true.
    const bool lightFirst = c.coding.bits == 1 && c.width == 7;
    TestImage image = coded_image(c.width, height, c.coding.bits, c.content,
                                  static_cast<uint32_t>(c.width * 17 + c.coding.bits), lightFirst);
    host::Options options;
    if (c.coding.compress) options.text("PDF_COMPRESS", c.coding.compress);

    // The host's rows are inverted in place for a swapped table: each export
    // gets its own copy.
    std::string streams[3];
    const int32_t splits[] = {0, 1, 5};
    for (int i = 0; i < 3; ++i) {
        TestImage copy = image;
        streams[i] = export_stream(dir.file("split" + std::to_string(i) + ".pdf"), copy, &options,
                                   splits[i]);
    }
    EXPECT_TRUE(streams[1] == streams[0]) << "blocks of 1 row code as the whole image";
    EXPECT_TRUE(streams[2] == streams[0]) << "blocks of 5 rows code as the whole image";

    const std::string pdf = dir.file("split0.pdf");
    const std::string dictionary = dictionary_with(read_file(pdf), "/Subtype /Image");
    EXPECT_NE(dictionary.find(filter_parameters(c.coding, image.width, image.height)),
              std::string::npos)
        << dictionary;
    expect_framing(c.coding, streams[0], image);
    expect_readers_decode(pdf, image, dir);
}

std::vector<ReaderCase> reader_cases() {
    std::vector<ReaderCase> cases;
    for (const Coding& coding : kCodings)
        for (const int32_t width : {1, 7, 101})
            for (const Content content : {Content::Noise, Content::Runs})
                cases.push_back({coding, width, content});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryCodingAndDepth, TiffCodingReaders,
                         ::testing::ValuesIn(reader_cases()),
                         [](const ::testing::TestParamInfo<ReaderCase>& param) {
                             const ReaderCase& c = param.param;
                             return std::string(c.coding.name) + "_w" + std::to_string(c.width) +
                                    (c.content == Content::Noise ? "_noise" : "_runs");
                         });

// ---- Fax rows with the paper as white runs ---------------------------------------------------

// "CCITT_WHITE_RUNS": the rows go to the fax coder inverted, so that the light
// pixels are its white runs, and /BlackIs1 true is left out; every reader still
// draws the source's pixels, whatever the blocks and whichever colour the table
// names first, and a page that is mostly paper codes smaller.
TEST(TiffWhiteRuns, FaxRowsCodeThePaperAsWhiteRunsAndReadersDrawTheSource) {
    struct Case {
        Coding coding;
        bool lightFirst;
    };
    const Case cases[] = {
        {kCodings[1], false}, {kCodings[1], true}, {kCodings[2], false}, {kCodings[2], true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.coding.name) +
                     (c.lightFirst ? ", light first" : ", dark first"));
        TempDir dir;
        TestImage image = coded_image(203, 41, 1, Content::Runs, 11, c.lightFirst);
        // Paper with a few marks: the light colour everywhere but some short runs.
        const uint32_t rowSize = host::row_size(image.width, 1);
        const uint8_t paper = c.lightFirst ? 0x00 : 0xFF;
        for (size_t i = 0; i < image.topDown.size(); ++i)
            if ((i / rowSize) % 5 != 2 || (i % rowSize) % 4 != 1) image.topDown[i] = paper;
        compute_expected_rgb(image);
        host::Options plain, white;
        plain.text("PDF_COMPRESS", c.coding.compress);
        white.text("PDF_COMPRESS", c.coding.compress).number("CCITT_WHITE_RUNS", 1);
        TestImage plainCopy = image;
        const std::string asBefore = export_stream(dir.file("plain.pdf"), plainCopy, &plain, 0);
        std::string streams[3];
        const int32_t splits[] = {0, 1, 5};
        for (int i = 0; i < 3; ++i) {
            TestImage copy = image;
            streams[i] = export_stream(dir.file("white" + std::to_string(i) + ".pdf"), copy, &white,
                                       splits[i]);
        }
        EXPECT_TRUE(streams[1] == streams[0]) << "blocks of 1 row code as the whole image";
        EXPECT_TRUE(streams[2] == streams[0]) << "blocks of 5 rows code as the whole image";
        EXPECT_LT(streams[0].size(), asBefore.size()) << "paper as white runs codes smaller";

        const std::string pdf = dir.file("white0.pdf");
        const std::string dictionary = dictionary_with(read_file(pdf), "/Subtype /Image");
        std::string parameters = filter_parameters(c.coding, image.width, image.height);
        parameters.replace(parameters.find(" /BlackIs1 true"), 15, "");
        EXPECT_NE(dictionary.find(parameters), std::string::npos) << dictionary;
        expect_framing(c.coding, streams[0], image);
        expect_readers_decode(pdf, image, dir);
        const Decoded ghostscript = ghostscript_page(pdf, dir);
        ASSERT_TRUE(ghostscript.ok) << ghostscript.message;
        EXPECT_TRUE(ghostscript.rgb == image.expectedRgb) << "Ghostscript draws other pixels";
    }
    // Other codings take no notice of it.
    TestImage image = coded_image(101, 37, 1, Content::Runs, 3);
    for (const Coding& coding : {kCodings[3], kCodings[4]}) {
        host::Options plain, white;
        plain.text("PDF_COMPRESS", coding.compress);
        white.text("PDF_COMPRESS", coding.compress).number("CCITT_WHITE_RUNS", 1);
        TempDir dir;
        TestImage a = image, b = image;
        EXPECT_TRUE(export_stream(dir.file("a.pdf"), a, &plain, 0) ==
                    export_stream(dir.file("b.pdf"), b, &white, 0))
            << coding.name;
    }
}

// ---- Coded data larger than the coder's buffer ---------------------------------------------

struct LargeCase {
    Coding coding;
    int32_t width, height;
    const char* encrypt;  // null, "ENCRYPT_40" or "ENCRYPT_128"
};

TEST(TiffLargeImages, BufferFlushesInsideBlocksLoseNothing) {
    const LargeCase cases[] = {
        {kCodings[1], 1203, 500, nullptr},       {kCodings[2], 1001, 600, nullptr},
        {kCodings[3], 2001, 600, nullptr},       {kCodings[7], 263, 200, nullptr},
        {kCodings[1], 1203, 500, "ENCRYPT_128"}, {kCodings[7], 263, 200, "ENCRYPT_40"},
        {kCodings[3], 999, 1200, "ENCRYPT_40"},
    };
    for (const LargeCase& c : cases) {
        SCOPED_TRACE(std::string(c.coding.name) + (c.encrypt ? c.encrypt : ""));
        TempDir dir;
        TestImage image = coded_image(c.width, c.height, c.coding.bits, Content::Noise, 5);
        host::Options options;
        options.text("PDF_COMPRESS", c.coding.compress);
        if (c.encrypt) options.text(c.encrypt, "owner").text("ENCRYPT_USER", "user");
        const std::string whole = export_stream(dir.file("whole.pdf"), image, &options, 0);
        // Far more than the 64 KiB the coder holds, so it empties its buffer in
        // the middle of blocks; a split of 7 rows then must not change a byte
        // (encrypted streams differ anyway: each file has its own key).
        EXPECT_GT(whole.size(), 2u * 65536u);
        const std::string pdf = dir.file("blocks.pdf");
        const std::string blocks = export_stream(pdf, image, &options, 7);
        if (!c.encrypt) {
            EXPECT_TRUE(blocks == whole) << "blocks of 7 rows code as the whole image";
        }
        if (!c.encrypt) expect_framing(c.coding, whole, image);
        expect_readers_decode(pdf, image, dir, c.encrypt ? "user" : "");
    }
}

// ---- The coder on a session of its own -------------------------------------------------------

// Everything libtiff writes outside strip data (its header, directory and the
// rewrite of the header's directory offset) is counted and dropped; the strip
// reaches the file block by block, and the coder's end codes at the finish. An
// export abandoned before its finish adds nothing after its last block.
TEST(TiffCoder, OnlyStripBytesReachTheFile) {
    TestImage image = coded_image(64, 8, 1, Content::Runs, 9);
    const auto stride = static_cast<int32_t>(host::row_size(64, 1));
    const std::vector<uint8_t> rows = host::bottom_up(image.topDown, static_cast<uint32_t>(stride));
    for (const bool finished : {true, false}) {
        SCOPED_TRACE(finished ? "finished" : "abandoned");
        auto session = memory_session(header_of(64, 8, 1));
        session->coding.compression = kCompressionG4;
        ASSERT_TRUE(kTiffEncoder.start(*session, "memory"));
        EXPECT_EQ(tiff_state(*session).tiffBytes, 8) << "the TIFF header";
        kTiffEncoder.rows(*session, 8, stride, rows.data(), nullptr);
        session->image.rowsWritten = 8;
        EXPECT_FALSE(session->encoder.inStreamData);
        const size_t afterRows = memory_file().bytes.size();
        EXPECT_GT(afterRows, 0u) << "the block's coded bytes";
        if (finished) {
            EXPECT_EQ(kTiffEncoder.finish(*session), EncoderEnd::Complete);
            EXPECT_EQ(tiff_state(*session).tiff, nullptr);
            ASSERT_GT(memory_file().bytes.size(), afterRows) << "the end codes";
            expect_group4_framing(memory_file().bytes);
        } else {
            kTiffEncoder.release(*session);
            EXPECT_EQ(memory_file().bytes.size(), afterRows);
        }
        // Header, directory entry count, at least eight 12-byte entries, the
        // next-directory offset and the header's rewritten 4-byte offset.
        EXPECT_GE(tiff_state(*session).tiffBytes, 8 + 2 + 8 * 12 + 4 + 4);
        EXPECT_EQ(memory_file().position, memory_file().bytes.size()) << "nothing moved the file";
        kTiffEncoder.release(*session);  // idempotent
        EXPECT_FALSE(session->encoder.inStreamData);
    }
}

// A host that watches the file's length after each block sees every complete
// coded byte of the rows so far: against the stream of the image cut after
// those rows, only the coding's end (Group 3's return-to-control, Group 4's
// end-of-facsimile-block, LZW's last code and end-of-information) and the last
// partial byte may be missing, and what is there is the final stream's.
TEST(TiffCoder, EveryCompleteCodedByteLeavesWithItsBlock) {
    constexpr int32_t kWidth = 300;
    constexpr int32_t kHeight = 60;
    constexpr int32_t kBlock = 10;
    constexpr size_t kMostEndBytes = 10;  // Group 3: nine bytes and a partial one
    linked_plugin();
    for (const Coding& coding : kCodings) {
        SCOPED_TRACE(coding.name);
        TempDir dir;
        TestImage image = coded_image(kWidth, kHeight, coding.bits, Content::Noise, 21);
        host::Options options;
        if (coding.compress != nullptr) options.text("PDF_COMPRESS", coding.compress);
        const uint32_t rowSize = host::row_size(kWidth, coding.bits);
        std::vector<std::string> cut;
        for (int32_t rows = kBlock; rows <= kHeight; rows += kBlock) {
            TestImage part = image;
            part.height = rows;
            part.topDown.resize(static_cast<size_t>(rowSize) * rows);
            cut.push_back(
                export_stream(dir.file("cut" + std::to_string(rows) + ".pdf"), part, &options));
        }

        const std::string pdf = dir.file("watched.pdf");
        host::BitmapInfo bitmap(kWidth, kHeight, coding.bits, image.colors);
        std::vector<uint8_t> rows = host::bottom_up(image.topDown, rowSize);
        void* session = VRXDLbegin_write(pdf.c_str(), host::posix_io(), "watched.pdf", bitmap.get(),
                                         options.list(), 0);
        ASSERT_NE(session, nullptr);
        const size_t streamStart = read_file(pdf).size();
        std::vector<std::string> seen;
        for (int32_t top = 0; top < kHeight; top += kBlock) {
            ProgressRecord progress{};
            progress.step = 0x7FFFFFFF;
            uint8_t* block = rows.data() + static_cast<size_t>(kHeight - top - kBlock) * rowSize;
            ASSERT_EQ(
                VRXDLwrite_block(session, kBlock, static_cast<int32_t>(rowSize), block, &progress),
                VRXDL_DONE);
            seen.push_back(read_file(pdf).substr(streamStart));
        }
        ExportResult result{};
        ASSERT_EQ(VRXDLend_write(session, &result), VRXDL_DONE);
        const std::string stream = stream_with(read_file(pdf), "/Subtype /Image");
        EXPECT_EQ(stream, export_stream(dir.file("whole.pdf"), image, &options));
        for (size_t i = 0; i < seen.size(); ++i) {
            SCOPED_TRACE("after block " + std::to_string(i + 1));
            EXPECT_EQ(stream.compare(0, seen[i].size(), seen[i]), 0)
                << "not the final stream's bytes";
            EXPECT_LE(seen[i].size(), cut[i].size());
            EXPECT_GE(seen[i].size() + kMostEndBytes, cut[i].size())
                << seen[i].size() << " of " << cut[i].size() << " bytes: coded bytes held back";
        }
    }
}

// The same rows coded by libtiff twice over, into buffers that start as 0x00
// and as 0xFF bytes: the coded bytes are where the two agree. A count that
// does not rest on the coder under test.
class TwinFaxCoder {
public:
    TwinFaxCoder(int32_t width, int32_t height, uint16_t compression, size_t capacity)
        : buffers_{std::vector<uint8_t>(capacity, 0x00), std::vector<uint8_t>(capacity, 0xFF)} {
        for (int i = 0; i < 2; ++i) {
            tiffs_[i] = TIFFClientOpen("twin", "wB", this, nothing_read, no_write, no_seek,
                                       no_close, no_size, no_map, no_unmap);
            EXPECT_NE(tiffs_[i], nullptr);
            if (tiffs_[i] == nullptr) return;
            TIFFSetField(tiffs_[i], TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(width));
            TIFFSetField(tiffs_[i], TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(height));
            TIFFSetField(tiffs_[i], TIFFTAG_COMPRESSION, compression);
            TIFFSetField(tiffs_[i], TIFFTAG_PHOTOMETRIC, uint16_t{PHOTOMETRIC_MINISBLACK});
            TIFFSetField(tiffs_[i], TIFFTAG_SAMPLESPERPIXEL, uint16_t{1});
            TIFFSetField(tiffs_[i], TIFFTAG_BITSPERSAMPLE, uint16_t{1});
            TIFFSetField(tiffs_[i], TIFFTAG_PLANARCONFIG, uint16_t{PLANARCONFIG_CONTIG});
            TIFFSetField(tiffs_[i], TIFFTAG_FAXMODE, FAXMODE_CLASSF);
            TIFFWriteBufferSetup(tiffs_[i], buffers_[i].data(),
                                 static_cast<tmsize_t>(buffers_[i].size()));
        }
    }
    TwinFaxCoder(const TwinFaxCoder&) = delete;
    TwinFaxCoder& operator=(const TwinFaxCoder&) = delete;
    ~TwinFaxCoder() {
        for (TIFF* tiff : tiffs_) {
            if (tiff == nullptr) continue;
            TIFFSetMode(tiff, O_RDONLY);
            TIFFClose(tiff);
        }
    }

    // libtiff's scanline interface takes a writable row.
    void code(const uint8_t* row, size_t rowSize, uint32_t number) {
        std::vector<uint8_t> copy(row, row + rowSize);
        for (TIFF* tiff : tiffs_) ASSERT_GE(TIFFWriteScanline(tiff, copy.data(), number, 0), 0);
    }

    // The complete coded bytes so far.
    std::string coded() const {
        const auto end = std::mismatch(buffers_[0].begin(), buffers_[0].end(), buffers_[1].begin());
        return {buffers_[0].begin(), end.first};
    }

private:
    static tmsize_t nothing_read(thandle_t, void*, tmsize_t) { return 0; }
    // The header only: the buffers hold every row, so no coded byte is flushed.
    static tmsize_t no_write(thandle_t, void*, tmsize_t count) { return count; }
    static toff_t no_seek(thandle_t, toff_t offset, int origin) {
        return origin == SEEK_SET ? offset : 0;
    }
    static int no_close(thandle_t) { return 0; }
    static toff_t no_size(thandle_t) { return 0; }
    static int no_map(thandle_t, void**, toff_t*) { return 0; }
    static void no_unmap(thandle_t, void*, toff_t) {}

    std::vector<uint8_t> buffers_[2];
    TIFF* tiffs_[2] = {nullptr, nullptr};
};

// Rows that code in a few bits each: blank, all of the coder's black, or a copy
// of the row above with now and then a pixel flipped, so that Group 4 blocks of
// a row or two complete no byte, or one.
void fill_with_repeats(TestImage& image, uint32_t seed, uint8_t start) {
    std::mt19937 random(seed);
    const uint32_t rowSize = host::row_size(image.width, 1);
    std::fill(image.topDown.begin(), image.topDown.end(), start);
    for (int32_t y = 1; y < image.height; ++y) {
        uint8_t* row = image.topDown.data() + static_cast<size_t>(y) * rowSize;
        std::memcpy(row, row - rowSize, rowSize);
        if (random() % 4 != 0) continue;
        const auto x = static_cast<int32_t>(random() % static_cast<uint32_t>(image.width));
        set_sample(row, x, 1, get_sample(row, x, 1) ^ 1u);
    }
}

// Each row white up to a column that moves by at most three from the row
// above's, black from there: a Group 4 row is a vertical code and a V0, a
// byte or less.
void fill_with_steps(TestImage& image, uint32_t seed) {
    std::mt19937 random(seed);
    const uint32_t rowSize = host::row_size(image.width, 1);
    int32_t edge = image.width / 2;
    for (int32_t y = 0; y < image.height; ++y) {
        uint8_t* row = image.topDown.data() + static_cast<size_t>(y) * rowSize;
        edge = std::clamp(edge + static_cast<int32_t>(random() % 7) - 3, 0, image.width);
        for (int32_t x = 0; x < image.width; ++x) set_sample(row, x, 1, x >= edge ? 1u : 0u);
    }
}

// Fax rows are coded once, libtiff's buffer a single byte: after each block the
// file holds exactly the complete coded bytes the twin coders agree on, for
// pictures whose rows take many bytes, a few bits, or none of a whole byte,
// in blocks of one row and more.
TEST(TiffCoder, FaxBlocksLeaveExactlyTheBytesTheTwinCoders) {
    struct Picture {
        const char* name;
        int32_t width;
        int kind;  // 0 noise, 1 runs, 2 repeats from white, 3 repeats from black, 4 steps
    };
    const Picture pictures[] = {{"noise", 300, 0},     {"runs", 301, 1},   {"white", 9, 2},
                                {"black", 64, 3},      {"white1", 1, 2},   {"runs2000", 2000, 1},
                                {"white700", 700, 2},  {"black17", 17, 3}, {"steps", 40, 4},
                                {"steps3000", 3000, 4}};
    const struct {
        const char* name;
        const char* compress;
        uint16_t tiffCompression;
    } codings[] = {{"g4", "CCITTFax4Decode", COMPRESSION_CCITTFAX4},
                   {"g3", "CCITTFax3Decode", COMPRESSION_CCITTFAX3}};
    constexpr int32_t kHeight = 48;
    linked_plugin();
    uint32_t seed = 90;
    for (const auto& coding : codings) {
        for (const Picture& picture : pictures) {
            for (const int32_t blockRows : {1, 2, 3, 7, kHeight}) {
                SCOPED_TRACE(std::string(coding.name) + " " + picture.name + ", blocks of " +
                             std::to_string(blockRows));
                TempDir dir;
                TestImage image =
                    coded_image(picture.width, kHeight, 1,
                                picture.kind == 1 ? Content::Runs : Content::Noise, ++seed);
                if (picture.kind == 2 || picture.kind == 3)
                    fill_with_repeats(image, seed, picture.kind == 2 ? 0x00 : 0xFF);
                if (picture.kind == 4) fill_with_steps(image, seed);
                const uint32_t rowSize = host::row_size(picture.width, 1);
                TwinFaxCoder twin(picture.width, kHeight, coding.tiffCompression,
                                  static_cast<size_t>(kHeight) * (4 * rowSize * 8 + 64));

                host::Options options;
                options.text("PDF_COMPRESS", coding.compress);
                const std::string pdf = dir.file("watched.pdf");
                host::BitmapInfo bitmap(picture.width, kHeight, 1, image.colors);
                std::vector<uint8_t> rows = host::bottom_up(image.topDown, rowSize);
                void* session = VRXDLbegin_write(pdf.c_str(), host::posix_io(), "watched.pdf",
                                                 bitmap.get(), options.list(), 0);
                ASSERT_NE(session, nullptr);
                const size_t streamStart = read_file(pdf).size();
                for (int32_t top = 0; top < kHeight; top += blockRows) {
                    const int32_t count = std::min(blockRows, kHeight - top);
                    for (int32_t y = top; y < top + count; ++y)
                        twin.code(image.topDown.data() + static_cast<size_t>(y) * rowSize,
                                  (static_cast<size_t>(picture.width) + 7) / 8,
                                  static_cast<uint32_t>(y));
                    ProgressRecord progress{};
                    progress.step = 0x7FFFFFFF;
                    uint8_t* block =
                        rows.data() + static_cast<size_t>(kHeight - top - count) * rowSize;
                    ASSERT_EQ(VRXDLwrite_block(session, count, static_cast<int32_t>(rowSize), block,
                                               &progress),
                              VRXDL_DONE);
                    const std::string seen = read_file(pdf).substr(streamStart);
                    ASSERT_EQ(seen.size(), twin.coded().size()) << "after row " << top + count;
                    ASSERT_TRUE(seen == twin.coded()) << "after row " << top + count;
                }
                ExportResult result{};
                ASSERT_EQ(VRXDLend_write(session, &result), VRXDL_DONE);
            }
        }
    }
}

// ---- An export without rows ------------------------------------------------------------------

// Rows the host never sent are coded as zero rows: the page stays readable.
TEST(TiffCoder, ExportWithoutBlocksIsCompletedWithZeroRows) {
    for (const Coding& coding : kCodings) {
        SCOPED_TRACE(coding.name);
        TempDir dir;
        const std::string pdf = dir.file("empty.pdf");
        host::BitmapInfo bitmap(13, 4, coding.bits,
                                std::vector<RGBQUAD>(coding.bits == 24 ? 0 : 2));
        host::Options options;
        if (coding.compress) options.text("PDF_COMPRESS", coding.compress);
        void* session = plugin().begin_write(pdf.c_str(), host::posix_io(), "empty.pdf",
                                             bitmap.get(), options.list(), 0);
        ASSERT_NE(session, nullptr);
        ExportResult result{};
        EXPECT_EQ(plugin().end_write(session, &result), VRXDL_DONE);
        const std::string bytes = read_file(pdf);
        EXPECT_EQ(result.fileLength, bytes.size());
        EXPECT_EQ(bytes.find("stream\r\n\rendstream"), std::string::npos);
        EXPECT_NE(bytes.find("\rxref\r"), std::string::npos);
        EXPECT_TRUE(host::take_errors().empty());
        const CommandResult check = run_command("qpdf --check '" + pdf + "'");
        EXPECT_EQ(check.status, 0) << check.output;
        const CommandResult listed = run_command("pdfimages -list '" + pdf + "'");
        EXPECT_NE(listed.output.find("   13     4 "), std::string::npos) << listed.output;
    }
}

// ---- Failures --------------------------------------------------------------------------------

// A host file whose reads return eight bytes that are no TIFF header: libtiff
// refuses to open it, which is the one way its open fails short of memory.
int32_t read_junk(uint32_t /*handle*/, void* buffer, int32_t count) {
    const int32_t n = count < 8 ? count : 8;
    std::memset(buffer, 'J', static_cast<size_t>(n));
    return n;
}

TEST(TiffFailures, CoderThatDoesNotOpenEndsTheExportWithCode4) {
    HostIo io = *host::posix_io();
    io.read = read_junk;
    TempDir dir;
    const std::string pdf = dir.file("junk.pdf");
    host::BitmapInfo bitmap(9, 3, 1, std::vector<RGBQUAD>(2));
    host::Options options;
    linked_plugin();
    host::take_errors();
    host::reset_io_counters();
    StderrWatch watch;
    EXPECT_EQ(VRXDLbegin_write(pdf.c_str(), &io, "junk.pdf", bitmap.get(), options.list(), 0),
              nullptr);
    EXPECT_EQ(watch.text(), "") << "libtiff's messages are not printed";
    const auto reports = host::take_errors();
    EXPECT_EQ(codes(reports), (std::vector<int32_t>{VRXDL_ERR_MEMORY, VRXDL_ERR_WRITE}));
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(static_cast<const char*>(reports[0].datum), std::string("junk.pdf"));
    EXPECT_EQ(host::io_counters().closes, 1);
    EXPECT_EQ(host::open_handle_count(), 0u);
}

// The coder's buffers (coded bytes; the row copy of 24-bit images) are the last
// allocations of VRXDLbegin_write: refusing either ends the export with code 4.
TEST(TiffFailures, BufferThatCannotBeHadEndsTheExportWithCode4) {
    struct Case {
        uint16_t bits;
        long buffers;  // allocations the coder's start makes
    };
    linked_plugin();
    for (const Case c : {Case{1, 1}, Case{8, 1}, Case{24, 2}}) {
        for (long refused = 1; refused <= c.buffers; ++refused) {
            SCOPED_TRACE(std::to_string(c.bits) + " bits, buffer " + std::to_string(refused));
            TempDir dir;
            const std::string pdf = dir.file("memory.pdf");
            host::BitmapInfo bitmap(11, 5, c.bits, std::vector<RGBQUAD>(c.bits == 24 ? 0 : 2));
            host::Options options;
            options.text("PDF_COMPRESS", "LZWDecode");
            const long all = allocations_of_begin(pdf, bitmap, &options);
            ASSERT_GT(all, c.buffers);
            host::reset_io_counters();
            platform_fail_allocations_after(all - c.buffers + refused - 1);
            void* session = VRXDLbegin_write(pdf.c_str(), host::posix_io(), "memory.pdf",
                                             bitmap.get(), options.list(), 0);
            platform_fail_allocations_after(-1);
            EXPECT_EQ(session, nullptr);
            EXPECT_EQ(codes(host::take_errors()),
                      (std::vector<int32_t>{VRXDL_ERR_MEMORY, VRXDL_ERR_WRITE}));
            EXPECT_EQ(host::io_counters().closes, 1);
            EXPECT_EQ(host::open_handle_count(), 0u);
        }
    }
}

// A write of strip data that falls short is not reported by the coder, and the
// blocks are taken as usual; the file is damaged, so the end does not report it
// complete. The strip's data leaves with each block, its end codes at the
// finish.
TEST(TiffFailures, ShortWriteOfStripData) {
    struct Case {
        const char* name;
        int32_t height;
        bool duringRows;  // the fault hits the block's data, else the finish's
    };
    linked_plugin();
    for (const Case c : {Case{"during rows", 600, true}, Case{"at the finish", 20, false}}) {
        for (const host::Fault fault : {host::Fault::Fail, host::Fault::Short}) {
            SCOPED_TRACE(std::string(c.name) +
                         (fault == host::Fault::Fail ? ", fails" : ", short"));
            TempDir dir;
            const std::string pdf = dir.file("short.pdf");
            TestImage image = coded_image(1001, c.height, 1, Content::Noise, 3);
            host::BitmapInfo bitmap(image.width, image.height, 1, image.colors);
            std::vector<uint8_t> rows =
                host::bottom_up(image.topDown, host::row_size(image.width, 1));
            const auto stride = static_cast<int32_t>(host::row_size(image.width, 1));
            host::Options options;
            void* session = VRXDLbegin_write(pdf.c_str(), host::posix_io(), "short.pdf",
                                             bitmap.get(), options.list(), 0);
            ASSERT_NE(session, nullptr);
            host::take_errors();
            host::reset_io_counters();
            if (c.duringRows) host::inject_fault(host::Operation::Write, 1, fault);
            ProgressRecord progress{};
            progress.step = 0x7FFFFFFF;
            StderrWatch watch;
            EXPECT_EQ(VRXDLwrite_block(session, image.height, stride, rows.data(), &progress),
                      VRXDL_DONE);
            EXPECT_GT(host::io_counters().writes, 0) << "the block's data left";
            if (!c.duringRows) host::inject_fault(host::Operation::Write, 1, fault);
            ExportResult result{};
            result.fileLength = 1;
            EXPECT_EQ(VRXDLend_write(session, &result), VRXDL_FAILED);
            host::clear_faults();
            EXPECT_EQ(watch.text(), "") << "libtiff's write errors are not printed";
            EXPECT_EQ(result.fileLength, 0u);
            EXPECT_TRUE(host::take_errors().empty());
            EXPECT_EQ(host::io_counters().closes, 1);
            EXPECT_EQ(host::open_handle_count(), 0u);
        }
    }
}

}  // namespace
