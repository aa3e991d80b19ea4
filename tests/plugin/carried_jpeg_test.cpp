// JPEG data handed over by the host ("JPEG_DATA") and carried into the page
// unchanged: the stream is the source's bytes, readers decode it as libjpeg
// decodes the source, encrypted and appended pages alike, and data that does
// not fit is refused with code 5 before the target is touched.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include <lcms2.h>

#include "encode/jpeg_check.h"
#include "libjpeg_data.h"
#include "test_support.h"

using namespace testing_support;

namespace {

// The recipes below are written as positional aggregates, so the order of these fields is part of
// their meaning: {"restart_markers", 90, 70, 3, false, false, 2} reaches restartRows only by
// spelling out the two flags before it. A new field belongs at the end, with a default.
struct JpegRecipe {
    const char* name;
    int32_t width, height;
    int components;
    bool progressive = false;
    bool rgbSamples = false;  // coded without the colour transform (Adobe marker 0)
    // Counted in rows of coded units (MCUs), as restart_in_rows takes it; 0 leaves restart markers
    // out.
    int restartRows = 0;
    bool fullChroma = false;  // 4:4:4 instead of libjpeg's 4:2:0
    int quality = 90;
};

std::string make_jpeg(const JpegRecipe& recipe, uint32_t seed = 1) {
    return libjpeg_data(recipe.width, recipe.height, recipe.components,
                        recipe.components == 3 ? JCS_RGB : JCS_GRAYSCALE,
                        photo_samples(recipe.width, recipe.height, recipe.components, seed),
                        [&recipe](jpeg_compress_struct& compressor) {
                            jpeg_set_quality(&compressor, recipe.quality, TRUE);
                            if (recipe.rgbSamples) jpeg_set_colorspace(&compressor, JCS_RGB);
                            if (recipe.progressive) jpeg_simple_progression(&compressor);
                            compressor.restart_in_rows = recipe.restartRows;
                            if (recipe.fullChroma && recipe.components == 3)
                                compressor.comp_info[0].h_samp_factor =
                                    compressor.comp_info[0].v_samp_factor = 1;
                        });
}

// The source's pixels as libjpeg decodes them, as RGB, top-down.
std::vector<uint8_t> libjpeg_rgb(const std::string& jpeg) {
    return libjpeg_samples(jpeg, JCS_RGB);
}

// How far two pictures are apart. The largest difference catches a single wrong sample, the mean a
// shift of the whole picture.
struct Agreement {
    int largest;  // of the differences of one sample
    double mean;  // of their absolute values
};

// Compares sample by sample; the bytes are promoted to int, so the subtraction cannot wrap. {10,
// 20, 30} against {12, 20, 25} gives a largest difference of 5 and a mean of 7 / 3.
Agreement agreement(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    // 256 is one more than two bytes can differ, so pictures of unequal size, or empty ones, fail
    // even a limit of 255.
    if (a.size() != b.size() || a.empty()) return {256, 256};
    int largest = 0;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        largest = std::max(largest, std::abs(a[i] - b[i]));
        sum += std::abs(a[i] - b[i]);
    }
    return {largest, sum / static_cast<double>(a.size())};
}

// pdf.js upsamples halved chroma by repeating samples where libjpeg
// interpolates: at sharp colour edges a sample may differ much, on average
// they agree within a few steps (3.3 at most on these noisy pictures).
constexpr double kPdfjsMeanDifference = 4.0;

const uint8_t* bytes_of(const std::string& text) {
    return reinterpret_cast<const uint8_t*>(text.data());
}

// Passes pointer and length, not the string. The callers keep the string alive until their exports
// have returned.
void carry(host::Options& options, const std::string& jpeg) {
    options.borrowed("JPEG_DATA", 0, bytes_of(jpeg), static_cast<uint32_t>(jpeg.size()));
}

uint16_t bits_of(const JpegRecipe& recipe) {
    return recipe.components == 3 ? 24 : 8;
}

