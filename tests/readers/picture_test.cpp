// The picture the readers hand over is the one viewers show: orientation tags
// applied as ImageMagick's -auto-orient applies them, colour profiles converted
// as Little CMS converts them, a JPEG's quality told from its tables, and files
// made to cost endless time or memory refused within the limits.
#include <gtest/gtest.h>
#include <lcms2.h>
#include <tiffio.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "image_files.h"
#include "readers/image_reader.h"
#include "test_support.h"

namespace {

using image_files::Bytes;
using image_files::Rows;
using reader::ImageSource;
using testing_support::quoted;
using testing_support::read_file;
using testing_support::stored_position;
using testing_support::TempDir;
using testing_support::write_file;

// ---- Pictures as RGB ------------------------------------------------------------

struct Picture {
    // The size is that of the picture as shown, so a quarter turn swaps the two. The rows in rgb
    // are packed without padding, three bytes a pixel.
    int width = 0;
    int height = 0;
    Bytes rgb;  // top-down
};

// Packed samples run from the high bits down. In a bilevel row x = 10 is byte 1 shifted right by
// 5; in a 4-bit row x = 3 is the low half of byte 1. A depth other than 1 or 4 is taken as one
// byte a pixel, so only palette depths may come here.
uint32_t pixel_of(const uint8_t* row, uint16_t bits, int x) {
    const auto at = static_cast<size_t>(x);
    if (bits == 1) return (row[at / 8] >> (7 - at % 8)) & 1u;
    if (bits == 4) return at % 2 == 0 ? row[at / 2] >> 4 : row[at / 2] & 0x0Fu;
    return row[at];
}

// Every row of the page, read in blocks of three as the host takes them.
Picture rgb_of(ImageSource& source) {
    const BITMAPINFOHEADER& h = source.info().header;
    const std::vector<RGBQUAD>& palette = source.info().palette;
    Picture picture{h.biWidth, h.biHeight, {}};
    // The stride comes from the reader's own function, because bitmap rows may be padded past
    // their last pixel; the loop below walks pixels, not stride bytes, so the padding never
    // reaches the picture.
    const uint32_t stride = reader::bitmap_row_size(h.biWidth, h.biBitCount);
    Bytes block(3 * static_cast<size_t>(stride));
    std::string error;
    while (source.rows_left() > 0) {
        // The last block may be short: seven rows are read as 3, 3 and 1.
        const uint32_t count = std::min(3u, source.rows_left());
        // A failed read gives an empty picture as well as a test failure, so what was gathered so
        // far is not compared as if it were whole.
        if (!reader::read_block(source, block.data(), count, stride, error)) {
            ADD_FAILURE() << error;
            return {};
        }
        for (uint32_t k = 0; k < count; ++k) {
            // Rows lie bottom-up within a block, while the blocks themselves come from the top of
            // the picture down. With count 3, the topmost row is the third in memory, so k = 0
            // reads row 2.
            const uint8_t* row = block.data() + static_cast<size_t>(count - 1 - k) * stride;
            for (int x = 0; x < h.biWidth; ++x) {
                if (h.biBitCount == 24) {
                    const uint8_t* p = row + 3 * static_cast<size_t>(x);
                    // Bitmaps store blue, green, red; the copy is turned round to red, green,
                    // blue.
                    picture.rgb.insert(picture.rgb.end(), {p[2], p[1], p[0]});
                } else {
                    // at() throws on an index beyond the palette, so a palette that is too short
                    // fails the test instead of reading past its end.
                    const RGBQUAD& c = palette.at(pixel_of(row, h.biBitCount, x));
                    picture.rgb.insert(picture.rgb.end(), {c.rgbRed, c.rgbGreen, c.rgbBlue});
                }
            }
        }
    }
    return picture;
}

// Opens a file that must hold exactly one page. A wrong count is recorded without stopping the
// test, and null comes back when there is no page at all, so callers assert the pointer before
// using it.
std::unique_ptr<ImageSource> open_one(const std::string& path,
                                      reader::ReadOptions options = reader::ReadOptions{}) {
    std::string error;
    auto pages = reader::open_image_pages(path, options, error);
    EXPECT_EQ(pages.size(), 1u) << error;
    return pages.empty() ? nullptr : std::move(pages[0]);
}

// Compares byte by byte. Buffers of different sizes give 1000, more than two bytes can ever differ
// (255), so a check for an upper bound fails on them. Two empty buffers give 0.
int largest_difference(const Bytes& a, const Bytes& b) {
    if (a.size() != b.size()) return 1000;
    int largest = 0;
    for (size_t i = 0; i < a.size(); ++i) largest = std::max(largest, std::abs(a[i] - b[i]));
    return largest;
}

// Looks for the words anywhere within a note, so tests can name the part that matters and leave
// the rest of the wording free.
bool has_note(const ImageSource& source, const std::string& words) {
    for (const std::string& note : source.info().notes)
        if (note.find(words) != std::string::npos) return true;
    return false;
}

// What ImageMagick shows of the file, turned by -auto-orient.
Picture imagemagick_picture(const std::string& convert, const std::string& path,
                            const TempDir& dir) {
    // One fixed name in the test's directory: each call writes over the picture of the call
    // before.
    const std::string ppm = dir.file("magick.ppm");
    // The depth of 8 makes the samples directly comparable with the bytes of rgb_of.
    const auto result = testing_support::run_command(convert + " " + quoted(path) +
                                                     " -auto-orient -depth 8 ppm:" + quoted(ppm));
    EXPECT_EQ(result.status, 0) << result.output;
    testing_support::PnmImage image;
    // An output that cannot be read gives a picture of width 0, which the callers' comparison of
    // sizes catches.
    if (!testing_support::read_pnm(ppm, image)) return {};
    return {image.width, image.height, testing_support::rgb_samples(image)};
}

// ---- Orientation -------------------------------------------------------------------

// Blocks of 8 by 8 pixels in six colours, none alike under a turn or a mirror.
Bytes block_pattern(int width, int height) {
    const uint8_t colors[6][3] = {{230, 20, 20},  {20, 200, 40}, {30, 40, 220},
                                  {240, 240, 30}, {20, 20, 20},  {250, 250, 250}};
    Bytes rgb;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const uint8_t* c = colors[(x / 8 + 3 * (y / 8) + (x / 8) * (y / 8)) % 6];
            rgb.insert(rgb.end(), c, c + 3);
        }
    return rgb;
}

TEST(Orientation, JpegPagesShowWhatAutoOrientShows) {
    const std::string convert = testing_support::imagemagick();
    ASSERT_FALSE(convert.empty()) << "ImageMagick is not installed: run scripts/install-deps.sh";
    TempDir dir;
    const int width = 32, height = 16;
    image_files::JpegFile jpeg{width, height, 3, JCS_RGB,
                               false, 0,      1, block_pattern(width, height)};
    for (uint16_t orientation = 1; orientation <= 8; ++orientation) {
        SCOPED_TRACE("orientation " + std::to_string(orientation));
        jpeg.exif = image_files::exif_orientation_block(orientation, orientation % 2 == 0, true);
        std::string error;
        ASSERT_TRUE(image_files::write_jpeg_file(dir.file("a.jpg"), jpeg, error)) << error;
        auto page = open_one(dir.file("a.jpg"));
        ASSERT_TRUE(page);
        const Picture ours = rgb_of(*page);
        const Picture shown = imagemagick_picture(convert, dir.file("a.jpg"), dir);
        ASSERT_EQ(ours.width, shown.width);
        ASSERT_EQ(ours.height, shown.height);
        EXPECT_LE(largest_difference(ours.rgb, shown.rgb), 3);
        EXPECT_EQ(has_note(*page, "by its EXIF orientation " + std::to_string(orientation)),
                  orientation != 1);
    }
}

