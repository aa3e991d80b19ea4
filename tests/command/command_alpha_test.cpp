// Transparency of the inputs travels into the page as a soft mask: the page's
// colours and its mask's samples are the file's own, readers draw the
// composite, an input whose alpha is opaque everywhere gets no mask, and
// --flatten lays the alpha on white as before, image data byte for byte.
#include <gtest/gtest.h>

#include <png.h>

#include <cstring>
#include <functional>

#include "command_runs.h"
#include "image_files.h"
#include "test_support.h"

using namespace command_runs;
using testing_support::quoted;
using testing_support::stored_position;
using testing_support::TempDir;

namespace {

using Bytes = std::vector<uint8_t>;
// Rows of 3004 bytes and 1004 of alpha (24 bits), 1004 and 1004 (8 bits):
// several of the command's blocks of a quarter MiB (66 or 131 rows).
constexpr int kWidth = 1001, kHeight = 300;

// A ramp that wraps at 256, with other slopes for each channel, so exchanged channels, rows or
// columns change the samples. Pixel (10, 2) has 70 + 6 = 76, 80 + 8 = 88 and 90 + 10 = 100.
uint8_t colour_at(int x, int y, int c) {
    return static_cast<uint8_t>((x * (7 + c) + y * (3 + c)) & 0xFF);
}
// The factor 9 is odd, so 256 neighbouring pixels of a row take all 256 values: each row of 1001
// has wholly transparent, wholly opaque and half transparent pixels.
uint8_t alpha_at(int x, int y) {
    return static_cast<uint8_t>((x * 9 + y * 5) & 0xFF);
}

// A PNG (or a TIFF page) and what it shows: RGB and alpha, top row first.
// `premultiplied`: the file's colours are premultiplied, `rgb` holds them so.
struct Picture {
    // Written only when `bmp` is empty and `tiff` is false; its bit depth is read for TIFF
    // pictures too (see tiff_rgba16).
    image_files::PngFile png;
    bool tiff = false;
    image_files::TiffPage tiffPage;
    bool premultiplied = false;
    std::string bmp;  // the bytes of a BMP file instead
    // Three bytes a pixel in `rgb` and one in `alpha`, so rgb[i] goes with alpha[i / 3]. Gray
    // pictures repeat their sample three times.
    Bytes rgb, alpha;
};

bool write_picture(const std::string& path, const Picture& picture, std::string& error) {
    if (!picture.bmp.empty()) {
        testing_support::write_file(path, picture.bmp);
        return true;
    }
    if (picture.tiff) return image_files::write_tiff_file(path, {picture.tiffPage}, error);
    return image_files::write_png_file(path, picture.png, error);
}

// How a TIFF page is stored: strips or square tiles, samples interleaved or a
// plane each; gray that measures darkness (min-is-white).
struct TiffLayout {
    // The side of a tile, 0 for strips. TIFF wants multiples of 16; as 1001 = 62 * 16 + 9 and 300
    // = 18 * 16 + 12, the tiles at the right and bottom edges are only partly filled with picture.
    uint32_t tileSize = 0;
    bool separatePlanes = false;
    bool minIsWhite = false;
};

// A TIFF page of colour (3) or gray (1) samples and alpha.
Picture tiff_picture(uint16_t colours, uint16_t extra, TiffLayout layout = {}) {
    Picture p;
    p.tiff = true;
    // Associated alpha is TIFF's term for colours already multiplied by their alpha.
    p.premultiplied = extra == EXTRASAMPLE_ASSOCALPHA;
    const uint16_t samples = static_cast<uint16_t>(colours + 1);
    const uint16_t photometric = colours == 3        ? PHOTOMETRIC_RGB
                                 : layout.minIsWhite ? PHOTOMETRIC_MINISWHITE
                                                     : PHOTOMETRIC_MINISBLACK;
    p.tiffPage = image_files::tiff_page(kWidth, kHeight, 8, samples, photometric, COMPRESSION_LZW);
    p.tiffPage.extraSamples = {extra};
    p.tiffPage.tileSize = layout.tileSize;
    p.tiffPage.separatePlanes = layout.separatePlanes;
    // The sample as the file holds it; the alpha comes last, at index `colours`. Premultiplied, a
    // colour of 200 at alpha 128 is stored as (25600 + 127) / 255 = 100. The result is at most the
    // alpha, since 255 gives the alpha itself.
    auto stored = [&](int x, int y, int c) -> uint32_t {
        if (c == colours) return alpha_at(x, y);
        const uint32_t value = colour_at(x, y, c);
        return p.premultiplied ? (value * alpha_at(x, y) + 127) / 255 : value;
    };
    p.tiffPage.rows = image_files::packed_rows(kWidth, kHeight, samples, 8, stored);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            for (int c = 0; c < 3; ++c) {
                // The expected pixels come from the same function as the file's rows, so both hold
                // the same rounding. A gray page asks for sample 0 three times.
                const auto value = static_cast<uint8_t>(stored(x, y, colours == 3 ? c : 0));
                // Min-is-white turns only the gray round: a stored 76 shows as 179. The alpha
                // below is kept as stored.
                p.rgb.push_back(layout.minIsWhite ? static_cast<uint8_t>(255 - value) : value);
            }
            p.alpha.push_back(alpha_at(x, y));
        }
    return p;
}

