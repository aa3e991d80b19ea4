// The Flate path: the coding choice, the PNG output filter, the decompressed
// rows behind each predictor, compression levels and progress.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>

#include "encode/flate_encoder.h"
#include "encode/image_dictionary.h"
#include "encode/row_pipeline.h"
#include "test_support.h"

using namespace testing_support;

namespace {

// ---- The choice of coding ------------------------------------------------------

struct ChoiceCase {
    // Colour depth in bits per pixel. The test builds an 8 by 8 header from it, and depth decides
    // first: 1 bit chooses among the fax and run-length codings or Flate, 4 and 8 bits fall back
    // to Flate, and 24 bits to DCT.
    uint16_t bits;
    const char* compress;  // null: no option
    const char* filter;    // null: no option
    int colorType;         // -1: no option
    uint32_t compression;
    // Expected PNG predictor when 10 or above. 11 to 14 appear where a named filter takes effect,
    // and 10 where the option is present but its name is not used for this depth or colour type.
    int32_t predictor;
};

// Pins how depth and options interact. Names are case-sensitive: "lzwdecode" falls back to Flate,
// and "sub" yields predictor 10 where "SUB" yields 11. At 8 bits "UP" becomes 12 only with colour
// type 0; with -1, 2 or 7 it stays 10. A PNG filter has no effect on LZW, which keeps predictor 2
// at 24 bits.
TEST(ChooseEncoding, DepthAndRequest) {
    const ChoiceCase cases[] = {
        {1, nullptr, nullptr, -1, kCompressionG4, 1},
        {1, "JPEG", nullptr, -1, kCompressionG4, 1},
        {1, "CCITTFax3Decode", nullptr, -1, kCompressionG3, 1},
        {1, "RunLengthDecode", nullptr, -1, kCompressionRunLength, 1},
        {1, "FLATE", "PAETH", -1, kCompressionFlate, 10},
        {4, "FLATE", "PAETH", -1, kCompressionFlate, 10},
        {8, "JPEG", nullptr, -1, kCompressionFlate, 1},
        {8, "RunLengthDecode", nullptr, -1, kCompressionFlate, 1},
        {8, "LZWDecode", nullptr, -1, kCompressionLzw, 1},
        {8, "lzwdecode", nullptr, -1, kCompressionFlate, 1},
        {8, "FLATE", "UP", -1, kCompressionFlate, 10},
        {8, "FLATE", "UP", 0, kCompressionFlate, 12},
        {8, "FLATE", "UP", 7, kCompressionFlate, 10},
        {8, "FLATE", "UP", 2, kCompressionFlate, 10},  // would not describe the rows
        {24, nullptr, nullptr, -1, kCompressionDct, 2},
        {24, "NONE", nullptr, -1, kCompressionDct, 2},
        {24, "FLATE", nullptr, -1, kCompressionFlate, 2},
        {24, "FLATE", "PAETH", -1, kCompressionFlate, 14},
        {24, "FLATE", "SUB", -1, kCompressionFlate, 11},
        {24, "FLATE", "AVERAGE", -1, kCompressionFlate, 13},
        {24, "FLATE", "sub", -1, kCompressionFlate, 10},
        {24, "LZWDecode", "SUB", -1, kCompressionLzw, 2},
    };
    for (const ChoiceCase& c : cases) {
        // Null strings are replaced by "-" because appending a null pointer to a std::string is
        // undefined.
        SCOPED_TRACE(std::to_string(c.bits) + " " + (c.compress ? c.compress : "-") + " " +
                     (c.filter ? c.filter : "-") + " " + std::to_string(c.colorType));
        host::Options options;
        // Options are added only when the case has them, so that an absent option is tested as
        // absent and not as an empty text.
        if (c.compress) options.text("PDF_COMPRESS", c.compress);
        if (c.filter) options.text("PNG_FILTER", c.filter);
        // -1 must not reach the cast, which would turn it into 255 and store a colour type the
        // case did not ask for.
        if (c.colorType >= 0) options.byte("COLORTYPE", static_cast<uint8_t>(c.colorType));
        auto session = memory_session(header_of(8, 8, c.bits), options.list());
        choose_encoding(*session);
        EXPECT_EQ(session->coding.compression, c.compression);
        EXPECT_EQ(session->coding.predictor, c.predictor);
    }
}

// The table in the file has 256 entries at either depth, so the tail has to be filled. The cases
// cover an exact count, zero meaning the full 256, a partial count, and 300 colours at 4 bits,
// which is cut to the 16 that depth can address.
TEST(ImageDictionary, IndexedLookupTable) {
    struct Case {
        uint16_t bits;
        uint32_t clrUsed;
        // Number of leading entries expected to come from the palette; the rest are filler.
        int used;
    };
    for (const Case c : {Case{4, 16, 16}, Case{8, 0, 256}, Case{8, 200, 200}, Case{4, 300, 16}}) {
        // RGBQUAD stores blue, green, red, while the table is written red, green, blue. Entry 1 is
        // therefore blue 01, green fe, red 0a, and is expected as "0afe01"; a swapped channel
        // would show at once.
        std::vector<RGBQUAD> colors(256);
        for (int i = 0; i < 256; ++i)
            colors[i] = {static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i), 0x0A, 0};
        BITMAPINFOHEADER header = header_of(4, 4, c.bits);
        header.biClrUsed = c.clrUsed;
        host::Options options;
        options.text("PDF_COMPRESS", "FLATE");
        auto session = memory_session(header, options.list());
        // The session is given a bare pointer, so colors has to outlive the call that writes the
        // dictionary.
        session->image.palette = colors.data();
        ASSERT_TRUE(write_image_dictionary(*session));
        const std::string& text = memory_file().bytes;
        const size_t open = text.find("/ColorSpace [  /Indexed /DeviceRGB 255 <\r");
        ASSERT_NE(open, std::string::npos);
        // The searched prefix is 41 characters long, counting its carriage return. Each entry
        // takes six hex digits and one separator, so the table spans 256 * 7 = 1792 characters.
        const std::string table = text.substr(open + 41, 1792);
        EXPECT_EQ(text.substr(open + 41 + 1792, 4), "> ]\r");
        for (int entry = 0; entry < 256; ++entry) {
            const std::string item = table.substr(static_cast<size_t>(entry) * 7, 6);
            char expected[8];
            // The palette wins over the filler: with 256 colours in use, entry 255 is "0a00ff",
            // and it is "FFFFFF" only when the palette ends earlier.
            if (entry < c.used)
                std::snprintf(expected, sizeof expected, "0a%02x%02x", 255 - entry, entry);
            else
                std::strcpy(expected, entry == 255 ? "FFFFFF" : "000000");
            ASSERT_EQ(item, expected) << "entry " << entry;
            // Entries stand eight to a line: 7, 15, 23 and so on end in a carriage return, the
            // others in a space.
            EXPECT_EQ(table[static_cast<size_t>(entry) * 7 + 6], entry % 8 == 7 ? '\r' : ' ');
        }
        // The length is a reference to another object, so the dictionary can be written before the
        // size of the compressed data is known.
        EXPECT_NE(text.find("/Length 1 0 R\r>>\rstream\r\n"), std::string::npos);
        // The recorded start must be the offset right behind the "stream" line, where the first
        // data byte will go.
        EXPECT_EQ(session->objects.streamStart, text.size());
    }
}