// Bilevel, packed 4-bit, gray and RGB pages of an odd width, in every orientation.
TEST(Orientation, TiffPagesShowWhatAutoOrientShows) {
    const std::string convert = testing_support::imagemagick();
    ASSERT_FALSE(convert.empty()) << "ImageMagick is not installed: run scripts/install-deps.sh";
    TempDir dir;
    const int width = 13, height = 7;
    auto value = [](int x, int y) { return static_cast<uint32_t>(x * 3 + y * y + x * y); };
    struct Kind {
        const char* name;
        image_files::TiffPage page;
    };
    std::vector<Kind> kinds;
    {
        auto page = image_files::tiff_page(width, height, 1, 1, PHOTOMETRIC_MINISWHITE,
                                           COMPRESSION_CCITTFAX4);
        page.rows = image_files::packed_rows(
            width, height, 1, 1, [&](int x, int y, int) { return value(x, y) % 3 == 0; });
        kinds.push_back({"bilevel Group 4", page});
    }
    {
        auto page = image_files::tiff_page(width, height, 4, 1, PHOTOMETRIC_PALETTE);
        page.rows = image_files::packed_rows(width, height, 1, 4,
                                             [&](int x, int y, int) { return value(x, y) % 16; });
        for (uint32_t i = 0; i < 16; ++i) page.palette.push_back(i * 0x0F0703 + 0x200000);
        kinds.push_back({"palette 4-bit", page});
    }
    {
        auto page =
            image_files::tiff_page(width, height, 8, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_LZW);
        page.rows = image_files::packed_rows(
            width, height, 1, 8, [&](int x, int y, int) { return value(x, y) * 5 % 256; });
        kinds.push_back({"gray 8-bit", page});
    }
    {
        auto page = image_files::tiff_page(width, height, 8, 3, PHOTOMETRIC_RGB);
        page.rows = image_files::packed_rows(width, height, 3, 8, [&](int x, int y, int c) {
            return (value(x, y) * (c + 3) + 40 * c) % 256;
        });
        kinds.push_back({"RGB 24-bit", page});
        page.tileSize = 16;  // libtiff's RGBA interface, a row of tiles at a time
        kinds.push_back({"RGB 24-bit in tiles", page});
        page.tileSize = 0;
        page.separatePlanes = true;
        page.rowsPerStrip = 2;
        kinds.push_back({"RGB 24-bit in planes, strips of two rows", page});
    }
    for (Kind& kind : kinds) {
        for (uint16_t orientation = 1; orientation <= 8; ++orientation) {
            SCOPED_TRACE(std::string(kind.name) + ", orientation " + std::to_string(orientation));
            kind.page.orientation = orientation;
            std::string error;
            ASSERT_TRUE(image_files::write_tiff_file(dir.file("a.tif"), {kind.page}, error))
                << error;
            auto page = open_one(dir.file("a.tif"));
            ASSERT_TRUE(page);
            const uint16_t bits = page->info().header.biBitCount;
            const Picture ours = rgb_of(*page);
            const Picture shown = imagemagick_picture(convert, dir.file("a.tif"), dir);
            ASSERT_EQ(ours.width, shown.width);
            ASSERT_EQ(ours.height, shown.height);
            EXPECT_EQ(ours.rgb, shown.rgb);
            EXPECT_EQ(bits,
                      kind.page.bits == 1 ? 1 : (kind.page.samples == 3 ? 24 : kind.page.bits));
        }
    }
}

Picture shown_as(const Picture& stored, int orientation) {
    const bool swapped = orientation >= 5;
    Picture shown{
        swapped ? stored.height : stored.width, swapped ? stored.width : stored.height, {}};
    for (int y = 0; y < shown.height; ++y)
        for (int x = 0; x < shown.width; ++x) {
            const auto [sx, sy] = stored_position(orientation, x, y, stored.width, stored.height);
            const uint8_t* p = stored.rgb.data() + 3 * static_cast<size_t>(sy * stored.width + sx);
            shown.rgb.insert(shown.rgb.end(), p, p + 3);
        }
    return shown;
}

TEST(Orientation, PngExifChunkIsApplied) {
    TempDir dir;
    const int width = 11, height = 5;
    Picture stored{width, height, {}};
    image_files::PngFile png{width, height, 8, PNG_COLOR_TYPE_RGB, false, {}, {}, false, {}, 0, {}};
    png.rows = image_files::packed_rows(width, height, 3, 8, [&](int x, int y, int c) {
        return static_cast<uint32_t>((x * 23 + y * 41 + c * 80) % 256);
    });
    for (const Bytes& row : png.rows) stored.rgb.insert(stored.rgb.end(), row.begin(), row.end());
    for (int orientation : {3, 6, 7}) {
        SCOPED_TRACE(orientation);
        png.exif =
            image_files::exif_orientation_block(static_cast<uint16_t>(orientation), false, false);
        std::string error;
        ASSERT_TRUE(image_files::write_png_file(dir.file("a.png"), png, error)) << error;
        auto page = open_one(dir.file("a.png"));
        ASSERT_TRUE(page);
        const Picture ours = rgb_of(*page);
        const Picture expected = shown_as(stored, orientation);
        EXPECT_EQ(ours.width, expected.width);
        EXPECT_EQ(ours.rgb, expected.rgb);
    }
}

// The Orientation tag is a short, yet some writers store it as a long; PIL and
// img2pdf turn such a picture too.
Bytes with_orientation_as_long(Bytes block, bool bigEndian) {
    const size_t entry = 8 + 2;  // after the header and the entry count
    block[entry + 2] = bigEndian ? 0 : 4;
    block[entry + 3] = bigEndian ? 4 : 0;
    const uint8_t orientation = bigEndian ? block[entry + 9] : block[entry + 8];
    for (size_t i = 0; i < 4; ++i) block[entry + 8 + i] = 0;
    block[entry + (bigEndian ? 11 : 8)] = orientation;
    return block;
}

TEST(Orientation, AnOrientationStoredAsALongIsApplied) {
    TempDir dir;
    const int width = 7, height = 4;
    Picture stored{width, height, {}};
    image_files::PngFile png{width, height, 8, PNG_COLOR_TYPE_RGB, false, {}, {}, false, {}, 0, {}};
    png.rows = image_files::packed_rows(width, height, 3, 8, [&](int x, int y, int c) {
        return static_cast<uint32_t>((x * 37 + y * 53 + c * 90) % 256);
    });
    for (const Bytes& row : png.rows) stored.rgb.insert(stored.rgb.end(), row.begin(), row.end());
    for (const bool bigEndian : {false, true}) {
        SCOPED_TRACE(bigEndian ? "big-endian" : "little-endian");
        png.exif = with_orientation_as_long(
            image_files::exif_orientation_block(6, bigEndian, false), bigEndian);
        std::string error;
        ASSERT_TRUE(image_files::write_png_file(dir.file("a.png"), png, error)) << error;
        auto page = open_one(dir.file("a.png"));
        ASSERT_TRUE(page);
        const Picture ours = rgb_of(*page);
        const Picture expected = shown_as(stored, 6);
        EXPECT_EQ(ours.width, expected.width);
        EXPECT_EQ(ours.rgb, expected.rgb);
        EXPECT_TRUE(has_note(*page, "by its EXIF orientation 6"));
    }
}