// libjpeg-based readers (poppler, mupdf, Ghostscript) give libjpeg's pixels
// within rounding of their own colour conversion; pdf.js has a decoder of its
// own (see kPdfjsMeanDifference).
void expect_readers_decode(const std::string& pdf, const TempDir& dir,
                           const std::vector<uint8_t>& source, int32_t width, int32_t height,
                           bool halvedChroma, bool withPdfjs = true) {
    struct Reader {
        const char* name;
        Decoded decoded;
        int allowed;
    };
    const Reader readers[] = {{"poppler", poppler_image(pdf, dir), 0},
                              {"mupdf", mupdf_page(pdf, dir), 1},
                              {"ghostscript", ghostscript_page(pdf, dir), 1},
                              {"pdf.js", pdfjs_image(pdf), halvedChroma ? 255 : 3}};
    for (const Reader& reader : readers) {
        if (!withPdfjs && std::strcmp(reader.name, "pdf.js") == 0) continue;
        ASSERT_TRUE(reader.decoded.ok) << reader.name << ": " << reader.decoded.message;
        EXPECT_EQ(reader.decoded.width, width) << reader.name;
        EXPECT_EQ(reader.decoded.height, height) << reader.name;
        const Agreement found = agreement(reader.decoded.rgb, source);
        EXPECT_LE(found.largest, reader.allowed) << reader.name;
        EXPECT_LE(found.mean, kPdfjsMeanDifference) << reader.name;
    }
}

// ---- Carried pages, as every reader sees them ---------------------------------------

class CarriedJpegReaders : public ::testing::TestWithParam<JpegRecipe> {};

void PrintTo(const JpegRecipe& recipe, std::ostream* out) {
    *out << recipe.name;
}

TEST_P(CarriedJpegReaders, StreamIsTheSourceAndReadersDecodeItsPixels) {
    const JpegRecipe recipe = GetParam();
    const std::string jpeg = make_jpeg(recipe);
    const std::vector<uint8_t> source = libjpeg_rgb(jpeg);
    TempDir dir;
    const std::string pdf = dir.file("carried.pdf");
    host::Options options;
    carry(options, jpeg);
    host::take_errors();
    expect_export_done(
        export_without_rows(pdf, recipe.width, recipe.height, bits_of(recipe), options), pdf);
    const std::string file = read_file(pdf);
    EXPECT_EQ(stream_with(file, "/Subtype /Image"), jpeg);
    EXPECT_NE(dictionary_with(file, "/Subtype /Image").find("/Filter /DCTDecode"),
              std::string::npos);
    EXPECT_EQ(qpdf_check(pdf).status, 0) << qpdf_check(pdf).output;

    // pdfimages -all writes the stream as a .jpg file of its own.
    const CommandResult all =
        run_command("pdfimages -all " + quoted(pdf) + " " + quoted(dir.file("all")));
    ASSERT_EQ(all.status, 0) << all.output;
    EXPECT_EQ(read_file(dir.file("all-000.jpg")), jpeg);

    expect_readers_decode(pdf, dir, source, recipe.width, recipe.height,
                          recipe.components == 3 && !recipe.fullChroma);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, CarriedJpegReaders,
    ::testing::Values(JpegRecipe{"baseline_420", 67, 45, 3},
                      JpegRecipe{"baseline_444", 40, 24, 3, false, false, 0, true},
                      JpegRecipe{"gray", 53, 31, 1}, JpegRecipe{"progressive", 61, 50, 3, true},
                      JpegRecipe{"progressive_gray", 33, 17, 1, true},
                      JpegRecipe{"adobe_rgb_samples", 35, 29, 3, false, true, 0, true},
                      JpegRecipe{"restart_markers", 90, 70, 3, false, false, 2},
                      // Larger than one piece of the output stage.
                      JpegRecipe{"several_pieces", 700, 500, 3, false, false, 0, false, 98}),
    [](const ::testing::TestParamInfo<JpegRecipe>& param) {
        return std::string(param.param.name);
    });

// ---- Encrypted and appended ---------------------------------------------------------

