// A PNG's image data handed over by the host ("PNG_DATA") and carried into the
// page unchanged: the stream is the PNG's IDAT payloads joined, readers decode
// it to libpng's pixels (plain, encrypted and appended pages alike), and data
// that does not inflate to exactly the page's rows is refused with code 5
// before the target is touched. The same data read out by the host piece by
// piece ("PNG_DATA_READER") gives the same file byte for byte; a reader that
// answers other counts than asked is refused, and one that gives other bytes
// the second time leaves the page damaged with code 5.
#include <gtest/gtest.h>

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <utility>

#include "core/platform_test_controls.h"
#include "encode/png_check.h"
#include "test_support.h"

using namespace testing_support;

namespace {

struct PngRecipe {
    const char* name;
    int32_t width, height;
    int colorType;  // PNG_COLOR_TYPE_GRAY, _PALETTE or _RGB
    int paletteSize;
    int depth = 8;  // 16: samples of two bytes, most significant first
};

int channels(const PngRecipe& recipe) {
    return recipe.colorType == PNG_COLOR_TYPE_RGB ? 3 : 1;
}
uint16_t bits_of(const PngRecipe& recipe) {
    return static_cast<uint16_t>(channels(recipe) * recipe.depth);
}

// Smooth areas, edges and noise, so that libpng's filters differ from row to row.
uint8_t sample(const PngRecipe& recipe, int32_t x, int32_t y, int channel) {
    // The multiplications are done on unsigned 32-bit values, where wrapping is defined, so the
    // pattern is the same on each run.
    const uint32_t noise =
        (static_cast<uint32_t>(x) * 2654435761u) ^ (static_cast<uint32_t>(y) * 40503u);
    // The top four bits of the noise add 0 to 15, and a chequer of 9 x 7 pixels adds steps of 60
    // as edges. At x = 10, y = 7, channel 1 this is 27 * 3 + 14 + 0 = 95 before the noise. For a
    // palette the value is reduced again, so an index never exceeds the table: 207 becomes 7 with
    // 200 colours.
    const uint32_t value =
        ((x + channel * 17) * 3 + y * 2 + ((x / 9 + y / 7) % 2) * 60 + (noise >> 28)) % 256;
    return static_cast<uint8_t>(recipe.colorType == PNG_COLOR_TYPE_PALETTE
                                    ? value % static_cast<uint32_t>(recipe.paletteSize)
                                    : value);
}

// Called both for the PNG's own palette and for the host's table, so the two agree entry by entry.
// Red wraps at 256 (entry 37 has 259, stored as 3), but green falls by one per entry and keeps the
// colours distinct. A paletteSize of 0 gives an empty palette.
std::vector<png_color> palette_of(const PngRecipe& recipe) {
    std::vector<png_color> palette;
    for (int i = 0; i < recipe.paletteSize; ++i)
        palette.push_back({static_cast<png_byte>(i * 7), static_cast<png_byte>(255 - i),
                           static_cast<png_byte>((i * 13) % 256)});
    return palette;
}

// The PNG file libpng writes, its IDAT chunks small so that there are several.
std::string make_png(const PngRecipe& recipe, const TempDir& dir) {
    const std::string path = dir.file(std::string(recipe.name) + ".png");
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return {};
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(file);
        return {};
    }
    png_init_io(png, file);
    png_set_compression_buffer_size(png, 512);
    png_set_IHDR(png, info, static_cast<png_uint_32>(recipe.width),
                 static_cast<png_uint_32>(recipe.height), recipe.depth, recipe.colorType,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    const std::vector<png_color> palette = palette_of(recipe);
    if (recipe.colorType == PNG_COLOR_TYPE_PALETTE)
        png_set_PLTE(png, info, palette.data(), recipe.paletteSize);
    png_write_info(png, info);
    const int sampleBytes = recipe.depth / 8;
    std::vector<png_byte> row(static_cast<size_t>(recipe.width) * channels(recipe) * sampleBytes);
    for (int32_t y = 0; y < recipe.height; ++y) {
        for (int32_t x = 0; x < recipe.width; ++x)
            for (int c = 0; c < channels(recipe); ++c)
                for (int b = 0; b < sampleBytes; ++b)
                    row[(x * channels(recipe) + c) * sampleBytes + b] =
                        static_cast<png_byte>(sample(recipe, x, y, c) ^ (b * (x + y)));
        png_write_row(png, row.data());
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
    return read_file(path);
}

// The casts to uint8_t keep bytes from 0x80 upwards from being sign-extended. The bytes 00 00 02
// 00 give 512. Four bytes must be available from the offset.
uint32_t big_endian(const std::string& bytes, size_t at) {
    return (uint32_t{static_cast<uint8_t>(bytes[at])} << 24) |
           (uint32_t{static_cast<uint8_t>(bytes[at + 1])} << 16) |
           (uint32_t{static_cast<uint8_t>(bytes[at + 2])} << 8) |
           uint32_t{static_cast<uint8_t>(bytes[at + 3])};
}

// The IDAT payloads of a PNG file, joined.
std::string idat_data(const std::string& file) {
    std::string data;
    // Starts behind the 8-byte signature. A chunk takes 12 bytes besides its payload: length 4,
    // type 4 and CRC 4. The header chunk at 8 has 13 bytes of payload, so the next one starts at 8
    // + 12 + 13 = 33. A file too short for one chunk gives an empty result.
    for (size_t at = 8; at + 12 <= file.size();) {
        const uint32_t length = big_endian(file, at);
        if (file.compare(at + 4, 4, "IDAT") == 0) {
            data += file.substr(at + 8, length);
        }
        at += 12 + length;
    }
    return data;
}

// The pixels libpng decodes from the file, as RGB.
std::vector<uint8_t> libpng_rgb(const std::string& file) {
    // The simplified libpng interface wants the version set before the header is read, and the
    // output format chosen between the two reading calls, since the size of the buffer follows
    // from it. Gray and palette images are expanded to RGB. An empty result means that libpng
    // refused the file.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    std::vector<uint8_t> rgb;
    if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) return rgb;
    image.format = PNG_FORMAT_RGB;
    rgb.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) rgb.clear();
    return rgb;
}

