// CMYK TIFF inputs become pages of their inks: qpdf decodes the page's stream
// to the TIFF's samples exactly, mupdf and Ghostscript draw those inks in CMYK,
// a profile travels with them byte for byte, encrypted and appended pages
// alike; --to-rgb gives the RGB page of the ink formula as before.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "command_runs.h"
#include "image_files.h"
#include "sample_pages.h"
#include "test_support.h"

using namespace testing_support;
using command_runs::vr8pdf;

namespace {

using image_files::Bytes;

constexpr int kWidth = 37, kHeight = 23;

uint32_t ink(int x, int y, int c) {
    if ((x + y) % 11 == 0) return c == 3 ? 255 : 0;
    return static_cast<uint32_t>(x * (c + 3) + y * (5 - c) + ((x / 6 + y / 4) % 2) * 60) % 256;
}

Bytes inks() {
    Bytes samples;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            for (int c = 0; c < 4; ++c) samples.push_back(static_cast<uint8_t>(ink(x, y, c)));
    return samples;
}

// How the inks are stored: strips of 5 rows or square tiles, samples
// interleaved or a plane each, and the Orientation tag (0: none).
struct Layout {
    uint32_t tileSize = 0;
    bool separatePlanes = false;
    uint16_t orientation = 0;
};

// The alpha of a TIFF of the inks: 255 everywhere, or every level from 0 to
// 255 with the inks straight (unassociated) or premultiplied (associated).
enum class InkAlpha { Opaque, Straight, Premultiplied };

uint32_t alpha_at(int x, int y) {
    return static_cast<uint32_t>(x * 9 + y * 5) % 256;
}

// A TIFF of the inks, with `extra` alpha samples after them and `profile`; of
// 16 bits, each ink the high byte of its sample, the low byte noise, and the
// alpha of 8 bits scaled to 16 exactly. Premultiplied inks are stored as the
// inks times their alpha.
std::string write_cmyk_tiff(const TempDir& dir, const char* name, uint16_t extra,
                            const Bytes& profile = {}, uint16_t bits = 8, Layout layout = {},
                            InkAlpha alpha = InkAlpha::Opaque) {
    image_files::TiffPage page =
        image_files::tiff_page(kWidth, kHeight, bits, static_cast<uint16_t>(4 + extra),
                               PHOTOMETRIC_SEPARATED, COMPRESSION_LZW);
    page.rowsPerStrip = 5;
    page.tileSize = layout.tileSize;
    page.separatePlanes = layout.separatePlanes;
    page.orientation = layout.orientation;
    if (extra > 0)
        page.extraSamples = {alpha == InkAlpha::Premultiplied ? uint16_t{EXTRASAMPLE_ASSOCALPHA}
                                                              : uint16_t{EXTRASAMPLE_UNASSALPHA}};
    page.iccProfile = profile;
    page.rows = image_files::packed_rows(
        kWidth, kHeight, 4 + extra, bits, [bits, alpha](int x, int y, int c) {
            const uint32_t a = alpha == InkAlpha::Opaque ? 255u : alpha_at(x, y);
            if (c >= 4) return bits == 8 ? a : a * 257u;
            const uint32_t value =
                bits == 8 ? ink(x, y, c)
                          : ink(x, y, c) << 8 | static_cast<uint32_t>(x * 37 + y * 11 + c) % 256;
            if (alpha != InkAlpha::Premultiplied) return value;
            return bits == 8 ? (value * a + 127) / 255 : (value * a * 257u + 32767) / 65535;
        });
    // libtiff takes 16-bit samples in this machine's order.
    if (bits == 16)
        for (Bytes& row : page.rows)
            for (size_t i = 0; i + 1 < row.size(); i += 2) {
                const auto value = static_cast<uint16_t>(row[i] << 8 | row[i + 1]);
                std::memcpy(row.data() + i, &value, 2);
            }
    const std::string path = dir.file(name);
    std::string error;
    EXPECT_TRUE(image_files::write_tiff_file(path, {page}, error)) << error;
    return path;
}

// The inks (or another picture of `size` bytes a pixel) as shown: the stored
// picture turned or mirrored as a TIFF's Orientation tag says; `width` and
// `height` become the shown picture's.
Bytes shown_inks(const Bytes& stored, uint16_t orientation, int& width, int& height,
                 size_t size = 4) {
    const int storedWidth = width, storedHeight = height;
    if (orientation >= 5) std::swap(width, height);
    Bytes shown(stored.size());
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const auto [sx, sy] = stored_position(orientation, x, y, storedWidth, storedHeight);
            std::memcpy(shown.data() + size * (static_cast<size_t>(y) * width + x),
                        stored.data() + size * (static_cast<size_t>(sy) * storedWidth + sx), size);
        }
    return shown;
}