TEST(CarriedJpeg, EncryptedAndAppendedPagesCarryTheSameData) {
    const JpegRecipe recipe{"photo", 48, 40, 3};
    const std::string jpeg = make_jpeg(recipe);
    const std::vector<uint8_t> source = libjpeg_rgb(jpeg);
    for (const char* encryption : {"", "ENCRYPT_40", "ENCRYPT_128"}) {
        SCOPED_TRACE(encryption);
        TempDir dir;
        const std::string pdf = dir.file("doc.pdf");
        // A page of rows first, then the carried page appended to it.
        host::Options options;
        carry(options, jpeg);
        const std::string password =
            export_carried_after_rows(pdf, encryption, options, recipe.width, recipe.height, 24);
        EXPECT_EQ(qpdf_check(pdf, password).status, 0) << qpdf_check(pdf, password).output;
        EXPECT_EQ(pdfimages_data(pdf, dir, password, 2, ".jpg"), jpeg);
        const CommandResult pages = run_command(
            "qpdf --show-npages" + std::string(password.empty() ? "" : " --password=user") + " " +
            quoted(pdf));
        EXPECT_EQ(pages.output, "2\n");
        const PdfjsImages shown = pdfjs_images(pdf, password);
        ASSERT_TRUE(shown.ok) << shown.message;
        ASSERT_EQ(shown.images.size(), 2u);
        EXPECT_LE(agreement(rgb_samples(shown.images[1]), source).mean, kPdfjsMeanDifference);
        // The file holds the data itself only where it is not encrypted.
        const bool plain = read_file(pdf).find(jpeg.substr(200, 64)) != std::string::npos;
        EXPECT_EQ(plain, *encryption == '\0');
    }
}

// The page needs no block; a block sent anyway is refused, and the page stays
// the carried data.
TEST(CarriedJpeg, RowsAreNotNeededAndABlockIsRefused) {
    const JpegRecipe recipe{"photo", 16, 16, 3};
    const std::string jpeg = make_jpeg(recipe);
    TempDir dir;
    const std::string pdf = dir.file("rows.pdf");
    host::Options options;
    carry(options, jpeg);
    // These samples have nothing to do with the JPEG's, so the stream comparison at the end would
    // fail if a block had found its way into the page.
    TestImage image = random_image(16, 16, 24, 0, 5);
    host::take_errors();
    const host::ExportRun run = export_image(plugin(), pdf, image, &options, 4);
    // The four blocks return 0, yet the export still ends with VRXDL_DONE and reports no error:
    // refusing a block does not fail the export.
    EXPECT_EQ(run.blockResults, (std::vector<int32_t>{0, 0, 0, 0}));
    EXPECT_EQ(run.endResult, VRXDL_DONE);
    EXPECT_TRUE(host::take_errors().empty());
    EXPECT_EQ(stream_with(read_file(pdf), "/Subtype /Image"), jpeg);
}

// ---- What is refused ------------------------------------------------------------------

std::string with_byte(std::string jpeg, size_t at, uint8_t value) {
    // The string is taken by value, so the caller's copy stays as it was and calls can be nested
    // to change two bytes. The offset has to lie within the data.
    jpeg[at] = static_cast<char>(value);
    return jpeg;
}

// Offset of the first marker `code` (its 0xFF byte) from `from` on.
size_t marker_at(const std::string& jpeg, uint8_t code, size_t from = 2) {
    for (size_t i = from; i + 1 < jpeg.size(); ++i)
        if (static_cast<uint8_t>(jpeg[i]) == 0xFF && static_cast<uint8_t>(jpeg[i + 1]) == code)
            return i;
    return std::string::npos;
}