// The host's table: the gray ramp for gray rows, else the PNG's palette in its order.
std::vector<RGBQUAD> table_of(const PngRecipe& recipe) {
    std::vector<RGBQUAD> table;
    if (recipe.colorType == PNG_COLOR_TYPE_GRAY && recipe.depth == 8)
        for (int i = 0; i < 256; ++i) {
            const auto level = static_cast<uint8_t>(i);
            table.push_back({level, level, level, 0});
        }
    if (recipe.colorType == PNG_COLOR_TYPE_PALETTE)
        for (const png_color& color : palette_of(recipe))
            table.push_back({color.blue, color.green, color.red, 0});
    return table;
}

const uint8_t* bytes_of(const std::string& text) {
    return reinterpret_cast<const uint8_t*>(text.data());
}

// Hands over a pointer into the string, which the callers keep alive until the export has
// returned.
void carry(host::Options& options, const std::string& data) {
    options.borrowed("PNG_DATA", 0, bytes_of(data), static_cast<uint32_t>(data.size()));
}

host::ExportRun export_png(const std::string& pdf, const PngRecipe& recipe,
                           const host::Options& options, uint16_t bits = 0,
                           const host::Plugin& through = plugin()) {
    host::BitmapInfo bitmap(recipe.width, recipe.height, bits != 0 ? bits : bits_of(recipe),
                            table_of(recipe));
    host::ExportRequest request;
    request.path = pdf;
    request.bitmap = &bitmap;
    request.options = &options;
    return host::run_export(through, request);
}

// The image stream's bytes as qpdf gives them: decrypted, not decoded.
std::string qpdf_raw_image(const std::string& pdf, const std::string& password, int page) {
    // Lists the pages with their images, takes the object number of the wanted page's /Im0 from
    // the listing, and asks for that object's stream in a second run. Pages count from 0, and the
    // method relies on one /Im0 per page.
    const std::string withPassword = password.empty() ? "" : " --password=" + password;
    const CommandResult pages =
        run_command("qpdf --show-pages --with-images" + withPassword + " " + quoted(pdf));
    // Each round continues one character behind the previous match, so after page + 1 rounds the
    // offset is at the wanted page's image; npos ends the search early.
    size_t at = 0;
    for (int i = 0; i <= page && at != std::string::npos; ++i)
        at = pages.output.find("/Im0: ", i == 0 ? 0 : at + 1);
    // The listing is returned when the image is not found; it differs from the image data, so the
    // caller's comparison fails.
    if (at == std::string::npos) return pages.output;
    // The search text is 6 characters long and the object number follows it; atoi stops at the
    // space, so "7 0 R" gives 7.
    const std::string object = std::to_string(std::atoi(pages.output.c_str() + at + 6));
    return run_command("qpdf --show-object=" + object + " --raw-stream-data" + withPassword + " " +
                       quoted(pdf))
        .output;
}