// Palette indices of `bits` with alpha of as many bits beside them: sixteen
// colours, the alpha of every kind.
Picture tiff_palette_alpha(uint16_t bits) {
    Picture p;
    p.tiff = true;
    p.tiffPage =
        image_files::tiff_page(kWidth, kHeight, bits, 2, PHOTOMETRIC_PALETTE, COMPRESSION_LZW);
    p.tiffPage.extraSamples = {EXTRASAMPLE_UNASSALPHA};
    // No byte carries into the next: entry 15 is 0xE1A569, red in the high byte. All sixteen
    // entries therefore differ in every channel.
    for (uint32_t i = 0; i < 16; ++i) p.tiffPage.palette.push_back(i * 0x0F0B07u);
    // The largest sample: 255 for 8 bits, 15 for 4. The indices stay below 16 and so fit both
    // depths.
    const uint32_t top = (1u << bits) - 1;
    auto stored = [top](int x, int y, int c) -> uint32_t {
        return c == 0 ? static_cast<uint32_t>(x + 3 * y) % 16 : alpha_at(x, y) * top / 255;
    };
    p.tiffPage.rows = image_files::packed_rows(kWidth, kHeight, 2, bits, stored);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            const uint32_t colour = p.tiffPage.palette[stored(x, y, 0)];
            p.rgb.insert(p.rgb.end(),
                         {static_cast<uint8_t>(colour >> 16), static_cast<uint8_t>(colour >> 8),
                          static_cast<uint8_t>(colour)});
            // The stored alpha stretched back to 8 bits. With 4 bits an alpha of 100 is stored as
            // 1500 / 255 = 5 and expected as 5 * 255 / 15 = 85; with 8 bits it stays 100.
            p.alpha.push_back(static_cast<uint8_t>(stored(x, y, 1) * 255 / top));
        }
    return p;
}

// 32-bit bit fields with an alpha mask: in a version 5 header, or as
// BI_ALPHABITFIELDS behind a 40-byte one.
Picture bmp_picture(uint32_t headerSize, uint32_t compression) {
    Picture p;
    image_files::BmpFile bmp;
    bmp.headerSize = headerSize;
    bmp.width = kWidth;
    bmp.height = kHeight;
    bmp.bits = 32;
    bmp.compression = compression;
    // Red, green, blue and alpha within a little-endian 32-bit value. Alpha has the top byte, so
    // it is the last of a pixel's four bytes in the file.
    bmp.masks = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
    // The file's bytes: blue, green, red, alpha.
    bmp.rows = image_files::packed_rows(kWidth, kHeight, 4, 8, [](int x, int y, int c) {
        // `2 - c` puts channel 2, the blue, first and the red third, as the masks above demand.
        return static_cast<uint32_t>(c == 3 ? alpha_at(x, y) : colour_at(x, y, 2 - c));
    });
    p.bmp = image_files::bmp_bytes(bmp);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            // Pushed in the order red, green, blue, unlike the rows: a reader that ignored the
            // masks' order would give other colours.
            for (int c = 0; c < 3; ++c) p.rgb.push_back(colour_at(x, y, c));
            p.alpha.push_back(alpha_at(x, y));
        }
    return p;
}

// A header of this length holds the four masks itself; with the 40-byte one of the next function
// they stand between the header and the pixels.
Picture bmp_v5() {
    return bmp_picture(124, 3);
}
Picture bmp_alpha_bit_fields() {
    return bmp_picture(40, 6);
}

// This and the functions after it fix the arguments, since AlphaCase takes a maker without
// parameters. The picture is then built when its test runs and not when the suite is registered.
Picture tiff_rgba() {
    return tiff_picture(3, EXTRASAMPLE_UNASSALPHA);
}
Picture tiff_gray_alpha() {
    return tiff_picture(1, EXTRASAMPLE_UNASSALPHA);
}
Picture tiff_premultiplied() {
    return tiff_picture(3, EXTRASAMPLE_ASSOCALPHA);
}
Picture tiff_tiled_rgba() {
    return tiff_picture(3, EXTRASAMPLE_UNASSALPHA, {16, false, false});
}
Picture tiff_planes_rgba() {
    return tiff_picture(3, EXTRASAMPLE_UNASSALPHA, {0, true, false});
}
// The hardest layout of the list: a pixel's colours and its alpha lie in different tiles, yet the
// straight colours can only be had from both together.
Picture tiff_tiled_planes_premultiplied() {
    return tiff_picture(3, EXTRASAMPLE_ASSOCALPHA, {32, true, false});
}
Picture tiff_tiled_gray_alpha() {
    return tiff_picture(1, EXTRASAMPLE_UNASSALPHA, {16, false, false});
}
Picture tiff_min_is_white_alpha() {
    return tiff_picture(1, EXTRASAMPLE_UNASSALPHA, {0, false, true});
}
Picture tiff_tiled_min_is_white_alpha() {
    return tiff_picture(1, EXTRASAMPLE_UNASSALPHA, {16, false, true});
}
Picture tiff_palette_8_bit_alpha() {
    return tiff_palette_alpha(8);
}
// Only sixteen levels of alpha, each of which has to come out as a multiple of 17 in the mask.
Picture tiff_palette_4_bit_alpha() {
    return tiff_palette_alpha(4);
}

// The page's colours are the file's: premultiplied ones as the colours that
// premultiply to them again (exact wherever the stored value allows it).
bool colours_match(const Picture& picture, const Bytes& shown) {
    // Straight colours have to be equal byte for byte, also where the alpha is 0.
    if (!picture.premultiplied) return shown == picture.rgb;
    if (shown.size() != picture.rgb.size()) return false;
    for (size_t i = 0; i < shown.size(); ++i) {
        const uint32_t a = picture.alpha[i / 3];
        // Several straight colours can premultiply to one stored value: at alpha 128 both 199 and
        // 200 give 100 and pass, while 201 gives 101 and fails. At alpha 0 nothing of the colour
        // is left in the file, so whatever the page holds is accepted.
        if (a != 0 && (shown[i] * a + 127) / 255 != picture.rgb[i]) return false;
    }
    return true;
}

