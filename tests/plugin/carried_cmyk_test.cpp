// Four-component JPEG data handed over by the host ("JPEG_DATA") and carried
// into the page unchanged as /DeviceCMYK: the stream is the source's bytes,
// Adobe's inverted inks are turned back by /Decode, YCCK is converted by the
// readers as by libjpeg, and readers that draw in CMYK give libjpeg's inks.
#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <lcms2.h>

#include "libjpeg_data.h"
#include "sample_pages.h"
#include "test_support.h"

using namespace testing_support;

namespace {

// The kind decides what the exported dictionary must say: both Adobe kinds expect the inverting
// /Decode array, AdobeYcck also expects /ColorTransform 1, and PlainCmyk expects neither.
enum class Inks { AdobeCmyk, AdobeYcck, PlainCmyk };

// An aggregate filled by position. progressive comes last with a default, so a recipe that leaves
// it out gives a sequential JPEG.
struct CmykRecipe {
    const char* name;
    int32_t width, height;
    Inks inks;
    bool progressive = false;
};

// Smooth gradients with noise in each ink, some of them near none or full.
std::vector<uint8_t> ink_samples(int32_t width, int32_t height, uint32_t seed) {
    // The standard fixes the sequence of mt19937 for a given seed, so the same seed gives the same
    // samples everywhere; taking % 9 directly avoids the distributions, whose results differ
    // between libraries.
    std::mt19937 random(seed);
    std::vector<uint8_t> samples(static_cast<size_t>(width) * height * 4);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            for (int c = 0; c < 4; ++c) {
                // The base lies in 10..239 and the noise adds 0..8, so a sample is at most 247 and
                // the cast to a byte never wraps. The factors differ by ink: at x = 10, y = 5 the
                // first ink starts from 20 + 20 + 10 = 50 and the fourth from 50 + 5 + 10 = 65, so
                // swapped inks would show.
                const int base = (x * (c + 2) + y * (4 - c)) % 230 + 10;
                samples[(static_cast<size_t>(y) * width + x) * 4 + c] =
                    static_cast<uint8_t>(base + static_cast<int>(random() % 9));
            }
    return samples;
}

std::string make_cmyk_jpeg(const CmykRecipe& recipe) {
    // The samples go in as CMYK for each kind; for AdobeYcck libjpeg converts them while
    // compressing. The fixed seed 7 makes equal recipes start from equal samples.
    return libjpeg_data(
        recipe.width, recipe.height, 4, JCS_CMYK, ink_samples(recipe.width, recipe.height, 7),
        [&recipe](jpeg_compress_struct& compressor) {
            jpeg_set_quality(&compressor, 92, TRUE);
            // libjpeg writes an Adobe marker for CMYK and YCCK, as
            // Adobe's applications do.
            jpeg_set_colorspace(&compressor, recipe.inks == Inks::AdobeYcck ? JCS_YCCK : JCS_CMYK);
            // Must follow jpeg_set_colorspace, which sets write_Adobe_marker itself and would
            // switch the marker back on for CMYK.
            if (recipe.inks == Inks::PlainCmyk) compressor.write_Adobe_marker = FALSE;
            // Also after the colour space, because libjpeg builds the scan script from the
            // components set up by then.
            if (recipe.progressive) jpeg_simple_progression(&compressor);
        });
}

// The inks as libjpeg decodes the data, top-down; behind an Adobe marker the
// stored samples are inverted (0 is full ink).
std::vector<uint8_t> libjpeg_inks(const std::string& jpeg) {
    bool inverted = false;
    // Asking for JCS_CMYK makes libjpeg turn YCCK back into CMYK, so both Adobe kinds arrive here
    // in the same form. A stored 0 then becomes 255, full ink; data without the marker is returned
    // as it was decoded.
    std::vector<uint8_t> inks = libjpeg_samples(jpeg, JCS_CMYK, &inverted);
    if (inverted)
        for (uint8_t& ink : inks) ink = static_cast<uint8_t>(255 - ink);
    return inks;
}

// The pointer refers into the string itself, so it holds only while that string is alive and
// unchanged.
const uint8_t* bytes_of(const std::string& text) {
    return reinterpret_cast<const uint8_t*>(text.data());
}

// No copy is made here, so callers keep jpeg alive until the export has run. The signature also
// lets the refusal table below take this function as its way of handing over data.
void carry(host::Options& options, const std::string& jpeg) {
    options.borrowed("JPEG_DATA", 0, bytes_of(jpeg), static_cast<uint32_t>(jpeg.size()));
}

// The readers that draw in CMYK give libjpeg's inks (within a level of their
// own rounding); poppler's extraction is the source's file.
void expect_cmyk_readers(const std::string& pdf, const TempDir& dir, const std::string& jpeg,
                         int32_t width, int32_t height, const std::string& password = "") {
    expect_inks_drawn_in_cmyk(pdf, dir, libjpeg_inks(jpeg), width, height, password);
    // Byte equality with the source is stricter than equal pixels: a stream that had been decoded
    // and compressed again would fail here.
    EXPECT_EQ(pdfimages_data(pdf, dir, password, 1, ".jpg"), jpeg);
}

class CarriedCmykReaders : public ::testing::TestWithParam<CmykRecipe> {};

// googletest finds this overload through the parameter's namespace and prints the recipe's name in
// place of its raw bytes.
void PrintTo(const CmykRecipe& recipe, std::ostream* out) {
    *out << recipe.name;
}

TEST_P(CarriedCmykReaders, StreamIsTheSourceAndReadersDrawItsInks) {
    const CmykRecipe recipe = GetParam();
    const std::string jpeg = make_cmyk_jpeg(recipe);
    TempDir dir;
    const std::string pdf = dir.file("cmyk.pdf");
    host::Options options;
    carry(options, jpeg);
    host::take_errors();
    // Depth 24 goes with four-component data as well; the same kind of data at depth 8 or 4 is
    // expected to be refused further down.
    expect_export_done(export_without_rows(pdf, recipe.width, recipe.height, 24, options), pdf);
    const std::string file = read_file(pdf);
    EXPECT_EQ(stream_with(file, "/Subtype /Image"), jpeg);
    const std::string dictionary = dictionary_with(file, "/Subtype /Image");
    EXPECT_NE(dictionary.find("/ColorSpace /DeviceCMYK\r"), std::string::npos);
    // Comparing two truth values checks both directions: the array must be there for the Adobe
    // kinds and must be absent for plain CMYK, whose inks it would invert.
    EXPECT_EQ(dictionary.find("/Decode [1 0 1 0 1 0 1 0]\r") != std::string::npos,
              recipe.inks != Inks::PlainCmyk);
    EXPECT_EQ(dictionary.find("/ColorTransform 1") != std::string::npos,
              recipe.inks == Inks::AdobeYcck);
    // The streamed message is evaluated only when the check fails, so qpdf normally runs once.
    EXPECT_EQ(qpdf_check(pdf).status, 0) << qpdf_check(pdf).output;
    expect_cmyk_readers(pdf, dir, jpeg, recipe.width, recipe.height);
    expect_cmyk_drawn_as_rgb_near_ghostscript(pdf, dir, poppler_page(pdf, dir), recipe.width,
                                              recipe.height);
}

// Widths such as 45 (5 * 8 + 5) leave partly filled blocks at the edge, so the padding must not
// show up in the drawn page.
INSTANTIATE_TEST_SUITE_P(
    Kinds, CarriedCmykReaders,
    ::testing::Values(CmykRecipe{"adobe_cmyk", 45, 33, Inks::AdobeCmyk},
                      CmykRecipe{"adobe_ycck", 40, 24, Inks::AdobeYcck},
                      CmykRecipe{"cmyk_without_adobe_marker", 37, 21, Inks::PlainCmyk},
                      CmykRecipe{"progressive_adobe_cmyk", 50, 30, Inks::AdobeCmyk, true}),
    [](const ::testing::TestParamInfo<CmykRecipe>& param) {
        // googletest accepts only letters, digits and underscores here, and each name must be
        // unique within the suite.
        return std::string(param.param.name);
    });

}  // namespace