std::vector<RefusedData> bad_data() {
    const std::string jpeg = make_jpeg({"photo", 32, 24, 3});
    const std::string gray = make_jpeg({"gray", 32, 24, 1});
    const size_t sof = marker_at(jpeg, 0xC0);
    const size_t sos = marker_at(jpeg, 0xDA);
    const size_t dqt = marker_at(jpeg, 0xDB);
    std::string arithmetic = jpeg;
    arithmetic.insert(sos, std::string("\xFF\xCC\x00\x04\x00\x10", 6));  // DAC
    std::string twoFrames = jpeg;
    twoFrames.insert(sos, jpeg.substr(sof, 19));
    // The first table's code lengths: two of one bit leave no code for the
    // longer ones ("Bogus Huffman table definition").
    const size_t dht = marker_at(jpeg, 0xC4);
    const std::string overfullTable =
        with_byte(with_byte(with_byte(jpeg, dht + 5, 2), dht + 6, 0), dht + 7, 4);
    // A first pass over AC coefficients (Ah 0) made a refinement of bit 0 after bit 3.
    const std::string progressive = make_jpeg({"progressive", 32, 24, 3, true});
    const size_t acScan = marker_at(progressive, 0xDA, marker_at(progressive, 0xDA) + 2);
    const std::string refinementApart = with_byte(progressive, acScan + 9, 0x30);
    const std::string cutScan = jpeg.substr(0, jpeg.size() / 2) + "\xFF\xD9";
    return {
        {"width_disagrees", jpeg, 33, 24, 24},
        {"height_disagrees", jpeg, 32, 23, 24},
        {"three_components_as_gray", jpeg, 32, 24, 8},
        {"gray_as_colour", gray, 32, 24, 24},
        {"indexed_depth", gray, 32, 24, 4},
        {"not_a_jpeg", std::string("\x89PNG\r\n\x1a\n0000", 12), 32, 24, 24},
        {"only_the_start_marker", jpeg.substr(0, 2), 32, 24, 24},
        {"cut_in_a_table", jpeg.substr(0, dqt + 20), 32, 24, 24},
        {"cut_in_the_frame", jpeg.substr(0, sof + 9), 32, 24, 24},
        {"cut_in_the_scan", jpeg.substr(0, jpeg.size() / 2), 32, 24, 24},
        {"no_end_marker", jpeg.substr(0, jpeg.size() - 2), 32, 24, 24},
        {"lossless_frame", with_byte(jpeg, sof + 1, 0xC3), 32, 24, 24},
        {"arithmetic_frame", with_byte(jpeg, sof + 1, 0xC9), 32, 24, 24},
        {"hierarchical_frame", with_byte(jpeg, sof + 1, 0xC5), 32, 24, 24},
        {"arithmetic_conditioning", arithmetic, 32, 24, 24},
        {"twelve_bit", with_byte(jpeg, sof + 4, 12), 32, 24, 24},
        {"wider_than_libjpeg_takes", with_byte(with_byte(jpeg, sof + 7, 0xFF), sof + 8, 0xF6),
         65526, 24, 24},
        {"height_from_dnl", with_byte(with_byte(jpeg, sof + 5, 0), sof + 6, 0), 32, 24, 24},
        {"frame_length_past_the_data", with_byte(jpeg, sof + 2, 0xFF), 32, 24, 24},
        {"table_length_past_the_data", with_byte(with_byte(jpeg, dqt + 2, 0xFF), dqt + 3, 0xF0), 32,
         24, 24},
        {"segment_length_below_two", with_byte(with_byte(jpeg, dqt + 2, 0), dqt + 3, 1), 32, 24,
         24},
        {"scan_names_no_component", with_byte(jpeg, sos + 5, 9), 32, 24, 24},
        {"scan_out_of_the_frames_order", with_byte(with_byte(jpeg, sos + 5, 2), sos + 7, 1), 32, 24,
         24},
        {"two_frames", twoFrames, 32, 24, 24},
        {"huffman_table_overflows_its_code_space", overfullTable, 32, 24, 24},
        {"refinement_bits_apart", refinementApart, 32, 24, 24},
        {"scan_cut_short_before_the_end_marker", cutScan, 32, 24, 24},
        {"empty_value", "", 32, 24, 24},
    };
}

TEST(CarriedJpeg, DataThatDoesNotFitIsRefusedWithCode5AndNoChange) {
    TempDir dir;
    const UntouchedTargets targets(dir);
    const std::string& fresh = targets.fresh();
    targets.expect_each_refused(bad_data(), carry, VRXDL_ERR_DEPTH);
    // Named without a value the host's rows would be missing: refused too.
    host::Options missing;
    missing.missing_value("JPEG_DATA");
    host::take_errors();
    EXPECT_FALSE(export_without_rows(fresh, 32, 24, 24, missing).started);
    EXPECT_EQ(codes(host::take_errors()), std::vector<int32_t>{VRXDL_ERR_DEPTH});
    EXPECT_FALSE(file_exists(fresh));
}