// Later tests pick entries by index: 0 as gray, 1 as a palette image and 3 as RGB. New recipes
// therefore belong at the end. The palette of 5 colours would fit into fewer bits, but its indices
// are still stored as bytes.
const PngRecipe kRecipes[] = {
    {"gray", 67, 41, PNG_COLOR_TYPE_GRAY, 0},
    {"palette", 53, 37, PNG_COLOR_TYPE_PALETTE, 200},
    {"small_palette", 45, 30, PNG_COLOR_TYPE_PALETTE, 5},
    {"rgb", 61, 43, PNG_COLOR_TYPE_RGB, 0},
    // More than one piece of the output stage.
    {"rgb_several_pieces", 400, 300, PNG_COLOR_TYPE_RGB, 0},
};

class CarriedPngReaders : public ::testing::TestWithParam<PngRecipe> {};

// Has to stay in the namespace of PngRecipe, where GoogleTest looks it up to print a parameter by
// name.
void PrintTo(const PngRecipe& recipe, std::ostream* out) {
    *out << recipe.name;
}

void expect_readers_decode(const std::string& pdf, const TempDir& dir, const PngRecipe& recipe,
                           const std::vector<uint8_t>& expected, const std::string& password) {
    const std::vector<ReaderPage> readers = every_reader_page(pdf, dir, password);
    for (const ReaderPage& reader : readers) {
        ASSERT_TRUE(reader.decoded.ok) << reader.name << ": " << reader.decoded.message;
        EXPECT_EQ(reader.decoded.width, recipe.width) << reader.name;
        EXPECT_EQ(reader.decoded.height, recipe.height) << reader.name;
        EXPECT_TRUE(reader.decoded.rgb == expected) << reader.name << " decodes other pixels";
    }
}