// What the file shows over white.
Bytes file_over_white(const Picture& picture) {
    if (!picture.premultiplied) {
        Bytes shown(picture.rgb.size());
        for (size_t i = 0; i < shown.size(); ++i) {
            const int a = picture.alpha[i / 3];
            // Weighted by alpha and rounded to the nearest: 200 at alpha 128 gives (25600 + 32385
            // + 127) / 255 = 227.
            shown[i] = static_cast<uint8_t>((picture.rgb[i] * a + 255 * (255 - a) + 127) / 255);
        }
        return shown;
    }
    Bytes shown(picture.rgb.size());
    // A premultiplied colour has its weight already, so only the white's share is added: 100 at
    // alpha 128 gives 100 + 255 - 128 = 227, the same as the straight 200 above.
    for (size_t i = 0; i < shown.size(); ++i)
        shown[i] = static_cast<uint8_t>(std::min(255, picture.rgb[i] + 255 - picture.alpha[i / 3]));
    return shown;
}

// Also the base of other pictures: rgba16_picture and the opaque tests replace its rows and keep
// the rest. It has to stay at 8 bits and four samples, as the loop that makes its alpha opaque
// steps by 4 bytes.
Picture rgba_picture() {
    Picture p;
    p.png.width = kWidth;
    p.png.height = kHeight;
    p.png.colorType = PNG_COLOR_TYPE_RGB_ALPHA;
    p.png.rows = image_files::packed_rows(kWidth, kHeight, 4, 8, [](int x, int y, int c) {
        return static_cast<uint32_t>(c == 3 ? alpha_at(x, y) : colour_at(x, y, c));
    });
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            for (int c = 0; c < 3; ++c) p.rgb.push_back(colour_at(x, y, c));
            p.alpha.push_back(alpha_at(x, y));
        }
    return p;
}

Picture gray_alpha_picture() {
    Picture p;
    p.png.width = kWidth;
    p.png.height = kHeight;
    p.png.colorType = PNG_COLOR_TYPE_GRAY_ALPHA;
    p.png.rows = image_files::packed_rows(kWidth, kHeight, 2, 8, [](int x, int y, int c) {
        // Two samples a pixel: channel 0 of the colours as the gray, then the alpha.
        return static_cast<uint32_t>(c == 1 ? alpha_at(x, y) : colour_at(x, y, 0));
    });
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            for (int c = 0; c < 3; ++c) p.rgb.push_back(colour_at(x, y, 0));
            p.alpha.push_back(alpha_at(x, y));
        }
    return p;
}

// Sixteen colours, every fourth of them transparent, some half so.
Picture palette_picture() {
    Picture p;
    p.png.width = kWidth;
    p.png.height = kHeight;
    p.png.colorType = PNG_COLOR_TYPE_PALETTE;
    p.png.bitDepth = 4;
    for (uint32_t i = 0; i < 16; ++i) {
        p.png.palette.push_back(i * 0x0F0B07u);
        // Of every four entries the first is transparent, the second half so and the other two
        // opaque. Entries 0, 4, 8 and 12 have different colours, all of which the page has to keep
        // although nothing of them is seen.
        p.png.paletteAlpha.push_back(
            static_cast<uint8_t>(i % 4 == 0 ? 0 : (i % 4 == 1 ? 128 : 255)));
    }
    auto index = [](int x, int y) { return static_cast<uint32_t>((x + 3 * y) % 16); };
    // Two pixels share a byte, and with 1001 of them the last byte of a row is only half used.
    p.png.rows = image_files::packed_rows(kWidth, kHeight, 1, 4,
                                          [&](int x, int y, int) { return index(x, y); });
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            const uint32_t colour = p.png.palette[index(x, y)];
            p.rgb.insert(p.rgb.end(),
                         {static_cast<uint8_t>(colour >> 16), static_cast<uint8_t>(colour >> 8),
                          static_cast<uint8_t>(colour)});
            // The alpha belongs to the palette entry, not to the pixel; the expected mask looks it
            // up for each pixel.
            p.alpha.push_back(p.png.paletteAlpha[index(x, y)]);
        }
    return p;
}

// `ok` stays false when pdfimages fails or leaves no first image. An empty `mask` with `ok` set is
// how the tests see that a page has no soft mask.
struct Extracted {
    bool ok = false;
    Bytes rgb, mask;
};

// The page's image and its soft mask as pdfimages extracts them.
Extracted extracted(const std::string& pdf, const TempDir& dir) {
    Extracted e;
    // pdfimages numbers its files behind this prefix. The page's image is 000 and its mask, if
    // there is one, 001.
    const std::string prefix = dir.file("x");
    if (testing_support::run_command("pdfimages " + quoted(pdf) + " " + quoted(prefix)).status != 0)
        return e;
    testing_support::PnmImage image, mask;
    // A colour image comes as .ppm and a gray one as .pgm; rgb_samples makes both comparable with
    // a picture's `rgb`.
    if (!testing_support::read_pnm(prefix + "-000.ppm", image) &&
        !testing_support::read_pnm(prefix + "-000.pgm", image))
        return e;
    e.rgb = testing_support::rgb_samples(image);
    // A mask that comes as .ppm has its gray three times, so one sample of three is taken. A mask
    // of one bit comes as .pbm, where a set bit is black and thus means alpha 0. With neither file
    // the mask stays empty.
    if (testing_support::read_pnm(prefix + "-001.ppm", mask))
        for (size_t i = 0; i < mask.samples.size(); i += 3) e.mask.push_back(mask.samples[i]);
    else if (testing_support::read_pnm(prefix + "-001.pbm", mask))
        for (const uint8_t bit : mask.samples) e.mask.push_back(bit ? 0 : 255);
    // The prefix is the same at every call in a directory. A file left behind would pass for the
    // next page's: an old 001 would give a mask to a flattened page that has none.
    std::remove((prefix + "-000.ppm").c_str());
    std::remove((prefix + "-000.pgm").c_str());
    std::remove((prefix + "-001.ppm").c_str());
    std::remove((prefix + "-001.pbm").c_str());
    e.ok = true;
    return e;
}