// The check reads nothing past the data it is given: each cut of a valid file
// is refused, under AddressSanitizer without a read outside the exact-size copy.
TEST(CarriedJpeg, EveryCutOfTheDataIsRefusedWithinItsLength) {
    const std::string jpeg = make_jpeg({"progressive", 24, 16, 3, true});
    // Ends one byte short of the full length. At length 0 the vector's data() may be null, so the
    // check has to cope with an empty range. The progressive recipe has several scans, so cuts
    // also fall between complete ones.
    for (size_t length = 0; length < jpeg.size(); ++length) {
        std::vector<uint8_t> cut(jpeg.begin(), jpeg.begin() + static_cast<long>(length));
        EXPECT_NE(check_jpeg(cut.data(), cut.size(), nullptr), JpegVerdict::Carried) << length;
    }
    JpegFrame frame{};
    // The counterpart to the loop: the uncut data is accepted, so the refusals above are due to
    // the cuts and not to the recipe.
    ASSERT_EQ(check_jpeg(bytes_of(jpeg), jpeg.size(), &frame), JpegVerdict::Carried);
    EXPECT_EQ(frame.length, jpeg.size());
    EXPECT_TRUE(frame.progressive);
}

// Bytes after the end marker are not part of the picture: the page carries the
// data up to it.
TEST(CarriedJpeg, BytesAfterTheEndMarkerStayOutOfThePage) {
    const std::string jpeg = make_jpeg({"photo", 16, 8, 3});
    TempDir dir;
    const std::string pdf = dir.file("tail.pdf");
    const std::string padded = jpeg + std::string("trailing bytes", 14);
    host::Options options;
    carry(options, padded);
    host::take_errors();
    expect_export_done(export_without_rows(pdf, 16, 8, 24, options), pdf);
    EXPECT_EQ(stream_with(read_file(pdf), "/Subtype /Image"), jpeg);
}

// ---- Data as libjpeg reads it ----------------------------------------------------------

// The length of the segment of the marker at `at`, its marker included.
size_t segment_length(const std::string& jpeg, size_t at) {
    return 2 + ((static_cast<size_t>(static_cast<uint8_t>(jpeg[at + 2])) << 8) |
                static_cast<uint8_t>(jpeg[at + 3]));
}

std::string without_segment(std::string jpeg, uint8_t code) {
    const size_t at = marker_at(jpeg, code);
    return jpeg.erase(at, segment_length(jpeg, at));
}

std::string inserted(std::string jpeg, size_t at, const std::string& bytes) {
    return jpeg.insert(at, bytes);
}

// An Adobe APP14 marker: version 100, no flags, the transform.
std::string adobe_marker(uint8_t transform) {
    return std::string(
               "\xFF\xEE\x00\x0E"
               "Adobe"
               "\x00\x64\x00\x00\x00\x00",
               15) +
           static_cast<char>(transform);
}

struct ReadCase {
    const char* name;
    std::string jpeg;
    bool carried;     // else refused: the host sends rows
    bool pdfjsReads;  // without a warning
};