// mupdf and Ghostscript draw the inks in CMYK as they are, within a level;
// pdf.js and poppler open the page.
void expect_readers_draw_the_inks(const std::string& pdf, const TempDir& dir,
                                  const std::string& password = "", const Bytes& shown = inks(),
                                  int width = kWidth, int height = kHeight) {
    expect_inks_drawn_in_cmyk(pdf, dir, shown, width, height, password);
    const Decoded pdfjs = pdfjs_image(pdf, password);
    EXPECT_TRUE(pdfjs.ok) << pdfjs.message;
    const Decoded poppler = poppler_image(pdf, dir, password);
    EXPECT_TRUE(poppler.ok) << poppler.message;
}

TEST(CommandCmyk, InksBecomeACmykPageOfTheSamples) {
    command_runs::expect_readers_installed();
    struct Case {
        const char* name;
        uint16_t extra;
        uint16_t bits;
        const char* arguments;
        const char* added;
    };
    const Case cases[] = {
        {"plain", 0, 8, "", "32-bit TIFF, Flate)"},
        {"with_alpha", 1, 8, "", "32-bit TIFF, Flate)"},
        {"keep_colors", 0, 8, "--keep-colors", "32-bit TIFF, Flate)"},
        {"jpeg_asked", 0, 8, "-c jpeg",
         "not the JPEG asked for: CMYK inks are coded by Flate only"},
        {"sixteen_bits", 0, 16, "", "16-bit inks cut to 8 bits"},
        {"sixteen_bits_with_alpha", 1, 16, "", "32-bit TIFF, Flate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string tiff = write_cmyk_tiff(dir, "inks.tif", c.extra, {}, c.bits);
        const std::string pdf = dir.file("inks.pdf");
        const CommandResult run =
            vr8pdf(std::string(c.arguments) + " -o " + quoted(pdf) + " " + quoted(tiff));
        ASSERT_EQ(run.status, 0) << run.output;
        EXPECT_NE(run.output.find(c.added), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find("converted"), std::string::npos) << run.output;
        const std::string dictionary = dictionary_with(read_file(pdf), "/Subtype /Image");
        EXPECT_NE(dictionary.find("/ColorSpace /DeviceCMYK\r"), std::string::npos) << dictionary;
        EXPECT_EQ(qpdf_check(pdf).status, 0) << qpdf_check(pdf).output;
        EXPECT_TRUE(qpdf_image_samples(pdf) == text_of(inks())) << "qpdf decodes other samples";
        expect_readers_draw_the_inks(pdf, dir);
    }
}

TEST(CommandCmyk, TheProfileTravelsWithTheInks) {
    const std::string profileText = read_file("/usr/share/color/icc/ghostscript/default_cmyk.icc");
    ASSERT_FALSE(profileText.empty())
        << "Ghostscript's CMYK profile is not installed: run scripts/install-deps.sh";
    const Bytes profile(profileText.begin(), profileText.end());
    TempDir dir;
    const std::string tiff = write_cmyk_tiff(dir, "profiled.tif", 0, profile);
    const std::string pdf = dir.file("profiled.pdf");
    const CommandResult run = vr8pdf("-o " + quoted(pdf) + " " + quoted(tiff));
    ASSERT_EQ(run.status, 0) << run.output;
    const std::string file = read_file(pdf);
    EXPECT_NE(dictionary_with(file, "/Alternate").find("/N 4\r/Alternate /DeviceCMYK\r"),
              std::string::npos);
    EXPECT_EQ(stream_with(file, "/Alternate"), profileText);
    EXPECT_TRUE(qpdf_image_samples(pdf) == text_of(inks()));
    expect_readers_draw_the_inks(pdf, dir);
    // Without the profile kept, the inks stay and the profile does not travel.
    std::remove(pdf.c_str());
    ASSERT_EQ(vr8pdf("--keep-colors -o " + quoted(pdf) + " " + quoted(tiff)).status, 0);
    EXPECT_EQ(read_file(pdf).find("/ICCBased"), std::string::npos);
    EXPECT_TRUE(qpdf_image_samples(pdf) == text_of(inks()));
}

const std::string& cmyk_profile() {
    static const std::string profile =
        read_file("/usr/share/color/icc/ghostscript/default_cmyk.icc");
    return profile;
}

// Tiles, separate planes and turned pictures: the page holds the inks as shown,
// exactly, with their profile.
TEST(CommandCmyk, EveryLayoutAndOrientationKeepsTheInks) {
    command_runs::expect_readers_installed();
    ASSERT_FALSE(cmyk_profile().empty())
        << "Ghostscript's CMYK profile is not installed: run scripts/install-deps.sh";
    const Bytes profile(cmyk_profile().begin(), cmyk_profile().end());
    struct Case {
        const char* name;
        Layout layout;
        uint16_t bits;
        uint16_t extra;
    };
    const Case cases[] = {
        {"tiles", {16, false, 0}, 8, 0},
        {"tiles_16_bits", {16, false, 0}, 16, 0},
        {"tiles_with_alpha", {16, false, 0}, 8, 1},
        {"separate_strips", {0, true, 0}, 8, 0},
        {"separate_strips_16_bits_with_alpha", {0, true, 0}, 16, 1},
        {"separate_tiles", {32, true, 0}, 8, 0},
        {"separate_tiles_16_bits", {16, true, 0}, 16, 0},
        {"strips_mirrored", {0, false, 2}, 8, 0},
        {"strips_turned_half_round", {0, false, 3}, 8, 0},
        {"strips_flipped_16_bits", {0, false, 4}, 16, 0},
        {"strips_turned_right", {0, false, 6}, 8, 0},
        {"tiles_turned_left", {16, false, 8}, 8, 0},
        {"tiles_flipped", {16, false, 4}, 8, 0},
        {"separate_strips_turned_right_and_mirrored", {0, true, 7}, 8, 0},
        {"separate_tiles_transposed_16_bits", {16, true, 5}, 16, 0},
        {"separate_tiles_turned_half_round", {16, true, 3}, 8, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string tiff =
            write_cmyk_tiff(dir, "inks.tif", c.extra, profile, c.bits, c.layout);
        const std::string pdf = dir.file("inks.pdf");
        const CommandResult run = vr8pdf("-o " + quoted(pdf) + " " + quoted(tiff));
        ASSERT_EQ(run.status, 0) << run.output;
        EXPECT_NE(run.output.find("32-bit TIFF, Flate"), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find("converted"), std::string::npos) << run.output;
        const std::string file = read_file(pdf);
        EXPECT_NE(dictionary_with(file, "/Alternate").find("/N 4\r/Alternate /DeviceCMYK\r"),
                  std::string::npos);
        EXPECT_EQ(stream_with(file, "/Alternate"), cmyk_profile());
        EXPECT_EQ(qpdf_check(pdf).status, 0) << qpdf_check(pdf).output;
        int width = kWidth, height = kHeight;
        const Bytes shown = shown_inks(inks(), c.layout.orientation, width, height);
        EXPECT_TRUE(qpdf_image_samples(pdf) == text_of(shown)) << "qpdf decodes other samples";
        expect_readers_draw_the_inks(pdf, dir, "", shown, width, height);
    }
}

// A damaged tile, or strip of a plane, fails the page with the reason.
TEST(CommandCmyk, DamagedTilesAndPlanesAreRefused) {
    struct Case {
        const char* name;
        Layout layout;
        const char* said;
    };
    const Case cases[] = {
        {"a damaged tile", {16, false, 0}, "cannot read the tiles of row 16"},
        {"a damaged tile of a turned picture", {16, false, 6}, "cannot read the tiles of row 16"},
        {"a damaged plane", {0, true, 0}, "cannot read the strip of row 20"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string tiff = write_cmyk_tiff(dir, "inks.tif", 0, {}, 8, c.layout);
        std::string bytes = read_file(tiff);
        size_t offset = 0, length = 0;
        {
            TIFF* opened = TIFFOpen(tiff.c_str(), "r");
            ASSERT_NE(opened, nullptr);
            const uint32_t count =
                TIFFIsTiled(opened) ? TIFFNumberOfTiles(opened) : TIFFNumberOfStrips(opened);
            // The last tile of the picture; the last strip of its first plane.
            const uint32_t damaged = TIFFIsTiled(opened) ? count - 1 : count / 4 - 1;
            offset = static_cast<size_t>(TIFFGetStrileOffset(opened, damaged));
            length = static_cast<size_t>(TIFFGetStrileByteCount(opened, damaged));
            TIFFClose(opened);
        }
        ASSERT_GT(length, 0u);
        ASSERT_LE(offset + length, bytes.size());
        // LZW codes beyond the table built so far.
        std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), length, '\xFF');
        write_file(tiff, bytes);
        const std::string pdf = dir.file("inks.pdf");
        const CommandResult run = vr8pdf("-o " + quoted(pdf) + " " + quoted(tiff));
        EXPECT_NE(run.status, 0) << run.output;
        EXPECT_NE(run.output.find(c.said), std::string::npos) << run.output;
    }
}

// The ink formula of --to-rgb: red = (1 - cyan) (1 - black), and so on; for
// tiles, planes and turned pictures too.
TEST(CommandCmyk, ToRgbConvertsByTheInkFormula) {
    TempDir dir;
    struct Case {
        const char* option;
        Layout layout;
    };
    for (const Case& each : {Case{"--to-rgb", {}}, Case{"--to-srgb", {}},
                             Case{"--to-rgb", {16, false, 6}}, Case{"--to-rgb", {0, true, 3}}}) {
        const char* option = each.option;
        SCOPED_TRACE(std::string(option) + " orientation " +
                     std::to_string(each.layout.orientation));
        const std::string tiff = write_cmyk_tiff(dir, "inks.tif", 0, {}, 8, each.layout);
        int width = kWidth, height = kHeight;
        const Bytes samples = shown_inks(inks(), each.layout.orientation, width, height);
        const std::string pdf = dir.file("rgb.pdf");
        std::remove(pdf.c_str());
        const CommandResult run =
            vr8pdf(std::string(option) + " -c flate -o " + quoted(pdf) + " " + quoted(tiff));
        ASSERT_EQ(run.status, 0) << run.output;
        EXPECT_NE(run.output.find("CMYK converted to RGB by a plain ink formula"),
                  std::string::npos)
            << run.output;
        EXPECT_NE(dictionary_with(read_file(pdf), "/Subtype /Image").find("/DeviceRGB"),
                  std::string::npos);
        const std::string rgb = qpdf_image_samples(pdf);
        ASSERT_EQ(rgb.size(), size_t{kWidth} * kHeight * 3);
        int largest = 0;
        for (size_t p = 0; p < size_t{kWidth} * kHeight; ++p)
            for (int c = 0; c < 3; ++c) {
                const int expected = (255 - samples[4 * p + c]) * (255 - samples[4 * p + 3]) / 255;
                largest =
                    std::max(largest, std::abs(expected - static_cast<uint8_t>(rgb[3 * p + c])));
            }
        EXPECT_LE(largest, 1);
    }
}

// Ink pages appended to encrypted files, RC4 and AES: every page decodes.
TEST(CommandCmyk, EncryptedAndAppendedPagesHoldTheInks) {
    for (const char* bits : {"40", "128", "aes256"}) {
        SCOPED_TRACE(bits);
        TempDir dir;
        const std::string tiff = write_cmyk_tiff(dir, "inks.tif", 0);
        write_file(dir.file("owner.txt"), "owner\n");
        write_file(dir.file("user.txt"), "user\n");
        const std::string security = std::string(" --encrypt ") + bits + " --owner-password-file " +
                                     quoted(dir.file("owner.txt")) + " --user-password-file " +
                                     quoted(dir.file("user.txt"));
        const std::string pdf = dir.file("secret.pdf");
        CommandResult run = vr8pdf(security + " -o " + quoted(pdf) + " " + quoted(tiff));
        ASSERT_EQ(run.status, 0) << run.output;
        run = vr8pdf(security + " --append -o " + quoted(pdf) + " " + quoted(tiff));
        ASSERT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(qpdf_check(pdf, "user").status, 0) << qpdf_check(pdf, "user").output;
        EXPECT_TRUE(qpdf_image_samples(pdf, "user", 0) == text_of(inks()));
        EXPECT_TRUE(qpdf_image_samples(pdf, "user", 1) == text_of(inks()));
        const PdfjsImages shown = pdfjs_images(pdf, "user");
        ASSERT_TRUE(shown.ok) << shown.message;
        EXPECT_EQ(shown.images.size(), 2u);
    }
}

// ---- Inks with alpha ----

// The samples of the soft mask of page `page`'s image as qpdf decodes them;
// empty when the image has none.
std::string qpdf_mask_samples(const std::string& pdf, const std::string& password = "",
                              int page = 0) {
    const CommandResult pages =
        run_command("qpdf --show-pages --with-images" + password_option("--password=", password) +
                    " " + quoted(pdf));
    size_t at = 0;
    for (int i = 0; i <= page && at != std::string::npos; ++i)
        at = pages.output.find("/Im0: ", i == 0 ? 0 : at + 1);
    if (at == std::string::npos) return "";
    const CommandResult image = run_command(
        "qpdf --show-object=" + std::to_string(std::atoi(pages.output.c_str() + at + 6)) +
        password_option(" --password=", password) + " " + quoted(pdf));
    const size_t mask = image.output.find("/SMask ");
    if (mask == std::string::npos) return "";
    return run_command(
               "qpdf --show-object=" + std::to_string(std::atoi(image.output.c_str() + mask + 7)) +
               " --filtered-stream-data" + password_option(" --password=", password) + " " +
               quoted(pdf))
        .output;
}

// What a TIFF of inks with alpha shows, as stored: the inks as 8 bits the way
// the file holds them (straight or premultiplied), their alpha, and the
// composite over white paper, which is no ink.
struct StoredInks {
    Bytes inks, alpha, composite;
};

StoredInks stored_inks(InkAlpha kind) {
    StoredInks stored;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            const uint32_t a = alpha_at(x, y);
            stored.alpha.push_back(static_cast<uint8_t>(a));
            for (int c = 0; c < 4; ++c) {
                const uint32_t over = (ink(x, y, c) * a + 127) / 255;
                // A 16-bit premultiplied ink keeps the high byte of its product.
                stored.inks.push_back(
                    static_cast<uint8_t>(kind == InkAlpha::Premultiplied ? over : ink(x, y, c)));
                stored.composite.push_back(static_cast<uint8_t>(over));
            }
        }
    return stored;
}