// ---- The PNG output filter -------------------------------------------------------

std::string png_chunk(const char* type, const std::string& payload) {
    // Builds length, type, payload and checksum in PNG order. The length counts the payload alone,
    // so a chunk is always 12 bytes longer than its payload.
    std::string chunk;
    const auto length = static_cast<uint32_t>(payload.size());
    // Most significant byte first, the cast keeping the low eight bits of each shift: 700 becomes
    // 00 00 02 BC.
    for (int shift = 24; shift >= 0; shift -= 8) chunk += static_cast<char>(length >> shift);
    chunk += type;
    chunk += payload;
    // Four bytes in the checksum's place. They need not match the data for these tests, since the
    // filter is expected to drop them.
    chunk += "CRC!";
    return chunk;
}

// The parser has to carry its position between calls, because a call may end anywhere, even inside
// a length or a checksum. The empty IDAT between two filled ones checks that a zero length leads
// straight on to the checksum and the next chunk.
TEST(FilterPngOutput, PassesExactlyTheDataPayloadsWhateverTheSplit) {
    std::mt19937 random(11);
    std::string idat1(700, '\0'), idat2(3, '\0');
    for (char& c : idat1) c = static_cast<char>(random());
    for (char& c : idat2) c = static_cast<char>(random());
    const std::string png =
        std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", std::string(13, 'h')) +
        png_chunk("PLTE", std::string(6, 'p')) + png_chunk("IDAT", idat1) + png_chunk("IDAT", "") +
        png_chunk("IDAT", idat2) + png_chunk("IEND", "");
    // The whole input is 802 bytes. Single bytes cut every field, 8 matches the signature and a
    // chunk's length plus type, 12 matches an empty chunk, and the last size passes everything in
    // one call.
    for (const size_t piece : {size_t{1}, size_t{3}, size_t{7}, size_t{8}, size_t{12}, size_t{13},
                               size_t{64}, size_t{701}, png.size()}) {
        auto session = memory_session(header_of(4, 4, 8));
        // The signature is no chunk, so its eight bytes have to be counted off before the first
        // length is read.
        flate_state(*session).pngSignatureRemaining = 8;
        for (size_t at = 0; at < png.size(); at += piece) {
            const size_t count = std::min(piece, png.size() - at);
            EXPECT_EQ(filter_png_output(*session, reinterpret_cast<const uint8_t*>(png.data()) + at,
                                        count),
                      1);
            // The flag must be down again after each call, including calls that stop in the middle
            // of a payload.
            EXPECT_FALSE(session->encoder.inStreamData);
        }
        EXPECT_EQ(memory_file().bytes, idat1 + idat2) << "pieces of " << piece;
    }
}

