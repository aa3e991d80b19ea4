// A colour profile handed over by the host ("ICC_PROFILE"): the page's colour
// space names it as /ICCBased, its stream holds the profile's bytes, the page
// keeps its count of objects (appends go on), renderers that manage colour
// show the profile's colours, and a profile that does not describe the page's
// samples is refused with code 5 before the target is touched.
#include <gtest/gtest.h>

#include <lcms2.h>

#include <cstdio>
#include <functional>

#include "test_support.h"

using namespace testing_support;

namespace {

using Bytes = std::vector<uint8_t>;

struct LcmsProfile {
    cmsHPROFILE profile;
    explicit LcmsProfile(cmsHPROFILE p) : profile(p) {}
    ~LcmsProfile() {
        if (profile != nullptr) cmsCloseProfile(profile);
    }
    LcmsProfile(const LcmsProfile&) = delete;
    LcmsProfile& operator=(const LcmsProfile&) = delete;
};

Bytes saved(cmsHPROFILE profile) {
    cmsUInt32Number size = 0;
    cmsSaveProfileToMem(profile, nullptr, &size);
    Bytes bytes(size);
    cmsSaveProfileToMem(profile, bytes.data(), &size);
    cmsCloseProfile(profile);
    return bytes;
}

// Primaries far outside sRGB's and linear tone curves: colours move a long way.
Bytes wide_rgb_profile() {
    const cmsCIExyY white = {0.3127, 0.3290, 1.0};
    const cmsCIExyYTRIPLE primaries = {
        {0.7347, 0.2653, 1.0}, {0.1596, 0.8404, 1.0}, {0.0366, 0.0001, 1.0}};
    cmsToneCurve* linear = cmsBuildGamma(nullptr, 1.0);
    cmsToneCurve* curves[3] = {linear, linear, linear};
    cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
    cmsFreeToneCurve(linear);
    return saved(profile);
}

Bytes linear_gray_profile() {
    cmsToneCurve* linear = cmsBuildGamma(nullptr, 1.0);
    cmsHPROFILE profile = cmsCreateGrayProfile(cmsD50_xyY(), linear);
    cmsFreeToneCurve(linear);
    return saved(profile);
}

Bytes lab_profile() {
    return saved(cmsCreateLab4Profile(nullptr));
}

// What Little CMS makes of RGB or gray samples under `profile`, as sRGB.
Bytes to_srgb(const Bytes& profile, bool gray, const Bytes& samples, size_t pixels) {
    LcmsProfile input(
        cmsOpenProfileFromMem(profile.data(), static_cast<cmsUInt32Number>(profile.size())));
    LcmsProfile srgb(cmsCreate_sRGBProfile());
    cmsHTRANSFORM transform =
        cmsCreateTransform(input.profile, gray ? TYPE_GRAY_8 : TYPE_RGB_8, srgb.profile, TYPE_RGB_8,
                           INTENT_RELATIVE_COLORIMETRIC, 0);
    Bytes rgb(3 * pixels);
    cmsDoTransform(transform, samples.data(), rgb.data(), static_cast<cmsUInt32Number>(pixels));
    cmsDeleteTransform(transform);
    return rgb;
}

int largest_difference(const Bytes& a, const Bytes& b) {
    if (a.size() != b.size()) return 256;
    int largest = 0;
    for (size_t i = 0; i < a.size(); ++i) largest = std::max(largest, std::abs(a[i] - b[i]));
    return largest;
}

void give_profile(host::Options& options, const Bytes& profile) {
    options.borrowed("ICC_PROFILE", 0, profile.data(), static_cast<uint32_t>(profile.size()));
}

TestImage gray_ramp_image(int32_t width, int32_t height, uint32_t seed) {
    TestImage image = random_image(width, height, 8, 256, seed);
    for (uint32_t i = 0; i < 256; ++i)
        image.colors[i] = {static_cast<uint8_t>(i), static_cast<uint8_t>(i),
                           static_cast<uint8_t>(i), 0};
    compute_expected_rgb(image);
    return image;
}

// The gray samples of an image whose expected colours are gray.
Bytes gray_of(const Bytes& rgb) {
    Bytes gray(rgb.size() / 3);
    for (size_t i = 0; i < gray.size(); ++i) gray[i] = rgb[3 * i];
    return gray;
}

struct ProfileCase {
    const char* name;
    uint16_t bits;
    bool grayProfile;
    const char* space;  // what pdfimages -list names the image's colour space
};

void PrintTo(const ProfileCase& c, std::ostream* out) {
    *out << c.name;
}

class ProfilePages : public ::testing::TestWithParam<ProfileCase> {};

// Ghostscript and poppler manage colour: they show the profile's colours, as
// Little CMS converts the samples to sRGB, far from the samples themselves.
TEST_P(ProfilePages, TheColourSpaceNamesTheProfileAndRenderersShowItsColours) {
    const ProfileCase c = GetParam();
    const Bytes profile = c.grayProfile ? linear_gray_profile() : wide_rgb_profile();
    TempDir dir;
    const std::string pdf = dir.file("profile.pdf");
    TestImage image =
        c.bits == 8 && c.grayProfile
            ? gray_ramp_image(37, 23, 4)
            : random_image(37, 23, c.bits, c.bits == 24 ? 0 : (c.bits == 1 ? 2 : 1u << c.bits), 4);
    host::Options options;
    options.text("PDF_COMPRESS", "FLATE");
    give_profile(options, profile);
    export_stream(pdf, image, &options);
    const std::string file = read_file(pdf);
    // Object 6 (the page's fourth) holds the profile; the image, object 7, names it.
    EXPECT_NE(dictionary_with(file, "/Subtype /Image").find("[/ICCBased 6 0 R]"),
              std::string::npos);
    EXPECT_NE(file.find("/ProcSet [ /PDF /ImageI ]\r"), std::string::npos);
    EXPECT_EQ(stream_with(file, c.grayProfile ? "/Alternate /DeviceGray" : "/Alternate /DeviceRGB"),
              std::string(profile.begin(), profile.end()));
    EXPECT_EQ(qpdf_check(pdf).status, 0) << qpdf_check(pdf).output;
    const CommandResult list = run_command("pdfimages -list " + quoted(pdf));
    EXPECT_NE(list.output.find(c.space), std::string::npos) << list.output;

    const size_t pixels = static_cast<size_t>(image.width) * image.height;
    const bool graySamples = c.grayProfile;
    const Bytes expected = to_srgb(
        profile, graySamples, graySamples ? gray_of(image.expectedRgb) : image.expectedRgb, pixels);
    // The profile matters, except to black and white.
    if (c.bits != 1) {
        ASSERT_GT(largest_difference(expected, image.expectedRgb), 40);
    }
    // Little CMS and the renderers part most where the sRGB curve is steepest,
    // near black, which a linear gray profile reaches often.
    const int allowed = c.grayProfile ? 12 : 3;
    for (const Decoded& managed : {ghostscript_page(pdf, dir), poppler_image(pdf, dir)}) {
        ASSERT_TRUE(managed.ok) << managed.message;
        EXPECT_LE(largest_difference(managed.rgb, expected), allowed);
    }
    // This system's mupdf draws the samples in the profile's device space.
    const Decoded drawn = mupdf_page(pdf, dir);
    ASSERT_TRUE(drawn.ok) << drawn.message;
    EXPECT_TRUE(largest_difference(drawn.rgb, expected) <= allowed ||
                largest_difference(drawn.rgb, image.expectedRgb) == 0);
    const Decoded shown = pdfjs_image(pdf);
    ASSERT_TRUE(shown.ok) << shown.message;
}

INSTANTIATE_TEST_SUITE_P(Depths, ProfilePages,
                         ::testing::Values(ProfileCase{"rgb", 24, false, "icc"},
                                           ProfileCase{"indexed_rgb_base", 8, false, "index"},
                                           ProfileCase{"nibble_rgb_base", 4, false, "index"},
                                           ProfileCase{"gray_ramp", 8, true, "icc"},
                                           ProfileCase{"bilevel", 1, true, "icc"}),
                         [](const ::testing::TestParamInfo<ProfileCase>& param) {
                             return std::string(param.param.name);
                         });

// Pages with a profile appended to an encrypted file: each page's profile is
// its own object, encrypted like every stream, and the file takes more pages.
TEST(ColorProfile, EncryptedAndAppendedPagesCarryTheirProfiles) {
    const Bytes profile = wide_rgb_profile();
    TempDir dir;
    const std::string pdf = dir.file("doc.pdf");
    for (int page = 0; page < 3; ++page) {
        TestImage image = random_image(20, 10, 24, 0, 10 + page);
        host::Options options;
        options.text("ENCRYPT_128", "owner");
        options.text("ENCRYPT_USER", "user");
        if (page != 1) give_profile(options, profile);
        export_stream(pdf, image, &options);
    }
    EXPECT_EQ(qpdf_check(pdf, "user").status, 0) << qpdf_check(pdf, "user").output;
    const CommandResult pages = run_command("qpdf --show-npages --password=user " + quoted(pdf));
    EXPECT_EQ(pages.output, "3\n");
    // Object 6 is the first page's profile, 20 the third's; decrypted, each is the profile.
    for (const int object : {6, 20}) {
        const CommandResult data =
            run_command("qpdf --password=user --show-object=" + std::to_string(object) +
                        " --filtered-stream-data " + quoted(pdf));
        EXPECT_EQ(data.output, std::string(profile.begin(), profile.end())) << object;
    }
    const CommandResult list = run_command("pdfimages -upw user -list " + quoted(pdf));
    EXPECT_EQ(list.status, 0);
    EXPECT_NE(list.output.find("icc"), std::string::npos) << list.output;
    const PdfjsImages shown = pdfjs_images(pdf, "user");
    ASSERT_TRUE(shown.ok) << shown.message;
    EXPECT_EQ(shown.images.size(), 3u);
}

struct BadProfile {
    const char* name;
    Bytes profile;
    uint16_t bits;
    bool grayRamp;
};

Bytes with_byte(Bytes bytes, size_t at, uint8_t value) {
    bytes[at] = value;
    return bytes;
}

TEST(ColorProfile, AProfileThatDoesNotDescribeTheSamplesIsRefusedWithCode5AndNoChange) {
    const Bytes rgb = wide_rgb_profile();
    const Bytes gray = linear_gray_profile();
    const BadProfile cases[] = {
        {"gray_for_rgb", gray, 24, false},
        {"rgb_for_bilevel", rgb, 1, false},
        {"gray_for_a_table_of_colours", gray, 8, false},
        {"gray_for_nibbles", gray, 4, false},
        {"lab_space", lab_profile(), 24, false},
        {"cut_short", Bytes(rgb.begin(), rgb.end() - 1), 24, false},
        {"no_signature", with_byte(rgb, 36, 'x'), 24, false},
        {"size_below_a_header", with_byte(with_byte(rgb, 2, 0), 3, 100), 24, false},
        {"tags_past_the_end", with_byte(rgb, 128, 0x7F), 24, false},
        {"header_only", Bytes(rgb.begin(), rgb.begin() + 100), 24, false},
        {"empty", Bytes(), 24, false},
    };
    TempDir dir;
    const std::string fresh = dir.file("fresh.pdf");
    const std::string existing = dir.file("existing.pdf");
    TestImage first = random_image(10, 10, 24, 0, 9);
    export_image(plugin(), existing, first);
    const std::string before = read_file(existing);
    for (const BadProfile& bad : cases) {
        SCOPED_TRACE(bad.name);
        for (const std::string& target : {fresh, existing}) {
            TestImage image = random_image(
                12, 8, bad.bits, bad.bits == 24 ? 0 : (bad.bits == 1 ? 2 : 1u << bad.bits), 2);
            host::Options options;
            give_profile(options, bad.profile);
            host::take_errors();
            EXPECT_FALSE(export_image(plugin(), target, image, &options).started);
            EXPECT_EQ(codes(host::take_errors()), std::vector<int32_t>{VRXDL_ERR_DEPTH});
        }
        EXPECT_FALSE(file_exists(fresh));
        EXPECT_EQ(read_file(existing), before);
    }
}

}  // namespace