// The page's inks are the file's, made straight: premultiplied again they are
// the stored ones, within the level a 16-bit product loses when cut to 8 bits.
int largest_premultiplied_difference(const std::string& page, const Bytes& stored,
                                     const Bytes& alpha) {
    if (page.size() != stored.size()) return 256;
    int largest = 0;
    for (size_t i = 0; i < stored.size(); ++i) {
        const uint32_t a = alpha[i / 4];
        const auto shown = static_cast<uint8_t>(page[i]);
        const int again = static_cast<int>(a == 0 ? shown : (shown * a + 127) / 255);
        largest = std::max(largest, std::abs(again - stored[i]));
    }
    return largest;
}

// mupdf and Ghostscript draw the masked inks in CMYK over white paper.
void expect_composite_drawn_in_cmyk(const std::string& pdf, const TempDir& dir,
                                    const Bytes& composite, int width, int height) {
    for (const CmykDrawing& drawing :
         {mupdf_cmyk_page(pdf, dir), ghostscript_cmyk_page(pdf, dir)}) {
        ASSERT_TRUE(drawing.ok) << drawing.message;
        EXPECT_EQ(drawing.width, width);
        EXPECT_EQ(drawing.height, height);
        EXPECT_LE(largest_sample_difference(drawing.inks, composite), 2);
    }
}