// A failed write must come back as 204 instead of 1 and be reported exactly once, with the session
// as its datum.
TEST(FilterPngOutput, ShortWriteIsReportedWithCode3) {
    // Drops errors left by earlier tests, which would upset the count of one below.
    host::take_errors();
    PluginInfo info{0, host::record_error};
    VRXDLget_ext(&info);
    auto session = memory_session(header_of(4, 4, 8));
    memory_file().failWrite = 1;
    // The input starts directly at a chunk header, so the signature counter is left alone here.
    const std::string png = png_chunk("IDAT", "abcdef");
    EXPECT_EQ(filter_png_output(*session, reinterpret_cast<const uint8_t*>(png.data()), png.size()),
              204);
    const auto errors = host::take_errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, VRXDL_ERR_IMAGE_WRITE);
    EXPECT_EQ(errors[0].datum, session.get());
    // Registering a null callback detaches the recorder, so later tests do not inherit it.
    info.errorCallback = nullptr;
    VRXDLget_ext(&info);
}

// ---- Rows behind the predictors ----------------------------------------------------

struct FlateExport {
    std::string dictionary;
    std::vector<uint8_t> rows;  // decompressed image stream
    // Stays -1 when the stream is too short to hold the two header bytes, a value no case expects.
    int level = -1;             // FLEVEL of the zlib header
};

// Runs a complete export and takes the image stream apart. It adds "PDF_COMPRESS" to the caller's
// options, so these should not be reused for another coding. The checks use EXPECT because ASSERT
// cannot be used in a function that returns a value.
FlateExport export_flate(TestImage& image, host::Options& options) {
    TempDir dir;
    const std::string path = dir.file("f.pdf");
    options.text("PDF_COMPRESS", "FLATE");
    const host::ExportRun run = export_image(plugin(), path, image, &options, 3);
    EXPECT_EQ(run.endResult, VRXDL_DONE);
    const std::string pdf = read_file(path);
    FlateExport decoded;
    decoded.dictionary = dictionary_with(pdf, "/Subtype /Image");
    const std::string data = stream_with(pdf, "/Subtype /Image");
    // FLEVEL is the top two bits of the second zlib byte: 0x9C gives 2 and 0xDA gives 3.
    if (data.size() >= 2) decoded.level = static_cast<uint8_t>(data[1]) >> 6;
    decoded.rows = inflate(data);
    return decoded;
}