int largest_difference(const Bytes& a, const Bytes& b) {
    // 256 is more than two bytes can differ by, so a wrong size fails whatever limit the caller
    // sets.
    if (a.size() != b.size()) return 256;
    int largest = 0;
    for (size_t i = 0; i < a.size(); ++i) largest = std::max(largest, std::abs(a[i] - b[i]));
    return largest;
}

struct AlphaCase {
    // Also becomes part of the test's name, so in the suites below it has to be unique and made of
    // letters, digits and underscores only.
    const char* name;
    std::function<Picture()> make;
};

// GoogleTest calls this for the parameter in its messages; without it the bytes of the struct
// would be printed.
void PrintTo(const AlphaCase& c, std::ostream* out) {
    *out << c.name;
}

class AlphaInputs : public ::testing::TestWithParam<AlphaCase> {
protected:
    void SetUp() override { expect_readers_installed(); }
    TempDir dir_;
};

TEST_P(AlphaInputs, ThePageHoldsTheColoursAndTheAlphaAndReadersDrawTheComposite) {
    const Picture picture = GetParam().make();
    // PNG, TIFF and BMP files all get this name, so its extension tells the command nothing of the
    // format.
    const std::string input = dir_.file("in.img");
    std::string error;
    ASSERT_TRUE(write_picture(input, picture, error)) << error;
    const std::string pdf = dir_.file("out.pdf");
    const CommandResult run = vr8pdf("-q -o " + quoted(pdf) + " " + quoted(input));
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(qpdf_check(pdf));
    const Extracted page = extracted(pdf, dir_);
    ASSERT_TRUE(page.ok);
    EXPECT_TRUE(colours_match(picture, page.rgb));
    // The alpha must be exact in every case, even where premultiplied colours are known only up to
    // their rounding.
    EXPECT_TRUE(page.mask == picture.alpha);
    const testing_support::Decoded drawn = testing_support::mupdf_page(pdf, dir_);
    ASSERT_TRUE(drawn.ok) << drawn.message;
    // The limit leaves room for the reader's own rounding of the blend, and for straight colours
    // that were worked out from premultiplied ones.
    EXPECT_LE(largest_difference(drawn.rgb, file_over_white(picture)), 2);
    const testing_support::PdfjsImages shown = testing_support::pdfjs_images(pdf, "", true);
    ASSERT_TRUE(shown.ok) << shown.message;
    ASSERT_EQ(shown.alpha.size(), 1u);
    EXPECT_TRUE(shown.alpha[0] == picture.alpha);

    // Laid on white instead: no mask, and the image data of the picture that
    // shows those colours without alpha.
    const std::string flat = dir_.file("flat.pdf");
    ASSERT_EQ(vr8pdf("-q --flatten -o " + quoted(flat) + " " + quoted(input)).status, 0);
    const Extracted flattened = extracted(flat, dir_);
    ASSERT_TRUE(flattened.ok);
    EXPECT_TRUE(flattened.mask.empty());
    // Within 1 and not exact, which leaves room for a blend rounded in another way than
    // file_over_white does it.
    EXPECT_LE(largest_difference(flattened.rgb, file_over_white(picture)), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Files, AlphaInputs,
    ::testing::Values(AlphaCase{"rgba", rgba_picture}, AlphaCase{"gray_alpha", gray_alpha_picture},
                      AlphaCase{"palette_trns", palette_picture}, AlphaCase{"tiff_rgba", tiff_rgba},
                      AlphaCase{"tiff_gray_alpha", tiff_gray_alpha},
                      AlphaCase{"tiff_premultiplied", tiff_premultiplied},
                      AlphaCase{"tiff_tiled_rgba", tiff_tiled_rgba},
                      AlphaCase{"tiff_planes_rgba", tiff_planes_rgba},
                      AlphaCase{"tiff_tiled_planes_premultiplied", tiff_tiled_planes_premultiplied},
                      AlphaCase{"tiff_tiled_gray_alpha", tiff_tiled_gray_alpha},
                      AlphaCase{"tiff_min_is_white_alpha", tiff_min_is_white_alpha},
                      AlphaCase{"tiff_tiled_min_is_white_alpha", tiff_tiled_min_is_white_alpha},
                      AlphaCase{"tiff_palette_8_bit_alpha", tiff_palette_8_bit_alpha},
                      AlphaCase{"tiff_palette_4_bit_alpha", tiff_palette_4_bit_alpha},
                      AlphaCase{"bmp_v5", bmp_v5},
                      AlphaCase{"bmp_alpha_bit_fields", bmp_alpha_bit_fields}),
    [](const ::testing::TestParamInfo<AlphaCase>& param) { return std::string(param.param.name); });

// --background lays the alpha on its colour: no mask, and image data (Flate)
// that is exactly the composite over that colour; a gray picture on a colour
// that is not gray becomes RGB.
TEST(AlphaInput, BackgroundLaysTheAlphaOnItsColour) {
    expect_readers_installed();
    TempDir dir;
    struct Case {
        const char* name;
        std::function<Picture()> make;
        const char* colour;
        // The bytes that `colour` has to stand for. They are written out here, so the expected
        // composite does not depend on how the command reads the name.
        uint8_t rgb[3];
        // Whether the page is expected to stay gray with 8 bits a pixel: only a gray picture on a
        // gray colour does.
        bool grayPage;
    };
    // The gray pictures come twice, on gray and on a colour, for both outcomes of `grayPage`. The
    // digits in #FfA000 mix upper and lower case, and both ways of naming a colour, by word and by
    // digits, are used.
    const Case cases[] = {
        {"rgba on #336699", rgba_picture, "#336699", {0x33, 0x66, 0x99}, false},
        {"rgba on black", rgba_picture, "black", {0, 0, 0}, false},
        {"gray_alpha on gray", gray_alpha_picture, "gray", {128, 128, 128}, true},
        {"gray_alpha on #336699", gray_alpha_picture, "#336699", {0x33, 0x66, 0x99}, false},
        {"palette_trns on #FfA000", palette_picture, "#FfA000", {0xFF, 0xA0, 0x00}, false},
        {"tiff_rgba on white", tiff_rgba, "white", {255, 255, 255}, false},
        {"tiff_tiled_rgba on #336699", tiff_tiled_rgba, "#336699", {0x33, 0x66, 0x99}, false},
        {"tiff_planes_rgba on black", tiff_planes_rgba, "black", {0, 0, 0}, false},
        {"tiff_min_is_white_alpha on gray", tiff_min_is_white_alpha, "gray", {128, 128, 128}, true},
        {"tiff_tiled_min_is_white_alpha on #336699",
         tiff_tiled_min_is_white_alpha,
         "#336699",
         {0x33, 0x66, 0x99},
         false},
        {"tiff_palette_8_bit_alpha on #FfA000",
         tiff_palette_8_bit_alpha,
         "#FfA000",
         {0xFF, 0xA0, 0x00},
         false},
        {"bmp_v5 on black", bmp_v5, "black", {0, 0, 0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Picture picture = c.make();
        const std::string input = dir.file("in.img"), pdf = dir.file("laid.pdf");
        std::string error;
        // All cases write to one name; without this a run that wrote nothing could be judged by
        // the page of the case before.
        std::remove(pdf.c_str());
        ASSERT_TRUE(write_picture(input, picture, error)) << error;
        // Runs without -q, as the checks below look for the page's depth and the note on the alpha
        // in what the command prints.
        const CommandResult run =
            vr8pdf("--background " + quoted(c.colour) + " -o " + quoted(pdf) + " " + quoted(input));
        ASSERT_EQ(run.status, 0) << run.output;
        EXPECT_TRUE(qpdf_check(pdf));
        Bytes composite(picture.rgb.size());
        for (size_t i = 0; i < composite.size(); ++i) {
            const int a = picture.alpha[i / 3];
            // 200 at alpha 128 over 0x33 gives (25600 + 51 * 127 + 127) / 255 = 126. The exact
            // comparison further down ties the command to this rounding.
            composite[i] =
                static_cast<uint8_t>((picture.rgb[i] * a + c.rgb[i % 3] * (255 - a) + 127) / 255);
        }
        const std::string file = testing_support::read_file(pdf);
        EXPECT_EQ(file.find("/SMask"), std::string::npos);
        EXPECT_NE(run.output.find(c.grayPage ? ", 8-bit " : ", 24-bit "), std::string::npos)
            << run.output;
        EXPECT_NE(run.output.find("its alpha laid on #"), std::string::npos) << run.output;
        const Extracted page = extracted(pdf, dir);
        ASSERT_TRUE(page.ok);
        EXPECT_TRUE(page.mask.empty());
        EXPECT_EQ(largest_difference(page.rgb, composite), 0);
        const testing_support::Decoded drawn = testing_support::mupdf_page(pdf, dir);
        ASSERT_TRUE(drawn.ok) << drawn.message;
        // Without a mask the reader has nothing left to blend, hence a narrower limit than for
        // pages with one.
        EXPECT_LE(largest_difference(drawn.rgb, composite), 1);
    }
    // An unknown name, too few digits, a character that is no digit, nothing at all, and too many
    // digits. The input is the last case's file, still in place, so the colour is the only thing
    // wrong with the call. Status 2 and the quoted value in the message are expected.
    for (const char* bad : {"pink", "#12345", "#12345G", "", "#1234567"}) {
        const CommandResult run =
            vr8pdf("-q --background " + quoted(bad) + " -o " + quoted(dir.file("bad.pdf")) + " " +
                   quoted(dir.file("in.img")));
        EXPECT_EQ(run.status, 2) << bad;
        EXPECT_NE(run.output.find("'" + std::string(bad) + "'"), std::string::npos) << run.output;
    }
}

// Alpha that is opaque everywhere: the page is the one --flatten makes, with no
// mask, its image data byte for byte.
TEST(AlphaInput, OpaqueAlphaGetsNoMaskAndTheFlattenedPage) {
    expect_readers_installed();
    TempDir dir;
    struct Case {
        const char* name;
        std::function<Picture()> make;
    };
    const Case cases[] = {{"png", rgba_picture},
                          {"tiff_tiled_rgba", tiff_tiled_rgba},
                          {"tiff_planes_rgba", tiff_planes_rgba},
                          {"tiff_min_is_white_alpha", tiff_min_is_white_alpha},
                          {"tiff_palette_8_bit_alpha", tiff_palette_8_bit_alpha}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the file's rows are changed below. `rgb` and `alpha` keep their old values, so this
        // test compares the two outputs with each other and not with the picture.
        Picture picture = c.make();
        // The last sample of every pixel is its alpha.
        if (picture.tiff) {
            // The bytes at step - 1, 2 * step - 1 and so on are set: 3, 7, 11 for RGBA, and 1, 3,
            // 5 for gray or palette pages. This holds because the cases have samples of one byte
            // each, and because the rows are interleaved here even for a page stored in planes.
            const size_t step = picture.tiffPage.samples;
            for (image_files::Bytes& row : picture.tiffPage.rows)
                for (size_t i = step - 1; i < row.size(); i += step) row[i] = 255;
        } else {
            for (image_files::Bytes& row : picture.png.rows)
                for (size_t i = 3; i < row.size(); i += 4) row[i] = 255;
        }
        const std::string input = dir.file("opaque.img");
        std::string error;
        ASSERT_TRUE(write_picture(input, picture, error)) << error;
        const std::string pdf = dir.file("out.pdf"), flat = dir.file("flat.pdf");
        std::remove(pdf.c_str());
        std::remove(flat.c_str());
        ASSERT_EQ(vr8pdf("-q -o " + quoted(pdf) + " " + quoted(input)).status, 0);
        ASSERT_EQ(vr8pdf("-q --flatten -o " + quoted(flat) + " " + quoted(input)).status, 0);
        const std::string file = testing_support::read_file(pdf);
        EXPECT_EQ(file.find("/SMask"), std::string::npos);
        // The streams are compared as stored, without decoding, so the compression has to be the
        // same as well as the pixels.
        EXPECT_EQ(
            testing_support::stream_with(file, "/Subtype /Image"),
            testing_support::stream_with(testing_support::read_file(flat), "/Subtype /Image"));
        // Equal dictionaries as well: the two images agree in the entries that describe them, not
        // just in their data.
        EXPECT_EQ(
            testing_support::dictionary_with(file, "/Subtype /Image"),
            testing_support::dictionary_with(testing_support::read_file(flat), "/Subtype /Image"));
    }
}

// ---- Turned pictures ---------------------------------------------------------------

// A picture as a page shows it: straight RGB and alpha, top row first.
struct Shown {
    // The size as stored, which suits the upright page; shown_as sets both for a turned one.
    int width = kWidth, height = kHeight;
    Bytes rgb, alpha;
};

// Walks the shown pixels in reading order and fetches each from its stored place, so the result
// needs no sorting. Orientations run from 1, upright, to 8; those from 5 on exchange the sides and
// make 1001 x 300 into 300 x 1001.
Shown shown_as(const Shown& stored, int orientation) {
    const bool swapped = orientation >= 5;
    Shown shown{
        swapped ? stored.height : stored.width, swapped ? stored.width : stored.height, {}, {}};
    for (int y = 0; y < shown.height; ++y)
        for (int x = 0; x < shown.width; ++x) {
            const auto [sx, sy] = stored_position(orientation, x, y, stored.width, stored.height);
            // The index of a pixel in the stored picture, thus counted with the stored width: (2,
            // 1) is pixel 1003, whose colours are bytes 3009 to 3011.
            const auto at = static_cast<size_t>(sy) * static_cast<size_t>(stored.width) +
                            static_cast<size_t>(sx);
            shown.rgb.insert(shown.rgb.end(), stored.rgb.begin() + static_cast<long>(3 * at),
                             stored.rgb.begin() + static_cast<long>(3 * at + 3));
            shown.alpha.push_back(stored.alpha[at]);
        }
    return shown;
}

// Straight colours over `back` (red, green, blue) by their alpha.
Bytes composite(const Shown& shown, const uint8_t back[3]) {
    Bytes laid(shown.rgb.size());
    for (size_t i = 0; i < laid.size(); ++i) {
        const int a = shown.alpha[i / 3];
        // The same rounding as in the test of --background above, here for white as well as for a
        // colour.
        laid[i] = static_cast<uint8_t>((shown.rgb[i] * a + back[i % 3] * (255 - a) + 127) / 255);
    }
    return laid;
}

// 16-bit RGBA: colours and alpha whose low bytes differ from their high ones.
Picture rgba16_picture() {
    Picture p = rgba_picture();
    p.png.bitDepth = 16;
    p.png.rows = image_files::packed_rows(kWidth, kHeight, 4, 16, [](int x, int y, int c) {
        const uint32_t high = c == 3 ? alpha_at(x, y) : colour_at(x, y, c);
        // A high byte of 10 gets the low byte 127, giving 0x0A7F. The two bytes never agree, as 4
        // * high + 77 is odd, so no alpha here is exactly 0 or 65535: even the least and the most
        // opaque pixels are a little off the ends.
        return high << 8 | ((high * 5 + 77) & 0xFF);
    });
    return p;  // the high bytes in `rgb` and `alpha`: cut to 8 bits, within 1 of them
}

// A 16-bit RGBA TIFF page of the same samples.
Picture tiff_rgba16() {
    Picture p = rgba16_picture();
    // Sends write_picture to the TIFF page. The PNG part stays filled, and its bit depth of 16 is
    // what the turned test reads to allow for the cut to 8 bits.
    p.tiff = true;
    p.tiffPage = image_files::tiff_page(kWidth, kHeight, 16, 4, PHOTOMETRIC_RGB, COMPRESSION_LZW);
    p.tiffPage.extraSamples = {EXTRASAMPLE_UNASSALPHA};
    // Taken over with the high byte first, PNG's order, and put right by the loop below.
    p.tiffPage.rows = p.png.rows;
    // libtiff takes 16-bit samples in this machine's order.
    for (Bytes& row : p.tiffPage.rows)
        for (size_t i = 0; i + 1 < row.size(); i += 2) {
            // Puts the number together from its two bytes and stores it in native order: 0A 7F
            // becomes 7F 0A on a little-endian machine and stays as it is on a big-endian one.
            const auto value = static_cast<uint16_t>(row[i] << 8 | row[i + 1]);
            std::memcpy(row.data() + i, &value, 2);
        }
    return p;
}

// The rows and the expected pixels stay those of gray_alpha_picture; only the order in which the
// file stores the pixels changes.
Picture interlaced_gray_alpha() {
    Picture p = gray_alpha_picture();
    p.png.interlaced = true;
    return p;
}

// The picture stored as it is shown turned by `orientation`: in a PNG's eXIf
// chunk or a TIFF's Orientation tag.
Picture stored_turned(Picture picture, int orientation) {
    // The picture is a copy, so the caller can turn the same upright one eight times. A BMP
    // picture would come out unturned, as only the PNG and TIFF parts are marked. For PNGs the
    // block's second argument changes between odd and even orientations, so the eight turns use
    // both of its values.
    if (picture.tiff)
        picture.tiffPage.orientation = static_cast<uint16_t>(orientation);
    else
        picture.png.exif = image_files::exif_orientation_block(static_cast<uint16_t>(orientation),
                                                               orientation % 2 == 0, false);
    return picture;
}

// A class of its own, as each TEST_P runs with all the cases given to its fixture and the turned
// test has a shorter list.
class TurnedAlphaInputs : public ::testing::TestWithParam<AlphaCase> {
protected:
    void SetUp() override { expect_readers_installed(); }
    TempDir dir_;
};

// Every orientation of pictures with alpha: the page holds the stored colours
// and alpha turned alike (16-bit ones cut to 8 bits as upright), readers draw
// the turned composite, and --flatten and --background lay it on their colour.
TEST_P(TurnedAlphaInputs, KeepTheirAlphaTurnedWithTheColours) {
    const uint8_t white[3] = {255, 255, 255}, back[3] = {0x33, 0x66, 0x99};
    const Picture upright = GetParam().make();
    // The page of the picture as stored: what every turn shows turned.
    Shown stored;
    {
        SCOPED_TRACE("upright");
        const std::string input = dir_.file("upright.img"), pdf = dir_.file("upright.pdf");
        std::remove(pdf.c_str());
        std::string error;
        ASSERT_TRUE(write_picture(input, upright, error)) << error;
        ASSERT_EQ(vr8pdf("-q -o " + quoted(pdf) + " " + quoted(input)).status, 0);
        const Extracted page = extracted(pdf, dir_);
        ASSERT_TRUE(page.ok);
        const int cut = upright.png.bitDepth == 16 ? 1 : 0;  // the TIFF's samples too
        EXPECT_LE(largest_difference(page.rgb, upright.rgb), cut);
        EXPECT_LE(largest_difference(page.mask, upright.alpha), cut);
        stored.rgb = page.rgb;
        stored.alpha = page.mask;
    }
    // Orientation 1 turns nothing, so a file that carries it has to give the upright page again.
    for (int orientation = 1; orientation <= 8; ++orientation) {
        SCOPED_TRACE("orientation " + std::to_string(orientation));
        const Shown shown = shown_as(stored, orientation);
        const std::string input = dir_.file("turned.img");
        std::string error;
        ASSERT_TRUE(write_picture(input, stored_turned(upright, orientation), error)) << error;
        const std::string pdf = dir_.file("turned.pdf"), flat = dir_.file("flat.pdf"),
                          laid = dir_.file("laid.pdf");
        for (const std::string& output : {pdf, flat, laid}) std::remove(output.c_str());
        // Runs without -q so that the next check means something: a note that the alpha was laid
        // on a colour would be printed here.
        const CommandResult run = vr8pdf("-o " + quoted(pdf) + " " + quoted(input));
        ASSERT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(run.output.find("laid on"), std::string::npos) << run.output;
        EXPECT_TRUE(qpdf_check(pdf));
        const Extracted page = extracted(pdf, dir_);
        ASSERT_TRUE(page.ok);
        // Exact, also for 16 bits: a turn may move samples but not round them in another way than
        // the upright page does.
        EXPECT_TRUE(page.rgb == shown.rgb) << "the page's colours";
        EXPECT_TRUE(page.mask == shown.alpha) << "the page's soft mask";
        const testing_support::Decoded drawn = testing_support::mupdf_page(pdf, dir_);
        ASSERT_TRUE(drawn.ok) << drawn.message;
        // The byte count cannot show exchanged sides, as 1001 x 300 and 300 x 1001 have equally
        // many pixels; the width does.
        EXPECT_EQ(drawn.width, shown.width);
        EXPECT_LE(largest_difference(drawn.rgb, composite(shown, white)), 2) << "mupdf";
        const testing_support::Decoded gs = testing_support::ghostscript_page(pdf, dir_);
        ASSERT_TRUE(gs.ok) << gs.message;
        EXPECT_LE(largest_difference(gs.rgb, composite(shown, white)), 2) << "Ghostscript";
        const testing_support::PdfjsImages pdfjs = testing_support::pdfjs_images(pdf, "", true);
        ASSERT_TRUE(pdfjs.ok) << pdfjs.message;
        ASSERT_EQ(pdfjs.alpha.size(), 1u);
        EXPECT_TRUE(pdfjs.alpha[0] == shown.alpha) << "pdf.js";

        // The same turned file again, now without a mask, so the blend and the turn have to work
        // together.
        ASSERT_EQ(vr8pdf("-q --flatten -o " + quoted(flat) + " " + quoted(input)).status, 0);
        const Extracted flattened = extracted(flat, dir_);
        ASSERT_TRUE(flattened.ok);
        EXPECT_TRUE(flattened.mask.empty());
        EXPECT_LE(largest_difference(flattened.rgb, composite(shown, white)), 1);
        ASSERT_EQ(
            vr8pdf("-q --background '#336699' -o " + quoted(laid) + " " + quoted(input)).status, 0);
        const Extracted onColour = extracted(laid, dir_);
        ASSERT_TRUE(onColour.ok);
        EXPECT_TRUE(onColour.mask.empty());
        // Exact for a given colour, while white by --flatten above may differ by 1.
        EXPECT_EQ(largest_difference(onColour.rgb, composite(shown, back)), 0);
    }
}

// Premultiplied pictures cannot be added here as they are: the upright check compares the page
// directly with `rgb`, which for them holds the premultiplied colours and not the straight ones.
INSTANTIATE_TEST_SUITE_P(
    Files, TurnedAlphaInputs,
    ::testing::Values(AlphaCase{"rgba", rgba_picture}, AlphaCase{"rgba16", rgba16_picture},
                      AlphaCase{"palette_trns", palette_picture},
                      AlphaCase{"gray_alpha_interlaced", interlaced_gray_alpha},
                      AlphaCase{"tiff_rgba", tiff_rgba}, AlphaCase{"tiff_rgba16", tiff_rgba16}),
    [](const ::testing::TestParamInfo<AlphaCase>& param) { return std::string(param.param.name); });

// A turned picture whose alpha is 255 everywhere gets no mask either: its page
// is the one --flatten makes.
TEST(AlphaInput, TurnedOpaqueAlphaGetsNoMask) {
    expect_readers_installed();
    TempDir dir;
    Picture picture = stored_turned(rgba_picture(), 6);
    // Replaces the rows after the turn was set, which leaves the orientation in the file. The
    // colours are those of rgba_picture, with every alpha at 255.
    picture.png.rows = image_files::packed_rows(kWidth, kHeight, 4, 8, [](int x, int y, int c) {
        return static_cast<uint32_t>(c == 3 ? 255 : colour_at(x, y, c));
    });
    const std::string input = dir.file("opaque.png");
    std::string error;
    ASSERT_TRUE(image_files::write_png_file(input, picture.png, error)) << error;
    const std::string pdf = dir.file("out.pdf"), flat = dir.file("flat.pdf");
    ASSERT_EQ(vr8pdf("-q -o " + quoted(pdf) + " " + quoted(input)).status, 0);
    ASSERT_EQ(vr8pdf("-q --flatten -o " + quoted(flat) + " " + quoted(input)).status, 0);
    const std::string file = testing_support::read_file(pdf);
    EXPECT_EQ(file.find("/SMask"), std::string::npos);
    // Turned by 6, the sides are exchanged in both files, and the data has to agree byte for byte
    // although only one of the calls asked for --flatten.
    EXPECT_EQ(testing_support::stream_with(file, "/Subtype /Image"),
              testing_support::stream_with(testing_support::read_file(flat), "/Subtype /Image"));
}

// Pages with and without masks appended to an encrypted document: the
// command's check of the file's last revision takes a last page with a mask.
TEST(AlphaInput, PagesWithMasksAppendToAnEncryptedDocument) {
    expect_readers_installed();
    TempDir dir;
    const Picture picture = rgba_picture();
    const std::string input = dir.file("in.png"), opaque = dir.file("opaque.ppm");
    std::string error;
    ASSERT_TRUE(image_files::write_png_file(input, picture.png, error)) << error;
    // A PPM has no alpha, so this gives the page without a mask between two that have one.
    write_ppm(opaque, 20, 10);
    const std::string pdf = dir.file("doc.pdf");
    // Both runs share these options: the second has to open what the first encrypted. The password
    // files are named here and written just below, before the first run.
    const std::string common = "-q --encrypt 128 --owner-password-file " +
                               quoted(dir.file("owner")) + " --user-password-file " +
                               quoted(dir.file("user"));
    // The files end in a line break, while the readers below are given the bare word: the break
    // must not become part of the password.
    testing_support::write_file(dir.file("owner"), "owner\n");
    testing_support::write_file(dir.file("user"), "user\n");
    // With -q a run that succeeds is expected to print nothing; a message would be shown by this
    // comparison.
    ASSERT_EQ(vr8pdf(common + " -o " + quoted(pdf) + " " + quoted(input)).output, "");
    const CommandResult second = vr8pdf(common + " --append -o " + quoted(pdf) + " " +
                                        quoted(input) + " " + quoted(opaque) + " " + quoted(input));
    ASSERT_EQ(second.status, 0) << second.output;
    EXPECT_TRUE(qpdf_check(pdf, "user"));
    // One page from the first run and three from the second.
    EXPECT_EQ(page_count(pdf, "user"), 4);
    const testing_support::PdfjsImages shown = testing_support::pdfjs_images(pdf, "user", true);
    ASSERT_TRUE(shown.ok) << shown.message;
    ASSERT_EQ(shown.alpha.size(), 4u);
    // Page 0 comes from the first run; 1 and 3 are the appended pages with alpha. Their masks have
    // to come out of the encrypted file unchanged, in the old part as in the new.
    for (const size_t page : {0u, 1u, 3u}) EXPECT_TRUE(shown.alpha[page] == picture.alpha) << page;
    // The PPM's page still has an entry in the list, an empty one, which keeps the numbers of the
    // pages after it in step.
    EXPECT_TRUE(shown.alpha[2].empty());
}

}  // namespace