// Straight and premultiplied alpha of 8 and 16 bits, in strips, tiles, planes
// and turned: the page holds the straight inks and a soft mask of the alpha,
// readers draw the composite; --flatten and --background white lay the inks on
// white paper as an ink page without a mask; --to-rgb keeps the mask beside
// the converted colours.
TEST(CommandCmykAlpha, TheInksTravelWithTheirAlphaAsASoftMask) {
    command_runs::expect_readers_installed();
    struct Case {
        const char* name;
        Layout layout;
        uint16_t bits;
        InkAlpha alpha;
    };
    const Case cases[] = {
        {"strips_straight", {}, 8, InkAlpha::Straight},
        {"strips_premultiplied", {}, 8, InkAlpha::Premultiplied},
        {"strips_straight_16_bits", {}, 16, InkAlpha::Straight},
        {"tiles_premultiplied_16_bits", {16, false, 0}, 16, InkAlpha::Premultiplied},
        {"separate_strips_straight", {0, true, 0}, 8, InkAlpha::Straight},
        {"strips_turned_right", {0, false, 6}, 8, InkAlpha::Straight},
        {"separate_tiles_turned_half_round_premultiplied",
         {16, true, 3},
         8,
         InkAlpha::Premultiplied},
        {"tiles_transposed_16_bits", {16, false, 5}, 16, InkAlpha::Straight},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string tiff = write_cmyk_tiff(dir, "inks.tif", 1, {}, c.bits, c.layout, c.alpha);
        const StoredInks stored = stored_inks(c.alpha);
        int width = kWidth, height = kHeight;
        const Bytes inks = shown_inks(stored.inks, c.layout.orientation, width, height);
        width = kWidth, height = kHeight;
        const Bytes composite = shown_inks(stored.composite, c.layout.orientation, width, height);
        width = kWidth, height = kHeight;
        const Bytes alpha = shown_inks(stored.alpha, c.layout.orientation, width, height, 1);

        const std::string pdf = dir.file("inks.pdf");
        const CommandResult run = vr8pdf("-o " + quoted(pdf) + " " + quoted(tiff));
        ASSERT_EQ(run.status, 0) << run.output;
        EXPECT_NE(run.output.find("32-bit TIFF, Flate"), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find("laid on"), std::string::npos) << run.output;
        EXPECT_EQ(qpdf_check(pdf).status, 0) << qpdf_check(pdf).output;
        const std::string dictionary = dictionary_with(read_file(pdf), "/Subtype /Image");
        EXPECT_NE(dictionary.find("/ColorSpace /DeviceCMYK\r"), std::string::npos) << dictionary;
        if (c.alpha == InkAlpha::Straight)
            EXPECT_TRUE(qpdf_image_samples(pdf) == text_of(inks)) << "qpdf decodes other inks";
        else
            EXPECT_LE(largest_premultiplied_difference(qpdf_image_samples(pdf), inks, alpha), 1);
        EXPECT_TRUE(qpdf_mask_samples(pdf) == text_of(alpha)) << "the soft mask is not the alpha";
        expect_composite_drawn_in_cmyk(pdf, dir, composite, width, height);

        // Laid on white: the composite over paper, exactly, as an ink page.
        for (const char* option : {"--flatten", "--background white"}) {
            SCOPED_TRACE(option);
            const std::string flat = dir.file("flat.pdf");
            std::remove(flat.c_str());
            const CommandResult laid =
                vr8pdf(std::string(option) + " -o " + quoted(flat) + " " + quoted(tiff));
            ASSERT_EQ(laid.status, 0) << laid.output;
            EXPECT_NE(laid.output.find("32-bit TIFF, Flate"), std::string::npos) << laid.output;
            EXPECT_EQ(read_file(flat).find("/SMask"), std::string::npos);
            const std::string samples = qpdf_image_samples(flat);
            EXPECT_LE(largest_sample_difference(Bytes(samples.begin(), samples.end()), composite),
                      c.alpha == InkAlpha::Premultiplied ? 1 : 0);
        }

        // Converted to RGB: the mask stays beside the colours.
        const std::string rgb = dir.file("rgb.pdf");
        const CommandResult converted = vr8pdf("--to-rgb -o " + quoted(rgb) + " " + quoted(tiff));
        ASSERT_EQ(converted.status, 0) << converted.output;
        EXPECT_NE(converted.output.find("24-bit TIFF"), std::string::npos) << converted.output;
        EXPECT_TRUE(qpdf_mask_samples(rgb) == text_of(alpha)) << "the soft mask is not the alpha";
    }
}