// Inflating removes only the deflate layer, so each row still has its filter byte in front and,
// where that is not 0, differences instead of samples.
TEST(FlateRows, FilterBytesAndSamples) {
    struct Case {
        uint16_t bits;
        int32_t width;
        const char* filter;
        int colorType;
        int predictor;
        bool filtered;  // filter types other than 0 may appear
    };
    const Case cases[] = {{8, 100, nullptr, -1, 10, false}, {24, 100, "PAETH", -1, 14, true},
                          {1, 10, "SUB", -1, 10, false},    {4, 7, "UP", -1, 10, false},
                          {8, 33, "UP", 0, 12, true},       {24, 5, "NONE", -1, 10, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bits) + " bits, " + (c.filter ? c.filter : "no filter"));
        // Smooth content so that filtering pays off.
        TestImage image = random_image(c.width, 50, c.bits, c.bits == 24 ? 0 : (1u << c.bits), 2);
        const uint32_t rowSize = host::row_size(c.width, c.bits);
        // Each byte is one more than the byte above it, so Up turns a row into ones. The largest
        // value stays below 256, so nothing wraps.
        if (c.filtered)
            for (size_t i = 0; i < image.topDown.size(); ++i)
                image.topDown[i] = static_cast<uint8_t>((i % rowSize) / 3 + (i / rowSize));
        // Must follow the overwrite above, or the expected colours would belong to the earlier
        // random content.
        compute_expected_rgb(image);
        host::Options options;
        if (c.filter) options.text("PNG_FILTER", c.filter);
        if (c.colorType >= 0) options.byte("COLORTYPE", static_cast<uint8_t>(c.colorType));
        const FlateExport decoded = export_flate(image, options);
        EXPECT_NE(decoded.dictionary.find("/Predictor " + std::to_string(c.predictor) +
                                          "  /Colors " + (c.bits == 24 ? "3" : "1")),
                  std::string::npos)
            << decoded.dictionary;
        // Bytes that hold pixels, rounded up, without the bitmap's row padding: 10 pixels at 1 bit
        // take 2 bytes, and 7 pixels at 4 bits take 4.
        const size_t rowBytes = (static_cast<size_t>(c.width) * c.bits + 7) / 8;
        ASSERT_EQ(decoded.rows.size(), 50 * (rowBytes + 1));
        bool sawFilter = false;
        for (size_t y = 0; y < 50; ++y) {
            const uint8_t type = decoded.rows[y * (rowBytes + 1)];
            ASSERT_LE(type, 4);
            sawFilter |= type != 0;
            // Filtered rows hold differences and 24-bit rows have their channels swapped, so
            // neither can be compared byte for byte with the bitmap.
            if (type != 0 || c.bits == 24) continue;
            // Unfiltered rows hold the bitmap's bytes as they are.
            EXPECT_EQ(std::memcmp(&decoded.rows[y * (rowBytes + 1) + 1],
                                  image.topDown.data() + y * rowSize, rowBytes),
                      0);
        }
        // Works both ways: a filtered case needs at least one row with a nonzero type, and an
        // unfiltered case must have none.
        EXPECT_EQ(sawFilter, c.filtered);
        if (c.bits == 24 && !c.filtered) {
            // Stored blue, green, red; decoded red, green, blue.
            EXPECT_EQ(decoded.rows[1], image.topDown[2]);
            EXPECT_EQ(decoded.rows[3], image.topDown[0]);
        }
    }
}

// FLEVEL is coarser than the level itself: zlib writes 3 for levels 7 to 9 and 0 for levels 0 and
// 1. The cases thus prove the range a level falls in, not its exact number.
TEST(FlateRows, CompressionLevelOption) {
    struct Case {
        std::function<void(host::Options&)> set;
        int level;  // zlib header FLEVEL: 0 fastest, 2 default, 3 maximum
    };
    const Case cases[] = {
        {[](host::Options&) {}, 2},
        {[](host::Options& o) { o.byte("PNG_COMPRESS", 9); }, 3},
        {[](host::Options& o) { o.word("PNG_COMPRESS", 1); }, 0},
        {[](host::Options& o) { o.number("PNG_COMPRESS", 0); }, 3},  // outside 1..9: 8
        {[](host::Options& o) { o.number("PNG_COMPRESS", 12); }, 3},
        {[](host::Options& o) { o.text("PNG_COMPRESS", "NONE"); }, 0},
        {[](host::Options& o) { o.text("PNG_COMPRESS", "MAXIMUM"); }, 3},
        {[](host::Options& o) { o.text("PNG_COMPRESS", "maximum"); }, 2},
        {[](host::Options& o) {
             // With an extra bit in the kind the value is not accepted as text, so the default
             // level applies although the bytes spell NONE.
             o.raw("PNG_COMPRESS", VRXDL_KIND_TEXT | 1, {'N', 'O', 'N', 'E', 0});
         },
         2},
        // Only the text up to its terminating zero counts, not what follows it.
        {[](host::Options& o) {
             o.raw("PNG_COMPRESS", VRXDL_KIND_TEXT, {'N', 'O', 'N', 'E', 0, 0, 0});
         },
         0},
        {[](host::Options& o) {
             o.raw("PNG_COMPRESS", VRXDL_KIND_TEXT, {'N', 'O', 'N', 'E', 0, 'X'});
         },
         0},
        {[](host::Options& o) {
             o.raw("PNG_COMPRESS", VRXDL_KIND_TEXT, {'M', 'A', 'X', 'I', 'M', 'U', 'M', 0, 7});
         },
         3},
        {[](host::Options& o) {
             // The whole text has to match: NONEX begins with NONE but still gets the default.
             o.raw("PNG_COMPRESS", VRXDL_KIND_TEXT, {'N', 'O', 'N', 'E', 'X', 0});
         },
         2},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        TestImage image = random_image(40, 40, 24, 0, 3);
        host::Options options;
        cases[i].set(options);
        EXPECT_EQ(export_flate(image, options).level, cases[i].level);
    }
}