// Files from other encoders, made from libjpeg's by byte surgery. What
// libjpeg reads past (bytes between markers, a segment shorter than its
// content) is carried. Each is drawn in the colours libjpeg decides from its
// markers, whatever a later marker says; where readers would decide otherwise
// (they take an Adobe marker over a JFIF one, Ghostscript takes components named
// R, G and B for YCbCr), the data is refused.
std::vector<ReadCase> read_cases() {
    const std::string ycc = make_jpeg({"ycc", 40, 24, 3, false, false, 0, true});
    const std::string rgb = make_jpeg({"rgb", 40, 24, 3, false, true, 0, true});
    const std::string progressive = make_jpeg({"progressive", 40, 24, 3, true, false, 0, true});
    const size_t afterJfif = 2 + segment_length(ycc, 2);
    // libjpeg takes the JFIF marker for YCbCr, before any Adobe marker.
    const std::string jfifThenAdobeRgb = inserted(ycc, afterJfif, adobe_marker(0));
    // Markers after the first scan do not change what libjpeg decided.
    const std::string noJfif = without_segment(progressive, 0xE0);
    const std::string lateAdobe =
        inserted(noJfif, marker_at(noJfif, 0xDA, marker_at(noJfif, 0xDA) + 2), adobe_marker(0));
    // A JFIF marker of 7 bytes is too short for libjpeg: the components named
    // R, G and B say RGB.
    const std::string shortJfif =
        inserted(without_segment(rgb, 0xEE), 2, std::string("\xFF\xE0\x00\x07JFIF\x00", 9));
    // Bytes that are no marker, before a marker.
    const std::string junk = inserted(ycc, marker_at(ycc, 0xDB), "junk!");
    const std::string stuffedZero = inserted(ycc, 2, std::string("\xFF\x00", 2));
    // An Adobe marker whose length leaves out its version, flags and transform:
    // libjpeg sees no Adobe marker and skips the rest as bytes between markers.
    std::string cutAdobe = adobe_marker(1);
    cutAdobe[3] = 7;
    const std::string cutAdobeFile = inserted(without_segment(ycc, 0xE0), 2, cutAdobe);
    // Photoshop's resource block declared one byte shorter than its padding,
    // with its Adobe marker (transform 1) and no JFIF marker.
    const std::string resource(
        "Photoshop 3.0\0"
        "8BIM\x04\x04\x00\x00\x00\x00\x00\x05"
        "abcde\0",
        32);
    std::string app13 = "\xFF\xED";
    app13 += static_cast<char>(0);
    app13 += static_cast<char>(2 + resource.size() - 1);
    const std::string photoshop =
        inserted(without_segment(ycc, 0xE0), 2, app13 + resource + adobe_marker(1));
    // A marker without a segment (TEM) between the tables.
    const std::string tem = inserted(ycc, marker_at(ycc, 0xDB), std::string("\xFF\x01", 2));
    return {
        {"jfif_then_adobe_rgb", jfifThenAdobeRgb, false, true},
        {"adobe_rgb_after_the_first_scan", lateAdobe, false, true},
        {"seven_byte_jfif_with_rgb_names", shortJfif, false, true},
        {"junk_before_a_marker", junk, true, false},
        {"stuffed_zero_after_the_start", stuffedZero, true, false},
        {"adobe_marker_cut_short", cutAdobeFile, true, false},
        {"photoshop_resource_a_byte_short", photoshop, true, false},
        {"marker_without_a_segment", tem, true, false},
    };
}

// The host's rows of an RGB picture: blue, green, red, rows padded to 4 bytes.
TestImage image_of_rgb(const std::vector<uint8_t>& rgb, int32_t width, int32_t height) {
    TestImage image;
    image.width = width;
    image.height = height;
    image.bits = 24;
    const size_t stride = (static_cast<size_t>(width) * 3 + 3) & ~size_t{3};
    image.topDown.assign(stride * static_cast<size_t>(height), 0);
    for (size_t y = 0; y < static_cast<size_t>(height); ++y)
        for (size_t x = 0; x < static_cast<size_t>(width); ++x)
            for (size_t c = 0; c < 3; ++c)
                image.topDown[y * stride + x * 3 + c] =
                    rgb[(y * static_cast<size_t>(width) + x) * 3 + 2 - c];
    image.expectedRgb = rgb;
    return image;
}