// A quarter turn holds the picture whole: beyond the buffer limit it is refused
// when the file is opened; a mirror streams whatever the size.
TEST(Orientation, QuarterTurnsBeyondTheBufferLimitAreRefused) {
    // The same large frame is opened with a quarter turn and with a mirror, so only the
    // orientation can account for the different outcome.
    TempDir dir;
    image_files::JpegFile jpeg{16, 16, 3, JCS_RGB, false, 0, 1, block_pattern(16, 16)};
    for (uint16_t orientation : {uint16_t{6}, uint16_t{2}}) {
        SCOPED_TRACE(orientation);
        jpeg.exif = image_files::exif_orientation_block(orientation, false, true);
        std::string error;
        ASSERT_TRUE(image_files::write_jpeg_file(dir.file("a.jpg"), jpeg, error)) << error;
        // A small real file gets a frame header that claims 10,000 by 20,000 pixels. Its coded
        // data still covers only 16 by 16, which is enough because the test opens the file and
        // reads no rows. 0xC0 is the marker of a baseline frame.
        const std::string bytes =
            image_files::with_frame_size(read_file(dir.file("a.jpg")), 0xC0, 10000, 20000);
        ASSERT_FALSE(bytes.empty());
        write_file(dir.file("big.jpg"), bytes);
        auto pages = reader::open_image_pages(dir.file("big.jpg"), error);
        if (orientation == 2) {
            // The mirrored file must open although its pixels would take just as much room, as its
            // rows need not be held together.
            EXPECT_EQ(pages.size(), 1u) << error;
            continue;
        }
        EXPECT_TRUE(pages.empty());
        // The figure follows from the frame: 10,000 x 20,000 x 3 bytes is 600,000,000, or 572 MiB.
        // A change to the frame size or to the buffer limit changes this text.
        EXPECT_NE(error.find("turned a quarter right by its EXIF orientation 6 must be held whole "
                             "and needs 572 MiB, more than 512 MiB"),
                  std::string::npos)
            << error;
    }
}

// ---- Colour ----------------------------------------------------------------------------

struct LcmsProfile {
    // The handle is owned by this object from construction on and may be null, which the
    // destructor passes over.
    cmsHPROFILE profile = nullptr;
    explicit LcmsProfile(cmsHPROFILE p) : profile(p) {}
    ~LcmsProfile() {
        if (profile != nullptr) cmsCloseProfile(profile);
    }
    // A copy would close the same handle a second time, so the profile can only be passed on as
    // its raw handle.
    LcmsProfile(const LcmsProfile&) = delete;
    LcmsProfile& operator=(const LcmsProfile&) = delete;
};

// Writes the description into the profile and returns it as the bytes of an ICC file. The profile
// passed in is changed: a second call with the same handle replaces the description, while bytes
// returned earlier stay as they were.
Bytes profile_bytes(cmsHPROFILE profile, const char* description) {
    cmsMLU* text = cmsMLUalloc(nullptr, 1);
    cmsMLUsetASCII(text, "en", "US", description);
    cmsWriteTag(profile, cmsSigProfileDescriptionTag, text);
    cmsMLUfree(text);
    cmsUInt32Number size = 0;
    // The first call has no buffer and only asks for the size; the second fills a buffer of
    // exactly that size.
    cmsSaveProfileToMem(profile, nullptr, &size);
    Bytes bytes(size);
    cmsSaveProfileToMem(profile, bytes.data(), &size);
    return bytes;
}

// Primaries far outside sRGB's and linear tone curves: colours move a long way.
Bytes wide_linear_rgb_profile() {
    const cmsCIExyY white = {0.3127, 0.3290, 1.0};
    const cmsCIExyYTRIPLE primaries = {
        {0.7347, 0.2653, 1.0}, {0.1596, 0.8404, 1.0}, {0.0366, 0.0001, 1.0}};
    cmsToneCurve* linear = cmsBuildGamma(nullptr, 1.0);
    cmsToneCurve* curves[3] = {linear, linear, linear};
    LcmsProfile profile(cmsCreateRGBProfile(&white, &primaries, curves));
    cmsFreeToneCurve(linear);
    return profile_bytes(profile.profile, "Wide linear test RGB");
}

// What Little CMS makes of `samples` in `inputFormat` under `profile`, as sRGB.
Bytes lcms_to_srgb(const Bytes& profile, cmsUInt32Number inputFormat, const Bytes& samples,
                   size_t pixels) {
    LcmsProfile input(
        cmsOpenProfileFromMem(profile.data(), static_cast<cmsUInt32Number>(profile.size())));
    LcmsProfile srgb(cmsCreate_sRGBProfile());
    cmsHTRANSFORM transform = cmsCreateTransform(input.profile, inputFormat, srgb.profile,
                                                 TYPE_RGB_8, INTENT_PERCEPTUAL, 0);
    Bytes rgb(3 * pixels);
    if (transform == nullptr) return {};
    cmsDoTransform(transform, samples.data(), rgb.data(), static_cast<cmsUInt32Number>(pixels));
    cmsDeleteTransform(transform);
    return rgb;
}

// Red rises across, green rises down and blue follows the diagonal, so many mixtures are tried at
// once. In a 32 by 9 picture the last pixel is 255, 255, 156. Both sides must be at least 2,
// because the steps divide by the side less one.
Bytes rgb_gradient(int width, int height) {
    Bytes rgb;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            rgb.insert(rgb.end(), {static_cast<uint8_t>(x * 255 / (width - 1)),
                                   static_cast<uint8_t>(y * 255 / (height - 1)),
                                   static_cast<uint8_t>((x + y) * 4 % 256)});
    return rgb;
}

// Cuts packed 8-bit samples into the separate rows the file writers take. The pixels must hold at
// least width x height x channels bytes.
Rows rows_of(const Bytes& pixels, int width, int height, int channels) {
    Rows rows;
    const auto rowBytes = static_cast<size_t>(width * channels);
    for (int y = 0; y < height; ++y)
        rows.emplace_back(pixels.begin() + static_cast<std::ptrdiff_t>(y * rowBytes),
                          pixels.begin() + static_cast<std::ptrdiff_t>((y + 1) * rowBytes));
    return rows;
}

// The same file is read twice, once converted and once with conversion off, so both settings are
// checked against one set of pixels.
TEST(Colour, PngProfilesAreConvertedToSrgb) {
    TempDir dir;
    const Bytes profile = wide_linear_rgb_profile();
    const int width = 32, height = 9;
    const Bytes source = rgb_gradient(width, height);
    const Bytes expected = lcms_to_srgb(profile, TYPE_RGB_8, source, source.size() / 3);
    ASSERT_FALSE(expected.empty());
    ASSERT_GT(largest_difference(source, expected), 60);  // the profile moves colours
    image_files::PngFile png{width, height, 8, PNG_COLOR_TYPE_RGB, false, {}, {}, false, {}, 0, {}};
    png.rows = rows_of(source, width, height, 3);
    png.iccProfile = profile;
    std::string error;
    ASSERT_TRUE(image_files::write_png_file(dir.file("a.png"), png, error)) << error;

    auto converted = open_one(dir.file("a.png"));
    ASSERT_TRUE(converted);
    EXPECT_TRUE(has_note(*converted, "its Wide linear test RGB profile converted to sRGB"));
    // One step is allowed for rounding in the conversion.
    EXPECT_LE(largest_difference(rgb_of(*converted).rgb, expected), 1);

    reader::ReadOptions keep;
    // With conversion off the profile must leave no trace: no note, and the stored bytes
    // unchanged.
    keep.convertColors = false;
    auto kept = open_one(dir.file("a.png"), keep);
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->info().notes.empty());
    EXPECT_EQ(rgb_of(*kept).rgb, source);
}

// sRGB's primaries with linear curves: the name says sRGB, the colours do not
// (a linear picture shown as sRGB is far too dark).
Bytes linear_srgb_profile(const char* description) {
    const cmsCIExyY white = {0.3127, 0.3290, 1.0};
    // With these primaries only the curves differ from sRGB. A check that looked at the colorants
    // alone would leave such a picture unconverted.
    const cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}};
    cmsToneCurve* linear = cmsBuildGamma(nullptr, 1.0);
    cmsToneCurve* curves[3] = {linear, linear, linear};
    LcmsProfile profile(cmsCreateRGBProfile(&white, &primaries, curves));
    cmsFreeToneCurve(linear);
    return profile_bytes(profile.profile, description);
}