TEST_P(CarriedPngReaders, StreamIsTheIdatDataAndReadersDecodeLibpngsPixels) {
    const PngRecipe recipe = GetParam();
    TempDir dir;
    const std::string file = make_png(recipe, dir);
    const std::string data = idat_data(file);
    ASSERT_FALSE(data.empty());
    const std::vector<uint8_t> expected = libpng_rgb(file);
    // Also catches a file that libpng could not decode, since libpng_rgb then returns an empty
    // vector.
    ASSERT_EQ(expected.size(), size_t{3} * recipe.width * recipe.height);
    for (const char* encryption : {"", "ENCRYPT_128"}) {
        SCOPED_TRACE(*encryption ? encryption : "plain");
        // The option's name is part of the file name, so the second round creates a new file
        // instead of appending to the first.
        const std::string pdf = dir.file(std::string("carried") + encryption + ".pdf");
        const std::string password = *encryption != '\0' ? "user" : "";
        host::Options options;
        if (*encryption != '\0') {
            options.text(encryption, "owner");
            options.text("ENCRYPT_USER", "user");
        }
        carry(options, data);
        host::take_errors();
        expect_export_done(export_png(pdf, recipe, options), pdf);
        const std::string written = read_file(pdf);
        const std::string dictionary = dictionary_with(written, "/Subtype /Image");
        EXPECT_NE(dictionary.find("/Filter /FlateDecode"), std::string::npos) << dictionary;
        // Predictor 15 tells readers that the inflated rows start with PNG filter bytes. /Colors
        // has to match the samples per pixel, or the filters would refer to the wrong neighbouring
        // byte.
        EXPECT_NE(dictionary.find("/Predictor 15 /Colors " + std::to_string(channels(recipe))),
                  std::string::npos)
            << dictionary;
        // The start of the data appears literally in the file exactly when no password is set.
        EXPECT_EQ(written.find(data.substr(0, 48)) != std::string::npos, password.empty());
        EXPECT_EQ(qpdf_check(pdf, password).status, 0) << qpdf_check(pdf, password).output;
        // Fetched through qpdf, because the encrypted file does not show the stream's bytes
        // directly.
        EXPECT_TRUE(qpdf_raw_image(pdf, password, 0) == data) << "qpdf's raw stream is other bytes";
        expect_readers_decode(pdf, dir, recipe, expected, password);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, CarriedPngReaders, ::testing::ValuesIn(kRecipes),
                         [](const ::testing::TestParamInfo<PngRecipe>& param) {
                             return std::string(param.param.name);
                         });

// An appended page carries the same data, behind a page of rows.
TEST(CarriedPng, AppendedPageCarriesTheIdatData) {
    // The palette recipe also shows that the appended page uses its own colour table, behind a
    // first page of 24-bit rows.
    const PngRecipe recipe = kRecipes[1];
    TempDir dir;
    const std::string file = make_png(recipe, dir);
    const std::string data = idat_data(file);
    const std::string pdf = dir.file("doc.pdf");
    TestImage rows = random_image(20, 10, 24, 0, 3);
    host::take_errors();
    export_image(plugin(), pdf, rows);
    host::Options options;
    carry(options, data);
    expect_export_done(export_png(pdf, recipe, options), pdf);
    EXPECT_EQ(qpdf_check(pdf).status, 0) << qpdf_check(pdf).output;
    EXPECT_EQ(run_command("qpdf --show-npages " + quoted(pdf)).output, "2\n");
    // Page 1 is the second page, counted from 0.
    EXPECT_TRUE(qpdf_raw_image(pdf, "", 1) == data);
    const PdfjsImages shown = pdfjs_images(pdf);
    ASSERT_TRUE(shown.ok) << shown.message;
    ASSERT_EQ(shown.images.size(), 2u);
    EXPECT_TRUE(rgb_samples(shown.images[1]) == libpng_rgb(file));
}

// ---- Refused -------------------------------------------------------------------------

// Rows behind filter bytes, deflated by zlib as they are given.
std::string zlib_of(const std::string& rows) {
    // compressBound gives the worst case; compress then replaces size by the length really used,
    // to which the string is cut. No filter byte is checked on the way, so invalid ones can be
    // packed as well.
    uLongf size = compressBound(static_cast<uLong>(rows.size()));
    std::string out(size, '\0');
    compress(reinterpret_cast<Bytef*>(out.data()), &size, bytes_of(rows),
             static_cast<uLong>(rows.size()));
    out.resize(size);
    return out;
}

TEST(CarriedPng, DataThatDoesNotFitIsRefusedWithCode5AndNoChange) {
    TempDir dir;
    const PngRecipe rgb = kRecipes[3], gray = kRecipes[0];
    const std::string data = idat_data(make_png(rgb, dir));
    ASSERT_FALSE(data.empty());
    // These copies change only what the host claims; the data still comes from the unchanged
    // recipe. RGB rows of 61 pixels take 1 + 183 = 184 bytes, so 43 rows inflate to 7912 bytes
    // while the taller claim asks for 8096.
    PngRecipe taller = rgb, shorter = rgb, wider = rgb, asGray = rgb,
              tiny{"tiny", 4, 2, PNG_COLOR_TYPE_GRAY, 0};
    taller.height += 1;
    shorter.height -= 1;
    wider.width += 1;
    asGray.colorType = PNG_COLOR_TYPE_GRAY;
    // Two rows for the tiny recipe: one filter byte and four gray samples each, 10 bytes in all.
    std::string rows(2 * 5, '\0');
    std::string badFilter = rows;
    // Index 5 is the filter byte of the second row. PNG defines the filter types 0 to 4, so 5 is
    // the first invalid one.
    badFilter[5] = 5;
    std::string trailing = zlib_of(rows) + '\0';
    std::string badAdler = zlib_of(rows);
    // A zlib stream ends with its Adler-32, so flipping a bit of the last byte spoils only the
    // checksum; the rows still inflate completely.
    badAdler.back() = static_cast<char>(badAdler.back() ^ 1);
    // The last two members have defaults, so a case names them only if it announces another depth
    // or sends both kinds of data.
    struct Bad {
        const char* name;
        PngRecipe recipe;  // what the host says
        std::string data;
        uint16_t bits = 0;
        bool alsoJpeg = false;
    };
    const Bad cases[] = {
        {"more rows than the data holds", taller, data},
        {"fewer rows than the data holds", shorter, data},
        {"wider than the data", wider, data},
        {"RGB data said to be gray", asGray, data},
        {"cut in half", rgb, data.substr(0, data.size() / 2)},
        {"its last byte missing", rgb, data.substr(0, data.size() - 1)},
        {"a byte after the zlib stream", tiny, trailing},
        {"a filter byte of 5", tiny, zlib_of(badFilter)},
        {"a wrong Adler-32", tiny, badAdler},
        {"raw deflate, no zlib header", tiny, zlib_of(rows).substr(2)},
        {"not zlib at all", rgb, std::string(600, '\x55')},
        {"a bilevel page", gray, idat_data(make_png(gray, dir)), 1},
        {"a 4-bit page", gray, idat_data(make_png(gray, dir)), 4},
        {"both PNG and JPEG data", rgb, data, 0, true},
    };
    const std::string fresh = dir.file("fresh.pdf"), existing = dir.file("existing.pdf");
    TestImage first = random_image(10, 10, 24, 0, 9);
    export_image(plugin(), existing, first);
    const std::string before = read_file(existing);
    // Shows that the unaltered tiny stream is accepted, so the cases derived from it are refused
    // for their one change. The row length of 4 does not count the filter byte. The temporary
    // string behind the pointer lives until the call has returned.
    ASSERT_TRUE(png_data_inflates_to_rows(bytes_of(zlib_of(rows)),
                                          static_cast<uint32_t>(zlib_of(rows).size()), 2, 4));
    for (const Bad& bad : cases) {
        SCOPED_TRACE(bad.name);
        for (const std::string& target : {fresh, existing}) {
            host::Options options;
            carry(options, bad.data);
            if (bad.alsoJpeg)
                options.borrowed("JPEG_DATA", 0, bytes_of(bad.data),
                                 static_cast<uint32_t>(bad.data.size()));
            host::take_errors();
            const host::ExportRun run = export_png(target, bad.recipe, options, bad.bits);
            EXPECT_FALSE(run.started);
            EXPECT_EQ(codes(host::take_errors()), std::vector<int32_t>{VRXDL_ERR_DEPTH});
        }
        EXPECT_FALSE(file_exists(fresh));
        // Removes a file that an export may have left after all, so that a failure in one case
        // does not turn the next ones into appends.
        std::remove(fresh.c_str());
        EXPECT_TRUE(read_file(existing) == before) << "the file changed";
    }
    host::Options missing;
    missing.missing_value("PNG_DATA");
    host::take_errors();
    EXPECT_FALSE(export_png(fresh, rgb, missing).started);
    EXPECT_EQ(codes(host::take_errors()), std::vector<int32_t>{VRXDL_ERR_DEPTH});
    EXPECT_FALSE(file_exists(fresh));
}

// The check reads nothing past the data: every cut is inflated from an
// exact-size copy (AddressSanitizer sees any read beyond it) and refused.
TEST(CarriedPng, EveryCutIsCheckedWithinItsLength) {
    TempDir dir;
    const PngRecipe recipe = kRecipes[0];
    const std::string data = idat_data(make_png(recipe, dir));
    // With one 8-bit gray sample per pixel the row length in bytes equals the width, here 67,
    // without the filter byte.
    const auto rows = static_cast<uint32_t>(recipe.height),
               rowBytes = static_cast<uint32_t>(recipe.width);
    // The full data has to pass, otherwise the refusals in the loop would prove nothing.
    ASSERT_TRUE(png_data_inflates_to_rows(bytes_of(data), static_cast<uint32_t>(data.size()), rows,
                                          rowBytes));
    // The longest cuts lack only part of the four checksum bytes. Their rows are complete, yet
    // they have to be refused as well, so the check must not stop once it has enough rows.
    for (size_t length = 0; length < data.size(); ++length) {
        std::vector<uint8_t> cut(data.begin(), data.begin() + static_cast<long>(length));
        EXPECT_FALSE(png_data_inflates_to_rows(cut.data(), static_cast<uint32_t>(cut.size()), rows,
                                               rowBytes))
            << length;
    }
}

// ---- Read out by the host piece by piece ------------------------------------------

// The host's side of "PNG_DATA_READER": the data in memory, given out as the
// plug-in asks, with what it asked.
struct TestReader {
    explicit TestReader(std::string given, std::string secondly = {}, bool failing = false)
        : data(std::move(given)), second(std::move(secondly)), failSecond(failing) {}
    std::string data;
    std::string second;       // what the second reading gives instead, when not empty
    bool failSecond = false;  // the second reading fails
    // The answer instead of the count asked (the bytes asked are still copied).
    int32_t (*answer)(int32_t asked) = nullptr;
    uint32_t length = 0;  // the record's length: the data's when 0
    int readings = 0;     // readings begun (asks at offset 0)
    uint64_t bytesGiven = 0;
    int32_t largestAsk = 0;
    bool askedPastTheEnd = false;

    DataReader record() {
        return {length != 0 ? length : static_cast<uint32_t>(data.size()), &read, this};
    }
    static int32_t VRXDL_CALL read(void* context, uint32_t offset, void* buffer, int32_t count) {
        auto& reader = *static_cast<TestReader*>(context);
        if (offset == 0) ++reader.readings;
        reader.largestAsk = std::max(reader.largestAsk, count);
        if (reader.readings >= 2 && reader.failSecond) return -1;
        const std::string& from =
            reader.readings >= 2 && !reader.second.empty() ? reader.second : reader.data;
        if (count < 0 || offset > from.size() ||
            static_cast<uint32_t>(count) > from.size() - offset) {
            reader.askedPastTheEnd = true;
            return -1;
        }
        std::memcpy(buffer, from.data() + offset, static_cast<size_t>(count));
        reader.bytesGiven += static_cast<uint32_t>(count);
        return reader.answer != nullptr ? reader.answer(count) : count;
    }
};

void read_out(host::Options& options, const DataReader& record) {
    options.borrowed("PNG_DATA_READER", 0, reinterpret_cast<const uint8_t*>(&record),
                     sizeof record);
}

// The clock, tick count and random bytes of the linked plug-in stand still,
// so that two exports of the same page write the same bytes.
class FixedExports : public ::testing::Test {
protected:
    void SetUp() override {
        platform_fix_tick_count(true, 4242);
        platform_fix_clock(true, LocalTime{2026, 5, 6, 7, 8, 9}, TimeZoneInfo{-60, 0, false});
        host::take_errors();
    }
    void TearDown() override {
        platform_fix_tick_count(false, 0);
        platform_fix_clock(false, LocalTime{}, TimeZoneInfo{});
        platform_fix_random(false, 0);
    }
    TempDir dir;
};

struct SameBytesCase {
    const char* name;
    PngRecipe recipe;
    const char* encryption;  // "", "ENCRYPT_128" or "ENCRYPT_AES256"
    bool appended;           // behind a page of rows
    uint32_t pieces = 1;     // the data is at least this many pieces of 64 KiB
};

// The file the linked plug-in writes for the page, with the data given as `give` says.
std::string fixed_export(const std::string& pdf, const SameBytesCase& c,
                         const std::function<void(host::Options&)>& give) {
    std::remove(pdf.c_str());
    host::Options options;
    if (*c.encryption != '\0') options.text(c.encryption, "owner").text("ENCRYPT_USER", "user");
    if (c.appended) {
        // The file's first page, of rows, protected as the page after it.
        platform_fix_random(true, 1);
        TestImage rows = random_image(20, 10, 24, 0, 3);
        EXPECT_EQ(export_image(linked_plugin(), pdf, rows, &options).endResult, VRXDL_DONE);
    }
    platform_fix_random(true, 2);
    if (c.recipe.depth == 16) options.flag("DEEP_SAMPLES", 1);
    give(options);
    expect_export_done(export_png(pdf, c.recipe, options, 0, linked_plugin()), pdf);
    EXPECT_TRUE(host::take_errors().empty());
    return read_file(pdf);
}

class CarriedPngReadOut : public FixedExports,
                          public ::testing::WithParamInterface<SameBytesCase> {};

void PrintTo(const SameBytesCase& c, std::ostream* out) {
    *out << c.name;
}

TEST_P(CarriedPngReadOut, GivesTheFileOfTheJoinedDataByteForByte) {
    const SameBytesCase& c = GetParam();
    const std::string file = make_png(c.recipe, dir);
    TestReader reader{idat_data(file)};
    ASSERT_GT(reader.data.size(), (c.pieces - 1) * size_t{65536});
    // One name for both: the file identifier hashes it.
    const std::string pdf = dir.file("page.pdf");
    const std::string joined =
        fixed_export(pdf, c, [&](host::Options& options) { carry(options, reader.data); });
    const DataReader record = reader.record();
    const std::string read =
        fixed_export(pdf, c, [&](host::Options& options) { read_out(options, record); });
    EXPECT_TRUE(read == joined) << "other bytes than the page of the joined data";
    // Read through twice, in pieces of at most 64 KiB within the data.
    EXPECT_EQ(reader.readings, 2);
    EXPECT_EQ(reader.bytesGiven, 2 * uint64_t{reader.data.size()});
    EXPECT_LE(reader.largestAsk, 65536);
    EXPECT_FALSE(reader.askedPastTheEnd);
    const std::string password = *c.encryption != '\0' ? "user" : "";
    EXPECT_EQ(qpdf_check(pdf, password).status, 0) << qpdf_check(pdf, password).output;
    EXPECT_TRUE(qpdf_raw_image(pdf, password, c.appended ? 1 : 0) == reader.data);
    if (c.recipe.depth == 8 && !c.appended)
        expect_readers_decode(pdf, dir, c.recipe, libpng_rgb(file), password);
}

// Data of many pieces of 64 KiB, the last one short.
const PngRecipe kLarge{"large", 1500, 1000, PNG_COLOR_TYPE_RGB, 0};

const SameBytesCase kSameBytesCases[] = {
    {"rgb", kRecipes[3], "", false},
    {"gray", kRecipes[0], "", false},
    {"palette", kRecipes[1], "", false},
    {"rgb_many_pieces", kLarge, "", false, 4},
    {"rgb_rc4", kRecipes[3], "ENCRYPT_128", false},
    {"rgb_aes256", kLarge, "ENCRYPT_AES256", false, 4},
    {"palette_appended", kRecipes[1], "", true},
    {"rgb_appended_rc4", kRecipes[3], "ENCRYPT_128", true},
    {"gray_16_bit", {"gray16", 67, 41, PNG_COLOR_TYPE_GRAY, 0, 16}, "", false},
    {"rgb_16_bit_aes256", {"rgb16", 61, 43, PNG_COLOR_TYPE_RGB, 0, 16}, "ENCRYPT_AES256", false},
};

INSTANTIATE_TEST_SUITE_P(Pages, CarriedPngReadOut, ::testing::ValuesIn(kSameBytesCases),
                         [](const ::testing::TestParamInfo<SameBytesCase>& param) {
                             return std::string(param.param.name);
                         });

// A reader that answers another count than asked, or a record that cannot be
// one, is refused with code 5 before the target is touched; the check asks
// for no byte past the data's end, and stops at the first bad piece.
TEST(CarriedPngReadOutRefused, HostileAnswersAndRecordsAreRefusedBeforeTheTargetIsTouched) {
    TempDir dir;
    const PngRecipe recipe = kLarge;
    const std::string data = idat_data(make_png(recipe, dir));
    struct Hostile {
        const char* name;
        int32_t (*answer)(int32_t asked) = nullptr;
        uint32_t length = 0;     // the record's length, the data's when 0
        std::string noise = {};  // the reader's data instead of the PNG's
        size_t valueLength = sizeof(DataReader);
        bool nullRead = false;
        bool alsoJoined = false;  // "PNG_DATA" too
    };
    const uint32_t size = static_cast<uint32_t>(data.size());
    const Hostile cases[] = {
        {.name = "one byte more than asked", .answer = [](int32_t asked) { return asked + 1; }},
        {.name = "one byte less than asked", .answer = [](int32_t asked) { return asked - 1; }},
        {.name = "nothing", .answer = [](int32_t) { return 0; }},
        {.name = "a failure", .answer = [](int32_t) { return -1; }},
        {.name = "the largest count", .answer = [](int32_t) { return INT32_MAX; }},
        {.name = "the smallest count", .answer = [](int32_t) { return INT32_MIN; }},
        {.name = "a length one byte short", .length = size - 1},
        {.name = "a length one byte long", .length = size + 1},
        {.name = "4 GiB of noise", .length = UINT32_MAX, .noise = std::string(70000, '\x55')},
        {.name = "a value one byte short of the record", .valueLength = sizeof(DataReader) - 1},
        {.name = "a value longer than the record", .valueLength = sizeof(DataReader) + 4},
        {.name = "no callback", .nullRead = true},
        {.name = "the joined data as well", .alsoJoined = true},
    };
    const UntouchedTargets targets(dir);
    for (const Hostile& hostile : cases) {
        SCOPED_TRACE(hostile.name);
        TestReader reader{hostile.noise.empty() ? data : hostile.noise};
        reader.answer = hostile.answer;
        reader.length = hostile.length;
        DataReader record = reader.record();
        if (hostile.nullRead) record.read = nullptr;
        // Room for a value longer than the record.
        std::vector<uint8_t> value(sizeof record + 4);
        std::memcpy(value.data(), &record, sizeof record);
        targets.expect_refused(
            [&](const std::string& target) {
                host::Options options;
                options.borrowed("PNG_DATA_READER", 0, value.data(),
                                 static_cast<uint32_t>(hostile.valueLength));
                if (hostile.alsoJoined) carry(options, data);
                return export_png(target, recipe, options);
            },
            VRXDL_ERR_DEPTH);
        EXPECT_LE(reader.largestAsk, 65536);
        EXPECT_LT(reader.bytesGiven, uint64_t{8} * data.size() + 2 * 65536);
    }
    // A value without bytes.
    targets.expect_refused(
        [&](const std::string& target) {
            host::Options options;
            options.missing_value("PNG_DATA_READER");
            return export_png(target, recipe, options);
        },
        VRXDL_ERR_DEPTH);
}

// The second reading, which writes the data, gives other bytes of the same
// length (another program rewrote the file in place) or fails: the page ends
// damaged, result 0 with code 5, in a file that stays whole with its earlier
// page as it was.
TEST(CarriedPngReadOutChanged, OtherBytesTheSecondTimeLeaveThePageDamagedWithCode5) {
    TempDir dir;
    const PngRecipe recipe = kRecipes[3];
    const std::string data = idat_data(make_png(recipe, dir));
    std::string rewritten = data;
    rewritten[rewritten.size() / 2] = static_cast<char>(rewritten[rewritten.size() / 2] ^ 0x20);
    struct Change {
        const char* name;
        std::string second;
        bool fails;
    };
    const Change changes[] = {
        {"one byte other", rewritten, false},
        {"its halves swapped", data.substr(data.size() / 2) + data.substr(0, data.size() / 2),
         false},
        {"a failed read", {}, true},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        const std::string pdf = dir.file("doc.pdf");
        std::remove(pdf.c_str());
        TestImage rows = random_image(20, 10, 24, 0, 3);
        export_image(plugin(), pdf, rows);
        const std::string before = read_file(pdf);
        TestReader reader{data, change.second, change.fails};
        const DataReader record = reader.record();
        host::Options options;
        read_out(options, record);
        host::take_errors();
        const host::ExportRun run = export_png(pdf, recipe, options);
        EXPECT_TRUE(run.started);
        EXPECT_EQ(run.endResult, VRXDL_FAILED);
        EXPECT_EQ(run.fileLength, 0u);
        EXPECT_EQ(codes(host::take_errors()), std::vector<int32_t>{VRXDL_ERR_DEPTH});
        EXPECT_EQ(reader.readings, 2);
        const std::string after = read_file(pdf);
        EXPECT_EQ(after.compare(0, before.size(), before), 0) << "the earlier page changed";
        EXPECT_EQ(run_command("qpdf --show-npages " + quoted(pdf)).output, "2\n");
    }
}

}  // namespace
