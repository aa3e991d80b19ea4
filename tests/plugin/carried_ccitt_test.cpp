// CCITT fax data handed over by the host ("CCITT_DATA") and carried into the
// page unchanged: the stream is the strip libtiff coded, readers decode it to
// the pixels libtiff decodes, and data that does not decode to the page's rows
// is refused with code 5 before the target is touched.
#include <gtest/gtest.h>

#include <tiffio.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "encode/ccitt_check.h"
#include "test_support.h"

using namespace testing_support;

namespace {

// Codes a drawn picture with libtiff, hands the raw fax strip to the plug-in and checks what
// becomes of it. A FaxRecipe says how make_fax codes the picture and, through carry and
// export_fax, what the host claims about the data; the two agree in the reader tests and are set
// against each other in the refusal tests. Accepted strips have to appear byte for byte in the PDF
// and decode in four readers to the pixels of shown_pixels. The last test calls the data check
// directly with shortened strips.
struct FaxRecipe {
    const char* name;
    int32_t width, height;
    uint16_t compression;  // COMPRESSION_CCITTFAX3 or COMPRESSION_CCITTFAX4
    uint32_t group3Options;
    bool whiteFirst;  // the host's table: white for 0 bits, else black
};

// Shapes with edges in every direction, a width that is no multiple of 8.
bool ink_at(int32_t x, int32_t y) {
    return ((x / 7 + y / 5) % 3 == 0) || (x > 2 * y && x < 2 * y + 9) || (x * x + y * y) % 97 < 11;
}

// The picture's rows, 1 bits for ink, and the single strip libtiff codes them to.
struct Fax {
    std::vector<uint8_t> rows;  // top-down, bytes per row as TIFF packs them
    // The coded bytes as they stand in the TIFF. Stays empty when the file cannot be opened, which
    // callers have to check.
    std::string strip;
};

// A bilevel picture in one strip, coded as the recipe says.
void set_fax_fields(TIFF* tiff, const FaxRecipe& recipe) {
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(recipe.width));
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(recipe.height));
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, recipe.compression);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(recipe.height));
    if (recipe.compression == COMPRESSION_CCITTFAX3)
        TIFFSetField(tiff, TIFFTAG_GROUP3OPTIONS, recipe.group3Options);
}

// The one strip libtiff codes the rows to.
std::string strip_from_rows(const FaxRecipe& recipe, const std::vector<uint8_t>& rows,
                            const TempDir& dir) {
    const size_t rowBytes = (static_cast<size_t>(recipe.width) + 7) / 8;
    std::string strip;
    const std::string path = dir.file(std::string(recipe.name) + ".tif");
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    if (tiff == nullptr) return strip;
    set_fax_fields(tiff, recipe);
    for (int32_t y = 0; y < recipe.height; ++y)
        TIFFWriteScanline(tiff, const_cast<uint8_t*>(&rows[y * rowBytes]), static_cast<uint32_t>(y),
                          0);
    TIFFClose(tiff);
    tiff = TIFFOpen(path.c_str(), "r");
    if (tiff == nullptr) return strip;
    const tmsize_t size = TIFFRawStripSize(tiff, 0);
    strip.resize(static_cast<size_t>(size));
    TIFFReadRawStrip(tiff, 0, strip.data(), size);
    TIFFClose(tiff);
    return strip;
}