// A profile is taken for sRGB by its colorants and curves, never by its name.
TEST(Colour, SrgbIsKnownByItsColoursNotItsName) {
    TempDir dir;
    const int width = 32, height = 9;
    const Bytes source = rgb_gradient(width, height);
    // This one profile is saved under two names below. Each save returns its own bytes, so
    // renaming it for the next case does not alter the case before.
    LcmsProfile srgb(cmsCreate_sRGBProfile());
    struct Case {
        const char* name;
        Bytes profile;
        // Whether the reader must convert. When it is false the test asks for the stored bytes
        // exactly and for no note at all.
        bool converted;
    };
    const std::vector<Case> cases = {
        {"linear, named sRGB", linear_srgb_profile("sRGB IEC61966-2.1 linear"), true},
        {"sRGB under another name", profile_bytes(srgb.profile, "Camera default"), false},
        {"sRGB under its name", profile_bytes(srgb.profile, "sRGB built-in"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        image_files::PngFile png{width, height, 8, PNG_COLOR_TYPE_RGB, false, {}, {}, false,
                                 {},    0,      {}};
        png.rows = rows_of(source, width, height, 3);
        png.iccProfile = c.profile;
        std::string error;
        ASSERT_TRUE(image_files::write_png_file(dir.file("a.png"), png, error)) << error;
        auto page = open_one(dir.file("a.png"));
        ASSERT_TRUE(page);
        if (c.converted) {
            const Bytes expected = lcms_to_srgb(c.profile, TYPE_RGB_8, source, source.size() / 3);
            // Makes sure the case can tell the two outcomes apart: if the profile hardly moved the
            // colours, an unconverted picture would pass the check that follows.
            ASSERT_GT(largest_difference(source, expected), 60);
            EXPECT_TRUE(has_note(*page, "profile converted to sRGB"));
            EXPECT_LE(largest_difference(rgb_of(*page).rgb, expected), 1);
        } else {
            EXPECT_TRUE(page->info().notes.empty());
            EXPECT_EQ(rgb_of(*page).rgb, source);
        }
    }
}

TEST(Colour, PalettePngConvertsItsColourTable) {
    TempDir dir;
    const Bytes profile = wide_linear_rgb_profile();
    const std::vector<uint32_t> colors = {0xFF0000, 0x00FF00, 0x0000FF, 0x808080, 0x336699};
    image_files::PngFile png{5,     1,  8, PNG_COLOR_TYPE_PALETTE, false, colors, {},
                             false, {}, 0, {{0, 1, 2, 3, 4}}};
    png.iccProfile = profile;
    std::string error;
    ASSERT_TRUE(image_files::write_png_file(dir.file("a.png"), png, error)) << error;
    Bytes source;
    for (uint32_t c : colors)
        source.insert(source.end(), {static_cast<uint8_t>(c >> 16), static_cast<uint8_t>(c >> 8),
                                     static_cast<uint8_t>(c)});
    auto page = open_one(dir.file("a.png"));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->info().header.biBitCount, 8);
    EXPECT_LE(largest_difference(rgb_of(*page).rgb, lcms_to_srgb(profile, TYPE_RGB_8, source, 5)),
              1);
}

// A gray picture stays gray; a gray profile's tone curve becomes sRGB's.
TEST(Colour, GrayStaysGray) {
    TempDir dir;
    cmsToneCurve* linear = cmsBuildGamma(nullptr, 1.0);
    LcmsProfile grayProfile(cmsCreateGrayProfile(cmsD50_xyY(), linear));
    cmsFreeToneCurve(linear);
    const Bytes profile = profile_bytes(grayProfile.profile, "Linear test gray");
    image_files::PngFile png{4,     1,  8, PNG_COLOR_TYPE_GRAY, false, {}, {},
                             false, {}, 0, {{0, 30, 128, 255}}};
    png.iccProfile = profile;
    std::string error;
    ASSERT_TRUE(image_files::write_png_file(dir.file("a.png"), png, error)) << error;
    auto page = open_one(dir.file("a.png"));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->info().header.biBitCount, 8);
    EXPECT_TRUE(has_note(*page, "profile converted to sRGB gray"));
    const Picture picture = rgb_of(*page);
    // Linear light of 30/255 is about 95 in sRGB's curve; black and white stay.
    EXPECT_EQ(picture.rgb[0], 0);
    EXPECT_NEAR(picture.rgb[3], 95, 3);
    EXPECT_NEAR(picture.rgb[6], 188, 3);
    EXPECT_EQ(picture.rgb[9], 255);
}

TEST(Colour, JpegProfileOverSeveralMarkersIsConverted) {
    TempDir dir;
    const Bytes profile = wide_linear_rgb_profile();
    image_files::JpegFile jpeg{32, 16, 3, JCS_RGB, false, 0, 1, block_pattern(32, 16)};
    jpeg.iccProfile = profile;
    // The extra one rounds the part up so that no fourth marker is needed: 600 bytes would go out
    // as 201, 201 and 198.
    jpeg.iccChunk = profile.size() / 3 + 1;  // three APP2 markers
    std::string error;
    ASSERT_TRUE(image_files::write_jpeg_file(dir.file("a.jpg"), jpeg, error)) << error;
    // Confirms that the file really has the split the test is about, by finding part 3 of 3. The
    // length of 14 is given because the text holds a zero byte, which would otherwise end it.
    ASSERT_EQ(read_file(dir.file("a.jpg")).find("ICC_PROFILE\0\3\3", 0, 14) != std::string::npos,
              true);
    reader::ReadOptions keep;
    keep.convertColors = false;
    auto kept = open_one(dir.file("a.jpg"), keep);
    auto converted = open_one(dir.file("a.jpg"));
    ASSERT_TRUE(kept && converted);
    // JPEG changes the pixels when it codes them, so the pattern written is no exact reference.
    // The unconverted reading of the same file is the input that the conversion started from.
    const Bytes decoded = rgb_of(*kept).rgb;
    EXPECT_TRUE(has_note(*converted, "its Wide linear test RGB profile converted to sRGB"));
    EXPECT_LE(largest_difference(rgb_of(*converted).rgb,
                                 lcms_to_srgb(profile, TYPE_RGB_8, decoded, decoded.size() / 3)),
              1);
}

TEST(Colour, TiffProfileTagIsConverted) {
    TempDir dir;
    const Bytes profile = wide_linear_rgb_profile();
    const int width = 20, height = 6;
    // LZW keeps the samples exactly, so the written gradient can serve as the conversion's input,
    // with no need to read the file unconverted first.
    const Bytes source = rgb_gradient(width, height);
    auto page = image_files::tiff_page(width, height, 8, 3, PHOTOMETRIC_RGB, COMPRESSION_LZW);
    page.rows = rows_of(source, width, height, 3);
    page.iccProfile = profile;
    std::string error;
    ASSERT_TRUE(image_files::write_tiff_file(dir.file("a.tif"), {page}, error)) << error;
    auto converted = open_one(dir.file("a.tif"));
    ASSERT_TRUE(converted);
    EXPECT_TRUE(has_note(*converted, "profile converted to sRGB"));
    EXPECT_LE(largest_difference(rgb_of(*converted).rgb,
                                 lcms_to_srgb(profile, TYPE_RGB_8, source, source.size() / 3)),
              1);
}

// Ghostscript's default CMYK profile stands for a press profile.
const char* kCmykProfile = "/usr/share/color/icc/ghostscript/default_cmyk.icc";

Bytes flat_inks(int width, int height) {
    const uint8_t inks[4][4] = {
        {200, 30, 0, 0}, {0, 180, 220, 10}, {40, 40, 40, 200}, {0, 0, 0, 0}};
    Bytes cmyk;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const uint8_t* c = inks[(x / 8 + 2 * (y / 8)) % 4];
            cmyk.insert(cmyk.end(), c, c + 4);
        }
    return cmyk;
}