// A refused page is made of the host's rows: libjpeg's decoding of the data.
TEST(CarriedJpeg, DataIsCarriedOrRefusedAsReadersDrawIt) {
    for (const ReadCase& c : read_cases()) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string pdf = dir.file("read.pdf");
        const std::vector<uint8_t> source = libjpeg_rgb(c.jpeg);
        host::Options options;
        carry(options, c.jpeg);
        host::take_errors();
        if (c.carried) {
            expect_export_done(export_without_rows(pdf, 40, 24, 24, options), pdf);
            const std::string file = read_file(pdf);
            EXPECT_EQ(stream_with(file, "/Subtype /Image"), c.jpeg);
            EXPECT_EQ(dictionary_with(file, "/Subtype /Image").find("/DecodeParms"),
                      std::string::npos);
        } else {
            EXPECT_FALSE(export_without_rows(pdf, 40, 24, 24, options).started);
            EXPECT_EQ(codes(host::take_errors()), std::vector<int32_t>{VRXDL_ERR_DEPTH});
            TestImage rows = image_of_rgb(source, 40, 24);
            host::Options flate;
            flate.text("PDF_COMPRESS", "FLATE");
            export_image(plugin(), pdf, rows, &flate);
        }
        EXPECT_EQ(qpdf_check(pdf).status, 0) << qpdf_check(pdf).output;
        expect_readers_decode(pdf, dir, source, 40, 24, false, c.pdfjsReads);
    }
}

// ---- With a colour profile ---------------------------------------------------------

std::string saved_profile(cmsHPROFILE profile) {
    // Takes over the handle and closes it after saving, so a caller may pass a newly created
    // profile directly and must not use it afterwards.
    cmsUInt32Number size = 0;
    // With a null buffer the call only reports the size needed; the second call fills the string
    // allocated from it.
    cmsSaveProfileToMem(profile, nullptr, &size);
    std::string bytes(size, '\0');
    cmsSaveProfileToMem(profile, bytes.data(), &size);
    cmsCloseProfile(profile);
    return bytes;
}

// sRGB and a gray of sRGB's curve: renderers that manage colour show the
// samples nearly as they are, so the carried data still decodes to the source.
TEST(CarriedJpeg, AProfileOfTheDatasComponentsTravelsWithIt) {
    const cmsFloat64Number srgbCurve[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
    cmsToneCurve* curve = cmsBuildParametricToneCurve(nullptr, 4, srgbCurve);
    const std::string gray = saved_profile(cmsCreateGrayProfile(cmsD50_xyY(), curve));
    cmsFreeToneCurve(curve);
    const std::string srgb = saved_profile(cmsCreate_sRGBProfile());
    struct Case {
        JpegRecipe recipe;
        const std::string& profile;
        const std::string& wrong;
    };
    const Case cases[] = {{{"colour", 40, 24, 3, false, false, 0, true}, srgb, gray},
                          {{"gray", 40, 24, 1}, gray, srgb}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.recipe.name);
        const std::string jpeg = make_jpeg(c.recipe);
        TempDir dir;
        const std::string pdf = dir.file("profile.pdf");
        host::Options options;
        carry(options, jpeg);
        options.borrowed("ICC_PROFILE", 0, bytes_of(c.wrong),
                         static_cast<uint32_t>(c.wrong.size()));
        host::take_errors();
        EXPECT_FALSE(
            export_without_rows(pdf, c.recipe.width, c.recipe.height, bits_of(c.recipe), options)
                .started);
        EXPECT_EQ(codes(host::take_errors()), std::vector<int32_t>{VRXDL_ERR_DEPTH});
        EXPECT_FALSE(file_exists(pdf));

        options.borrowed("ICC_PROFILE", 0, bytes_of(c.profile),
                         static_cast<uint32_t>(c.profile.size()));
        expect_export_done(
            export_without_rows(pdf, c.recipe.width, c.recipe.height, bits_of(c.recipe), options),
            pdf);
        const std::string file = read_file(pdf);
        EXPECT_NE(dictionary_with(file, "/Subtype /Image").find("/ColorSpace [/ICCBased 6 0 R]"),
                  std::string::npos);
        EXPECT_EQ(stream_with(file, "/Subtype /Image"), jpeg);
        EXPECT_EQ(stream_with(file, "/Alternate"), c.profile);
        EXPECT_EQ(qpdf_check(pdf).status, 0) << qpdf_check(pdf).output;
        const Decoded managed = ghostscript_page(pdf, dir);
        ASSERT_TRUE(managed.ok) << managed.message;
        EXPECT_LE(agreement(managed.rgb, libjpeg_rgb(jpeg)).largest, 3);
    }
}

}  // namespace