namespace {

// ---- Encrypted, appended, with a profile ----------------------------------------------

TEST(CarriedCmyk, EncryptedAndAppendedPagesCarryTheSameInks) {
    const CmykRecipe recipe{"photo", 40, 30, Inks::AdobeCmyk};
    const std::string jpeg = make_cmyk_jpeg(recipe);
    for (const char* encryption : {"", "ENCRYPT_40", "ENCRYPT_128", "ENCRYPT_AES256"}) {
        SCOPED_TRACE(encryption);
        TempDir dir;
        const std::string pdf = dir.file("doc.pdf");
        host::Options options;
        carry(options, jpeg);
        // The returned password is needed by every reader below. The carried image is on page 2,
        // behind the page made from rows.
        const std::string password =
            export_carried_after_rows(pdf, encryption, options, recipe.width, recipe.height, 24);
        EXPECT_EQ(qpdf_check(pdf, password).status, 0) << qpdf_check(pdf, password).output;
        EXPECT_EQ(pdfimages_data(pdf, dir, password, 2, ".jpg"), jpeg);
        const CmykDrawing drawn = mupdf_cmyk_page(pdf, dir, password, 2);
        ASSERT_TRUE(drawn.ok) << drawn.message;
        // One level is left for the reader's rounding, as the data itself was already shown to be
        // identical.
        EXPECT_LE(largest_sample_difference(drawn.inks, libjpeg_inks(jpeg)), 1);
        const PdfjsImages shown = pdfjs_images(pdf, password);
        ASSERT_TRUE(shown.ok) << shown.message;
        EXPECT_EQ(shown.images.size(), 2u);
    }
}

// Ghostscript's default CMYK profile stands for a press profile: described by
// it, the inks are drawn in CMYK as they are.
const char* kCmykProfile = "/usr/share/color/icc/ghostscript/default_cmyk.icc";

TEST(CarriedCmyk, ACmykProfileTravelsWithTheDataAndOnlyThatKind) {
    const std::string cmykProfile = read_file(kCmykProfile);
    ASSERT_FALSE(cmykProfile.empty())
        << "Ghostscript's CMYK profile is not installed: run scripts/install-deps.sh";
    cmsHPROFILE srgbProfile = cmsCreate_sRGBProfile();
    cmsUInt32Number size = 0;
    // With a null buffer lcms2 only reports the size needed; the second call fills the string,
    // which no longer depends on the profile handle once that is closed.
    cmsSaveProfileToMem(srgbProfile, nullptr, &size);
    std::string srgb(size, '\0');
    cmsSaveProfileToMem(srgbProfile, srgb.data(), &size);
    cmsCloseProfile(srgbProfile);

    const CmykRecipe recipe{"photo", 30, 20, Inks::AdobeCmyk};
    const std::string jpeg = make_cmyk_jpeg(recipe);
    // Three components described by a CMYK profile: refused.
    const std::string rgbJpeg =
        libjpeg_data(30, 20, 3, JCS_RGB, std::vector<uint8_t>(size_t{30} * 20 * 3, 128));
    // The members are references, so each entry must name a string that outlives the loop, as the
    // locals above do.
    struct Refused {
        const char* why;
        const std::string& data;
        const std::string& profile;
    };
    TempDir dir;
    const UntouchedTargets targets(dir);
    for (const Refused& refused : {Refused{"rgb profile for cmyk data", jpeg, srgb},
                                   Refused{"cmyk profile for rgb data", rgbJpeg, cmykProfile}}) {
        SCOPED_TRACE(refused.why);
        targets.expect_refused(
            [&refused](const std::string& target) {
                // Built afresh on each call, so nothing carries over from one target to the next.
                host::Options options;
                carry(options, refused.data);
                options.borrowed("ICC_PROFILE", 0, bytes_of(refused.profile),
                                 static_cast<uint32_t>(refused.profile.size()));
                return export_without_rows(target, 30, 20, 24, options);
            },
            VRXDL_ERR_DEPTH);
    }

    const std::string pdf = dir.file("profile.pdf");
    host::Options options;
    carry(options, jpeg);
    options.borrowed("ICC_PROFILE", 0, bytes_of(cmykProfile),
                     static_cast<uint32_t>(cmykProfile.size()));
    host::take_errors();
    expect_export_done(export_without_rows(pdf, 30, 20, 24, options), pdf);
    const std::string file = read_file(pdf);
    // The object number is fixed by the order in which the export writes its objects; a change to
    // that order needs a change here.
    EXPECT_NE(dictionary_with(file, "/Subtype /Image").find("/ColorSpace [/ICCBased 6 0 R]"),
              std::string::npos);
    // The image refers to its profile by reference, so /Alternate is looked up in the profile
    // stream's own dictionary; /N 4 must match the four inks.
    EXPECT_NE(dictionary_with(file, "/Alternate").find("/N 4\r/Alternate /DeviceCMYK\r"),
              std::string::npos);
    EXPECT_EQ(stream_with(file, "/Alternate"), cmykProfile);
    EXPECT_EQ(qpdf_check(pdf).status, 0) << qpdf_check(pdf).output;
    const CmykDrawing drawn = ghostscript_cmyk_page(pdf, dir);
    ASSERT_TRUE(drawn.ok) << drawn.message;
    EXPECT_LE(largest_sample_difference(drawn.inks, libjpeg_inks(jpeg)), 1);
    const Decoded pdfjs = pdfjs_image(pdf);
    EXPECT_TRUE(pdfjs.ok) << pdfjs.message;
}

// ---- What is refused ------------------------------------------------------------------

std::string with_byte(std::string jpeg, size_t at, uint8_t value) {
    // jpeg is a copy, so the caller's data stays intact and calls can be nested to change several
    // bytes.
    jpeg[at] = static_cast<char>(value);
    return jpeg;
}

// Gives the offset of the 0xFF byte of the first match, starting behind the two bytes of the
// start-of-image marker.
size_t marker_at(const std::string& jpeg, uint8_t code) {
    for (size_t i = 2; i + 1 < jpeg.size(); ++i)
        if (static_cast<uint8_t>(jpeg[i]) == 0xFF && static_cast<uint8_t>(jpeg[i + 1]) == code)
            return i;
    return std::string::npos;
}

// Four components are checked as strictly as three: each of these is refused
// with code 5 before the target is touched.
TEST(CarriedCmyk, DataThatDoesNotFitIsRefusedWithCode5) {
    const std::string cmyk = make_cmyk_jpeg({"photo", 32, 24, Inks::AdobeCmyk});
    // The transform byte is 15 further on: 2 bytes of marker, 2 of length, 5 of "Adobe" and 6 of
    // version and flags.
    const size_t adobe = marker_at(cmyk, 0xEE);
    // Cutting halfway between this marker and the end keeps the headers whole, so only the scan
    // data is short.
    const size_t sos = marker_at(cmyk, 0xDA);
    TempDir dir;
    // A row gives a name, the data, the width, the height and the depth. The unaltered data
    // belongs with 32, 24 and 24, and each row departs from that in one respect, so a refusal
    // points to its cause.
    UntouchedTargets(dir).expect_each_refused(
        {
            {"cmyk_as_gray", cmyk, 32, 24, 8},
            {"cmyk_as_indexed", cmyk, 32, 24, 4},
            {"width_disagrees", cmyk, 31, 24, 24},
            // Transform 1 for four components: libjpeg guesses YCCK with a warning.
            {"adobe_transform_1", with_byte(cmyk, adobe + 15, 1), 32, 24, 24},
            {"cut_in_the_scan", cmyk.substr(0, (sos + cmyk.size()) / 2), 32, 24, 24},
            {"scan_out_of_the_frames_order", with_byte(with_byte(cmyk, sos + 5, 2), sos + 7, 1), 32,
             24, 24},
        },
        carry, VRXDL_ERR_DEPTH);
}

}  // namespace