TEST(Colour, CmykIsConvertedThroughItsProfile) {
    const std::string text = read_file(kCmykProfile);
    ASSERT_FALSE(text.empty())
        << "Ghostscript's CMYK profile is not installed: run scripts/install-deps.sh";
    const Bytes profile(text.begin(), text.end());
    TempDir dir;
    const int width = 16, height = 16;
    const Bytes inks = flat_inks(width, height);
    const size_t pixels = static_cast<size_t>(width * height);

    // Adobe's CMYK JPEG files hold their inks inverted; libjpeg writes the Adobe marker.
    image_files::JpegFile jpeg{width, height, 4, JCS_CMYK, false, 0, 1, inks};
    jpeg.iccProfile = profile;
    std::string error;
    ASSERT_TRUE(image_files::write_jpeg_file(dir.file("a.jpg"), jpeg, error)) << error;
    auto fromJpeg = open_one(dir.file("a.jpg"));
    ASSERT_TRUE(fromJpeg);
    EXPECT_TRUE(has_note(*fromJpeg, "CMYK converted to sRGB through its"));
    EXPECT_LE(largest_difference(rgb_of(*fromJpeg).rgb,
                                 lcms_to_srgb(profile, TYPE_CMYK_8_REV, inks, pixels)),
              4);

    auto tiff = image_files::tiff_page(width, height, 8, 4, PHOTOMETRIC_SEPARATED);
    tiff.rows = rows_of(inks, width, height, 4);
    tiff.iccProfile = profile;
    ASSERT_TRUE(image_files::write_tiff_file(dir.file("a.tif"), {tiff}, error)) << error;
    auto fromTiff = open_one(dir.file("a.tif"));
    ASSERT_TRUE(fromTiff);
    EXPECT_TRUE(has_note(*fromTiff, "CMYK converted to sRGB through its"));
    EXPECT_LE(
        largest_difference(rgb_of(*fromTiff).rgb, lcms_to_srgb(profile, TYPE_CMYK_8, inks, pixels)),
        1);

    // Without conversion, or without a profile, the plain ink formula.
    reader::ReadOptions keep;
    keep.convertColors = false;
    auto plain = open_one(dir.file("a.tif"), keep);
    ASSERT_TRUE(plain);
    EXPECT_TRUE(has_note(*plain, "plain ink formula"));
    const Bytes shown = rgb_of(*plain).rgb;
    EXPECT_EQ(shown[0], (255 - 200) * 255 / 255);  // red of the first inks: (1 - cyan)(1 - black)
}

// ---- JPEG quality ------------------------------------------------------------------------

TEST(JpegQuality, IsTheQualityLibjpegWasGiven) {
    TempDir dir;
    Bytes noise(64 * 48 * 3);
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>(i * 7919 % 251);
    for (int quality : {30, 50, 75, 90, 95, 100, 5}) {
        for (int components : {3, 1}) {
            SCOPED_TRACE(std::to_string(quality) + (components == 3 ? " colour" : " gray"));
            image_files::JpegFile jpeg{
                64,    48, components, components == 3 ? JCS_RGB : JCS_GRAYSCALE,
                false, 0,  1,          Bytes(noise.begin(), noise.begin() + 64 * 48 * components)};
            jpeg.quality = quality;
            jpeg.subsampled = true;
            std::string error;
            ASSERT_TRUE(image_files::write_jpeg_file(dir.file("a.jpg"), jpeg, error)) << error;
            auto page = open_one(dir.file("a.jpg"));
            ASSERT_TRUE(page);
            EXPECT_EQ(page->info().jpegQuality, quality);
        }
    }
    image_files::PngFile png{1, 1, 8, PNG_COLOR_TYPE_GRAY, false, {}, {}, false, {}, 0, {{1}}};
    std::string error;
    ASSERT_TRUE(image_files::write_png_file(dir.file("a.png"), png, error)) << error;
    auto page = open_one(dir.file("a.png"));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->info().jpegQuality, 0);
}

// ---- Bombs -------------------------------------------------------------------------------

// An empty AC scan of a progressive gray JPEG: Huffman table 1 holds one code,
// "0", for an end-of-band run of 2^14 and more, and three of its longest runs
// (32,767 blocks) end the scan. A decoder still passes over every block.
std::string empty_scan_tables() {
    // The segment's length of 20 counts itself (2), the table's class and number (1), sixteen code
    // counts (16) and one symbol (1). 0x11 means AC table 1, and the counts give one code of one
    // bit. The explicit length of 6 keeps the zero byte in the string.
    std::string tables = std::string("\xFF\xC4\x00\x14\x11\x01", 6) + std::string(15, '\0');
    // The symbol 0xE0 is a run of 14 with size 0: an end-of-band run of 2^14 blocks plus a number
    // read from the 14 bits that follow.
    return tables + "\xE0";
}

std::string empty_scan(uint8_t component) {
    std::string bits;
    // One run is the code "0" and fourteen set bits: 16,384 + 16,383 = 32,767 blocks. Three make
    // 98,301, enough for the 65,536 blocks of the largest picture used here; two would fall two
    // blocks short.
    for (int run = 0; run < 3; ++run) bits += "0" + std::string(14, '1');
    // Fills the last byte with ones, as JPEG does. The 45 bits get 3 more; the outer remainder
    // adds nothing when the bits already end on a byte.
    bits.append((8 - bits.size() % 8) % 8, '1');
    std::string data;
    for (size_t i = 0; i < bits.size(); i += 8) {
        const auto byte = static_cast<char>(std::stoi(bits.substr(i, 8), nullptr, 2));
        data += byte;
        if (byte == '\xFF') data += '\0';  // stuffed, as in all entropy-coded data
    }
    // The scan header: length 8, one component, AC table 1, and coefficients 1 to 63. The
    // component number must be one the frame declares, so the caller reads it from the file.
    const char header[] = {'\xFF', '\xDA', 0, 8, 1, static_cast<char>(component), 0x01, 1, 63, 0};
    return std::string(header, sizeof header) + data;
}