// ---- Indices beyond the colour table -------------------------------------------

// The lookup table covers every index: those from biClrUsed on show black, 255
// white. Such rows are valid on every path, Flate included.
TEST(OutOfTableIndices, ShowTheLookupTablesColours) {
    struct Case {
        uint16_t bits;
        // Number of real colours. With 1, index 0 comes from the palette, 1 to 254 show black and
        // 255 white; at 4 bits the white entry is out of reach, so 10 to 15 are all black.
        size_t used;
        const char* coding;
    };
    const Case cases[] = {{8, 200, "FLATE"},
                          {8, 200, "LZWDecode"},
                          {4, 10, "FLATE"},
                          {4, 10, "LZWDecode"},
                          {8, 1, "FLATE"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bits) + " bpp, " + std::to_string(c.used) + " colours, " +
                     c.coding);
        // Every index of the depth appears, those beyond the table included.
        TestImage image = random_image(32, 16, c.bits, c.used, 5);
        const uint32_t rowSize = host::row_size(image.width, image.bits);
        for (int32_t y = 0; y < image.height; ++y)
            for (int32_t x = 0; x < image.width; ++x) {
                // Counts through the pixels: 32 * 16 = 512 of them run through all 256 byte values
                // twice, or through the 16 nibble values 32 times.
                const auto index = static_cast<uint8_t>((y * image.width + x) % (1u << c.bits));
                uint8_t* row = image.topDown.data() + static_cast<size_t>(y) * rowSize;
                // At 4 bits the left pixel of a pair is the high nibble. Each write masks out its
                // own half and keeps the other, so indices 2 and 3 end up as 0x23.
                if (c.bits == 8)
                    row[x] = index;
                else
                    row[x / 2] = static_cast<uint8_t>(x % 2 == 0 ? (row[x / 2] & 0x0F) | index << 4
                                                                 : (row[x / 2] & 0xF0) | index);
            }
        compute_expected_rgb(image);
        TempDir dir;
        const std::string pdf = dir.file("indices.pdf");
        host::Options options;
        options.text("PDF_COMPRESS", c.coding);
        const host::ExportRun run = export_image(plugin(), pdf, image, &options, 5);
        ASSERT_TRUE(run.started);
        EXPECT_EQ(run.endResult, VRXDL_DONE);
        EXPECT_TRUE(host::take_errors().empty());
        // Four independent readers have to agree, so a file that just one of them tolerates does
        // not pass.
        const Decoded decoded[] = {poppler_image(pdf, dir), mupdf_page(pdf, dir),
                                   ghostscript_page(pdf, dir), pdfjs_image(pdf)};
        for (const Decoded& reader : decoded) {
            ASSERT_TRUE(reader.ok) << reader.message;
            EXPECT_TRUE(reader.rgb == image.expectedRgb) << reader.message;
        }
    }
}

// ---- Filtered index bytes -----------------------------------------------------