Fax make_fax(const FaxRecipe& recipe, const TempDir& dir) {
    Fax fax;
    const size_t rowBytes = (static_cast<size_t>(recipe.width) + 7) / 8;
    fax.rows.assign(rowBytes * recipe.height, 0);
    for (int32_t y = 0; y < recipe.height; ++y)
        for (int32_t x = 0; x < recipe.width; ++x)
            if (ink_at(x, y))
                fax.rows[y * rowBytes + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    fax.strip = strip_from_rows(recipe, fax.rows, dir);
    return fax;
}

const uint8_t* bytes_of(const std::string& text) {
    return reinterpret_cast<const uint8_t*>(text.data());
}

// Describes the data as the recipe claims it, whether or not that is true of the strip. Group 4
// gets no further options, so the data alone stands for it. The options receive a pointer into
// strip, which callers keep alive until the export has run.
void carry(host::Options& options, const std::string& strip, const FaxRecipe& recipe) {
    options.borrowed("CCITT_DATA", 0, bytes_of(strip), static_cast<uint32_t>(strip.size()));
    if (recipe.compression == COMPRESSION_CCITTFAX3) {
        options.number("CCITT_GROUP", 3);
        if (recipe.group3Options & GROUP3OPT_2DENCODING) options.flag("CCITT_2D", 1);
        if (recipe.group3Options & GROUP3OPT_FILLBITS) options.flag("CCITT_BYTE_ALIGN", 1);
    }
}

std::vector<RGBQUAD> table(bool whiteFirst) {
    const RGBQUAD black{0, 0, 0, 0}, white{255, 255, 255, 0};
    return whiteFirst ? std::vector<RGBQUAD>{white, black} : std::vector<RGBQUAD>{black, white};
}

host::ExportRun export_fax(const std::string& pdf, const FaxRecipe& recipe,
                           const host::Options& options, uint16_t bits = 1) {
    host::BitmapInfo bitmap(recipe.width, recipe.height, bits, table(recipe.whiteFirst));
    host::ExportRequest request;
    request.path = pdf;
    request.bitmap = &bitmap;
    request.options = &options;
    return host::run_export(plugin(), request);
}

// The page as the host's table shows the rows: RGB, top-down.
std::vector<uint8_t> shown_pixels(const FaxRecipe& recipe, const Fax& fax) {
    const size_t rowBytes = (static_cast<size_t>(recipe.width) + 7) / 8;
    std::vector<uint8_t> rgb;
    for (int32_t y = 0; y < recipe.height; ++y)
        for (int32_t x = 0; x < recipe.width; ++x) {
            const bool one = (fax.rows[y * rowBytes + x / 8] >> (7 - x % 8)) & 1;
            const uint8_t level = (one != recipe.whiteFirst) ? 255 : 0;
            rgb.insert(rgb.end(), {level, level, level});
        }
    return rgb;
}

const FaxRecipe kRecipes[] = {
    {"group4", 203, 57, COMPRESSION_CCITTFAX4, 0, true},
    {"group4_black_first", 203, 57, COMPRESSION_CCITTFAX4, 0, false},
    {"group3_1d", 131, 40, COMPRESSION_CCITTFAX3, 0, true},
    {"group3_2d", 131, 40, COMPRESSION_CCITTFAX3, GROUP3OPT_2DENCODING, true},
    {"group3_1d_byte_aligned", 131, 40, COMPRESSION_CCITTFAX3, GROUP3OPT_FILLBITS, false},
    {"group3_2d_byte_aligned", 99, 33, COMPRESSION_CCITTFAX3,
     GROUP3OPT_2DENCODING | GROUP3OPT_FILLBITS, true},
    // More than one piece of the output stage.
    {"group4_several_pieces", 2480, 400, COMPRESSION_CCITTFAX4, 0, true},
};

class CarriedFaxReaders : public ::testing::TestWithParam<FaxRecipe> {};

void PrintTo(const FaxRecipe& recipe, std::ostream* out) {
    *out << recipe.name;
}

TEST_P(CarriedFaxReaders, StreamIsTheStripAndReadersDecodeItsPixels) {
    const FaxRecipe recipe = GetParam();
    TempDir dir;
    const Fax fax = make_fax(recipe, dir);
    ASSERT_FALSE(fax.strip.empty());
    const std::string pdf = dir.file("carried.pdf");
    host::Options options;
    carry(options, fax.strip, recipe);
    host::take_errors();
    const host::ExportRun run = export_fax(pdf, recipe, options);
    EXPECT_TRUE(run.started);
    EXPECT_EQ(run.endResult, VRXDL_DONE);
    EXPECT_TRUE(host::take_errors().empty());
    const std::string file = read_file(pdf);
    EXPECT_EQ(stream_with(file, "/Subtype /Image"), fax.strip);
    EXPECT_NE(dictionary_with(file, "/Subtype /Image").find("/Filter /CCITTFaxDecode"),
              std::string::npos);
    EXPECT_EQ(qpdf_check(pdf).status, 0) << qpdf_check(pdf).output;
    const std::vector<uint8_t> expected = shown_pixels(recipe, fax);
    const std::vector<ReaderPage> readers = every_reader_page(pdf, dir);
    for (const ReaderPage& reader : readers) {
        ASSERT_TRUE(reader.decoded.ok) << reader.name << ": " << reader.decoded.message;
        EXPECT_EQ(reader.decoded.width, recipe.width) << reader.name;
        EXPECT_EQ(reader.decoded.height, recipe.height) << reader.name;
        EXPECT_TRUE(reader.decoded.rgb == expected) << reader.name << " decodes other pixels";
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, CarriedFaxReaders, ::testing::ValuesIn(kRecipes),
                         [](const ::testing::TestParamInfo<FaxRecipe>& param) {
                             // The names consist of letters, digits and underscores, as gtest
                             // requires; make_fax uses them for its TIFF files too.
                             return std::string(param.param.name);
                         });

// ---- Refused -------------------------------------------------------------------------

TEST(CarriedFax, DataThatDoesNotFitIsRefusedWithCode5AndNoChange) {
    TempDir dir;
    const FaxRecipe g4 = kRecipes[0], g3 = kRecipes[2];
    const Fax fax4 = make_fax(g4, dir), fax3 = make_fax(g3, dir);
    ASSERT_FALSE(fax4.strip.empty());
    ASSERT_FALSE(fax3.strip.empty());
    struct Bad {
        const char* name;
        FaxRecipe recipe;  // what the host says
        std::string data;
        uint16_t bits = 1;
        const char* extra = nullptr;  // a flag the host adds
    };
    FaxRecipe taller = g4, wider = g4, narrower = g4, asGroup3 = g3, asGroup4 = g4;
    taller.height += 1;
    wider.width += 16;
    narrower.width -= 16;
    asGroup3.compression = COMPRESSION_CCITTFAX3;
    asGroup4.width = g3.width;
    asGroup4.height = g3.height;
    const Bad cases[] = {
        {"more rows than the data holds", taller, fax4.strip},
        {"wider than the data", wider, fax4.strip},
        {"narrower than the data", narrower, fax4.strip},
        {"cut in half", g4, fax4.strip.substr(0, fax4.strip.size() / 2)},
        {"one byte", g4, fax4.strip.substr(0, 1)},
        {"not fax data", g4, std::string(600, '\0')},
        {"Group 4 data said to be Group 3", asGroup3, fax4.strip},
        {"Group 3 data said to be Group 4", asGroup4, fax3.strip},
        {"a page of 8-bit rows", g4, fax4.strip, 8},
        {"Group 4 said to be byte-aligned", g4, fax4.strip, 1, "CCITT_BYTE_ALIGN"},
        {"both JPEG and fax data", g4, fax4.strip, 1, "JPEG_DATA"},
    };
    const std::string fresh = dir.file("fresh.pdf"), existing = dir.file("existing.pdf");
    TestImage first = random_image(10, 10, 24, 0, 9);
    export_image(plugin(), existing, first);
    const std::string before = read_file(existing);
    for (const Bad& bad : cases) {
        SCOPED_TRACE(bad.name);
        for (const std::string& target : {fresh, existing}) {
            host::Options options;
            carry(options, bad.data, bad.recipe);
            if (bad.extra != nullptr && std::strcmp(bad.extra, "JPEG_DATA") == 0)
                options.borrowed("JPEG_DATA", 0, bytes_of(bad.data),
                                 static_cast<uint32_t>(bad.data.size()));
            else if (bad.extra != nullptr)
                options.flag(bad.extra, 1);
            host::take_errors();
            const host::ExportRun run = export_fax(target, bad.recipe, options, bad.bits);
            EXPECT_FALSE(run.started);
            EXPECT_EQ(codes(host::take_errors()), std::vector<int32_t>{VRXDL_ERR_DEPTH});
        }
        EXPECT_FALSE(file_exists(fresh));
        std::remove(fresh.c_str());
        EXPECT_TRUE(read_file(existing) == before) << "the file changed";
    }
    for (const uint32_t group : {0u, 2u, 5u}) {
        SCOPED_TRACE(group);
        host::Options options;
        carry(options, fax4.strip, g4);
        options.number("CCITT_GROUP", group);
        host::take_errors();
        EXPECT_FALSE(export_fax(fresh, g4, options).started);
        EXPECT_EQ(codes(host::take_errors()), std::vector<int32_t>{VRXDL_ERR_DEPTH});
    }
    host::Options missing;
    missing.missing_value("CCITT_DATA");
    host::take_errors();
    EXPECT_FALSE(export_fax(fresh, g4, missing).started);
    EXPECT_EQ(codes(host::take_errors()), std::vector<int32_t>{VRXDL_ERR_DEPTH});
    EXPECT_FALSE(file_exists(fresh));
}

// The check reads nothing past the data: every cut of a strip is decoded from
// an exact-size copy (AddressSanitizer sees any read beyond it), and the cuts
// that lose rows are refused.
TEST(CarriedFax, EveryCutIsCheckedWithinItsLength) {
    TempDir dir;
    const FaxRecipe recipe = kRecipes[0];
    const Fax fax = make_fax(recipe, dir);
    const CcittLayout layout{-1, false, static_cast<uint32_t>(recipe.width),
                             static_cast<uint32_t>(recipe.height)};
    ASSERT_TRUE(
        ccitt_data_decodes(bytes_of(fax.strip), static_cast<uint32_t>(fax.strip.size()), layout));
    for (size_t length = 0; length + 8 < fax.strip.size(); ++length) {
        std::vector<uint8_t> cut(fax.strip.begin(), fax.strip.begin() + static_cast<long>(length));
        EXPECT_FALSE(ccitt_data_decodes(cut.data(), static_cast<uint32_t>(cut.size()), layout))
            << length;
    }
}

// ---- Codes that libtiff decodes and readers draw otherwise ------------------------

// A strip spelled as its codes: words of bits, first bit first, the last byte
// filled with zeros, then zero bytes up to `length`.
std::string strip_of(const std::string& words, size_t length = 0) {
    std::string strip;
    int used = 0;
    std::istringstream in(words);
    std::string word;
    while (in >> word)
        for (const char bit : word) {
            if (used % 8 == 0) strip.push_back('\0');
            if (bit == '1') strip.back() = static_cast<char>(strip.back() | (0x80 >> (used % 8)));
            ++used;
        }
    if (strip.size() < length) strip.resize(length, '\0');
    return strip;
}

bool gLibtiffComplained = false;
void note_libtiff(const char* /*module*/, const char* /*format*/, va_list /*arguments*/) {
    gLibtiffComplained = true;
}

// The rows libtiff's decoder gives for the strip, and whether it said a word.
struct LibtiffRows {
    Fax fax;
    bool complained = true;
};

LibtiffRows libtiff_rows(const FaxRecipe& recipe, const std::string& strip, const TempDir& dir) {
    LibtiffRows decoded;
    const std::string path = dir.file("raw.tif");
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    if (tiff == nullptr) return decoded;
    set_fax_fields(tiff, recipe);
    TIFFWriteRawStrip(tiff, 0, const_cast<char*>(strip.data()),
                      static_cast<tmsize_t>(strip.size()));
    TIFFClose(tiff);
    const TIFFErrorHandler error = TIFFSetErrorHandler(note_libtiff);
    const TIFFErrorHandler warning = TIFFSetWarningHandler(note_libtiff);
    gLibtiffComplained = false;
    tiff = TIFFOpen(path.c_str(), "r");
    if (tiff != nullptr) {
        const size_t rowBytes = (static_cast<size_t>(recipe.width) + 7) / 8;
        decoded.fax.rows.assign(rowBytes * recipe.height, 0);
        for (int32_t y = 0; y < recipe.height; ++y)
            if (TIFFReadScanline(tiff, &decoded.fax.rows[y * rowBytes], static_cast<uint32_t>(y),
                                 0) != 1)
                gLibtiffComplained = true;
        TIFFClose(tiff);
        decoded.complained = gLibtiffComplained;
    }
    TIFFSetErrorHandler(error);
    TIFFSetWarningHandler(warning);
    return decoded;
}

// Codes of the fax codings, enough to spell the cases below.
const char* const kEol = "000000000001";
const char* const kV0 = "1";
const char* const kHorizontal = "001";
const char* const kVl2 = "000010";
const char* const kWhite0 = "00110101";
const char* const kWhite4 = "1011";
const char* const kWhite16 = "101010";
const char* const kBlack0 = "0000110111";
const char* const kBlack2 = "11";
const char* const kBlack4 = "011";

std::string words(std::initializer_list<const char*> codes) {
    std::string text;
    for (const char* code : codes) text += std::string(code) + " ";
    return text;
}

// A page of 16 columns whose rows all are white, in the recipe's coding.
std::string white_rows(const FaxRecipe& recipe) {
    std::string text;
    for (int32_t y = 0; y < recipe.height; ++y) {
        if (recipe.compression == COMPRESSION_CCITTFAX4)
            text += words({kV0});
        else if (recipe.group3Options & GROUP3OPT_2DENCODING)
            text += words({kEol, "1", kWhite16});
        else
            text += words({kEol, kWhite16});
    }
    return text;
}

// The page the plug-in writes for a strip of white rows, with the strip's bytes
// put in its image stream's place: the file a carried strip made before.
std::string carried_anyway(const FaxRecipe& recipe, const std::string& strip, const TempDir& dir) {
    const std::string white = strip_of(white_rows(recipe), strip.size());
    EXPECT_EQ(white.size(), strip.size()) << "make the white page no longer than the case";
    const std::string pdf = dir.file("carried_anyway.pdf");
    host::Options options;
    carry(options, white, recipe);
    const host::ExportRun run = export_fax(pdf, recipe, options);
    EXPECT_EQ(run.endResult, VRXDL_DONE);
    std::string file = read_file(pdf);
    const size_t at = file.find("stream\r\n", file.find("/Subtype /Image"));
    if (at == std::string::npos) return pdf;
    EXPECT_EQ(file.compare(at + 8, white.size(), white), 0);
    file.replace(at + 8, strip.size(), strip);
    write_file(pdf, file);
    return pdf;
}

struct Misdrawn {
    const char* name;
    FaxRecipe recipe;
    std::string codes;
    CcittFault fault;
    bool libtiffQuiet = true;  // else libtiff refused it before: the case shows it still is
};

CcittLayout layout_of(const FaxRecipe& recipe) {
    const bool group4 = recipe.compression == COMPRESSION_CCITTFAX4;
    return {group4                                          ? -1
            : (recipe.group3Options & GROUP3OPT_2DENCODING) ? 1
                                                            : 0,
            (recipe.group3Options & GROUP3OPT_FILLBITS) != 0, static_cast<uint32_t>(recipe.width),
            static_cast<uint32_t>(recipe.height)};
}

// Each case is data that libtiff decodes without a word but that at least one
// PDF reader draws otherwise: carried, it would have shown other pixels than the
// TIFF's. The check refuses each, and says why.
TEST(CarriedFax, CodesThatReadersDrawOtherwiseAreRefused) {
    const FaxRecipe g4{"g4", 16, 4, COMPRESSION_CCITTFAX4, 0, true};
    const FaxRecipe g3{"g3", 16, 4, COMPRESSION_CCITTFAX3, 0, true};
    // Each case is a bad row, a row of vertical codes that reads the bad one as
    // its reference (where libtiff and the readers part) and rows of
    // horizontal codes, which look at no reference.
    const std::string white = words({kHorizontal, kWhite16, kBlack0});
    const std::string end = white + words({kEol, kEol});
    const Misdrawn cases[] = {
        {"a horizontal code of two empty runs", g4,
         words({kHorizontal, kWhite0, kBlack0, kV0, kV0, kV0}) + white + end, CcittFault::EmptyRun},
        {"an empty white run inside a row", g4,
         words({kHorizontal, kWhite4, kBlack4, kHorizontal, kWhite0, kBlack4, kV0, kV0, kV0, kV0}) +
             white + end,
         CcittFault::EmptyRun},
        {"an empty black run inside a row", g4,
         words({kHorizontal, kWhite4, kBlack0, kV0, kV0, kV0}) + white + end, CcittFault::EmptyRun},
        {"a vertical code onto the element before it", g4,
         words({kHorizontal, kWhite4, kBlack2, kV0, kV0, kVl2, kV0, kV0}) + end,
         CcittFault::Backwards},
        {"junk bits before an end-of-line code", g3,
         words({kEol, kWhite16, "1", kEol, kWhite16, "1", kEol, kWhite16, kEol, kWhite16}),
         CcittFault::JunkBeforeEndOfLine},
        {"a first row without its end-of-line code", g3,
         words({kWhite4, kBlack4, "10011", kEol, kWhite16, kEol, kWhite16, kEol, kWhite16}),
         CcittFault::MissingEndOfLine, false},
    };
    for (const Misdrawn& item : cases) {
        SCOPED_TRACE(item.name);
        TempDir dir;
        const std::string strip = strip_of(item.codes, strip_of(white_rows(item.recipe)).size());
        const CcittWalk walk = walk_ccitt_data(bytes_of(strip), static_cast<uint32_t>(strip.size()),
                                               layout_of(item.recipe));
        EXPECT_EQ(walk.fault, item.fault);
        host::Options options;
        carry(options, strip, item.recipe);
        host::take_errors();
        EXPECT_FALSE(export_fax(dir.file("refused.pdf"), item.recipe, options).started);
        EXPECT_EQ(codes(host::take_errors()), std::vector<int32_t>{VRXDL_ERR_DEPTH});
        const LibtiffRows libtiff = libtiff_rows(item.recipe, strip, dir);
        EXPECT_EQ(libtiff.complained, !item.libtiffQuiet);
        const std::string pdf = carried_anyway(item.recipe, strip, dir);
        const std::vector<uint8_t> expected = shown_pixels(item.recipe, libtiff.fax);
        const std::vector<ReaderPage> readers = every_reader_page(pdf, dir);
        std::string otherwise;
        for (const ReaderPage& reader : readers) {
            const bool same = reader.decoded.ok && reader.decoded.width == item.recipe.width &&
                              reader.decoded.height == item.recipe.height &&
                              reader.decoded.rgb == expected;
            if (!same)
                otherwise +=
                    std::string(" ") + reader.name + (reader.decoded.ok ? "" : " (refused)");
        }
        EXPECT_FALSE(otherwise.empty()) << "every reader draws libtiff's rows";
        std::printf("%s: drawn otherwise by%s\n", item.name, otherwise.c_str());
    }
}

// Empty runs inside a one-dimensional row change nothing (every reader here
// draws them as libtiff does), however many there are: a row of 16 columns
// with thousands of them is taken, and the walk keeps no more changes than
// columns (AddressSanitizer sees any write past them).
TEST(CarriedFax, EmptyRunsInsideAOneDimensionalRowAreTaken) {
    std::string codes = words({kEol, kWhite4});
    for (int i = 0; i < 3000; ++i) codes += words({kBlack0, kWhite0});
    codes += words({kBlack4, "10011", kEol, kWhite16});
    const std::string strip = strip_of(codes);
    const CcittLayout layout{0, false, 16, 2};
    const CcittWalk walk =
        walk_ccitt_data(bytes_of(strip), static_cast<uint32_t>(strip.size()), layout);
    EXPECT_EQ(walk.fault, CcittFault::Decodes);
    EXPECT_EQ(walk.row, 2u);
}

// ---- The walk against libtiff's coder ----------------------------------------------

// Random pages of every shape the coder meets (single pixels, short and long
// runs, runs past the long make-up codes, rows repeated for the vertical
// codes), in each of TIFF's fax codings: the walk takes every strip libtiff
// writes for exactly its rows, and no row more.
TEST(CarriedFax, EveryStripLibtiffWritesIsTakenForItsRows) {
    TempDir dir;
    std::mt19937 engine(31);
    auto random = [&engine] { return static_cast<uint32_t>(engine()); };
    const FaxRecipe codings[] = {
        {"g4", 0, 0, COMPRESSION_CCITTFAX4, 0, true},
        {"g3_1d", 0, 0, COMPRESSION_CCITTFAX3, 0, true},
        {"g3_2d", 0, 0, COMPRESSION_CCITTFAX3, GROUP3OPT_2DENCODING, true},
        {"g3_1d_aligned", 0, 0, COMPRESSION_CCITTFAX3, GROUP3OPT_FILLBITS, true},
        {"g3_2d_aligned", 0, 0, COMPRESSION_CCITTFAX3, GROUP3OPT_2DENCODING | GROUP3OPT_FILLBITS,
         true},
    };
    const uint32_t longestRun[] = {1, 3, 70, 3000, 9000};
    for (int page = 0; page < 60; ++page) {
        const uint32_t width =
            page % 6 == 0 ? 1 + random() % 9 : 1 + random() % (page % 5 == 4 ? 12000 : 2600);
        const uint32_t height = 1 + random() % 24;
        const uint32_t longest = longestRun[page % 5];
        const size_t rowBytes = (width + 7) / 8;
        Fax source;
        source.rows.assign(rowBytes * height, 0);
        for (uint32_t y = 0; y < height; ++y) {
            uint8_t* row = &source.rows[y * rowBytes];
            if (y > 0 && random() % 3 == 0) {
                std::memcpy(row, row - rowBytes, rowBytes);
                continue;
            }
            bool ink = random() % 2 == 0;
            for (uint32_t x = 0; x < width; ink = !ink)
                for (uint32_t run = 1 + random() % longest; run > 0 && x < width; --run, ++x)
                    if (ink) row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
        }
        for (FaxRecipe recipe : codings) {
            SCOPED_TRACE(std::string(recipe.name) + " page " + std::to_string(page) + ", " +
                         std::to_string(width) + " x " + std::to_string(height));
            recipe.width = static_cast<int32_t>(width);
            recipe.height = static_cast<int32_t>(height);
            const std::string strip = strip_from_rows(recipe, source.rows, dir);
            ASSERT_FALSE(strip.empty());
            // libtiff's decoder keeps fewer runs than a row of single pixels
            // has ("Buffer overflow"); it decodes every other page it coded.
            const LibtiffRows libtiff = libtiff_rows(recipe, strip, dir);
            if (!libtiff.complained) {
                EXPECT_TRUE(libtiff.fax.rows == source.rows);
            }
            CcittLayout layout = layout_of(recipe);
            const CcittWalk walk =
                walk_ccitt_data(bytes_of(strip), static_cast<uint32_t>(strip.size()), layout);
            EXPECT_EQ(walk.fault, CcittFault::Decodes) << "at row " << walk.row;
            EXPECT_EQ(walk.row, height);
            ++layout.rows;
            EXPECT_NE(
                walk_ccitt_data(bytes_of(strip), static_cast<uint32_t>(strip.size()), layout).fault,
                CcittFault::Decodes);
        }
    }
}

}  // namespace