// --background of a colour that is not white: the inks are read as RGB (as
// --to-rgb reads them) and laid on the colour, the page says so.
TEST(CommandCmykAlpha, ABackgroundColourLaysTheInksAsRgb) {
    for (const Layout layout : {Layout{}, Layout{16, false, 6}}) {
        SCOPED_TRACE(layout.orientation);
        TempDir dir;
        const std::string tiff =
            write_cmyk_tiff(dir, "inks.tif", 1, {}, 8, layout, InkAlpha::Straight);
        const std::string opaque = write_cmyk_tiff(dir, "opaque.tif", 1, {}, 8, layout);
        const std::string pdf = dir.file("laid.pdf"), plain = dir.file("plain.pdf");
        const CommandResult run =
            vr8pdf("--background '#336699' -o " + quoted(pdf) + " " + quoted(tiff));
        ASSERT_EQ(run.status, 0) << run.output;
        EXPECT_NE(run.output.find("its inks made RGB"), std::string::npos) << run.output;
        EXPECT_NE(run.output.find("its alpha laid on #336699"), std::string::npos) << run.output;
        EXPECT_EQ(read_file(pdf).find("/SMask"), std::string::npos);
        EXPECT_NE(dictionary_with(read_file(pdf), "/Subtype /Image").find("/DeviceRGB"),
                  std::string::npos);
        ASSERT_EQ(vr8pdf("-q --to-rgb -o " + quoted(plain) + " " + quoted(opaque)).status, 0);
        const std::string colours = qpdf_image_samples(plain), laid = qpdf_image_samples(pdf);
        int width = kWidth, height = kHeight;
        const Bytes alpha =
            shown_inks(stored_inks(InkAlpha::Straight).alpha, layout.orientation, width, height, 1);
        ASSERT_EQ(colours.size(), alpha.size() * 3);
        ASSERT_EQ(laid.size(), colours.size());
        const uint8_t back[3] = {0x33, 0x66, 0x99};
        int largest = 0;
        for (size_t i = 0; i < colours.size(); ++i) {
            const uint32_t a = alpha[i / 3];
            const auto expected = static_cast<int>(
                (static_cast<uint8_t>(colours[i]) * a + back[i % 3] * (255 - a) + 127) / 255);
            largest = std::max(largest, std::abs(expected - static_cast<uint8_t>(laid[i])));
        }
        EXPECT_EQ(largest, 0);
    }
}