// A host may hand an 8-bit page to libpng as gray bytes ("COLORTYPE" 0) so that
// its rows are filtered, which libpng never does for palette rows; the PDF keeps
// its indexed colour space, and PNG predictors work on bytes, so every reader
// must undo the filters back to the very indices.
TEST(FilteredIndexRows, DecodeToTheSameColoursInEveryReader) {
    // The odd width makes the bitmap's stride differ from the 61 bytes of pixels, so padding that
    // slipped into the stream would break the size check.
    TestImage image = random_image(61, 40, 8, 256, 11);
    const uint32_t rowSize = host::row_size(image.width, 8);
    // Runs that filtering pays off on, and noise, so that rows get several filters.
    for (int32_t y = 0; y < image.height; ++y)
        for (int32_t x = 0; x < image.width; ++x)
            if (y % 3 != 0)
                image.topDown[static_cast<size_t>(y) * rowSize + static_cast<size_t>(x)] =
                    static_cast<uint8_t>(x * 3 + y);
    compute_expected_rgb(image);
    TempDir dir;
    const std::string pdf = dir.file("filtered.pdf");
    host::Options options;
    options.text("PDF_COMPRESS", "FLATE").text("PNG_FILTER", "PAETH").number("COLORTYPE", 0);
    const host::ExportRun run = export_image(plugin(), pdf, image, &options, 7);
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.endResult, VRXDL_DONE);
    EXPECT_TRUE(host::take_errors().empty());
    const std::string file = read_file(pdf);
    // The dictionary names Paeth, yet with any PNG predictor the byte in front of each row decides
    // how that row is undone, so mixed filters remain valid.
    EXPECT_NE(dictionary_with(file, "/FlateDecode").find("/Predictor 14"), std::string::npos);
    EXPECT_NE(dictionary_with(file, "/FlateDecode").find("/Indexed"), std::string::npos);
    const std::vector<uint8_t> rows = inflate(stream_with(file, "/FlateDecode"));
    // One filter byte and 61 indices per row: 40 * 62 = 2480.
    ASSERT_EQ(rows.size(), static_cast<size_t>(image.height) * (image.width + 1));
    std::set<uint8_t> filters;
    for (int32_t y = 0; y < image.height; ++y)
        filters.insert(rows[static_cast<size_t>(y) * (image.width + 1)]);
    // Guards the test itself: if all rows had one filter type, the readers' agreement would say
    // little about undoing filters.
    EXPECT_GE(filters.size(), 2u) << "the rows were not filtered";
    const Decoded decoded[] = {poppler_image(pdf, dir), mupdf_page(pdf, dir),
                               ghostscript_page(pdf, dir), pdfjs_image(pdf)};
    for (const Decoded& reader : decoded) {
        ASSERT_TRUE(reader.ok) << reader.message;
        EXPECT_TRUE(reader.rgb == image.expectedRgb) << reader.message;
    }
}

// ---- Progress ------------------------------------------------------------------------

std::vector<int32_t> reportedPercentages;
// Checks the fixed arguments on each call and stores the percentage in a list shared by the whole
// test, which has to be cleared before each scenario.
int32_t record_percentage(int32_t zero, int32_t percent, uintptr_t userData) {
    EXPECT_EQ(zero, 0);
    EXPECT_EQ(userData, 0xABCDu);
    reportedPercentages.push_back(percent);
    return 0;
}

TEST(Progress, ReportsWhenMoreThanTheStepHasGathered) {
    ProgressRecord progress{};
    progress.step = 1000;
    progress.total = 4000;
    progress.userData = 0xABCD;
    progress.progressCallback = record_percentage;
    reportedPercentages.clear();
    // Pending reaches 400, 800, then 1200, which exceeds 1000: it moves into done, 1200 of 4000 is
    // reported as 30, and gathering restarts at zero. The sixth row reports 60, and the seventh
    // stays pending.
    for (int row = 0; row < 7; ++row) advance_progress(&progress, 400);
    EXPECT_EQ(reportedPercentages, (std::vector<int32_t>{30, 60}));
    // Done moves only when the step is exceeded, so it trails the 2800 bytes passed in by the 400
    // still pending.
    EXPECT_EQ(progress.done, 2400);
    EXPECT_EQ(progress.pending, 400);

    // Long rows count as 32,767 bytes; the percentage does not overflow.
    progress = ProgressRecord{};
    progress.total = 100000;
    progress.userData = 0xABCD;
    progress.progressCallback = record_percentage;
    // With a step of zero the next call reports at once. 30032767 * 100 exceeds a 32-bit integer,
    // so the percentage needs wider arithmetic; divided by 100000 it is cut down to 30032, not
    // capped at 100.
    progress.done = 30000000;
    reportedPercentages.clear();
    advance_progress(&progress, 40000);
    EXPECT_EQ(progress.done, 30032767);
    EXPECT_EQ(reportedPercentages, std::vector<int32_t>{30032});

    // No callback, or no total: the counters still move, nothing is called.
    for (const bool withCallback : {false, true}) {
        progress = ProgressRecord{};
        progress.progressCallback = withCallback ? record_percentage : nullptr;
        // A zero total cannot serve as a divisor, so no percentage is reported even when a
        // callback is set.
        progress.total = 0;
        reportedPercentages.clear();
        advance_progress(&progress, 10);
        EXPECT_EQ(progress.done, 10);
        EXPECT_TRUE(reportedPercentages.empty());
    }
}

}  // namespace