// A progressive JPEG followed by 30,000 empty scans (under a megabyte): libjpeg
// only warns of the bogus progression, and each scan costs a pass over all the
// image's blocks, seconds to minutes of processor time in all.
TEST(Bombs, EndlessJpegScansAreRefused) {
    TempDir dir;
    struct Case {
        uint32_t side;
        const char* error;  // the count of scans, or the work they make, stops it first
    };
    for (const Case& c : {Case{256, "more than 1000 scans"}, Case{2048, "pixel passes"}}) {
        SCOPED_TRACE(c.side);
        image_files::JpegFile jpeg{
            c.side, c.side, 1, JCS_GRAYSCALE,
            true,   0,      1, Bytes(static_cast<size_t>(c.side) * c.side, 128)};
        std::string error;
        ASSERT_TRUE(image_files::write_jpeg_file(dir.file("a.jpg"), jpeg, error)) << error;
        const std::string good = read_file(dir.file("a.jpg"));
        const size_t frame = good.find("\xFF\xC2");
        ASSERT_NE(frame, std::string::npos);
        const std::string scan = empty_scan(static_cast<uint8_t>(good[frame + 10]));
        const std::string body = good.substr(0, good.size() - 2) + empty_scan_tables();
        std::string bomb = body;
        for (int i = 0; i < 30000; ++i) bomb += scan;
        bomb += "\xFF\xD9";
        write_file(dir.file("bomb.jpg"), bomb);
        ASSERT_LT(bomb.size(), 1000u * 1000);
        // A few empty scans are a file like any other.
        write_file(dir.file("three.jpg"), body + scan + scan + scan + "\xFF\xD9");
        auto three = open_one(dir.file("three.jpg"));
        ASSERT_TRUE(three);
        Bytes rows(static_cast<size_t>(c.side) * 8);
        EXPECT_TRUE(three->read_rows(rows.data(), 8, c.side, error)) << error;

        auto pages = reader::open_image_pages(dir.file("bomb.jpg"), error);
        ASSERT_EQ(pages.size(), 1u) << error;
        EXPECT_FALSE(pages[0]->read_rows(rows.data(), 1, c.side, error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_NE(error.find("refused as a decoding bomb"), std::string::npos) << error;
    }
}

struct ChildRun {
    // Stays -1 until a run fills it in, so an unused result does not look like a success.
    int status = -1;
    std::string output;
    long peakKiB = 0;
};

// Reads `path` in a child of the probe (a fresh process, see read_image_probe)
// and takes the child's peak resident memory from getrusage(RUSAGE_CHILDREN).
// Under AddressSanitizer freed memory is held back from reuse, unless its
// quarantine is off: the peak then counts every allocation ever made.
ChildRun probe_peak_memory(const std::string& path) {
    // The shell expression keeps options already set in the environment and adds this one after
    // them; with none set, no stray colon is left in front.
    const auto run = testing_support::run_command(
        "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=0\" " +
        quoted(VR8PDF_READ_IMAGE_PROBE) + " --peak " + quoted(path));
    ChildRun result{run.status, run.output, 0};
    // Searches from the end, so an earlier "peak " in the probe's output or in an error message is
    // not taken for the figure.
    const size_t at = run.output.rfind("peak ");
    // Without a figure the peak stays 0, which would pass any upper limit; tests that expect a
    // figure even from refused files check that it is above 0.
    if (at != std::string::npos) result.peakKiB = std::atol(run.output.c_str() + at + 5);
    return result;
}

// What a reader may hold beyond what a plain file of the same kind costs the
// probe (the program, its libraries, the picture): a few MiB.
constexpr long kFewMiBInKiB = 12 * 1024;

long plain_peak_kib(const std::string& path, const std::string& bytes) {
    write_file(path, bytes);
    const ChildRun run = probe_peak_memory(path);
    EXPECT_EQ(run.status, 0) << run.output;
    std::printf("[ figures  ] the plain file %s: peak %.1f MiB\n",
                path.substr(path.rfind('/') + 1).c_str(), static_cast<double>(run.peakKiB) / 1024);
    return run.peakKiB;
}

// An RGB TIFF in separate planes, one strip a plane, coded with Deflate from
// zeros: a few hundred kilobytes that decode to width x height bytes a plane.
void write_planar_zeros(const std::string& path, uint32_t width, uint32_t height) {
    // Compresses one plane and stores the result three times. Only a 1 MiB buffer of zeros is
    // needed, however large the picture. The assertions leave just this function, so a failure
    // here does not stop the calling test.
    z_stream z{};
    ASSERT_EQ(deflateInit(&z, 9), Z_OK);
    const Bytes zeros(1 << 20, 0);
    Bytes coded;
    // Counted in 64 bits, so that the product of two 32-bit sides cannot overflow.
    uint64_t left = uint64_t{width} * height;
    Bytes out(1 << 16);
    for (;;) {
        const auto take = static_cast<uInt>(std::min<uint64_t>(left, zeros.size()));
        z.next_in = const_cast<Bytef*>(zeros.data());
        z.avail_in = take;
        left -= take;
        // The last piece of input also asks zlib to finish the stream; with any earlier piece that
        // would end the data too soon.
        const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        int result = Z_OK;
        // A full output buffer means zlib may hold more, so it is called again until it leaves
        // room. Stopping sooner would lose coded bytes.
        do {
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            result = deflate(&z, flush);
            // Only the part of the buffer that was written is kept: its size less the room zlib
            // reports as left.
            coded.insert(coded.end(), out.data(), out.data() + (out.size() - z.avail_out));
        } while (z.avail_out == 0);
        if (result == Z_STREAM_END) break;
    }
    deflateEnd(&z);
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tiff, nullptr);
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_SEPARATE);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, height);
    // With one strip a plane, strip numbers and plane numbers are the same. The raw call stores
    // bytes that are already compressed; the ordinary one would compress them again.
    for (uint32_t plane = 0; plane < 3; ++plane)
        TIFFWriteRawStrip(tiff, plane, coded.data(), static_cast<tmsize_t>(coded.size()));
    TIFFWriteDirectory(tiff);
    TIFFClose(tiff);
}

// The reader holds one strip of every plane at once, 3 bytes a pixel, and puts
// each row together from them (through libtiff's RGBA interface it took 7: the
// strips and their rows as RGBA, and 11580 pixels square were past the limit).
// The limit counts the strips, so that no file makes a reader grow past it.
TEST(Bombs, PlanarTiffStaysWithinTheMemoryLimit) {
    TempDir dir;
    const long limitKiB = static_cast<long>(reader::kMaxBufferedBytes >> 10);
    struct Case {
        const char* name;
        uint32_t side;
        bool accepted;
    };
    for (const Case& c : {Case{"under the limit", 6000, true}, Case{"near the limit", 11580, true},
                          Case{"bomb", 13400, false}}) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("planar.tif");
        write_planar_zeros(path, c.side, c.side);
        const ChildRun run = probe_peak_memory(path);
        EXPECT_EQ(run.status, c.accepted ? 0 : 1) << run.output;
        if (!c.accepted) {
            EXPECT_NE(run.output.find("more than 512 MiB"), std::string::npos) << run.output;
        }
        EXPECT_GT(run.peakKiB, 0);
        EXPECT_LT(run.peakKiB, limitKiB) << "peak " << run.peakKiB / 1024 << " MiB";
        std::printf("[ figures  ] planar TIFF %ux%u (%zu bytes): peak %ld MiB, %s\n", c.side,
                    c.side, read_file(path).size(), run.peakKiB / 1024,
                    run.status == 0 ? "read" : "refused");
    }
}

// A gray TIFF 16 pixels wide and 65535 high in tiles of 16384 by 16: 4096
// tiles, every one of them the same few hundred bytes of Deflate, that decode
// to 1 GiB of samples of which the picture shows 1 MiB.
std::string shared_wide_tiles_tiff() {
    const Bytes zeros(16384 * 16, 0);
    uLongf codedSize = compressBound(static_cast<uLong>(zeros.size()));
    Bytes coded(codedSize);
    EXPECT_EQ(
        compress2(coded.data(), &codedSize, zeros.data(), static_cast<uLong>(zeros.size()), 9),
        Z_OK);
    coded.resize(codedSize);
    constexpr uint32_t kTiles = 4096;
    constexpr uint16_t kEntries = 11;
    constexpr uint32_t offsetsAt = 8 + 2 + kEntries * 12 + 4;
    constexpr uint32_t countsAt = offsetsAt + 4 * kTiles;
    constexpr uint32_t dataAt = countsAt + 4 * kTiles;
    std::string out("II*\0", 4);
    image_files::put32(out, 8);
    image_files::put16(out, kEntries);
    auto entry = [&out](uint32_t tag, uint32_t type, uint32_t count, uint32_t value) {
        image_files::put16(out, tag);
        image_files::put16(out, type);
        image_files::put32(out, count);
        image_files::put32(out, value);  // a SHORT sits in the low half, little-endian
    };
    entry(TIFFTAG_IMAGEWIDTH, TIFF_LONG, 1, 16);
    entry(TIFFTAG_IMAGELENGTH, TIFF_LONG, 1, 65535);
    entry(TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, 1, 8);
    entry(TIFFTAG_COMPRESSION, TIFF_SHORT, 1, COMPRESSION_ADOBE_DEFLATE);
    entry(TIFFTAG_PHOTOMETRIC, TIFF_SHORT, 1, PHOTOMETRIC_MINISBLACK);
    entry(TIFFTAG_SAMPLESPERPIXEL, TIFF_SHORT, 1, 1);
    entry(TIFFTAG_PLANARCONFIG, TIFF_SHORT, 1, PLANARCONFIG_CONTIG);
    entry(TIFFTAG_TILEWIDTH, TIFF_LONG, 1, 16384);
    entry(TIFFTAG_TILELENGTH, TIFF_LONG, 1, 16);
    entry(TIFFTAG_TILEOFFSETS, TIFF_LONG, kTiles, offsetsAt);
    entry(TIFFTAG_TILEBYTECOUNTS, TIFF_LONG, kTiles, countsAt);
    image_files::put32(out, 0);
    for (uint32_t i = 0; i < kTiles; ++i) image_files::put32(out, dataAt);
    for (uint32_t i = 0; i < kTiles; ++i)
        image_files::put32(out, static_cast<uint32_t>(coded.size()));
    out.append(coded.begin(), coded.end());
    return out;
}