// Alpha of 255 everywhere: no mask, and the page --flatten makes, byte for byte.
TEST(CommandCmykAlpha, OpaqueAlphaGetsNoMask) {
    TempDir dir;
    for (const uint16_t bits : {uint16_t{8}, uint16_t{16}}) {
        SCOPED_TRACE(bits);
        const std::string tiff = write_cmyk_tiff(dir, "opaque.tif", 1, {}, bits, {16, true, 6});
        const std::string pdf = dir.file("out.pdf"), flat = dir.file("flat.pdf");
        std::remove(pdf.c_str());
        std::remove(flat.c_str());
        ASSERT_EQ(vr8pdf("-q -o " + quoted(pdf) + " " + quoted(tiff)).status, 0);
        ASSERT_EQ(vr8pdf("-q --flatten -o " + quoted(flat) + " " + quoted(tiff)).status, 0);
        const std::string file = read_file(pdf);
        EXPECT_EQ(file.find("/SMask"), std::string::npos);
        EXPECT_EQ(stream_with(file, "/Subtype /Image"),
                  stream_with(read_file(flat), "/Subtype /Image"));
        int width = kWidth, height = kHeight;
        EXPECT_TRUE(qpdf_image_samples(pdf) == text_of(shown_inks(inks(), 6, width, height)));
    }
}