// Tiles are decoded whole, also where they reach beyond the picture: the work
// budget counts them so, and a picture of 1 MiB of samples whose tiles decode
// to 1 GiB is refused as the decoding bomb it is.
TEST(Bombs, TilesBeyondThePictureCountWhole) {
    TempDir dir;
    const std::string bytes = shared_wide_tiles_tiff();
    write_file(dir.file("tiles.tif"), bytes);
    std::string error;
    EXPECT_TRUE(reader::open_image_pages(dir.file("tiles.tif"), error).empty());
    EXPECT_NE(error.find("TIFF image of 16 by 65535 pixels (1024 MiB of samples) in a file of " +
                         std::to_string(bytes.size()) + " bytes: more than the"),
              std::string::npos)
        << error;
}

// ---- PNG chunks that declare more than they are worth ---------------------------

std::string be32(uint32_t value) {
    std::string bytes;
    // The cast keeps the lowest byte of what the shift leaves, so the bytes come out highest
    // first, as PNG and ICC want them.
    for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>(value >> shift);
    return bytes;
}

// A chunk that declares `declared` bytes of data (its true length when 0).
std::string png_chunk(const std::string& type, const std::string& data, uint32_t declared = 0) {
    const std::string body = type + data;
    const uLong crc =
        crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    return be32(declared != 0 ? declared : static_cast<uint32_t>(data.size())) + body +
           be32(static_cast<uint32_t>(crc));
}

std::string deflated(const std::string& data) {
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::string coded(size, '\0');
    EXPECT_EQ(
        compress2(reinterpret_cast<Bytef*>(coded.data()), &size,
                  reinterpret_cast<const Bytef*>(data.data()), static_cast<uLong>(data.size()), 9),
        Z_OK);
    coded.resize(size);
    return coded;
}

// A gray pixel, with `chunks` between its header and its data; `complete` false
// ends the file there.
std::string png_with(const std::string& chunks, bool complete = true) {
    std::string png =
        "\x89PNG\r\n\x1a\n" + png_chunk("IHDR", be32(1) + be32(1) + std::string("\x08\0\0\0\0", 5));
    png += chunks;
    if (complete)
        png += png_chunk("IDAT", deflated(std::string("\0\x80", 2))) + png_chunk("IEND", "");
    return png;
}

// An RGBA PNG of `side` by `side` pixels turned by eXIf orientation 6: a
// header only (its data is never reached when the file is opened), made as
// long as a real file of its size with a private chunk behind the data.
std::string turned_rgba_header(uint32_t side) {
    const Bytes exif = image_files::exif_orientation_block(6, false, false);
    std::string png = "\x89PNG\r\n\x1a\n" +
                      png_chunk("IHDR", be32(side) + be32(side) + std::string("\x08\x06\0\0\0", 5));
    png += png_chunk("eXIf", std::string(exif.begin(), exif.end()));
    png += png_chunk("IDAT", deflated(std::string(4 * side + 1, '\0')));
    png += png_chunk("vpAd", std::string(200u << 10, '\0'));
    return png + png_chunk("IEND", "");
}

// A quarter-turned picture is held whole, and its alpha beside it: alpha that
// fits stays; a picture whose colours fit the buffer limit and whose alpha does
// not has its alpha laid on white, as before, and is not refused.
TEST(Orientation, TurnedAlphaIsKeptWhereItFitsTheBufferLimit) {
    TempDir dir;
    reader::ReadOptions options;
    options.keepAlpha = true;
    struct Case {
        uint32_t side;
        bool alpha;
    };
    // 12000 pixels a side: 412 MiB of colours, 549 MiB with the alpha.
    for (const Case& c : {Case{16, true}, Case{12000, false}}) {
        SCOPED_TRACE(c.side);
        write_file(dir.file("t.png"), turned_rgba_header(c.side));
        std::string error;
        auto pages = reader::open_image_pages(dir.file("t.png"), options, error);
        ASSERT_EQ(pages.size(), 1u) << error;
        EXPECT_EQ(pages[0]->info().alpha, c.alpha);
        EXPECT_TRUE(has_note(*pages[0], "turned a quarter right by its EXIF orientation 6"));
    }
}

// A gray profile of `length` bytes whose header passes libpng's checks, then zeros:
// a few kilobytes once deflated.
std::string gray_profile(uint32_t length) {
    std::string profile(length, '\0');
    const std::string header = be32(length) + std::string(4, '\0') +
                               std::string("\x02\x10\0\0", 4) + "mntrGRAYXYZ " +
                               std::string(12, '\0') + "acsp";
    profile.replace(0, header.size(), header);
    profile.replace(68, 12, be32(63190) + be32(65536) + be32(54061));  // the D50 white point
    return profile;
}

// libpng takes a text, sCAL, pCAL or sPLT chunk in whole at the length it
// declares before reading it: 57 bytes once cost 2 GiB. Skipped chunks, profiles
// beyond the reader's limit and lengths beyond the file's end cost nothing now.
TEST(Bombs, PngChunksCostNoMoreThanTheirLimits) {
    TempDir dir;
    const long limitKiB = plain_peak_kib(dir.file("plain.png"), png_with("")) + kFewMiBInKiB;
    struct Case {
        std::string name;
        std::string png;
        const char* said;  // empty: read
    };
    std::vector<Case> cases;
    for (const char* type :
         {"tEXt", "zTXt", "iTXt", "sCAL", "pCAL", "sPLT", "eXIf", "iCCP", "abCd"}) {
        const std::string header = be32(0x7FFFFFF0u) + type;
        cases.push_back({std::string(type) + " of 2 GiB in 57 bytes",
                         png_with(header + "key" + std::string(1, '\0') + "value here..", false),
                         "longer than the file"});
        ASSERT_EQ(cases.back().png.size(), 57u);
    }
    cases.push_back(
        {"12 MiB of text",
         png_with(png_chunk("tEXt", "key" + std::string(1, '\0') + std::string(12u << 20, 'x'))),
         nullptr});
    cases.push_back({"compressed text of 256 MiB",
                     png_with(png_chunk("zTXt", "key" + std::string(2, '\0') +
                                                    deflated(std::string(256u << 20, 'x')))),
                     nullptr});
    cases.push_back({"a profile of 16 MiB",
                     png_with(png_chunk(
                         "iCCP", "p" + std::string(2, '\0') + deflated(gray_profile(16u << 20)))),
                     nullptr});
    cases.push_back({"a profile of almost 4 MiB",
                     png_with(png_chunk("iCCP", "p" + std::string(2, '\0') +
                                                    deflated(gray_profile((4u << 20) - 64)))),
                     nullptr});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("chunk.png");
        write_file(path, c.png);
        const ChildRun run = probe_peak_memory(path);
        EXPECT_EQ(run.status, c.said == nullptr ? 0 : 1) << run.output;
        if (c.said != nullptr) {
            EXPECT_NE(run.output.find(c.said), std::string::npos) << run.output;
        }
        EXPECT_GT(run.peakKiB, 0);
        EXPECT_LT(run.peakKiB, limitKiB) << "peak " << run.peakKiB / 1024 << " MiB";
        std::printf("[ figures  ] PNG, %s (%zu bytes): peak %.1f MiB, %s\n", c.name.c_str(),
                    c.png.size(), static_cast<double>(run.peakKiB) / 1024,
                    run.status == 0 ? "read" : "refused");
    }
}