// Masked ink pages encrypted and appended to an encrypted file: each page
// decodes to its inks and its mask to the alpha.
TEST(CommandCmykAlpha, EncryptedAndAppendedPagesKeepTheirMasks) {
    const StoredInks stored = stored_inks(InkAlpha::Straight);
    for (const char* bits : {"128", "aes256"}) {
        SCOPED_TRACE(bits);
        TempDir dir;
        const std::string tiff = write_cmyk_tiff(dir, "inks.tif", 1, {}, 8, {}, InkAlpha::Straight);
        const std::string opaque = write_cmyk_tiff(dir, "opaque.tif", 0);
        write_file(dir.file("owner.txt"), "owner\n");
        write_file(dir.file("user.txt"), "user\n");
        const std::string security = std::string(" -q --encrypt ") + bits +
                                     " --owner-password-file " + quoted(dir.file("owner.txt")) +
                                     " --user-password-file " + quoted(dir.file("user.txt"));
        const std::string pdf = dir.file("secret.pdf");
        CommandResult run = vr8pdf(security + " -o " + quoted(pdf) + " " + quoted(tiff));
        ASSERT_EQ(run.status, 0) << run.output;
        run = vr8pdf(security + " --append -o " + quoted(pdf) + " " + quoted(opaque) + " " +
                     quoted(tiff));
        ASSERT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(qpdf_check(pdf, "user").status, 0) << qpdf_check(pdf, "user").output;
        for (const int page : {0, 2}) {
            SCOPED_TRACE(page);
            EXPECT_TRUE(qpdf_image_samples(pdf, "user", page) == text_of(stored.inks));
            EXPECT_TRUE(qpdf_mask_samples(pdf, "user", page) == text_of(stored.alpha));
        }
        EXPECT_TRUE(qpdf_image_samples(pdf, "user", 1) == text_of(inks()));
        EXPECT_EQ(qpdf_mask_samples(pdf, "user", 1), "");
        const PdfjsImages shown = pdfjs_images(pdf, "user", true);
        ASSERT_TRUE(shown.ok) << shown.message;
        ASSERT_EQ(shown.alpha.size(), 3u);
        EXPECT_TRUE(shown.alpha[0] == stored.alpha);
        EXPECT_TRUE(shown.alpha[1].empty());
        EXPECT_TRUE(shown.alpha[2] == stored.alpha);
    }
}

}  // namespace