// libjpeg kept every APP1 and APP2 marker it was asked to save, however many a
// file holds: now the first EXIF block and one profile's parts are kept, and the
// rest is skipped as it is read.
TEST(Bombs, JpegMarkersBeyondWhatTheReaderUsesCostNoMemory) {
    TempDir dir;
    image_files::JpegFile jpeg{16, 16, 3, JCS_RGB, false, 0, 1, Bytes(16 * 16 * 3, 128)};
    std::string error;
    ASSERT_TRUE(image_files::write_jpeg_file(dir.file("a.jpg"), jpeg, error)) << error;
    const std::string picture = read_file(dir.file("a.jpg"));
    const long limitKiB = plain_peak_kib(dir.file("plain.jpg"), picture) + kFewMiBInKiB;
    auto segment = [](char code, const std::string& data) {
        const size_t length = data.size() + 2;
        return std::string("\xFF") + code + static_cast<char>(length >> 8) +
               static_cast<char>(length & 0xFF) + data;
    };
    struct Case {
        const char* name;
        std::string segment;
        int count;
    };
    const Case cases[] = {
        {"600 parts 1 of 1 of a profile",
         segment('\xE2', std::string("ICC_PROFILE\0\x01\x01", 14) + std::string(60000, '\0')), 600},
        {"600 EXIF blocks", segment('\xE1', std::string("Exif\0\0", 6) + std::string(60000, '\0')),
         600},
        {"600 other APP2 markers", segment('\xE2', std::string(60000, 'x')), 600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = picture.substr(0, 2);
        for (int i = 0; i < c.count; ++i) bytes += c.segment;
        bytes += picture.substr(2);
        const std::string path = dir.file("markers.jpg");
        write_file(path, bytes);
        const ChildRun run = probe_peak_memory(path);
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_LT(run.peakKiB, limitKiB) << "peak " << run.peakKiB / 1024 << " MiB";
        std::printf("[ figures  ] JPEG, %s (%zu bytes): peak %.1f MiB\n", c.name, bytes.size(),
                    static_cast<double>(run.peakKiB) / 1024);
    }
}

// A TIFF of `pages` RGB pixels whose directories all lead to the one `profile`
// stored once behind the header.
std::string tiff_pages_sharing(const Bytes& profile, uint32_t pages) {
    auto le16 = [](std::string& out, uint32_t value) {
        out += static_cast<char>(value & 0xFF);
        out += static_cast<char>(value >> 8 & 0xFF);
    };
    auto le32 = [&](std::string& out, uint32_t value) {
        le16(out, value & 0xFFFF);
        le16(out, value >> 16);
    };
    const uint32_t pixel = 8, profileAt = 12;
    const auto firstDirectory = static_cast<uint32_t>(profileAt + profile.size());
    struct Entry {
        uint16_t tag, type;
        uint32_t count, value;
    };
    const Entry entries[] = {
        {256, 3, 1, 1}, {257, 3, 1, 1},
        {258, 3, 1, 8}, {259, 3, 1, 1},
        {262, 3, 1, 2}, {273, 4, 1, pixel},
        {277, 3, 1, 3}, {278, 3, 1, 1},
        {279, 4, 1, 3}, {34675, 7, static_cast<uint32_t>(profile.size()), profileAt}};
    const uint32_t directoryBytes = 2 + 12 * std::size(entries) + 4;
    std::string tiff("II*\0", 4);
    le32(tiff, firstDirectory);
    tiff += std::string("\x20\x80\xE0\0", 4);
    tiff.append(profile.begin(), profile.end());
    for (uint32_t page = 0; page < pages; ++page) {
        le16(tiff, std::size(entries));
        for (const Entry& e : entries) {
            le16(tiff, e.tag);
            le16(tiff, e.type);
            le32(tiff, e.count);
            if (e.type == 3) {
                le16(tiff, e.value);
                le16(tiff, 0);
            } else {
                le32(tiff, e.value);
            }
        }
        le32(tiff, page + 1 < pages ? firstDirectory + (page + 1) * directoryBytes : 0);
    }
    return tiff;
}

// Every page of a multi-page TIFF once held its own copy of its profile and its
// own colour conversion from the moment the file was opened, and the directories
// of a small file may all lead to one profile.
TEST(Bombs, TiffPagesSharingOneProfileHoldOnePageAtATime) {
    TempDir dir;
    Bytes blob(1u << 20, 0);  // no profile Little CMS takes: its copies are all it costs
    const std::string header = "\0\x10\0\0" + std::string(8, '\0') + "mntrRGB XYZ ";
    std::copy(header.begin(), header.end(), blob.begin());
    struct Case {
        const char* name;
        Bytes profile;
        uint32_t pages;
    };
    const Case cases[] = {
        {"500 pages of one RGB profile", wide_linear_rgb_profile(), 500},
        {"300 pages of one 1 MiB profile", blob, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The base is one page with the same profile, so a single copy is already paid for. 300
        // copies of the 1 MiB profile would go far beyond the allowance on top.
        const long limitKiB =
            plain_peak_kib(dir.file("one.tif"), tiff_pages_sharing(c.profile, 1)) + kFewMiBInKiB;
        const std::string path = dir.file("pages.tif");
        write_file(path, tiff_pages_sharing(c.profile, c.pages));
        std::string error;
        const auto pages = reader::open_image_pages(path, error);
        // Opening alone must already list every page, since holding something for each of them is
        // the cost in question.
        ASSERT_EQ(pages.size(), c.pages) << error;
        const ChildRun run = probe_peak_memory(path);
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_LT(run.peakKiB, limitKiB) << "peak " << run.peakKiB / 1024 << " MiB";
        std::printf("[ figures  ] TIFF, %s (%zu bytes): peak %.1f MiB\n", c.name,
                    read_file(path).size(), static_cast<double>(run.peakKiB) / 1024);
    }
}

// Orientations 3 and 4 of a TIFF only take the rows in the other order: the
// strips are read from the last one up, and memory stays that of a strip, not
// of the page (50 MB of rows here).
TEST(Orientation, FlippedTiffPagesStream) {
    TempDir dir;
    const uint32_t side = 20000;
    auto page =
        image_files::tiff_page(side, side, 1, 1, PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX4);
    page.rows = Rows(side, Bytes(side / 8, 0));
    page.rows[0].assign(side / 8, 0xFF);  // one black row at the top of the stored picture
    page.orientation = ORIENTATION_BOTRIGHT;
    std::string error;
    ASSERT_TRUE(image_files::write_tiff_file(dir.file("flipped.tif"), {page}, error)) << error;
    page.rows.clear();
    const ChildRun run = probe_peak_memory(dir.file("flipped.tif"));
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_LT(run.peakKiB, 32 * 1024) << "peak " << run.peakKiB / 1024 << " MiB";
    std::printf("[ figures  ] G4 TIFF %ux%u turned half round: peak %ld MiB\n", side, side,
                run.peakKiB / 1024);
    // The black row is now at the bottom.
    auto turned = open_one(dir.file("flipped.tif"));
    ASSERT_TRUE(turned);
    const uint32_t stride = reader::bitmap_row_size(static_cast<int32_t>(side), 1);
    Bytes block(static_cast<size_t>(stride) * 1000);
    for (uint32_t top = 0; top < side; top += 1000) {
        ASSERT_TRUE(reader::read_block(*turned, block.data(), 1000, stride, error)) << error;
        EXPECT_EQ(block[0], top + 1000 == side ? 0xFF : 0x00) << "rows from " << top;
    }
}

}  // namespace
