// The vr8pdf command run as a user runs it: a separate process, image files made
// here with the formats' own libraries, and the PDFs it writes opened by real
// readers (qpdf, pdfinfo, pdfimages) and decoded back to pixels.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <zlib.h>

#include <cstdio>
// jpeglib.h needs <cstdio> before it.
#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "command_runs.h"
#include "image_files.h"
#include "readers/image_reader.h"
#include "test_support.h"

namespace {

using image_files::Bytes;
using image_files::packed_rows;
using image_files::pnm_bytes;
using image_files::TiffPage;
using testing_support::CommandResult;
using testing_support::Decoded;
using testing_support::file_exists;
using testing_support::mupdf_page;
using testing_support::pdfjs_image;
using testing_support::PnmImage;
using testing_support::read_file;
using testing_support::run_command;
using testing_support::TempDir;
using testing_support::write_file;

using command_runs::folder_entries;
using command_runs::lines_of;
using command_runs::page_count;
using command_runs::pdfinfo;
using command_runs::qpdf_check;
using command_runs::vr8pdf;
using testing_support::quoted;

// Bound while the program starts. That works in whatever order the files are initialised, because
// the path is a static inside the function called. Tests pass it as the last argument of vr8pdf
// together with VR8PDF_HOST_FAIL_WRITE.
const std::string& kFaultyCommand = command_runs::faulty_command_path();

// Gives 0 when the file cannot be looked up, which no test here expects, so a missing file fails
// the comparison. The mask keeps the set-id and sticky bits as well, so 0640 matches only when
// none of them is set.
mode_t file_mode(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// ---- Pictures -----------------------------------------------------------------

// What a page must show: RGB, top row first.
struct Picture {
    // The default of 0 x 0 without samples is what the reading helpers return on failure.
    // Comparing it with a real picture then stops at the width instead of running into missing
    // samples.
    int width = 0, height = 0;
    // Three bytes a pixel without row padding, so pixel (x, y) starts at 3 * (y * width + x), and
    // the size is width * height * 3.
    Bytes rgb;
};

using ColorAt = std::function<uint32_t(int x, int y)>;  // 0xRRGGBB

// Colours are asked for row by row from the top and split into red, green and blue: 0x112233 is
// stored as 11 22 33. A side of zero gives no samples.
Picture picture_of(int width, int height, const ColorAt& color) {
    Picture picture{width, height, {}};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const uint32_t c = color(x, y);
            picture.rgb.insert(picture.rgb.end(),
                               {static_cast<uint8_t>(c >> 16), static_cast<uint8_t>(c >> 8),
                                static_cast<uint8_t>(c)});
        }
    return picture;
}

// An odd width, so that every depth has row padding.
constexpr int kWidth = 37;
// At 37 x 23 pixels a row needs 5 bytes at 1 bit, 19 at 4 bits, 37 at 8 bits and 111 at 24 bits,
// where a BMP row takes 8, 20, 40 and 112. A reader that forgets the padding therefore shears the
// picture from the second row on.
constexpr int kHeight = 23;

// Each part is cut to its low 8 bits, so callers may pass values beyond 255 and get a wrapped
// colour: rgb(300, 0, 0) has red 44. palette256 relies on this for its green, i * 3.
uint32_t rgb(int r, int g, int b) {
    return static_cast<uint32_t>((r & 0xFF) << 16 | (g & 0xFF) << 8 | (b & 0xFF));
}
uint32_t gray_rgb(int level) {
    return rgb(level, level, level);
}

// The level rises by 9 to the right and by 5 downwards and starts again at 256, so swapped axes or
// a shifted row change the picture. At the last pixel (36, 22) it is 434 % 256 = 178.
int gray_at(int x, int y) {
    return (x * 9 + y * 5) % 256;
}
// A chequerboard of blocks 3 wide and 2 high: (0, 0) is black, (3, 0) white, (3, 2) black again.
// The steps differ in the two directions, so exchanging x and y shows.
bool black_at(int x, int y) {
    return (x / 3 + y / 2) % 2 == 0;
}
// Smooth enough for JPEG to keep it close.
uint32_t color_at(int x, int y) {
    // On the 37 x 23 page nothing wraps: the largest values are 36 * 6 = 216, 22 * 10 = 220 and 58
    // * 4 = 232. Wider or taller pages do wrap, from x = 43 on in red, which puts hard edges into
    // the gradient.
    return rgb(x * 6, y * 10, (x + y) * 4);
}
// Consecutive pixels of a row get consecutive indices, and the two nibbles of a byte therefore
// differ: swapping them in a 4-bit row cannot go unnoticed. Pixel (5, 6) has index 17 % 16 = 1.
int index16_at(int x, int y) {
    return (x + 2 * y) % 16;
}
// The steps 3 and 7 spread the indices over the whole range of the 256 colours, wrapping where the
// sum passes 255: pixel (36, 22) has 262 % 256 = 6.
int index256_at(int x, int y) {
    return (x * 3 + y * 7) % 256;
}

// Red is i * 17, different for all sixteen entries, so a wrong index gives a wrong colour. Entry
// 1, for example, is (17, 238, 53).
std::vector<uint32_t> palette16() {
    std::vector<uint32_t> colors;
    for (int i = 0; i < 16; ++i) colors.push_back(rgb(i * 17, 255 - i * 17, (i * 53) % 256));
    return colors;
}
// Red equals the index itself, so no two entries are alike and a mismatch in the decoded page
// tells which index was read. Green wraps: entry 100 has 300 & 0xFF = 44.
std::vector<uint32_t> palette256() {
    std::vector<uint32_t> colors;
    for (int i = 0; i < 256; ++i) colors.push_back(rgb(i, i * 3, 255 - i));
    return colors;
}

// ---- Image files ----------------------------------------------------------------

// One row of a BMP of `bits` whose pixel x is `value(x)`: a palette index for 1, 4
// and 8 bits, 0xRRGGBB for 24 and 32 bits.
Bytes bmp_row(int width, int bits, const std::function<uint32_t(int x)>& value) {
    // The row starts as zeros at its full padded length, so the padding bytes and unused bits at
    // the end stay zero, and the branch for fewer than 8 bits can OR its pixels in.
    Bytes row(image_files::bmp_row_size(width, static_cast<uint16_t>(bits)), 0);
    for (int x = 0; x < width; ++x) {
        const uint32_t v = value(x);
        // The leftmost pixel takes the highest bits. With 4 bits, pixel 0 is shifted by 8 - 4 * 1
        // = 4 and pixel 1 by 0; with 1 bit, pixel 9 lands in byte 1, shifted by 8 - 1 * 2 = 6.
        // `value` must fit in `bits`, because nothing masks it before the OR.
        if (bits < 8) {
            const int perByte = 8 / bits;
            const int shift = 8 - bits * (x % perByte + 1);
            row[static_cast<size_t>(x / perByte)] |= static_cast<uint8_t>(v << shift);
        } else if (bits == 8) {
            row[static_cast<size_t>(x)] = static_cast<uint8_t>(v);
        } else {
            // BMP keeps blue first, so 0x112233 is stored as 33 22 11. At 32 bits the fourth byte
            // stays 0 from the fill above.
            const size_t at = static_cast<size_t>(x) * static_cast<size_t>(bits / 8);
            row[at] = static_cast<uint8_t>(v & 0xFF);
            row[at + 1] = static_cast<uint8_t>((v >> 8) & 0xFF);
            row[at + 2] = static_cast<uint8_t>((v >> 16) & 0xFF);
        }
    }
    return row;
}

// A 72 dpi BMP whose pixel (x, y) is `value(x, y)` (32 bits with plain bitfield
// masks when asked).
std::string bmp_file(int width, int height, int bits, bool topDown,
                     const std::vector<uint32_t>& palette, const ColorAt& value,
                     bool bitfields = false) {
    // The rows are handed over from the top for both orders; the sign of the height alone says
    // which one is meant. Bitfields use compression 3 and give the masks of red, green and blue,
    // and the bytes bmp_row writes for 32 bits already match those masks.
    image_files::BmpFile file;
    file.width = width;
    file.height = topDown ? -height : height;
    file.bits = static_cast<uint16_t>(bits);
    file.compression = bitfields ? 3 : 0;
    file.colorsUsed = static_cast<uint32_t>(palette.size());
    file.palette = palette;
    if (bitfields) file.masks = {0x00FF0000, 0x0000FF00, 0x000000FF};
    // 2835 pixels a metre times 0.0254 is 72.009 to the inch, which makes a pixel one point.
    file.pixelsPerMeter = 2835;
    file.statesImageSize = true;
    for (int y = 0; y < height; ++y)
        file.rows.push_back(bmp_row(width, bits, [&](int x) { return value(x, y); }));
    return image_files::bmp_bytes(file);
}

// The assertion ends only this helper when it fails. Tests that build their input through a maker
// check HasFatalFailure afterwards, or they would run the command on a file that was not written.
void write_png(const std::string& path, const image_files::PngFile& png) {
    std::string error;
    ASSERT_TRUE(image_files::write_png_file(path, png, error)) << error;
}

// A baseline JPEG of quality 95, colour or gray.
void write_jpeg(const std::string& path, int width, int height, bool color) {
    // The encoder is given RGB or gray samples, from the formulas the expected pictures use. Gray
    // levels are squeezed to gray_at / 2 + 60, that is 60 to 187. jpeg_maker repeats that
    // expression for the picture it expects, so the two have to change together.
    image_files::JpegFile jpeg;
    jpeg.width = static_cast<uint32_t>(width);
    jpeg.height = static_cast<uint32_t>(height);
    jpeg.components = color ? 3 : 1;
    jpeg.space = color ? JCS_RGB : JCS_GRAYSCALE;
    jpeg.quality = 95;
    jpeg.subsampled = true;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const uint32_t c = color_at(x, y);
            if (color)
                jpeg.pixels.insert(jpeg.pixels.end(),
                                   {static_cast<uint8_t>(c >> 16), static_cast<uint8_t>(c >> 8),
                                    static_cast<uint8_t>(c)});
            else
                jpeg.pixels.push_back(static_cast<uint8_t>(gray_at(x, y) / 2 + 60));
        }
    }
    std::string error;
    ASSERT_TRUE(image_files::write_jpeg_file(path, jpeg, error)) << error;
}

// Writes one TIFF directory for each entry of `pages`, in their order. As in write_png, a failure
// ends just this function and is left for the test to notice.
void write_tiff(const std::string& path, const std::vector<TiffPage>& pages) {
    std::string error;
    ASSERT_TRUE(image_files::write_tiff_file(path, pages, error)) << error;
}

// ---- The inputs of the format cases --------------------------------------------

Picture bilevel_picture() {
    // These pictures come from the same formulas as the input files but never pass through a file
    // format. An error in a writer or a reader therefore cannot cancel itself out in the
    // comparison.
    return picture_of(kWidth, kHeight,
                      [](int x, int y) { return black_at(x, y) ? 0u : 0xFFFFFFu; });
}
Picture gray_picture() {
    return picture_of(kWidth, kHeight, [](int x, int y) { return gray_rgb(gray_at(x, y)); });
}
Picture color_picture() {
    return picture_of(kWidth, kHeight, color_at);
}
// The palette is looked up here, so the picture expected is in true colour. A page that keeps the
// right indices with a wrong colour table fails as well.
Picture indexed16_picture() {
    const auto colors = palette16();
    return picture_of(kWidth, kHeight,
                      [&](int x, int y) { return colors[static_cast<size_t>(index16_at(x, y))]; });
}
Picture indexed256_picture() {
    const auto colors = palette256();
    return picture_of(kWidth, kHeight,
                      [&](int x, int y) { return colors[static_cast<size_t>(index256_at(x, y))]; });
}

// Channel 0 is red, at shift 16, then green at 8 and blue at 0: channel(0x112233, 1) is 0x22. It
// fits the (x, y, c) callbacks that the sample packers ask for.
uint32_t channel(uint32_t color, int c) {
    return (color >> (16 - 8 * c)) & 0xFF;
}

// One strip of the whole image.
TiffPage whole_strip_page(uint16_t bits, uint16_t samples, uint16_t photometric,
                          uint16_t compression, const image_files::SampleAt& sample) {
    // rowsPerStrip equal to the height makes strip 0 the complete image. The fax tests need this,
    // as they compare the strip's raw bytes with the page's stream.
    TiffPage page =
        image_files::tiff_page(kWidth, kHeight, bits, samples, photometric, compression);
    page.rowsPerStrip = kHeight;
    page.rows = packed_rows(kWidth, kHeight, samples, bits, sample);
    return page;
}

// Stored without compression, so this page tests sample order and strides alone; the gray, palette
// and bilevel pages next to it add LZW, PackBits and Group 4.
TiffPage tiff_rgb_page() {
    return whole_strip_page(8, 3, PHOTOMETRIC_RGB, COMPRESSION_NONE,
                            [](int x, int y, int c) { return channel(color_at(x, y), c); });
}
TiffPage tiff_bilevel_page() {
    // Min-is-white: a set bit is black.
    return whole_strip_page(1, 1, PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX4,
                            [](int x, int y, int) { return black_at(x, y) ? 1u : 0u; });
}
TiffPage tiff_gray_page() {
    return whole_strip_page(8, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_LZW,
                            [](int x, int y, int) { return static_cast<uint32_t>(gray_at(x, y)); });
}
// The palette is attached after the page is built; the samples are the bare indices that
// indexed256_picture looks up in the same table.
TiffPage tiff_palette_page() {
    TiffPage page = whole_strip_page(
        8, 1, PHOTOMETRIC_PALETTE, COMPRESSION_PACKBITS,
        [](int x, int y, int) { return static_cast<uint32_t>(index256_at(x, y)); });
    page.palette = palette256();
    return page;
}

using Maker = std::function<Picture(const std::string& path)>;

// A case with limits 0 and 0 demands equal pixels. A pair such as 255 and 4 lets a single sample
// be off by any amount but holds the mean error to 4 levels, which suits JPEG, where a few edges
// differ much and the rest little.
struct FormatCase {
    const char* name;
    Maker make;             // writes the input, returns what its page must show
    const char* arguments;  // coding options
    const char* encoding;   // the "enc" column of pdfimages -list
    int maxDifference;      // per sample
    double meanDifference;  // over all samples
};

// The returned function captures by value, so it can sit in a static table and run later with a
// path. It writes the file and returns the picture, which keeps the input and the expectation in
// one place.
Maker bmp_maker(int bits, bool topDown, bool bitfields = false, bool whiteFirst = false) {
    return [=](const std::string& path) {
        // Reversing the palette also reverses the index, so the picture stays the same: a black
        // pixel is index 0 with black first, and 0 ^ 1 = 1 with white first. A reader that takes
        // index 0 for black without looking at the palette fails the second form.
        if (bits == 1) {
            const std::vector<uint32_t> palette = whiteFirst ? std::vector<uint32_t>{0xFFFFFF, 0}
                                                             : std::vector<uint32_t>{0, 0xFFFFFF};
            write_file(path, bmp_file(kWidth, kHeight, 1, topDown, palette, [=](int x, int y) {
                           return (black_at(x, y) ? 0u : 1u) ^ (whiteFirst ? 1u : 0u);
                       }));
            return bilevel_picture();
        }
        if (bits == 4) {
            write_file(path, bmp_file(kWidth, kHeight, 4, topDown, palette16(), [](int x, int y) {
                           return static_cast<uint32_t>(index16_at(x, y));
                       }));
            return indexed16_picture();
        }
        if (bits == 8) {
            write_file(path, bmp_file(kWidth, kHeight, 8, topDown, palette256(), [](int x, int y) {
                           return static_cast<uint32_t>(index256_at(x, y));
                       }));
            return indexed256_picture();
        }
        // What remains is 24 or 32 bits, without a palette: the values are colours and not
        // indices.
        write_file(path, bmp_file(kWidth, kHeight, bits, topDown, {}, color_at, bitfields));
        return color_picture();
    };
}

Maker pnm_maker(char type, int maxValue = 255) {
    return [=](const std::string& path) {
        // 257 spreads an 8-bit level over 16 bits: 255 * 257 = 65535, and 0x12 becomes 0x1212.
        // Both bytes are equal, so reducing the sample to 8 bits gives back the level exactly and
        // the case can demand equal pixels.
        const int scale = maxValue > 255 ? 257 : 1;
        // In type 4 a set bit is black, the opposite of the BMP palette with black first. Types 5
        // and 6 give gray levels and colour channels multiplied by the scale.
        write_file(path, pnm_bytes(type, kWidth, kHeight, maxValue, [=](int x, int y, int c) {
                       if (type == '4') return black_at(x, y) ? 1u : 0u;
                       if (type == '5') return static_cast<uint32_t>(gray_at(x, y) * scale);
                       return channel(color_at(x, y), c) * static_cast<uint32_t>(scale);
                   }));
        return type == '4' ? bilevel_picture() : type == '5' ? gray_picture() : color_picture();
    };
}

Maker png_maker(int colorType, int bitDepth, bool interlaced = false) {
    return [=](const std::string& path) {
        // One request is filled step by step: the switch adds the rows, and the palette where
        // there is one, and sets what the page must show. The file is written once after it, so a
        // new colour type needs a case that fills both.
        image_files::PngFile request;
        request.width = kWidth;
        request.height = kHeight;
        request.colorType = colorType;
        request.bitDepth = bitDepth;
        request.interlaced = interlaced;
        Picture expected;
        // As for 16-bit PNM, level * 257 makes the two bytes equal, so going back to 8 bits loses
        // nothing.
        const uint32_t scale = bitDepth == 16 ? 257 : 1;
        switch (colorType) {
            case PNG_COLOR_TYPE_GRAY: {
                // The levels a depth can hold, with 16 bits treated like 8 because `scale` widens
                // them later. For 2 bits this is 3: a level of 200 is stored as 200 * 3 / 255 = 2
                // and must be shown as 2 * 255 / 3 = 170.
                const int levels = (1 << std::min(bitDepth, 8)) - 1;
                auto level = [=](int x, int y) {
                    if (bitDepth == 1) return black_at(x, y) ? 0 : 1;
                    return gray_at(x, y) * levels / 255;
                };
                request.rows = packed_rows(kWidth, kHeight, 1, bitDepth, [=](int x, int y, int) {
                    return static_cast<uint32_t>(level(x, y)) * scale;
                });
                // The expectation is made from the reduced level, not from gray_at, so the loss
                // from having few levels is not counted as an error of the page.
                expected = picture_of(kWidth, kHeight, [=](int x, int y) {
                    return gray_rgb(level(x, y) * 255 / levels);
                });
                break;
            }
            case PNG_COLOR_TYPE_PALETTE: {
                // A depth of 4 takes the palette of 16 colours and its index pattern; other depths
                // take the 256 colours, whose indices need 8 bits.
                const bool small = bitDepth == 4;
                request.palette = small ? palette16() : palette256();
                request.rows = packed_rows(kWidth, kHeight, 1, bitDepth, [=](int x, int y, int) {
                    return static_cast<uint32_t>(small ? index16_at(x, y) : index256_at(x, y));
                });
                expected = small ? indexed16_picture() : indexed256_picture();
                break;
            }
            case PNG_COLOR_TYPE_RGB:
                request.rows = packed_rows(kWidth, kHeight, 3, bitDepth, [=](int x, int y, int c) {
                    return channel(color_at(x, y), c) * scale;
                });
                expected = color_picture();
                break;
            default: {  // RGBA: alpha laid on white
                // The alpha pattern has other steps than the colours, so taking alpha from the
                // wrong pixel shows. These samples are not multiplied by `scale`: the branch is
                // for 8 bits a sample.
                auto alpha = [](int x, int y) {
                    return static_cast<uint32_t>((x * 7 + y * 3) % 256);
                };
                request.rows = packed_rows(kWidth, kHeight, 4, bitDepth, [=](int x, int y, int c) {
                    return c == 3 ? alpha(x, y) : channel(color_at(x, y), c);
                });
                // Each channel is mixed with white and rounded by adding 127 before the division.
                // Colour 100 at alpha 128 gives (100 * 128 + 255 * 127 + 127) / 255 = 177. The
                // table allows a difference of 1 here, since another rounding is just as good.
                expected = picture_of(kWidth, kHeight, [=](int x, int y) {
                    const uint32_t a = alpha(x, y), color = color_at(x, y);
                    uint32_t out = 0;
                    for (int c = 0; c < 3; ++c)
                        out = out << 8 | (channel(color, c) * a + 255 * (255 - a) + 127) / 255;
                    return out;
                });
                break;
            }
        }
        write_png(path, request);
        return expected;
    };
}

// The colours expected are those before the JPEG coding, so even a page that carries the file
// unchanged differs a little. That is why the JPEG cases have a limit on the mean instead of zero.
Maker jpeg_maker(bool color) {
    return [=](const std::string& path) {
        write_jpeg(path, kWidth, kHeight, color);
        if (color) return color_picture();
        return picture_of(kWidth, kHeight,
                          [](int x, int y) { return gray_rgb(gray_at(x, y) / 2 + 60); });
    };
}

// Takes plain functions rather than finished pages and pictures: nothing is built while the table
// is initialised, and page() and expected() run when the test asks for the file.
Maker tiff_maker(TiffPage (*page)(), Picture (*expected)()) {
    return [=](const std::string& path) {
        write_tiff(path, {page()});
        return expected();
    };
}

// GoogleTest finds this by the argument's type and uses it when it prints a parameter; without it
// the raw bytes of the struct would be printed.
void PrintTo(const FormatCase& c, std::ostream* out) {
    *out << c.name;
}

// The names become parts of test names, so they must be unique and hold only letters, digits and
// underscores. An empty option string tests the default coding: bilevel inputs are expected as
// ccitt and the other non-JPEG inputs as image, which is how pdfimages names Flate, LZW and
// RunLength alike.
const FormatCase kFormatCases[] = {
    {"Bmp1BitBottomUp", bmp_maker(1, false), "", "ccitt", 0, 0},
    {"Bmp1BitWhiteFirstTopDownG3", bmp_maker(1, true, false, true), "-c g3", "ccitt", 0, 0},
    {"Bmp4Bit", bmp_maker(4, false), "", "image", 0, 0},
    {"Bmp8BitTopDownLzw", bmp_maker(8, true), "-c lzw", "image", 0, 0},
    {"Bmp24BitPaeth", bmp_maker(24, false), "-c flate --png-filter", "image", 0, 0},
    {"Bmp24BitJpeg", bmp_maker(24, false), "-c jpeg", "jpeg", 255, 4},
    {"Bmp24BitLossless", bmp_maker(24, false), "", "image", 0, 0},
    {"Bmp32BitLzw", bmp_maker(32, false), "-c lzw", "image", 0, 0},
    {"Bmp32BitBitfields", bmp_maker(32, true, true), "-c flate", "image", 0, 0},
    {"PbmRunLength", pnm_maker('4'), "-c rle", "image", 0, 0},
    {"Pgm", pnm_maker('5'), "", "image", 0, 0},
    {"Pgm16Bit", pnm_maker('5', 65535), "", "image", 0, 0},
    {"Ppm", pnm_maker('6'), "-c flate --zip-level max", "image", 0, 0},
    {"PngGray1Bit", png_maker(PNG_COLOR_TYPE_GRAY, 1), "", "ccitt", 0, 0},
    {"PngGray2Bit", png_maker(PNG_COLOR_TYPE_GRAY, 2), "", "image", 0, 0},
    {"PngGray8Bit", png_maker(PNG_COLOR_TYPE_GRAY, 8), "-c lzw", "image", 0, 0},
    {"PngPalette4Bit", png_maker(PNG_COLOR_TYPE_PALETTE, 4), "", "image", 0, 0},
    {"PngPalette8Bit", png_maker(PNG_COLOR_TYPE_PALETTE, 8), "", "image", 0, 0},
    {"PngRgb8Bit", png_maker(PNG_COLOR_TYPE_RGB, 8), "-c flate --no-png-filter", "image", 0, 0},
    {"PngRgb16Bit", png_maker(PNG_COLOR_TYPE_RGB, 16), "-c flate", "image", 0, 0},
    {"PngRgbInterlaced", png_maker(PNG_COLOR_TYPE_RGB, 8, true), "-c flate", "image", 0, 0},
    {"PngRgbaOnWhite", png_maker(PNG_COLOR_TYPE_RGB_ALPHA, 8), "-c flate --flatten", "image", 1,
     0.5},
    {"JpegColorToFlate", jpeg_maker(true), "-c flate", "image", 255, 3},
    {"JpegColorRecoded", jpeg_maker(true), "--quality 90", "jpeg", 255, 4},
    {"JpegGray", jpeg_maker(false), "", "jpeg", 255, 3},
    {"JpegColorCarried", jpeg_maker(true), "", "jpeg", 255, 3},
    {"TiffRgb", tiff_maker(tiff_rgb_page, color_picture), "-c flate", "image", 0, 0},
    {"TiffBilevelG4", tiff_maker(tiff_bilevel_page, bilevel_picture), "", "ccitt", 0, 0},
    {"TiffGrayLzw", tiff_maker(tiff_gray_page, gray_picture), "", "image", 0, 0},
    {"TiffPalette", tiff_maker(tiff_palette_page, indexed256_picture), "", "image", 0, 0},
};

// ---- Reading the PDF back --------------------------------------------------------

struct ListedImage {
    int page = 0, width = 0, height = 0, xPpi = 0;
    std::string color, encoding;
};

// Reads the table that pdfimages prints, column by column. The heading and the line of dashes do
// not begin with a number, so the extraction fails and they are skipped. If the program fails, the
// result is empty, and the callers' check for one image catches it.
std::vector<ListedImage> listed_images(const std::string& pdf, const std::string& password = "") {
    const std::string upw = password.empty() ? "" : " -upw " + quoted(password);
    std::vector<ListedImage> images;
    const CommandResult list = run_command("pdfimages -list" + upw + " " + quoted(pdf));
    for (const std::string& line : lines_of(list.output)) {
        std::istringstream in(line);
        ListedImage image;
        // Read merely to step over their columns: the stream takes words in order, so x-ppi is
        // reachable only after the ones before it.
        int number = 0, comp = 0, bpc = 0;
        std::string type, interp, object, generation;
        if (!(in >> image.page >> number >> type >> image.width >> image.height >> image.color >>
              comp >> bpc >> image.encoding >> interp >> object >> generation >> image.xPpi))
            continue;
        images.push_back(image);
    }
    return images;
}

// The image of `page` as pdfimages decodes it, as RGB.
Picture page_picture(const std::string& pdf, int page, const TempDir& dir,
                     const std::string& password = "") {
    // Every call gets its own prefix, "decoded0", "decoded1" and so on. Files of an earlier call
    // in the same folder can thus not be taken for the result of a call that wrote none.
    static int serial = 0;
    const std::string prefix = dir.file("decoded" + std::to_string(serial++));
    const std::string upw = password.empty() ? "" : " -upw " + quoted(password);
    // First and last page are the same, so the image is numbered from 000 even for page 3. Only
    // that first image is looked at, which fits pages holding one image.
    const std::string range = " -f " + std::to_string(page) + " -l " + std::to_string(page);
    if (run_command("pdfimages" + upw + range + " " + quoted(pdf) + " " + quoted(prefix)).status !=
        0)
        return {};
    PnmImage pnm;
    // pdfimages picks the extension by the kind of image: ppm for colour, pbm for bilevel, pgm for
    // gray. The three are tried in turn; when none can be read, the empty picture makes the
    // comparison fail.
    if (!testing_support::read_pnm(prefix + "-000.ppm", pnm) &&
        !testing_support::read_pnm(prefix + "-000.pbm", pnm) &&
        !testing_support::read_pnm(prefix + "-000.pgm", pnm))
        return {};
    Picture picture{pnm.width, pnm.height, {}};
    if (pnm.channels == 3) {
        picture.rgb = pnm.samples;
        return picture;
    }
    // One sample becomes three equal bytes. In a bilevel file a set sample is black, so 1 turns
    // into 0 and 0 into 255; gray samples are taken as they are.
    for (uint8_t s : pnm.samples) {
        const uint8_t level = pnm.bilevel ? (s != 0 ? 0 : 255) : s;
        picture.rgb.insert(picture.rgb.end(), {level, level, level});
    }
    return picture;
}

void expect_picture(const Picture& actual, const Picture& expected, int maxDifference = 0,
                    double meanDifference = 0) {
    // The sizes are asserted first, because the loop indexes both arrays by the length of
    // `actual`. Two empty pictures do not pass either: the mean is then 0 / 0, which is not a
    // number and fails the comparison at the end.
    ASSERT_EQ(actual.width, expected.width);
    ASSERT_EQ(actual.height, expected.height);
    ASSERT_EQ(actual.rgb.size(), expected.rgb.size());
    int worst = 0;
    double sum = 0;
    // The length stands for "none found", since no index can have that value. The loop replaces it
    // once, at the first sample beyond the limit.
    size_t firstBad = actual.rgb.size();
    for (size_t i = 0; i < actual.rgb.size(); ++i) {
        // Both bytes are widened to int before subtracting, so 10 - 250 is -240 and its distance
        // 240.
        const int d = std::abs(int{actual.rgb[i]} - int{expected.rgb[i]});
        if (d > maxDifference && firstBad == actual.rgb.size()) firstBad = i;
        worst = std::max(worst, d);
        sum += d;
    }
    // Dividing the sample's index by 3 gives the pixel in reading order. At a width of 37, sample
    // 334 is pixel 111, the first one of the fourth row.
    EXPECT_LE(worst, maxDifference) << "first at pixel " << firstBad / 3;
    EXPECT_LE(sum / static_cast<double>(actual.rgb.size()), std::max(meanDifference, 0.0));
}

// GoogleTest makes a new object for every test, and with it a new folder, so tests can use the
// same file names without meeting each other's files.
class CommandTest : public ::testing::Test {
protected:
    // A fatal failure inside SetUp keeps the test's body from running, so a missing reader gives
    // one clear message and not a series of failed comparisons.
    void SetUp() override { command_runs::expect_readers_installed(); }
    std::string file(const std::string& name) const { return dir_.file(name); }
    // For paths inside a shell command line; file() is for paths used directly by C++ calls.
    // Quoting twice, or not at all, would make the command look for another name.
    std::string q(const std::string& name) const { return quoted(file(name)); }
    // A small colour page as a PPM file.
    std::string ppm(const std::string& name, int width = kWidth, int height = kHeight) const {
        // Returns the plain path, not the quoted one, so it can be passed to quoted() or to file
        // functions. Larger sizes let color_at wrap, which picture_of repeats in the expectation.
        write_file(file(name), pnm_bytes('6', width, height, 255, [](int x, int y, int c) {
                       return channel(color_at(x, y), c);
                   }));
        return file(name);
    }
    // The content is gray whatever extension the name has. CodingOptionsChangeTheImageData uses
    // this to overwrite big.ppm with a gray page.
    std::string pgm(const std::string& name) const {
        write_file(file(name), pnm_bytes('5', kWidth, kHeight, 255, [](int x, int y, int) {
                       return static_cast<uint32_t>(gray_at(x, y));
                   }));
        return file(name);
    }
    // Some tests compare the complete listing of this folder before and after a run to find
    // temporary files left behind. A helper that puts its own files here between the two listings
    // would make them fail.
    TempDir dir_;
};

// ---- Every format and depth ------------------------------------------------------

class CommandFormats : public CommandTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(CommandFormats, PageShowsTheInputsPixels) {
    const FormatCase& c = GetParam();
    // The extension says nothing about the format, so the command has to recognise the file by its
    // content in every one of these cases.
    const std::string input = file("input.img");
    const Picture expected = c.make(input);
    // An assertion that fails inside make() ends just the helper. This line stops the test before
    // it runs the command on a missing or half-written input.
    ASSERT_FALSE(HasFatalFailure());
    const std::string pdf = file("out.pdf");
    const CommandResult run =
        vr8pdf(std::string(c.arguments) + " -o " + quoted(pdf) + " " + quoted(input));
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(qpdf_check(pdf));
    const std::vector<ListedImage> images = listed_images(pdf);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].encoding, c.encoding);
    expect_picture(page_picture(pdf, 1, dir_), expected, c.maxDifference, c.meanDifference);
}

// The case names are used as the suffix, so a failing case can be run alone, for example with a
// filter ending in /TiffPalette.
INSTANTIATE_TEST_SUITE_P(Inputs, CommandFormats, ::testing::ValuesIn(kFormatCases),
                         [](const ::testing::TestParamInfo<FormatCase>& test) {
                             return test.param.name;
                         });

// ---- Lossless unless asked ------------------------------------------------------

// The picture a reader makes of `input` (its first page), as RGB: what an exact
// page must show.
Picture reader_picture(const std::string& input) {
    // Uses the program's own reader instead of the test's formulas, so the result includes
    // whatever the input format lost. A JPEG can then be compared exactly with the page made from
    // its decoded pixels.
    std::string error;
    reader::ReadOptions options;
    options.keepProfiles = true;
    std::vector<std::unique_ptr<reader::ImageSource>> pages =
        reader::open_image_pages(input, options, error);
    // An input the reader refuses gives the empty picture, here and when the rows fail below. The
    // fax test depends on it to show that libtiff cannot decode its second strip.
    if (pages.empty()) return {};
    reader::ImageSource& source = *pages[0];
    const reader::ImageInfo& info = source.info();
    const int width = info.header.biWidth, height = info.header.biHeight,
              bits = info.header.biBitCount;
    // Rows come at this stride, padded, so each row is found by y * stride and never by y * width
    // * 3.
    const uint32_t stride = reader::bitmap_row_size(width, static_cast<uint16_t>(bits));
    Bytes rows(static_cast<size_t>(stride) * height);
    if (!source.read_rows(rows.data(), static_cast<uint32_t>(height), stride, error)) return {};
    Picture picture{width, height, {}};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const uint8_t* row = rows.data() + static_cast<size_t>(y) * stride;
            // Bitmap rows hold blue, green, red; the picture wants red first, hence the indices 2,
            // 1, 0. The other depths go through the palette below.
            if (bits == 24) {
                picture.rgb.insert(picture.rgb.end(), {row[3 * x + 2], row[3 * x + 1], row[3 * x]});
                continue;
            }
            // Takes a pixel of up to 8 bits out of its byte, the reverse of bmp_row. With 4 bits,
            // pixel 3 lies in byte 1 at shift 8 - 4 * 2 = 0 and is masked with 15; with 8 bits the
            // shift is 0 and the mask 255. The index must lie within the palette.
            const int perByte = 8 / bits;
            const int shift = 8 - bits * (x % perByte + 1);
            const uint32_t index = (row[x / perByte] >> shift) & ((1u << bits) - 1);
            const RGBQUAD c = info.palette[index];
            picture.rgb.insert(picture.rgb.end(), {c.rgbRed, c.rgbGreen, c.rgbBlue});
        }
    return picture;
}

// The 16-bit rows a reader keeps of `input` (its first page), unpadded: the
// samples a page of 16-bit samples must hold; empty when it keeps none.
std::string reader_deep_samples(const std::string& input) {
    std::string error;
    reader::ReadOptions options;
    options.keepProfiles = true;
    // Asks the reader to keep samples of more than 8 bits; reader_picture leaves this option alone
    // because it handles one byte a sample.
    options.deepSamples = true;
    std::vector<std::unique_ptr<reader::ImageSource>> pages =
        reader::open_image_pages(input, options, error);
    if (pages.empty()) return {};
    const BITMAPINFOHEADER& header = pages[0]->info().header;
    // 16 bits a pixel is one deep gray sample, 48 three deep colour samples. Other depths give an
    // empty string, which the caller asserts against, so an input that was not deep cannot pass by
    // comparing nothing with nothing.
    if (header.biBitCount != 16 && header.biBitCount != 48) return {};
    const uint32_t stride = reader::bitmap_row_size(header.biWidth, header.biBitCount);
    // The bytes of a row that hold samples, without its padding: 40 pixels of 48 bits are 240. The
    // loop below appends just these from each row, because the PDF's decoded stream has no padding
    // between rows.
    const size_t used = static_cast<size_t>(header.biWidth) * header.biBitCount / 8;
    Bytes rows(static_cast<size_t>(stride) * header.biHeight);
    if (!pages[0]->read_rows(rows.data(), static_cast<uint32_t>(header.biHeight), stride, error))
        return {};
    std::string samples;
    for (int32_t y = 0; y < header.biHeight; ++y)
        samples.append(reinterpret_cast<const char*>(rows.data()) + static_cast<size_t>(y) * stride,
                       used);
    return samples;
}

// `make` has no result: the expected pixels come from reader_picture, since files from ImageMagick
// have no formula in this test.
struct LosslessCase {
    const char* name;
    std::function<void(const std::string& path)> make;
    bool carried;  // the page is the file's own JPEG data
};

std::vector<LosslessCase> lossless_cases(const std::string& convert) {
    // Wraps a maker and drops the picture it returns, so the makers of the format cases fit the
    // signature used here.
    const auto ours = [](Maker maker) { return [maker](const std::string& path) { maker(path); }; };
    // A 48 x 32 JPEG with the given EXIF orientation. Width and height differ, so a page that
    // missed a quarter turn would already have the wrong shape.
    const auto turned_jpeg = [](uint16_t orientation) {
        return [orientation](const std::string& path) {
            image_files::JpegFile jpeg{48,    32, 3, JCS_RGB,
                                       false, 0,  1, picture_of(48, 32, color_at).rgb};
            jpeg.quality = 90;
            jpeg.exif = image_files::exif_orientation_block(orientation, false, true);
            std::string error;
            ASSERT_TRUE(image_files::write_jpeg_file(path, jpeg, error)) << error;
        };
    };
    const auto profiled_png = [](const std::string& path) {
        image_files::PngFile png;
        png.width = kWidth;
        png.height = kHeight;
        png.colorType = PNG_COLOR_TYPE_RGB;
        png.rows = packed_rows(kWidth, kHeight, 3, 8,
                               [](int x, int y, int c) { return channel(color_at(x, y), c); });
        const std::string profile = read_file("/usr/share/color/icc/ghostscript/a98.icc");
        png.iccProfile = Bytes(profile.begin(), profile.end());
        write_png(path, png);
    };
    // Both strings are captured by value, because the returned functions run after this one has
    // returned. The output path is added last, and its extension tells ImageMagick which format to
    // write.
    const auto magick = [convert](const std::string& arguments) {
        return [convert, arguments](const std::string& path) {
            const CommandResult made = run_command(convert + " " + arguments + " " + quoted(path));
            ASSERT_EQ(made.status, 0) << made.output;
        };
    };
    // A half turn or a quarter turn can be expressed by turning the page, but a mirror image
    // cannot. Orientation 2 is therefore the one JPEG expected not to be carried.
    return {
        {"bmp_bilevel", ours(bmp_maker(1, false)), false},
        {"bmp_nibbles", ours(bmp_maker(4, false)), false},
        {"bmp_indexed", ours(bmp_maker(8, true)), false},
        {"bmp_colour", ours(bmp_maker(24, false)), false},
        {"png_gray", ours(png_maker(PNG_COLOR_TYPE_GRAY, 8)), false},
        {"png_palette", ours(png_maker(PNG_COLOR_TYPE_PALETTE, 8)), false},
        {"png_colour", ours(png_maker(PNG_COLOR_TYPE_RGB, 8)), false},
        {"png_with_profile", profiled_png, false},
        {"tiff_colour", ours(tiff_maker(tiff_rgb_page, color_picture)), false},
        {"tiff_bilevel_g4", ours(tiff_maker(tiff_bilevel_page, bilevel_picture)), false},
        {"tiff_gray", ours(tiff_maker(tiff_gray_page, gray_picture)), false},
        {"pnm_colour", ours(pnm_maker('6')), false},
        {"jpeg_colour", ours(jpeg_maker(true)), true},
        {"jpeg_gray", ours(jpeg_maker(false)), true},
        {"jpeg_turned_half_by_exif", turned_jpeg(3), true},
        {"jpeg_turned_right_by_exif", turned_jpeg(6), true},
        {"jpeg_turned_left_by_exif", turned_jpeg(8), true},
        {"jpeg_mirrored_by_exif", turned_jpeg(2), false},
        {"imagemagick_jpeg", magick("-size 70x40 gradient:orange-navy -quality 85"), true},
        {"imagemagick_progressive_jpeg",
         magick("-size 50x30 plasma:fractal -seed 3 -interlace JPEG"), true},
        {"imagemagick_png", magick("-size 40x30 plasma:fractal -seed 4"), false},
        {"imagemagick_bmp", magick("-size 30x20 gradient:white-teal -type TrueColor"), false},
    };
}

// The payloads of a PNG file's IDAT chunks, joined.
std::string png_idat_data(const std::string& png) {
    // Walks the chunks after the 8-byte signature. A chunk is a length, a type, the data and a
    // CRC, so the next one starts 12 + length bytes further on; with 100 bytes of data that is
    // 112. The pieces are joined without their frames, which makes them one zlib stream again.
    std::string data;
    for (size_t at = 8; at + 12 <= png.size();) {
        uint32_t length = 0;
        // The length is stored with its highest byte first: 00 00 01 02 is 258. The cast to an
        // unsigned byte matters, because a char of 0x80 or more could otherwise be negative and
        // set the upper bits.
        for (size_t i = 0; i < 4; ++i) length = length << 8 | static_cast<uint8_t>(png[at + i]);
        if (png.compare(at + 4, 4, "IDAT") == 0) data += png.substr(at + 8, length);
        at += 12 + length;
    }
    return data;
}

// Without -c or --quality, every page is the input's own coded data byte for
// byte or its pixels exactly: no default page is lossy.
TEST_F(CommandTest, EveryDefaultPageIsTheInputsDataOrItsPixels) {
    // A missing ImageMagick is a failure and not a skip, so the cases it writes cannot drop out
    // unnoticed.
    const std::string convert = testing_support::imagemagick();
    ASSERT_FALSE(convert.empty()) << "ImageMagick is not installed";
    for (const LosslessCase& c : lossless_cases(convert)) {
        SCOPED_TRACE(c.name);
        // ImageMagick writes the format its file's name ends in.
        std::string extension = ".img";
        // Names without one of the three words, the TIFF and PNM cases, keep .img.
        // "imagemagick_progressive_jpeg" gets .jpeg, which is where ImageMagick takes the output
        // format from.
        for (const char* format : {"jpeg", "png", "bmp"})
            if (std::string(c.name).find(format) != std::string::npos)
                extension = std::string(".") + format;
        const std::string input = file(std::string(c.name) + extension);
        c.make(input);
        ASSERT_FALSE(HasFatalFailure());
        const std::string pdf = file(std::string(c.name) + ".pdf");
        const CommandResult run = vr8pdf("-o " + quoted(pdf) + " " + quoted(input));
        ASSERT_EQ(run.status, 0) << run.output;
        EXPECT_TRUE(qpdf_check(pdf));
        const std::vector<ListedImage> images = listed_images(pdf);
        ASSERT_EQ(images.size(), 1u);
        // With -all, pdfimages writes a JPEG stream as it stands. Equal files therefore prove that
        // the input went in byte for byte, which a comparison of pixels could not tell from a
        // careful re-coding. The pixel comparison is skipped for these cases.
        if (c.carried) {
            EXPECT_EQ(images[0].encoding, "jpeg");
            EXPECT_TRUE(command_runs::contains(run.output, "its own data carried as it is"))
                << run.output;
            const std::string prefix = file(std::string(c.name) + "-all");
            ASSERT_EQ(run_command("pdfimages -all " + quoted(pdf) + " " + quoted(prefix)).status,
                      0);
            EXPECT_EQ(read_file(prefix + "-000.jpg"), read_file(input));
            continue;
        }
        EXPECT_NE(images[0].encoding, "jpeg") << run.output;
        // A PNG's 8-bit rows as they are: its IDAT data is the image stream.
        // (ImageMagick's PNG has 16-bit samples.)
        const std::string name = c.name;
        // Comparing with == inside EXPECT_TRUE prints the sentence on failure and not two binary
        // streams. The case with the profile is included: the profile is a separate object and
        // does not change the image data.
        if (name.find("png") != std::string::npos && name != "imagemagick_png") {
            EXPECT_TRUE(command_runs::contains(run.output, "its own data carried as it is"))
                << run.output;
            EXPECT_TRUE(testing_support::stream_with(read_file(pdf), "/Subtype /Image") ==
                        png_idat_data(read_file(input)))
                << "the stream is not the PNG's IDAT data";
        }
        // ImageMagick's 16-bit samples stay 16-bit: qpdf decodes them exactly.
        if (name == "imagemagick_png") {
            // pdfimages would reduce these samples, so qpdf decodes the stream instead. The
            // command names object 7, the image in a one-page file written here; if the writer
            // numbered its objects otherwise, this number would have to follow.
            const std::string samples = reader_deep_samples(input);
            ASSERT_FALSE(samples.empty());
            EXPECT_TRUE(
                run_command("qpdf --show-object=7 --filtered-stream-data " + quoted(pdf)).output ==
                samples)
                << "the page's samples are not the input's";
            continue;
        }
        const Picture expected = reader_picture(input);
        ASSERT_FALSE(expected.rgb.empty());
        // A profile's colours are a reader's to apply (poppler does): the samples
        // are the input's, as on the page without the profile.
        std::string shown = pdf;
        // pdfimages would show this page with its profile applied, while reader_picture gives the
        // samples as stored. A second PDF without the profile is made for the comparison, and the
        // first is checked just for its message.
        if (std::string(c.name) == "png_with_profile") {
            EXPECT_TRUE(command_runs::contains(run.output, "with its ICC profile")) << run.output;
            shown = pdf + ".samples.pdf";
            ASSERT_EQ(vr8pdf("--keep-colors -o " + testing_support::quoted(shown) + " " +
                             testing_support::quoted(input))
                          .status,
                      0);
        }
        expect_picture(page_picture(shown, 1, dir_), expected);
    }
}

// A coding that -c asks for and the page's depth cannot have leaves the page
// lossless, as without -c (Flate, or the input's own data), never the JPEG that
// would be the plug-in's own choice for colour; the added line says why.
TEST_F(CommandTest, ACodingThePageCannotHaveLeavesItLossless) {
    // `said` points into the strings declared below, so those must stay alive as long as the table
    // does.
    struct NotAppliedCase {
        const char* name;
        Maker make;
        const char* flags;
        const char* encoding;  // pdfimages -list
        const char* said;      // in the added line
    };
    // The reason shared by the four messages that follow. The carried PNG has its own text, since
    // there the line first says that the file's data was kept and then why the coding was not
    // applied.
    const char kBilevelOnly[] = "it codes bilevel pages only";
    const std::string g4 = std::string("Flate, not the CCITT G4 asked for: ") + kBilevelOnly;
    const std::string g3 = std::string("Flate, not the CCITT G3 asked for: ") + kBilevelOnly;
    const std::string rle = std::string("Flate, not the RunLength asked for: ") + kBilevelOnly;
    const std::string carried = std::string(
                                    "Flate, its own data carried as it is, not the CCITT G4 "
                                    "asked for: ") +
                                kBilevelOnly;
    const NotAppliedCase cases[] = {
        {"colour.ppm", pnm_maker('6'), "-c g4", "image", g4.c_str()},
        {"colour.bmp", bmp_maker(24, false), "-c g3", "image", g3.c_str()},
        {"colour.tif", tiff_maker(tiff_rgb_page, color_picture), "-c rle", "image", rle.c_str()},
        {"colour.png", png_maker(PNG_COLOR_TYPE_RGB, 8), "-c g4", "image", carried.c_str()},
        {"gray.pgm", pnm_maker('5'), "-c jpeg", "image",
         "Flate, not the JPEG asked for: it codes colour pages only"},
        {"bilevel.pbm", pnm_maker('4'), "-c jpeg", "ccitt",
         "CCITT G4, not the JPEG asked for: it codes colour pages only"},
    };
    // Four things are checked for each case: success despite the unusable coding, the message, the
    // encoding really used and the exact pixels. The last two would catch a page that fell back to
    // JPEG while claiming Flate.
    for (const NotAppliedCase& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.flags);
        const Picture expected = c.make(file(c.name));
        const std::string pdf = file(std::string(c.name) + ".pdf");
        const CommandResult run =
            vr8pdf(std::string(c.flags) + " -o " + quoted(pdf) + " " + q(c.name));
        ASSERT_EQ(run.status, 0) << run.output;
        EXPECT_TRUE(command_runs::contains(run.output, c.said)) << run.output;
        EXPECT_TRUE(qpdf_check(pdf));
        const std::vector<ListedImage> images = listed_images(pdf);
        ASSERT_EQ(images.size(), 1u);
        EXPECT_EQ(images[0].encoding, c.encoding);
        expect_picture(page_picture(pdf, 1, dir_), expected);
    }
}

// A drawing of page 1 at `dpi` by pdftoppm or mutool draw, as RGB.
Picture drawn_page(const std::string& pdf, const std::string& reader, int dpi, const TempDir& dir) {
    // As in page_picture, a running number keeps a failed drawing from being answered by the
    // picture of an earlier one.
    static int serial = 0;
    const std::string out = dir.file("drawn" + std::to_string(serial++) + ".ppm");
    const std::string resolution = " -r " + std::to_string(dpi) + " ";
    // pdftoppm adds .ppm by itself, so it gets the name without its last four characters:
    // "drawn0.ppm" becomes "drawn0". Whatever name other than "pdftoppm" is passed selects mutool,
    // so "mutool" and "mupdf" mean the same here.
    const std::string command =
        reader == "pdftoppm"
            ? "pdftoppm" + resolution + "-singlefile " + quoted(pdf) + " " +
                  quoted(out.substr(0, out.size() - 4))
            : "mutool draw -q" + resolution + "-o " + quoted(out) + " " + quoted(pdf) + " 1";
    if (run_command(command).status != 0) return {};
    PnmImage pnm;
    if (!testing_support::read_pnm(out, pnm)) return {};
    return {pnm.width, pnm.height, testing_support::rgb_samples(pnm)};
}

// A JPEG whose EXIF orientation turns it keeps its data as stored, on a page
// turned by /Rotate: readers draw it upright, as ImageMagick's -auto-orient shows
// it, and on paper the page is the one its decoded pixels get. A mirrored one
// keeps its exact Flate page.
// A PNG file's chunks rewritten: `edit` turns each chunk (type and data) into
// the chunks written in its place, each with its CRC computed again unless
// its type is "BAD!" (then written as tEXt with a wrong CRC).
std::string png_with_chunks(const std::string& png,
                            const std::function<std::vector<std::pair<std::string, std::string>>(
                                const std::string&, const std::string&)>& edit) {
    // The signature is copied unchanged and the chunks are rebuilt one by one. `edit` may return
    // several chunks, one or none, so it can split, add or drop them without computing lengths or
    // CRCs.
    std::string out = png.substr(0, 8);
    for (size_t at = 8; at + 12 <= png.size();) {
        uint32_t length = 0;
        for (size_t i = 0; i < 4; ++i) length = length << 8 | static_cast<uint8_t>(png[at + i]);
        // `type` and `data` are copies, which lets the marker type be replaced below without
        // touching what `edit` returned.
        for (auto [type, data] : edit(png.substr(at + 4, 4), png.substr(at + 8, length))) {
            const bool bad = type == "BAD!";
            if (bad) type = "tEXt";
            // A PNG's CRC covers the type and the data but not the length, so the two are joined
            // first and the length is written separately.
            const std::string body = type + data;
            uint32_t crc = static_cast<uint32_t>(crc32(
                0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
            // Flipping one bit makes the value differ from the correct CRC for certain, whatever
            // the data is.
            if (bad) crc ^= 1;
            auto put32 = [&out](uint32_t word) {
                for (int shift = 24; shift >= 0; shift -= 8)
                    out += static_cast<char>(word >> shift);
            };
            put32(static_cast<uint32_t>(data.size()));
            out += body;
            put32(crc);
        }
        // Moves on by the length of the chunk that was read, not of those written in its place.
        at += 12 + length;
    }
    return out;
}

// A PNG's IDAT data in several chunks (also of a few bytes each, and empty
// ones) is carried as one stream; data the plug-in refuses (bytes after the
// zlib stream) and a chunk whose CRC is wrong get the rows coded, exactly,
// with the reason in the "added" line.
TEST_F(CommandTest, APngsDataIsCarriedJoinedOrItsRowsCodedWhenItCannotBe) {
    // The maker writes the source file and returns its pixels. All four variants must show this
    // one picture, whether their data was carried or their rows were coded again.
    const Picture expected = png_maker(PNG_COLOR_TYPE_RGB, 8)(file("source.png"));
    const std::string source = read_file(file("source.png"));
    using Chunks = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* name;
        std::function<Chunks(const std::string&, const std::string&)> edit;
        const char* remark;
    };
    const Case cases[] = {
        {"split",
         [](const std::string& type, const std::string& data) {
             if (type != "IDAT") return Chunks{{type, data}};
             // The third piece takes what the division leaves over: 100 bytes are cut into 33, 33
             // and 34. Joined, the pieces are the original stream.
             const size_t third = data.size() / 3;
             return Chunks{{type, data.substr(0, third)},
                           {type, data.substr(third, third)},
                           {type, data.substr(2 * third)}};
         },
         "its own data carried as it is"},
        // Chunks of a few bytes, empty ones between them: the plug-in's pieces
        // of 64 KiB cross many chunks each.
        {"tiny_and_empty",
         [](const std::string& type, const std::string& data) {
             if (type != "IDAT") return Chunks{{type, data}};
             // Sizes run 1, 2, ... 7 and then 1 again, since 7 % 7 + 1 = 1, and an empty chunk
             // follows each piece. The last substr is cut short by the end of the data, so nothing
             // is read beyond it.
             Chunks chunks;
             for (size_t at = 0, size = 1; at < data.size(); at += size, size = size % 7 + 1)
                 chunks.insert(chunks.end(), {{type, data.substr(at, size)}, {type, ""}});
             return chunks;
         },
         "its own data carried as it is"},
        {"extra_bytes",
         [](const std::string& type, const std::string& data) {
             // The four zero bytes lie behind the end of the zlib stream. A decoder can still get
             // the rows, so the pixels must be right although the data may not be carried.
             return Chunks{{type, type == "IDAT" ? data + std::string(4, '\0') : data}};
         },
         "not carried: the plug-in refused its PNG data"},
        {"bad_crc",
         [](const std::string& type, const std::string& data) {
             // A text chunk with a wrong CRC goes in before IEND. The length 9 is given because
             // the text contains a zero byte, at which a plain literal would end. The image data
             // is untouched, so the page is still exact.
             if (type != "IEND") return Chunks{{type, data}};
             return Chunks{{"BAD!", std::string("Comment\0x", 9)}, {type, data}};
         },
         "not carried: a chunk's CRC is wrong"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string input = file(std::string(c.name) + ".png");
        write_file(input, png_with_chunks(source, c.edit));
        const std::string pdf = file(std::string(c.name) + ".pdf");
        const CommandResult run = vr8pdf("-o " + quoted(pdf) + " " + quoted(input));
        ASSERT_EQ(run.status, 0) << run.output;
        EXPECT_TRUE(command_runs::contains(run.output, c.remark)) << run.output;
        EXPECT_TRUE(qpdf_check(pdf));
        // Only the carried variants have a stream to compare. png_idat_data joins the variant's
        // own chunks, so this shows that the command joined them in order and left out the empty
        // ones' frames.
        if (std::string(c.remark) == "its own data carried as it is") {
            EXPECT_TRUE(testing_support::stream_with(read_file(pdf), "/Subtype /Image") ==
                        png_idat_data(read_file(input)));
        }
        expect_picture(page_picture(pdf, 1, dir_), expected);
    }
}

// One min-is-white bilevel strip of `compression`.
void set_bilevel_fields(TIFF* tiff, uint32_t width, uint32_t height, uint16_t compression) {
    // Shared by the file written from raw data and the scratch file that codes rows, so a strip
    // moves from one to the other under the same description. One strip of the full height means
    // everything is in strip 0.
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, compression);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, height);
}

// A bilevel TIFF of one strip of fax data written as it is, min-is-white.
void write_fax_tiff(const std::string& path, uint32_t width, uint32_t height, uint16_t compression,
                    const std::string& strip) {
    // TIFFWriteRawStrip stores the bytes without passing them through libtiff's coder, which is
    // how a strip that libtiff itself would never produce gets into a file. libtiff takes a
    // non-const pointer, hence the cast.
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tiff, nullptr);
    set_bilevel_fields(tiff, width, height, compression);
    TIFFWriteRawStrip(tiff, 0, const_cast<char*>(strip.data()),
                      static_cast<tmsize_t>(strip.size()));
    TIFFClose(tiff);
}

// The strip libtiff codes the rows to in Group 3 (one-dimensional).
std::string group3_strip(uint32_t width, uint32_t height, const Bytes& rows,
                         const std::string& scratch) {
    // Lets libtiff code the rows into a scratch file and reads the coded strip back. The file is
    // closed in between, as closing is what writes out the strip and the directory. An empty
    // result means that the scratch file could not be opened.
    TIFF* tiff = TIFFOpen(scratch.c_str(), "w");
    if (tiff == nullptr) return "";
    set_bilevel_fields(tiff, width, height, COMPRESSION_CCITTFAX3);
    // Eight pixels a byte, rounded up: 960 columns take 120 bytes. `rows` must hold height times
    // that many bytes without further padding.
    const size_t rowBytes = (width + 7) / 8;
    for (uint32_t y = 0; y < height; ++y)
        TIFFWriteScanline(tiff, const_cast<uint8_t*>(rows.data() + y * rowBytes), y, 0);
    TIFFClose(tiff);
    tiff = TIFFOpen(scratch.c_str(), "r");
    if (tiff == nullptr) return "";
    std::string strip(static_cast<size_t>(TIFFRawStripSize(tiff, 0)), '\0');
    TIFFReadRawStrip(tiff, 0, strip.data(), static_cast<tmsize_t>(strip.size()));
    TIFFClose(tiff);
    return strip;
}

// A fax strip that libtiff decodes but PDF readers draw otherwise (a horizontal
// code of two empty runs, then rows of vertical codes that read that row as
// their reference) is not carried: its rows, as the TIFF reader decodes them,
// are coded again, in the colours of its table, and the "added" line says why.
// A strip that PDF readers decode but libtiff's decoder cannot (rows of single
// pixels, more runs than it keeps) is carried: the command decodes no rows of a
// carried page.
TEST_F(CommandTest, FaxDataIsCarriedOnlyWhereReadersDrawItsRows) {
    // Group 4, 16 columns: the empty runs and V0, a row of two V0 codes, two
    // rows of a horizontal code (white 16, black 0) and an end-of-facsimile-block.
    const std::string misdrawn("\x26\xA1\xBF\x35\x06\xE6\xA0\xDC\x00\x40\x04", 11);
    // The strip contains a zero byte, so its length of 11 is given explicitly above. The file has
    // 16 columns and 4 rows, the size that strip was made for.
    const std::string refused = file("misdrawn.tif");
    write_fax_tiff(refused, 16, 4, COMPRESSION_CCITTFAX4, misdrawn);
    ASSERT_FALSE(HasFatalFailure());
    // What libtiff decodes is the reference here. If it decoded nothing there would be no rows to
    // code again and the case would test nothing, so that is asserted first.
    const Picture libtiffs = reader_picture(refused);
    ASSERT_FALSE(libtiffs.rgb.empty()) << "libtiff does not decode it";
    const std::string pdf = file("misdrawn.pdf");
    CommandResult run = vr8pdf("-o " + quoted(pdf) + " " + quoted(refused));
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(command_runs::contains(run.output,
                                       "CCITT G4, not carried: the plug-in refused its fax data"))
        << run.output;
    // The message alone is not trusted: the stream in the page must really differ from the strip
    // that was refused.
    EXPECT_TRUE(testing_support::stream_with(read_file(pdf), "/Subtype /Image") != misdrawn);
    EXPECT_TRUE(qpdf_check(pdf));
    expect_picture(page_picture(pdf, 1, dir_), libtiffs);

    const uint32_t width = 960, height = 16;
    // 0xAA is 10101010, so pixels alternate along the row and the even columns have their bit set.
    // Under min-is-white those are black, as the expected picture below has them. A row thus
    // consists of 960 runs of one pixel.
    const Bytes rows(static_cast<size_t>(width / 8) * height, 0xAA);
    const std::string strip = group3_strip(width, height, rows, file("scratch.tif"));
    ASSERT_FALSE(strip.empty());
    const std::string singles = file("singles.tif");
    write_fax_tiff(singles, width, height, COMPRESSION_CCITTFAX3, strip);
    ASSERT_FALSE(HasFatalFailure());
    // The precondition of this half: libtiff's decoder must fail on the strip. If a later libtiff
    // could read it, the test would say so instead of passing without having tested anything.
    ASSERT_TRUE(reader_picture(singles).rgb.empty()) << "libtiff decodes it: no case";
    const std::string carried = file("singles.pdf");
    run = vr8pdf("-o " + quoted(carried) + " " + quoted(singles));
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(command_runs::contains(run.output, "its own data carried as it is")) << run.output;
    EXPECT_TRUE(testing_support::stream_with(read_file(carried), "/Subtype /Image") == strip);
    const Picture expected =
        picture_of(static_cast<int>(width), static_cast<int>(height),
                   [](int x, int) { return x % 2 == 0 ? 0x000000u : 0xFFFFFFu; });
    // Read once by poppler and once drawn by mupdf. The drawing at 72 dpi must come out at 960 x
    // 16, one dot for a pixel, so it can be compared exactly.
    expect_picture(page_picture(carried, 1, dir_), expected);
    expect_picture(drawn_page(carried, "mupdf", 72, dir_), expected);
}

TEST_F(CommandTest, ATurnedJpegIsCarriedOnAPageTurnedByRotate) {
    const std::string convert = testing_support::imagemagick();
    ASSERT_FALSE(convert.empty()) << "ImageMagick is not installed";
    // Four quadrants of their own colours, so that any wrong turn or mirror shows.
    const auto quadrants = [](int x, int y) -> uint32_t {
        // The index adds 1 for the right half and 2 for the lower half: pixel (30, 20) is number
        // 3. Four different colours make the eight possible orientations distinguishable from one
        // another.
        static const uint32_t colours[4] = {0xd02020, 0x20b020, 0x2040d0, 0xe0d040};
        return colours[(x >= 24 ? 1 : 0) + (y >= 16 ? 2 : 0)];
    };
    // The EXIF orientation and the clockwise page rotation it must lead to.
    struct Turn {
        uint16_t orientation;
        int rotate;
    };
    for (const Turn turn : {Turn{3, 180}, Turn{6, 90}, Turn{8, 270}}) {
        SCOPED_TRACE("orientation " + std::to_string(turn.orientation));
        const std::string input = file("turned" + std::to_string(turn.orientation) + ".jpg");
        image_files::JpegFile jpeg{48,    32, 3, JCS_RGB,
                                   false, 0,  1, picture_of(48, 32, quadrants).rgb};
        jpeg.quality = 95;
        jpeg.exif = image_files::exif_orientation_block(turn.orientation, false, true);
        std::string error;
        ASSERT_TRUE(image_files::write_jpeg_file(input, jpeg, error)) << error;
        const std::string upright = file("upright.ppm");
        // ImageMagick applies the orientation independently of this program, so a turn that was
        // wrong in both the carried and the exact page would still be found.
        ASSERT_EQ(
            run_command(convert + " " + quoted(input) + " -auto-orient " + quoted(upright)).status,
            0);
        PnmImage shown;
        ASSERT_TRUE(testing_support::read_pnm(upright, shown));
        const Picture magick{shown.width, shown.height, testing_support::rgb_samples(shown)};

        // Page size, margins and a rotation asked for by the user are all laid out on the turned
        // page. The combinations check that the picture's own turn and these options are combined
        // in the right order.
        for (const char* flags :
             {"", "--page-size A4", "--page-size A4 --rotate auto --margin 20mm:5mm",
              "--page-size 200x90pt --fit fill --rotate 90", "--whole-points"}) {
            SCOPED_TRACE(flags);
            // Both names are used again for every set of options, which is why the commands below
            // pass --replace.
            const std::string pdf = file("carried.pdf"), exact = file("exact.pdf");
            const CommandResult run =
                vr8pdf(std::string(flags) + " --replace -o " + quoted(pdf) + " " + quoted(input));
            ASSERT_EQ(run.status, 0) << run.output;
            EXPECT_TRUE(command_runs::contains(run.output, "its own data carried as it is"))
                << run.output;
            EXPECT_TRUE(qpdf_check(pdf));
            const std::string prefix = file("carried-all");
            ASSERT_EQ(run_command("pdfimages -all " + quoted(pdf) + " " + quoted(prefix)).status,
                      0);
            EXPECT_EQ(read_file(prefix + "-000.jpg"), read_file(input));
            // The same options with Flate give a page whose pixels were turned by the reader
            // instead of by the page. Drawn, the two must look alike, which checks placement and
            // size as well as the turn.
            ASSERT_EQ(vr8pdf(std::string(flags) + " -c flate --replace -o " + quoted(exact) + " " +
                             quoted(input))
                          .status,
                      0);
            for (const char* reader : {"pdftoppm", "mutool"}) {
                SCOPED_TRACE(reader);
                // The limits let single samples differ freely but hold the mean to 5 levels. A
                // quadrant in the wrong place would raise the mean far beyond that, since the
                // colours lie far apart.
                const Picture carriedDrawn = drawn_page(pdf, reader, 72, dir_);
                ASSERT_FALSE(carriedDrawn.rgb.empty());
                // Decoders upsample chroma their own ways: the quadrants' edges differ
                // by much, the rest by little. A wrong turn moves whole quadrants.
                if (std::string(flags).empty()) expect_picture(carriedDrawn, magick, 255, 5.0);
                expect_picture(carriedDrawn, drawn_page(exact, reader, 72, dir_), 255, 5.0);
            }
        }
        // The page rotation is what the file says.
        const CommandResult info =
            run_command("pdfinfo " + quoted(file("carried.pdf")) + " | tr -s ' '");
        // carried.pdf is now the one from the last options, --whole-points, which add no turn of
        // their own. `tr` squeezes pdfinfo's column blanks, so the text is "Page rot: 90", and the
        // newline pins the end of the number.
        EXPECT_TRUE(
            command_runs::contains(info.output, "Page rot: " + std::to_string(turn.rotate) + "\n"))
            << info.output;
    }
}

// The raw strips of a TIFF file's pages, as libtiff reads them.
std::vector<std::string> tiff_strips(const std::string& path) {
    // Collects strip 0 of each directory. For a page with several strips this is just its first
    // one, which is enough to show that the page's stream is something else.
    std::vector<std::string> strips;
    TIFF* tiff = TIFFOpen(path.c_str(), "r");
    if (tiff == nullptr) return strips;
    do {
        // libtiff's size type is signed; clamping at 0 keeps a negative value from becoming a huge
        // unsigned length for the string.
        const tmsize_t size = TIFFRawStripSize(tiff, 0);
        std::string strip(static_cast<size_t>(std::max<tmsize_t>(size, 0)), '\0');
        TIFFReadRawStrip(tiff, 0, strip.data(), size);
        strips.push_back(strip);
    } while (TIFFReadDirectory(tiff) == 1);
    TIFFClose(tiff);
    return strips;
}

// Every page of a TIFF file that holds one strip of Group 3 or 4 data carries
// it as it is, min-is-white or min-is-black; a page of several strips gets its
// rows coded. Readers show each page as the file's pixels.
TEST_F(CommandTest, TiffFaxPagesCarryTheirOwnStrips) {
    // Builds the bilevel page in the given polarity. A rowsPerStrip of 0 keeps the single strip
    // that whole_strip_page sets.
    const auto bilevel = [](uint16_t photometric, uint16_t compression, uint32_t rowsPerStrip) {
        TiffPage page =
            whole_strip_page(1, 1, photometric, compression, [photometric](int x, int y, int) {
                // The bit is 1 when "black" and "min-is-white" agree. A black pixel is stored as 1
                // under min-is-white and as 0 under min-is-black, so the pages look the same
                // although their bits are opposite.
                return black_at(x, y) == (photometric == PHOTOMETRIC_MINISWHITE) ? 1u : 0u;
            });
        if (rowsPerStrip != 0) page.rowsPerStrip = rowsPerStrip;
        return page;
    };
    const std::vector<TiffPage> pages = {bilevel(PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX4, 0),
                                         bilevel(PHOTOMETRIC_MINISBLACK, COMPRESSION_CCITTFAX4, 0),
                                         bilevel(PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX3, 0),
                                         bilevel(PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX4, 5)};
    // Goes with `pages` index by index. The last page has 23 rows in strips of 5, so five strips,
    // the last with 3 rows, and cannot go into the PDF as one strip.
    const bool carried[] = {true, true, true, false};
    const std::string input = file("fax.tif");
    std::string error;
    ASSERT_TRUE(image_files::write_tiff_file(input, pages, error)) << error;
    const std::vector<std::string> strips = tiff_strips(input);
    // One strip was collected for each page; otherwise the index used below would point at the
    // wrong page or past the end.
    ASSERT_EQ(strips.size(), pages.size());
    const std::string pdf = file("fax.pdf");
    const CommandResult run = vr8pdf("-o " + quoted(pdf) + " " + quoted(input));
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(qpdf_check(pdf));
    const std::string bytes = read_file(pdf);
    for (size_t i = 0; i < pages.size(); ++i) {
        SCOPED_TRACE("page " + std::to_string(i + 1));
        // The i-th image dictionary in the file is taken for page i + 1, so this relies on the
        // writer putting its images in page order.
        const std::string stream =
            testing_support::stream_with(bytes, "/Subtype /Image", static_cast<int>(i));
        EXPECT_EQ(stream == strips[i], carried[i]);
        EXPECT_NE(testing_support::dictionary_with(bytes, "/Subtype /Image", static_cast<int>(i))
                      .find("/CCITTFaxDecode"),
                  std::string::npos);
        expect_picture(page_picture(pdf, static_cast<int>(i) + 1, dir_), bilevel_picture());
    }
    size_t lines = 0;
    // Counts the places where the message occurs. The search goes on one character behind each
    // hit, and the three carried pages must account for them all.
    for (size_t at = 0;
         (at = run.output.find("its own data carried as it is", at)) != std::string::npos; ++at)
        ++lines;
    EXPECT_EQ(lines, 3u) << run.output;

    // From standard input, which is not mapped, the rows are coded, and nothing
    // is said of a file that is not there.
    const std::string piped = file("piped.pdf");
    // The redirection takes the place of the usual </dev/null. Page 2 is the one compared below
    // because it is min-is-black, where a wrong polarity in the decoded rows would show as a
    // negative.
    const CommandResult fromPipe = vr8pdf("-o " + quoted(piped) + " -", "", "< " + quoted(input));
    ASSERT_EQ(fromPipe.status, 0) << fromPipe.output;
    EXPECT_FALSE(command_runs::contains(fromPipe.output, "not carried")) << fromPipe.output;
    expect_picture(page_picture(piped, 2, dir_), bilevel_picture());
}

// An arithmetic-coded JPEG, which libjpeg decodes but PDF's filter does not take:
// the plug-in refuses its data without touching the output, and the page is
// started again from the decoded pixels, exactly.
TEST_F(CommandTest, AJpegThePlugInRefusesGetsAnExactPageOfItsPixels) {
    const std::string input = file("arithmetic.jpg");
    {
        // libjpeg is driven directly here to reach its arithmetic coder. The block closes the file
        // at its end, before the command opens it.
        jpeg_compress_struct compressor{};
        jpeg_error_mgr errors{};
        compressor.err = jpeg_std_error(&errors);
        jpeg_create_compress(&compressor);
        std::FILE* out = std::fopen(input.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        jpeg_stdio_dest(&compressor, out);
        // Size, components and colour space have to be set before jpeg_set_defaults, which derives
        // its choices from the colour space. arith_code is set after it, since the defaults would
        // overwrite the flag.
        compressor.image_width = kWidth;
        compressor.image_height = kHeight;
        compressor.input_components = 3;
        compressor.in_color_space = JCS_RGB;
        jpeg_set_defaults(&compressor);
        compressor.arith_code = TRUE;
        jpeg_start_compress(&compressor, TRUE);
        const Picture picture = color_picture();
        for (int y = 0; y < kHeight; ++y) {
            // libjpeg wants a non-const row pointer but just reads it when compressing. Rows are
            // 37 * 3 = 111 bytes apart, as Picture has no padding.
            JSAMPROW row =
                const_cast<JSAMPROW>(picture.rgb.data() + static_cast<size_t>(y) * kWidth * 3);
            jpeg_write_scanlines(&compressor, &row, 1);
        }
        jpeg_finish_compress(&compressor);
        jpeg_destroy_compress(&compressor);
        std::fclose(out);
    }
    // Once into a new file and once behind an existing page. In the second run the refused attempt
    // must not leave anything in the document that was there before.
    for (const char* where : {"new", "appended"}) {
        SCOPED_TRACE(where);
        const std::string pdf = file(std::string(where) + ".pdf");
        const bool appended = std::string(where) == "appended";
        if (appended) {
            ASSERT_EQ(vr8pdf("-o " + quoted(pdf) + " " + quoted(pgm("first.pgm"))).status, 0);
        }
        const std::string append = appended ? "--append " : "";
        const CommandResult run = vr8pdf(append + "-o " + quoted(pdf) + " " + quoted(input));
        ASSERT_EQ(run.status, 0) << run.output;
        EXPECT_TRUE(command_runs::contains(run.output,
                                           "Flate, not carried: the plug-in refused its JPEG data"))
            << run.output;
        EXPECT_TRUE(qpdf_check(pdf));
        const int page = append.empty() ? 1 : 2;
        // Exact equality is right here although the input is lossy: both sides are the pixels that
        // the reader decodes from this file.
        expect_picture(page_picture(pdf, page, dir_), reader_picture(input));
    }
}

// JPEG files from other encoders: bytes between markers that libjpeg reads past
// are carried; a JFIF file with an Adobe marker that says RGB, which readers
// would draw as RGB where libjpeg decodes YCbCr, gets an exact page.
TEST_F(CommandTest, AJpegIsCarriedWhereReadersDrawItAsLibjpegDecodesIt) {
    write_jpeg(file("base.jpg"), kWidth, kHeight, true);
    const std::string base = read_file(file("base.jpg"));
    // Bytes 0 to 3 are the start marker and the marker of the first segment, and bytes 4 and 5 its
    // length with the high byte first, counting themselves. A length of 16 puts the end at 4 + 16
    // = 20, where the Adobe segment is put in.
    const size_t afterJfif =
        4 + ((size_t{static_cast<uint8_t>(base[4])} << 8) | static_cast<uint8_t>(base[5]));
    // The first quantisation table marker. Bytes placed right before it stand between two
    // segments, where a decoder skips ahead to the next marker.
    const size_t tables = base.find("\xFF\xDB");
    // The literal has zero bytes, hence the explicit 16: two for the marker and the 14 that its
    // length field names, which are the length itself, the word "Adobe" and seven more.
    const std::string adobeRgb(
        "\xFF\xEE\x00\x0E"
        "Adobe"
        "\x00\x64\x00\x00\x00\x00\x00",
        16);
    struct Case {
        const char* name;
        std::string bytes;
        const char* line;
    };
    // The closing bracket in the expected text fixes the end of the remark, so a further reason
    // after it would fail the test.
    const Case cases[] = {
        {"junk.jpg", base.substr(0, tables) + "junk!" + base.substr(tables),
         "JPEG, its own data carried as it is)"},
        {"adobe.jpg", base.substr(0, afterJfif) + adobeRgb + base.substr(afterJfif),
         "Flate, not carried: the plug-in refused its JPEG data)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string input = file(c.name);
        write_file(input, c.bytes);
        const std::string pdf = file(std::string(c.name) + ".pdf");
        const CommandResult run = vr8pdf("-o " + quoted(pdf) + " " + quoted(input));
        ASSERT_EQ(run.status, 0) << run.output;
        EXPECT_TRUE(command_runs::contains(run.output, c.line)) << run.output;
        EXPECT_TRUE(qpdf_check(pdf));
        // The carried page is decoded by poppler and the reference by the reader, which may round
        // differently; one level is allowed, and a mean of 0.1.
        expect_picture(page_picture(pdf, 1, dir_), reader_picture(input), 1, 0.1);
    }
}

TEST_F(CommandTest, EveryPageOfAMultiPageTiffBecomesAPage) {
    const std::string input = file("pages.tif");
    // Three pages of different depth and compression in one file, so state kept from one page,
    // such as a palette or a row size, would spoil the next. -c flate is a coding that each of the
    // three can have, which makes exact comparisons possible.
    write_tiff(input, {tiff_rgb_page(), tiff_bilevel_page(), tiff_gray_page()});
    const CommandResult run = vr8pdf("-c flate -o " + q("out.pdf") + " " + quoted(input));
    ASSERT_EQ(run.status, 0) << run.output;
    ASSERT_EQ(page_count(file("out.pdf")), 3);
    expect_picture(page_picture(file("out.pdf"), 1, dir_), color_picture());
    expect_picture(page_picture(file("out.pdf"), 2, dir_), bilevel_picture());
    expect_picture(page_picture(file("out.pdf"), 3, dir_), gray_picture());
}

// netpbm's tools write a sequence of images as one file: every image is a page.
TEST_F(CommandTest, EveryImageOfAPnmSequenceBecomesAPage) {
    std::string sequence;
    for (const char type : {'6', '4', '5'}) {
        // The maker writes the same small file each time and its bytes are appended to the
        // sequence. No separator is added: the next image begins right behind the last sample of
        // the one before.
        pnm_maker(type)(file("one.pnm"));
        sequence += read_file(file("one.pnm"));
    }
    write_file(file("sequence.pnm"), sequence);
    const CommandResult run = vr8pdf("-c flate -o " + q("out.pdf") + " " + q("sequence.pnm"));
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(command_runs::contains(run.output, "sequence.pnm page 3/3")) << run.output;
    ASSERT_EQ(page_count(file("out.pdf")), 3);
    expect_picture(page_picture(file("out.pdf"), 1, dir_), color_picture());
    expect_picture(page_picture(file("out.pdf"), 2, dir_), bilevel_picture());
    expect_picture(page_picture(file("out.pdf"), 3, dir_), gray_picture());
}

TEST_F(CommandTest, ImagesTallerThanOneBlockArriveWhole) {
    // Several blocks per page, and a width whose rows are not a multiple of 4 bytes.
    const int width = 301, height = 700;
    // A row has 301 * 3 = 903 bytes, which a bitmap pads to 904. An error at the border between
    // two blocks would shift the rows after it and show as a first bad pixel further down.
    ppm("tall.ppm", width, height);
    const CommandResult run = vr8pdf("-c flate -o " + q("out.pdf") + " " + q("tall.ppm"));
    ASSERT_EQ(run.status, 0) << run.output;
    expect_picture(page_picture(file("out.pdf"), 1, dir_), picture_of(width, height, color_at));
}

// ---- Appending and replacing -----------------------------------------------------

TEST_F(CommandTest, ASecondRunAppendsAPageOnlyWhenAsked) {
    ppm("a.ppm");
    pgm("b.pgm");
    ASSERT_EQ(vr8pdf("-c flate -o " + q("out.pdf") + " " + q("a.ppm")).status, 0);
    ASSERT_EQ(page_count(file("out.pdf")), 1);
    // Kept to show that the refused run changes nothing. Comparing the bytes is stricter than
    // counting pages, since a touched date or a new cross-reference would show too.
    const std::string first = read_file(file("out.pdf"));
    // Without --append an existing output is a usage error, and stays as it was.
    const CommandResult refused = vr8pdf("-o " + q("out.pdf") + " " + q("b.pgm"));
    // Status 2 stands for a run refused for the way it was called, 1 for one that failed while
    // working; the tests tell the two apart throughout.
    EXPECT_EQ(refused.status, 2) << refused.output;
    EXPECT_NE(refused.output.find("--append"), std::string::npos) << refused.output;
    EXPECT_NE(refused.output.find("--replace"), std::string::npos) << refused.output;
    EXPECT_NE(refused.output.find("a PDF of 1 page written by vr8pdf"), std::string::npos)
        << refused.output;
    EXPECT_EQ(read_file(file("out.pdf")), first);
    const CommandResult second = vr8pdf("--append -o " + q("out.pdf") + " " + q("b.pgm"));
    ASSERT_EQ(second.status, 0) << second.output;
    EXPECT_EQ(page_count(file("out.pdf")), 2);
    EXPECT_TRUE(qpdf_check(file("out.pdf")));
    expect_picture(page_picture(file("out.pdf"), 1, dir_), color_picture());
    expect_picture(page_picture(file("out.pdf"), 2, dir_), gray_picture());
}

TEST_F(CommandTest, InputsBecomePagesInTheOrderGiven) {
    // The files are named a, b, c but given as b, c, a below, so a command that sorted its inputs
    // would produce another order. Gray, bilevel and colour pages cannot be mistaken for one
    // another.
    ppm("a.ppm");
    pgm("b.pgm");
    write_file(file("c.bmp"), bmp_file(kWidth, kHeight, 1, false, {0, 0xFFFFFF},
                                       [](int x, int y) { return black_at(x, y) ? 0u : 1u; }));
    const CommandResult run = vr8pdf("-c flate -o " + q("out.pdf") + " " + q("b.pgm") + " " +
                                     q("c.bmp") + " " + q("a.ppm"));
    ASSERT_EQ(run.status, 0) << run.output;
    ASSERT_EQ(page_count(file("out.pdf")), 3);
    expect_picture(page_picture(file("out.pdf"), 1, dir_), gray_picture());
    expect_picture(page_picture(file("out.pdf"), 2, dir_), bilevel_picture());
    expect_picture(page_picture(file("out.pdf"), 3, dir_), color_picture());
}

TEST_F(CommandTest, AFileThePlugInDidNotWriteIsRefusedAndLeftAlone) {
    ppm("a.ppm");
    // Begins like a PDF but has no structure that the plug-in would have written. Its content is
    // compared byte for byte after both runs.
    const std::string foreign = "%PDF-1.4\n% written by another program\n" + std::string(300, 'x');
    write_file(file("other.pdf"), foreign);
    const CommandResult run = vr8pdf("-q --append -o " + q("other.pdf") + " " + q("a.ppm"));
    EXPECT_EQ(run.status, 1);
    ASSERT_EQ(lines_of(run.output).size(), 1u) << run.output;
    EXPECT_NE(run.output.find("cannot append: a PDF not written by vr8pdf"), std::string::npos)
        << run.output;
    EXPECT_EQ(read_file(file("other.pdf")), foreign);
    // Without --append the mere existence of the file is the error, so the status is 2 here where
    // the attempt to append gave 1. The message still names what kind of file is in the way.
    const CommandResult unasked = vr8pdf("-q -o " + q("other.pdf") + " " + q("a.ppm"));
    EXPECT_EQ(unasked.status, 2);
    EXPECT_NE(unasked.output.find("exists (a PDF not written by vr8pdf)"), std::string::npos)
        << unasked.output;
    EXPECT_EQ(read_file(file("other.pdf")), foreign);
}

TEST_F(CommandTest, ReplaceWritesANewDocumentWithTheOldPermissions) {
    ppm("a.ppm");
    pgm("b.pgm");
    // The old document gets two pages, so the single page found at the end proves that it was
    // replaced and not extended.
    ASSERT_EQ(vr8pdf("-o " + q("out.pdf") + " " + q("a.ppm") + " " + q("a.ppm")).status, 0);
    // A mode set by hand, so that a new file which merely got the default permissions is told from
    // one that took over the old ones.
    ASSERT_EQ(::chmod(file("out.pdf").c_str(), 0640), 0);
    // Taken after all inputs exist. A replacement prepared under another name has to be renamed or
    // removed by the end, or the listing differs.
    const std::vector<std::string> before = folder_entries(dir_.path());
    const CommandResult run = vr8pdf("--replace -o " + q("out.pdf") + " " + q("b.pgm"));
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(folder_entries(dir_.path()), before) << "a temporary file was left";
    EXPECT_EQ(file_mode(file("out.pdf")), 0640u);
    EXPECT_EQ(page_count(file("out.pdf")), 1);
    expect_picture(page_picture(file("out.pdf"), 1, dir_), gray_picture());
}

TEST_F(CommandTest, AFailedReplaceLeavesTheOldFileAndNoTemporaryFile) {
    ppm("a.ppm");
    ASSERT_EQ(vr8pdf("-o " + q("out.pdf") + " " + q("a.ppm")).status, 0);
    const std::string old = read_file(file("out.pdf"));
    const std::vector<std::string> before = folder_entries(dir_.path());
    // The first input is good and the second does not exist. With an existing file to replace, one
    // failed input keeps the old document: the good page alone does not take its place. -q leaves
    // the error as the one line of output.
    const CommandResult run =
        vr8pdf("-q --replace -o " + q("out.pdf") + " " + q("a.ppm") + " " + q("missing.png"));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(lines_of(run.output).size(), 1u) << run.output;
    EXPECT_EQ(read_file(file("out.pdf")), old);
    EXPECT_EQ(folder_entries(dir_.path()), before);
}

TEST_F(CommandTest, AnEmptyFileCountsAsAbsentAndKeepsItsPermissions) {
    ppm("a.ppm");
    // As mktemp makes it.
    write_file(file("made.pdf"), "");
    ASSERT_EQ(::chmod(file("made.pdf").c_str(), 0600), 0);
    const CommandResult run = vr8pdf("-o " + q("made.pdf") + " " + q("a.ppm"));
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(page_count(file("made.pdf")), 1);
    EXPECT_EQ(file_mode(file("made.pdf")), 0600u);
    EXPECT_EQ(folder_entries(dir_.path()), (std::vector<std::string>{"a.ppm", "made.pdf"}));
}

// ---- --each ----------------------------------------------------------------------

TEST_F(CommandTest, EachConvertsEveryInputIntoItsOwnFileOnSeveralThreads) {
    ppm("photo.ppm");
    pgm("gray.pgm");
    // The makers are called for the files they write; the pictures they return are built again
    // below by name.
    png_maker(PNG_COLOR_TYPE_PALETTE, 8)(file("palette.png"));
    bmp_maker(1, false)(file("scan.bmp"));
    write_tiff(file("pages.tif"), {tiff_rgb_page(), tiff_gray_page()});
    jpeg_maker(true)(file("shot.jpg"));
    const std::string out = file("out");
    // Six inputs on three threads, so each thread has to take up further work, and state shared
    // between conversions would mix pages of different kinds. The folder does not exist
    // beforehand; the command makes it.
    const CommandResult run = vr8pdf(
        "-c flate --each " + quoted(out) + " --jobs 3 " + q("photo.ppm") + " " + q("gray.pgm") +
        " " + q("palette.png") + " " + q("scan.bmp") + " " + q("pages.tif") + " " + q("shot.jpg"));
    ASSERT_EQ(run.status, 0) << run.output;
    // folder_entries sorts, so the list is alphabetical whatever order the threads finish in. The
    // multi-page TIFF gives one file and not one for each page.
    EXPECT_EQ(folder_entries(out), (std::vector<std::string>{"gray.pdf", "pages.pdf", "palette.pdf",
                                                             "photo.pdf", "scan.pdf", "shot.pdf"}));
    expect_picture(page_picture(out + "/photo.pdf", 1, dir_), color_picture());
    expect_picture(page_picture(out + "/gray.pdf", 1, dir_), gray_picture());
    expect_picture(page_picture(out + "/palette.pdf", 1, dir_), indexed256_picture());
    expect_picture(page_picture(out + "/scan.pdf", 1, dir_), bilevel_picture());
    EXPECT_EQ(page_count(out + "/pages.pdf"), 2);
    expect_picture(page_picture(out + "/pages.pdf", 2, dir_), gray_picture());
    // Limits apply here because the JPEG's decoded pixels are compared with the colours before
    // coding. The other outputs come from lossless inputs and must be exact.
    expect_picture(page_picture(out + "/shot.pdf", 1, dir_), color_picture(), 255, 3);
}

TEST_F(CommandTest, EachReportsABadInputOnOneLineAndWritesTheOthers) {
    ppm("a.ppm");
    pgm("b.pgm");
    // Starts with the two letters of a BMP, so it is recognised as one and fails inside that
    // format's reader rather than as an unknown file.
    write_file(file("broken.bmp"), "BM nonsense");
    const std::string out = file("out");
    const CommandResult run = vr8pdf("-q --each " + quoted(out) + " --jobs 2 " + q("a.ppm") + " " +
                                     q("broken.bmp") + " " + q("b.pgm"));
    EXPECT_EQ(run.status, 1);
    const std::vector<std::string> lines = lines_of(run.output);
    ASSERT_EQ(lines.size(), 1u) << run.output;
    EXPECT_NE(lines[0].find("broken.bmp"), std::string::npos);
    // No broken.pdf may remain, not even an empty one, and the input after the bad one must still
    // have been converted.
    EXPECT_EQ(folder_entries(out), (std::vector<std::string>{"a.pdf", "b.pdf"}));
}

TEST_F(CommandTest, EachFollowsTheOutputRuleForEveryFile) {
    ppm("a.ppm");
    pgm("b.pgm");
    const std::string out = file("out");
    ASSERT_EQ(vr8pdf("-q --each " + quoted(out) + " " + q("a.ppm")).status, 0);
    // Used twice below: the refused run must leave these bytes alone, and the appended file must
    // begin with them.
    const std::string before = read_file(out + "/a.pdf");
    // One existing output stops the whole run before anything is written.
    CommandResult run = vr8pdf("-q --each " + quoted(out) + " " + q("b.pgm") + " " + q("a.ppm"));
    // b.ppm has no output yet and is named first, but the check covers all outputs before work
    // starts, so b.pdf must not appear either.
    EXPECT_EQ(run.status, 2) << run.output;
    EXPECT_NE(run.output.find("a.pdf exists (a PDF of 1 page written by vr8pdf)"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(folder_entries(out), (std::vector<std::string>{"a.pdf"}));
    run = vr8pdf("-q --append --each " + quoted(out) + " " + q("b.pgm") + " " + q("a.ppm"));
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(page_count(out + "/a.pdf"), 2);
    // Appending adds behind the old document, whose bytes remain the beginning of the new file. A
    // rewritten file with the same pages would fail here.
    EXPECT_EQ(read_file(out + "/a.pdf").compare(0, before.size(), before), 0);
    EXPECT_EQ(page_count(out + "/b.pdf"), 1);
    run = vr8pdf("-q --replace --each " + quoted(out) + " " + q("a.ppm"));
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(page_count(out + "/a.pdf"), 1);
}

// A link planted in the folder as one of its outputs is not followed, whatever
// it leads to and whatever --skip-existing or --replace ask: found before the
// run it stops the run as an existing output does, nothing written, the link
// and what it leads to as they were.
TEST_F(CommandTest, EachFollowsNoLinkPlantedAsAnOutput) {
    ppm("a.ppm");
    pgm("b.pgm");
    const std::string out = file("out");
    write_file(file("theirs.pdf"), "%PDF-1.4\nsomeone else's\n");
    // Three options times two targets make six runs. "a.pdf" is relative, so the link leads to the
    // output of the other input, which does not exist yet; the second target is a file outside the
    // folder.
    for (const char* asked : {"", "--skip-existing ", "--replace "}) {
        for (const std::string& target : {std::string("a.pdf"), file("theirs.pdf")}) {
            SCOPED_TRACE(std::string(asked) + target);
            // The folder is emptied and made again, then the link is planted, so the command meets
            // it in a folder that already exists.
            std::filesystem::remove_all(out);
            std::filesystem::create_directory(out);
            std::filesystem::create_symlink(target, out + "/b.pdf");
            const CommandResult run = vr8pdf("-q " + std::string(asked) + "--each " + quoted(out) +
                                             " " + q("a.ppm") + " " + q("b.pgm"));
            EXPECT_EQ(run.status, 2) << run.output;
            // The exact wording is asked for in these combinations alone. In the other ones the
            // status and the untouched files below are what counts.
            if (target == "a.pdf" || std::string(asked) == "--replace ") {
                EXPECT_TRUE(command_runs::contains(
                    run.output,
                    out + "/b.pdf: a symbolic link inside the --each folder, not followed"))
                    << run.output;
            }
            // a.ppm comes first and has nothing in its way, yet a.pdf must be absent: the links
            // are looked for before any page is written.
            EXPECT_EQ(folder_entries(out), (std::vector<std::string>{"b.pdf"}));
            EXPECT_EQ(std::filesystem::read_symlink(out + "/b.pdf"), target);
            EXPECT_EQ(read_file(file("theirs.pdf")), "%PDF-1.4\nsomeone else's\n");
        }
    }
}

// ---- Encryption ------------------------------------------------------------------

struct Strength {
    // The bits go into --encrypt and into the test's name; `revision` is the text that qpdf prints
    // for that strength.
    const char* bits;
    const char* revision;
};
void PrintTo(const Strength& s, std::ostream* out) {
    *out << s.bits << " bits";
}
const Strength kStrengths[] = {{"40", "R = 2"}, {"128", "R = 3"}};

class CommandEncryption : public CommandTest, public ::testing::WithParamInterface<Strength> {
protected:
    std::string password_files(const std::string& owner, const std::string& user) {
        // One file ends in a line feed and the other in carriage return and line feed. Neither may
        // count as part of the password, or the plain words used with qpdf below would not open
        // the document. The files are written anew on each call, so a second call with other words
        // changes both.
        write_file(file("owner.txt"), owner + "\n");
        write_file(file("user.txt"), user + "\r\n");
        return std::string(" --encrypt ") + GetParam().bits + " --owner-password-file " +
               q("owner.txt") + " --user-password-file " + q("user.txt");
    }
};

TEST_P(CommandEncryption, PasswordFilesProtectTheDocumentAndAppendingKeepsThem) {
    ppm("a.ppm");
    pgm("b.pgm");
    const std::string options = password_files("the owner", "the user") + " --no-print --no-copy";
    const std::string pdf = file("secret.pdf");
    CommandResult run = vr8pdf("-c flate" + options + " -o " + quoted(pdf) + " " + q("a.ppm"));
    ASSERT_EQ(run.status, 0) << run.output;
    // The same options are given again, because appending to an encrypted file needs its passwords
    // to encrypt the new page with the same key.
    run = vr8pdf(options + " --append -o " + quoted(pdf) + " " + q("b.pgm"));
    ASSERT_EQ(run.status, 0) << run.output;

    // Both passwords must open the file, and a third one must not; without the last check an
    // unencrypted file would pass as well.
    EXPECT_TRUE(qpdf_check(pdf, "the user"));
    EXPECT_TRUE(qpdf_check(pdf, "the owner"));
    EXPECT_FALSE(qpdf_check(pdf, "wrong"));
    // Two permissions were withdrawn and one was left alone. Checking all three shows that the
    // options clear their own bits and not the whole set.
    const std::string shown =
        run_command("qpdf --show-encryption --password='the user' " + quoted(pdf)).output;
    EXPECT_NE(shown.find(GetParam().revision), std::string::npos) << shown;
    EXPECT_NE(shown.find("print low resolution: not allowed"), std::string::npos) << shown;
    EXPECT_NE(shown.find("extract for any purpose: not allowed"), std::string::npos) << shown;
    EXPECT_NE(shown.find("modify annotations: allowed"), std::string::npos) << shown;
    EXPECT_EQ(page_count(pdf, "the user"), 2);
    expect_picture(page_picture(pdf, 1, dir_, "the user"), color_picture());
    expect_picture(page_picture(pdf, 2, dir_, "the user"), gray_picture());
}

TEST_P(CommandEncryption, OtherPasswordsCannotAppendAndTheFileStaysAsItWas) {
    ppm("a.ppm");
    const std::string pdf = file("secret.pdf");
    ASSERT_EQ(
        vr8pdf(password_files("owner1", "user1") + " -o " + quoted(pdf) + " " + q("a.ppm")).status,
        0);
    const std::string before = read_file(pdf);
    // Just the user password differs. Knowing the owner password is thus not enough to append
    // under another user password.
    const CommandResult run = vr8pdf("-q --append" + password_files("owner1", "user2") + " -o " +
                                     quoted(pdf) + " " + q("a.ppm"));
    EXPECT_EQ(run.status, 1);
    ASSERT_EQ(lines_of(run.output).size(), 1u) << run.output;
    EXPECT_NE(run.output.find("cannot append: it is encrypted with other passwords"),
              std::string::npos)
        << run.output;
    // The message may say that the passwords differ but not which ones were given, so the output
    // is searched for both words.
    EXPECT_EQ(run.output.find("user2"), std::string::npos) << "a password was printed";
    EXPECT_EQ(run.output.find("owner1"), std::string::npos) << "a password was printed";
    EXPECT_EQ(read_file(pdf), before);
    // Nor can an unencrypted export append to it.
    const CommandResult plain = vr8pdf("-q --append -o " + quoted(pdf) + " " + q("a.ppm"));
    EXPECT_EQ(plain.status, 1);
    EXPECT_NE(plain.output.find("cannot append: it is encrypted: give the --encrypt"),
              std::string::npos)
        << plain.output;
    EXPECT_EQ(read_file(pdf), before);
}

INSTANTIATE_TEST_SUITE_P(Strengths, CommandEncryption, ::testing::ValuesIn(kStrengths),
                         [](const ::testing::TestParamInfo<Strength>& test) {
                             return std::string("Bits") + test.param.bits;
                         });

TEST_F(CommandTest, PasswordsComeFromStandardInputOrTheEnvironment) {
    ppm("a.ppm");
    write_file(file("owner.txt"), "from file\n");
    // The owner password from standard input, the user password from the environment.
    CommandResult run =
        vr8pdf("--encrypt 128 --owner-password-file - -o " + q("piped.pdf") + " " + q("a.ppm"),
               "printf 'from stdin\\nsecond line\\n' | VR8PDF_USER_PASSWORD='env user'", "");
    // The variable stands behind the pipe, so it belongs to the command and not to printf. The
    // last argument is empty because the usual </dev/null would replace the pipe as standard
    // input. Of the two lines sent, the first alone is the password.
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(qpdf_check(file("piped.pdf"), "env user"));
    EXPECT_TRUE(qpdf_check(file("piped.pdf"), "from stdin"));
    EXPECT_FALSE(qpdf_check(file("piped.pdf"), "second line"));
    // Without a user password anyone opens it; the owner password from the environment.
    run = vr8pdf("--encrypt 40 -o " + q("open.pdf") + " " + q("a.ppm"),
                 "VR8PDF_OWNER_PASSWORD=envowner");
    ASSERT_EQ(run.status, 0) << run.output;
    // Opening without a password and with the owner's must both work: a user password that was not
    // given is an empty one, not a copy of the owner's.
    EXPECT_TRUE(qpdf_check(file("open.pdf")));
    EXPECT_TRUE(qpdf_check(file("open.pdf"), "envowner"));
    // A password file wins over the variable.
    run = vr8pdf("--encrypt 40 --owner-password-file " + q("owner.txt") + " -o " + q("file.pdf") +
                     " " + q("a.ppm"),
                 "VR8PDF_OWNER_PASSWORD=envowner VR8PDF_USER_PASSWORD=u");
    ASSERT_EQ(run.status, 0) << run.output;
    // qpdf says which kind of password it was given. Opening with the file's text and being told
    // it is the owner password shows that the variable, set at the same time, was not used.
    const std::string shown =
        run_command("qpdf --show-encryption --password='from file' " + quoted(file("file.pdf")))
            .output;
    EXPECT_NE(shown.find("owner password"), std::string::npos) << shown;
}

TEST_F(CommandTest, PasswordsThePlugInCannotKeepAreUsageErrors) {
    ppm("a.ppm");
    // One character more than the 32 that these files keep. Cutting it silently would give a
    // document that opens with something other than what was typed, so the command has to refuse
    // it.
    const std::string tooLong(33, 'p');
    write_file(file("long.txt"), tooLong + "\n");
    write_file(file("empty.txt"), "\n");
    write_file(file("fine.txt"), "fine\n");
    struct Case {
        const char* what;
        std::string arguments;
        std::string before;
    };
    // `env -u` removes a variable that the tester's own environment might hold; without it that
    // case could find an owner password after all. As standard input is /dev/null there is no
    // terminal to ask at.
    const Case cases[] = {
        {"33 characters", "--encrypt 128 --owner-password-file " + q("long.txt"), ""},
        {"33 characters for the user",
         "--encrypt 40 --owner-password-file " + q("fine.txt") + " --user-password-file " +
             q("long.txt"),
         ""},
        {"33 characters in the environment", "--encrypt 40", "VR8PDF_OWNER_PASSWORD=" + tooLong},
        {"empty owner password", "--encrypt 128 --owner-password-file " + q("empty.txt"), ""},
        {"no owner password and no terminal", "--encrypt 128", "env -u VR8PDF_OWNER_PASSWORD"},
        {"unreadable password file", "--encrypt 128 --owner-password-file " + q("missing.txt"), ""},
    };
    for (const Case& c : cases) {
        const CommandResult run =
            vr8pdf(c.arguments + " -o " + q("out.pdf") + " " + q("a.ppm"), c.before);
        EXPECT_EQ(run.status, 2) << c.what << ": " << run.output;
        // Checked for every case, including those where the long word came from the environment or
        // from the user's file.
        EXPECT_EQ(run.output.find(tooLong), std::string::npos)
            << c.what << ": a password was printed";
        EXPECT_FALSE(file_exists(file("out.pdf"))) << c.what;
    }
}

// Readers hash an RC4 file's typed password in PDFDocEncoding: "é" is the byte
// 0xE9, not its UTF-8.
TEST_F(CommandTest, Rc4PasswordsOpenInEveryReaderAsTyped) {
    ppm("a.ppm");
    // Both words have characters outside ASCII, which take two bytes in this source and in the
    // password files but one in PDFDocEncoding. The user's word also has a blank, which must not
    // end it.
    const std::string owner = "café", user = "naïve Ü";
    write_file(file("owner.txt"), owner + "\n");
    write_file(file("user.txt"), user + "\n");
    for (const char* bits : {"40", "128"}) {
        SCOPED_TRACE(bits);
        const std::string pdf = file(std::string("rc4-") + bits + ".pdf");
        const CommandResult run = vr8pdf(
            std::string("--encrypt ") + bits + " --owner-password-file " + q("owner.txt") +
            " --user-password-file " + q("user.txt") + " -o " + quoted(pdf) + " " + q("a.ppm"));
        ASSERT_EQ(run.status, 0) << run.output;
        EXPECT_TRUE(qpdf_check(pdf, owner));
        EXPECT_TRUE(qpdf_check(pdf, user));
        // The beginning of the user password alone must not open the file, so the blank and what
        // follows it did take part in the key.
        EXPECT_FALSE(qpdf_check(pdf, "naïve"));
        const Picture expected = color_picture();
        for (const std::string& password : {owner, user}) {
            // Decoded pixels are compared and not just the success of opening, since a wrong key
            // gives wrong image data. mupdf and pdf.js each derive the key by their own code.
            const Decoded drawn = mupdf_page(pdf, dir_, password);
            EXPECT_TRUE(drawn.ok && drawn.width == expected.width && drawn.rgb == expected.rgb)
                << "mupdf with " << password << ": " << drawn.message;
            const Decoded decoded = pdfjs_image(pdf, password);
            EXPECT_TRUE(decoded.ok && decoded.width == expected.width &&
                        decoded.rgb == expected.rgb)
                << "pdf.js with " << password << ": " << decoded.message;
        }
    }
}

// Limits in bytes as each file keeps them: RC4 32 bytes of PDFDocEncoding,
// AES-256 127 of UTF-8; the longest open with them.
TEST_F(CommandTest, PasswordsUpToWhatTheFileKeepsOpenIt) {
    ppm("a.ppm");
    // Sixteen characters that take 32 bytes in UTF-8 and 16 in PDFDocEncoding. Twice this is 64
    // bytes as typed but exactly 32 as an RC4 file keeps them.
    std::string sixteenE;
    for (int i = 0; i < 16; ++i) sixteenE += "é";
    // The last entry adds up to 3 * 32 + 30 + 1 = 127 bytes. Cutting at 30 is possible because
    // each of these characters is two bytes long, so none is split.
    const struct {
        const char* bits;
        std::string password;
    } cases[] = {
        {"128", sixteenE + sixteenE},  // 64 bytes of UTF-8, 32 in PDFDocEncoding
        {"40", std::string(32, 'p')},
        {"aes256", std::string(127, 'p')},
        {"aes256", sixteenE + sixteenE + sixteenE + sixteenE.substr(0, 30) + "x"},  // 127 bytes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.bits) + ", " + std::to_string(c.password.size()) + " bytes");
        write_file(file("owner.txt"), c.password + "\n");
        write_file(file("user.txt"), c.password + "\n");
        // The output of the round before would otherwise make this run a usage error.
        std::filesystem::remove(file("out.pdf"));
        const CommandResult run = vr8pdf(
            std::string("--encrypt ") + c.bits + " --owner-password-file " + q("owner.txt") +
            " --user-password-file " + q("user.txt") + " -o " + q("out.pdf") + " " + q("a.ppm"));
        ASSERT_EQ(run.status, 0) << run.output;
        EXPECT_TRUE(qpdf_check(file("out.pdf"), c.password));
        // One byte less must fail. If the limit were applied by cutting the word shorter, the
        // shorter password would open the file too.
        EXPECT_FALSE(qpdf_check(file("out.pdf"), c.password.substr(0, c.password.size() - 1)));
        EXPECT_FALSE(qpdf_check(file("out.pdf")));
    }
}

// Passwords that no reader would take as typed are refused with the reason, and
// never shown.
TEST_F(CommandTest, PasswordsThatReadersWouldNotTakeAsTypedAreRefused) {
    ppm("a.ppm");
    // Several words are written as two literals because a hex escape takes in every hex digit that
    // follows: the c of "ccent" would become part of the number. The last of the length cases has
    // 64 + 2 + 62 = 128 bytes but 127 characters, so it shows that bytes are counted.
    const struct {
        const char* bits;
        std::string password;
        const char* reason;
    } cases[] = {
        {"128", std::string(33, 'p'), "longer than 32 bytes"},
        {"40",
         "\xC4\x85"
         "ccent",
         "PDFDocEncoding"},  // U+0105, not in it
        {"128",
         "\xE2\x82\xAC"
         "uro",
         "PDFDocEncoding"},  // 0xA0 there, pdf.js takes 0xAC
        {"128",
         "tab\x01"
         "ctl",
         "PDFDocEncoding"},
        {"aes256", std::string(128, 'p'), "longer than 127 bytes"},
        {"aes256", std::string(64, 'p') + "\xC3\xA9" + std::string(62, 'p'),
         "longer than 127 bytes"},
        {"aes256",
         "no\xC2\xA0"
         "break",
         "readers change"},  // U+00A0 becomes a space
        {"aes256",
         "soft\xC2\xAD"
         "hyphen",
         "readers change"},  // U+00AD is dropped
        {"aes256",
         "zero\xE2\x80\x8B"
         "width",
         "readers change"},
        {"aes256",
         "\xEF\xAC\x81"
         "le",
         "readers change"},                            // U+FB01, NFKC "fi"
        {"aes256", "cafe\xCC\x81", "readers change"},  // NFKC joins it into "é"
        {"aes256",
         "\xE2\x84\xAB"
         "ngstrom",
         "readers change"},  // U+212B
        {"aes256", "caf\xE9", "not UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.bits) + ", " + c.reason);
        // Each bad word is tried once as the owner's and once as the user's, the other one being
        // fine. The message must name the right one, which shows that both go through the same
        // check.
        for (const char* which : {"owner", "user"}) {
            write_file(file("fine.txt"), "fine\n");
            write_file(file("bad.txt"), c.password + "\n");
            const bool owner = std::string(which) == "owner";
            const CommandResult run = vr8pdf(
                std::string("--encrypt ") + c.bits + " --owner-password-file " +
                q(owner ? "bad.txt" : "fine.txt") + " --user-password-file " +
                q(owner ? "fine.txt" : "bad.txt") + " -o " + q("out.pdf") + " " + q("a.ppm"));
            EXPECT_EQ(run.status, 2) << which << ": " << run.output;
            EXPECT_NE(run.output.find(std::string("the ") + which + " password"), std::string::npos)
                << run.output;
            EXPECT_NE(run.output.find(c.reason), std::string::npos) << run.output;
            // The reason may describe the problem but must not quote the word itself.
            EXPECT_EQ(run.output.find(c.password), std::string::npos) << "a password was printed";
            EXPECT_FALSE(file_exists(file("out.pdf")));
        }
    }
}

// An empty user password lets anyone open the file: said when nobody chose it.
TEST_F(CommandTest, AFileAnyoneCanOpenIsNoticedWhenNoTerminalAsked) {
    ppm("a.ppm");
    // The third case is the subtle one: a variable that is set but empty is a choice the user
    // made, so nothing is said, while an absent variable draws the notice.
    const struct {
        const char* before;
        bool noticed;
    } cases[] = {
        {"VR8PDF_OWNER_PASSWORD=o", true},
        {"VR8PDF_OWNER_PASSWORD=o VR8PDF_USER_PASSWORD=u", false},
        {"VR8PDF_OWNER_PASSWORD=o VR8PDF_USER_PASSWORD=", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before);
        std::filesystem::remove(file("out.pdf"));
        const CommandResult run =
            vr8pdf("--encrypt 128 -o " + q("out.pdf") + " " + q("a.ppm"), c.before);
        ASSERT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(run.output.find("anyone can open the encrypted PDF") != std::string::npos,
                  c.noticed)
            << run.output;
    }
}

// ---- Bad inputs --------------------------------------------------------------------

std::string truncated_bmp() {
    // Half of the file still contains the whole header with the full height, so the error is found
    // when the rows run out and not while the header is read.
    const std::string whole = bmp_file(kWidth, kHeight, 24, false, {}, color_at);
    return whole.substr(0, whole.size() / 2);
}

std::string png_with_wrong_crc() {
    image_files::PngFile request;
    request.width = kWidth;
    request.height = kHeight;
    request.colorType = PNG_COLOR_TYPE_RGB;
    request.rows = packed_rows(kWidth, kHeight, 3, 8,
                               [](int x, int y, int c) { return channel(color_at(x, y), c); });
    // This function is called through the table and has no fixture, so it brings its own folder,
    // which is needed only until the bytes have been read.
    const TempDir dir;
    write_png(dir.file("crc.png"), request);
    std::string png = read_file(dir.file("crc.png"));
    // The CRC is the last 4 bytes of the IDAT chunk: length, type, data, CRC.
    const size_t idat = png.find("IDAT");
    // Guards the subtraction below: the length lies in the four bytes before the type, so an index
    // under 4 would point before the string.
    if (idat == std::string::npos || idat < 4) return png;
    // The highest byte comes first. Each is made unsigned before the shift, so a byte of 0x80 or
    // more does not spread its sign over the others.
    const uint32_t length = static_cast<uint32_t>(static_cast<uint8_t>(png[idat - 4])) << 24 |
                            static_cast<uint32_t>(static_cast<uint8_t>(png[idat - 3])) << 16 |
                            static_cast<uint32_t>(static_cast<uint8_t>(png[idat - 2])) << 8 |
                            static_cast<uint8_t>(png[idat - 1]);
    // The data begins 4 bytes after the type's start, so this index is the first byte of the CRC.
    // XOR with a value other than zero is sure to change it.
    png[idat + 4 + length] = static_cast<char>(png[idat + 4 + length] ^ 0x55);
    return png;
}

// `file` must be part of the error line, so each name is one that tells the user which input
// failed.
struct BadInput {
    const char* name;
    const char* file;
    std::function<std::string()> bytes;  // null: the file does not exist
};

void PrintTo(const BadInput& b, std::ostream* out) {
    *out << b.name;
}

// The cases fail at different stages: one file cannot be opened, some are recognised as no image
// or hold no pixels, and others break off or fail their check only while the data is read.
const BadInput kBadInputs[] = {
    {"TruncatedBmp", "truncated.bmp", truncated_bmp},
    {"PngWithWrongCrc", "crc.png", png_with_wrong_crc},
    {"ZeroWidthBmp", "empty.bmp", [] { return bmp_file(0, kHeight, 24, false, {}, color_at); }},
    {"ZeroSizePnm", "empty.pgm", [] { return std::string("P5\n0 0\n255\n"); }},
    {"NotAnImage", "notes.txt", [] { return std::string("just some text\n"); }},
    {"EmptyFile", "nothing.png", [] { return std::string(); }},
    {"MissingFile", "missing.png", nullptr},
};

class CommandBadInputs : public CommandTest, public ::testing::WithParamInterface<BadInput> {};

TEST_P(CommandBadInputs, FailOnOneLineAndLeaveTheOutputAsItWas) {
    const BadInput& bad = GetParam();
    // For the missing file the function is null and nothing is written; calling it would throw.
    if (bad.bytes) write_file(file(bad.file), bad.bytes());
    ppm("good.ppm");

    // A new output is not created.
    CommandResult run = vr8pdf("-q -o " + q("new.pdf") + " " + q(bad.file));
    EXPECT_EQ(run.status, 1);
    std::vector<std::string> lines = lines_of(run.output);
    ASSERT_EQ(lines.size(), 1u) << run.output;
    EXPECT_NE(lines[0].find(bad.file), std::string::npos) << lines[0];
    EXPECT_FALSE(file_exists(file("new.pdf")));

    // An existing one is unchanged; good inputs around the bad one still become pages.
    ASSERT_EQ(vr8pdf("-o " + q("old.pdf") + " " + q("good.ppm")).status, 0);
    const std::string before = read_file(file("old.pdf"));
    run = vr8pdf("-q --append -o " + q("old.pdf") + " " + q(bad.file));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(read_file(file("old.pdf")), before);
    // The bad input stands between two good ones. The document had one page and gains two, which
    // makes 3, although the status still reports the failure.
    run = vr8pdf("-q --append -o " + q("old.pdf") + " " + q("good.ppm") + " " + q(bad.file) + " " +
                 q("good.ppm"));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(lines_of(run.output).size(), 1u) << run.output;
    EXPECT_EQ(page_count(file("old.pdf")), 3);
}

INSTANTIATE_TEST_SUITE_P(Files, CommandBadInputs, ::testing::ValuesIn(kBadInputs),
                         [](const ::testing::TestParamInfo<BadInput>& test) {
                             return test.param.name;
                         });

// A page whose first rows cannot be read fails before its export starts, so that
// not one of its rows is coded (no write is made: the first would fail here).
TEST_F(CommandTest, APageWhoseFirstRowsCannotBeReadStartsNoExport) {
    // The header promises 16,000,000 samples and 100 follow, not even one row of 4000. The failure
    // therefore comes with the very first row asked for.
    write_file(file("cut.pgm"), "P5 4000 4000 255\n" + std::string(100, '\x80'));
    ppm("good.ppm");
    ASSERT_EQ(vr8pdf("-q -o " + q("old.pdf") + " " + q("good.ppm")).status, 0);
    const std::string before = read_file(file("old.pdf"));
    // Once for an output that does not exist and once for one that does, as beginning a page could
    // touch the two in different ways.
    for (const char* rule : {"", "--append "}) {
        SCOPED_TRACE(rule);
        const std::string pdf = *rule == '\0' ? "new.pdf" : "old.pdf";
        // The faulty build fails its first write. If the export had begun, the error would speak
        // of writing; the line about the truncated row shows that it never came to that.
        const CommandResult run =
            vr8pdf(std::string("-q -c flate ") + rule + "-o " + q(pdf) + " " + q("cut.pgm"),
                   "VR8PDF_HOST_FAIL_WRITE=1", "</dev/null", kFaultyCommand);
        EXPECT_EQ(run.status, 1);
        const std::vector<std::string> lines = lines_of(run.output);
        ASSERT_EQ(lines.size(), 1u) << run.output;
        EXPECT_NE(
            lines[0].find("cut.pgm: truncated PNM: row 1 of 4000 is incomplete; not added to"),
            std::string::npos)
            << lines[0];
    }
    EXPECT_FALSE(file_exists(file("new.pdf")));
    EXPECT_EQ(read_file(file("old.pdf")), before);
}

// Bytes that this process and the children it has waited for handed to write
// calls: the kernel adds a child's counts to its parent's when it reaps it, so
// the difference around a run is what the run wrote, its output file included.
uint64_t bytes_written_by_runs() {
    // The counter is cumulative, so a single value means nothing; callers take it before and after
    // a run and subtract. Other children waited for in between would be counted too.
    const std::string io = read_file("/proc/self/io");
    const size_t at = io.find("wchar: ");
    EXPECT_NE(at, std::string::npos) << "/proc/self/io cannot be read: " << io;
    // 7 is the length of "wchar: ", so the conversion starts at the digits and stops at the line's
    // end. Without the entry the result is 0 and the expectation above has already failed.
    return at == std::string::npos ? 0 : std::stoull(io.substr(at + 7));
}

// A page whose rows stop half-way (a truncated PNG or PBM) fails on one line and
// is cut back out: the pages before and after it stay, a document it was to join
// is left as it was. The rows it lacks are not coded: the run writes well under
// what a run of the whole file writes, which it nearly reaches when the missing
// rows become zero rows (a picture of one colour codes like zero bytes).
TEST_F(CommandTest, APageWhoseRowsStopHalfWayCodesNoneOfTheRest) {
    // `sample` is the value of every sample, so a page is one flat colour. For the bilevel cases
    // it is 0, which is white in a PBM.
    struct HalfCase {
        const char* coding;
        int colorType;  // of a PNG; -1 for a bilevel PBM, whose data is not compressed
        uint32_t sample;
    };
    const HalfCase cases[] = {
        {"-c flate --threads 1", PNG_COLOR_TYPE_GRAY, 0x80},
        {"-c flate --threads 4", PNG_COLOR_TYPE_GRAY, 0x80},
        {"-c lzw", PNG_COLOR_TYPE_GRAY, 0x80},
        {"-c jpeg", PNG_COLOR_TYPE_RGB, 0x80},
        {"-c rle", -1, 0},
        {"-c g3", -1, 0},
    };
    // 16 million pixels: large enough that the image data outweighs the headers, messages and
    // document structure a run writes besides, so the byte counts follow the number of rows.
    constexpr int kSide = 4000;
    ppm("good.ppm");
    for (const HalfCase& c : cases) {
        SCOPED_TRACE(c.coding);
        std::string whole;
        const std::string suffix = c.colorType < 0 ? ".pbm" : ".png";
        if (c.colorType < 0) {
            // In the second branch the PNG is written to a file and read back, because both kinds
            // are needed as one string that can be cut.
            whole = pnm_bytes('4', kSide, kSide, 1, [&](int, int, int) { return c.sample; });
        } else {
            image_files::PngFile png;
            png.width = png.height = kSide;
            png.colorType = c.colorType;
            const int channels = c.colorType == PNG_COLOR_TYPE_RGB ? 3 : 1;
            png.rows =
                packed_rows(kSide, kSide, channels, 8, [&](int, int, int) { return c.sample; });
            write_png(file("whole.png"), png);
            whole = read_file(file("whole.png"));
        }
        // The image data, in a PNG in chunks of a few KiB, makes up nearly all of
        // the file.
        write_file(file("whole" + suffix), whole);
        // Cut at half of the coded bytes. As the picture is uniform, half of the data holds about
        // half of the rows.
        write_file(file("cut" + suffix), whole.substr(0, whole.size() / 2));

        const std::string options = std::string("-q ") + c.coding + " ";
        // Measured for the whole file first and for the cut file next, each directly around its
        // own run, so the commands and reads between them do not count in either.
        uint64_t start = bytes_written_by_runs();
        const std::string wholeArguments =
            "--replace -o " + q("whole.pdf") + " " + q("whole" + suffix);
        ASSERT_EQ(vr8pdf(options + wholeArguments).status, 0);
        const uint64_t wholeRun = bytes_written_by_runs() - start;
        start = bytes_written_by_runs();
        CommandResult run = vr8pdf(options + "-o " + q("cut.pdf") + " " + q("cut" + suffix));
        const uint64_t cutRun = bytes_written_by_runs() - start;
        EXPECT_EQ(run.status, 1) << run.output;
        EXPECT_FALSE(file_exists(file("cut.pdf")));
        // The cut run must write less than two thirds of the whole run; the form with whole
        // numbers avoids a division. About a half is expected, while filling up the missing rows
        // would bring it close to the whole.
        EXPECT_LT(cutRun * 3, wholeRun * 2)
            << cutRun << " bytes written for half the rows, " << wholeRun << " for all of them";

        // The damaged page stands between two good ones, so cutting it out has to leave the page
        // before it complete and let the next one follow.
        run = vr8pdf(options + "--replace -o " + q("pages.pdf") + " " + q("good.ppm") + " " +
                     q("cut" + suffix) + " " + q("good.ppm"));
        EXPECT_EQ(run.status, 1);
        const std::vector<std::string> lines = lines_of(run.output);
        ASSERT_EQ(lines.size(), 1u) << run.output;
        EXPECT_NE(lines[0].find("cut" + suffix + ": truncated"), std::string::npos) << lines[0];
        // Two good pages remain. qpdf then checks that no object of the removed page is still
        // referred to.
        EXPECT_EQ(page_count(file("pages.pdf")), 2);
        EXPECT_TRUE(qpdf_check(file("pages.pdf")));

        // The same damaged input joined to an existing document must leave not a single byte
        // changed, which is why contents and not page counts are compared.
        const std::string before = read_file(file("pages.pdf"));
        run = vr8pdf(options + "--append -o " + q("pages.pdf") + " " + q("cut" + suffix));
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(read_file(file("pages.pdf")), before);
    }
}

// ---- Restoring the output after a failed export ----------------------------------

struct FaultCase {
    // The name is used for the test and for printing the parameter, so it must consist of letters
    // and digits and be unique.
    const char* name;
    const char* arguments;  // options of both runs
    bool existing;          // a one-page file is there before the failing run
    bool replace;           // the failing run uses --replace
    int inputs;             // inputs of the failing run
};

void PrintTo(const FaultCase& c, std::ostream* out) {
    *out << c.name;
}

// Each coding writes its data in its own portions, so their sweeps meet different points of
// failure. The encrypted, replacing and two-page cases add the steps that a plain new page does
// not have.
const FaultCase kFaultCases[] = {
    {"NewFileFlate", "-c flate", false, false, 1},
    {"NewFileJpeg", "", false, false, 1},
    {"NewFileG4", "-c g4", false, false, 1},
    {"AppendFlate", "-c flate", true, false, 1},
    {"AppendLzw", "-c lzw", true, false, 1},
    {"AppendEncrypted", "-c flate --encrypt 128", true, false, 1},
    {"Replace", "-c flate", true, true, 1},
    {"SecondPageOfANewFile", "-c flate", false, false, 2},
};

class CommandRestore : public CommandTest, public ::testing::WithParamInterface<FaultCase> {};

// Every write of the run fails in turn, until the run has so few that it succeeds.
TEST_P(CommandRestore, AFailedWriteNeverDamagesTheOutput) {
    const FaultCase& c = GetParam();
    // Group 4 codes bilevel pages alone, so that case needs a bilevel input; with a colour page
    // the command would choose Flate and the case would test something else.
    const bool bilevel = std::strstr(c.arguments, "g4") != nullptr;
    const std::string input = bilevel ? file("scan.bmp") : ppm("a.ppm");
    if (bilevel) bmp_maker(1, false)(input);
    const std::string pdf = file("out.pdf");
    // Passed in every case for simplicity of the call; without --encrypt among the arguments no
    // password is needed.
    const std::string secrets = "VR8PDF_OWNER_PASSWORD=owner VR8PDF_USER_PASSWORD=user";
    if (c.existing) {
        // Made by the normal command, not the faulty one, so the starting document is complete.
        ASSERT_EQ(
            vr8pdf(std::string(c.arguments) + " -o " + quoted(pdf) + " " + quoted(input), secrets)
                .status,
            0);
    }
    const std::string before = c.existing ? read_file(pdf) : std::string();
    // Listed when the input and any existing output are there. It is compared after each failed
    // run, so one stray file is noticed at the write that caused it.
    const std::vector<std::string> entries = folder_entries(dir_.path());
    std::string arguments = std::string("-q ") + c.arguments +
                            (c.replace    ? " --replace"
                             : c.existing ? " --append"
                                          : "") +
                            " -o " + quoted(pdf);
    // Repeating one input gives a document of several pages. In the two-page case the failing
    // write can then lie in either page.
    for (int i = 0; i < c.inputs; ++i) arguments += " " + quoted(input);
    const std::string password = std::strstr(c.arguments, "encrypt") != nullptr ? "user" : "";

    // The number of the write that fails goes up by one each round. Once it is larger than the
    // number of writes in the run, nothing fails any more, the run succeeds, and the loop ends
    // with a finished document.
    int failing = 1;
    for (; failing < 2000; ++failing) {
        const CommandResult run =
            vr8pdf(arguments, secrets + " VR8PDF_HOST_FAIL_WRITE=" + std::to_string(failing),
                   "</dev/null", kFaultyCommand);
        if (run.status == 0) break;
        ASSERT_EQ(run.status, 1) << "write " << failing << ": " << run.output;
        ASSERT_EQ(lines_of(run.output).size(), 1u) << "write " << failing << ": " << run.output;
        // In the two-page case the file exists once the first page was complete. It is removed
        // again because the next round must start, like the first, without an output.
        if (c.inputs > 1 && file_exists(pdf)) {
            // The pages before the failed one stay, as a complete document.
            ASSERT_TRUE(qpdf_check(pdf)) << "write " << failing;
            ASSERT_EQ(page_count(pdf), 1) << "write " << failing;
            std::filesystem::remove(pdf);
        } else if (c.existing) {
            // For an existing document the old bytes must be back after each failure, whether the
            // run was appending or replacing.
            ASSERT_EQ(read_file(pdf), before) << "write " << failing << ": " << run.output;
        } else {
            ASSERT_FALSE(file_exists(pdf)) << "write " << failing << ": " << run.output;
        }
        ASSERT_EQ(folder_entries(dir_.path()), entries)
            << "write " << failing << " left a file behind";
    }
    // A build that ignored the variable would succeed in the first round with `failing` at 1, and
    // the test would have shown nothing. The limit below tells a sweep that never ended from one
    // that did.
    EXPECT_GT(failing, 10) << "the faulty build made no write fail";
    ASSERT_LT(failing, 2000);
    EXPECT_TRUE(qpdf_check(pdf, password));
    // A replaced file has the pages of the last run alone. Otherwise the old page counts as well:
    // appending gives 1 + 1 = 2, and a new file from two inputs also 2.
    EXPECT_EQ(page_count(pdf, password), c.replace ? c.inputs : (c.existing ? 1 : 0) + c.inputs);
}

INSTANTIATE_TEST_SUITE_P(Writes, CommandRestore, ::testing::ValuesIn(kFaultCases),
                         [](const ::testing::TestParamInfo<FaultCase>& test) {
                             return test.param.name;
                         });

// ---- Options that reach the plug-in ----------------------------------------------

TEST_F(CommandTest, DocumentInformationAndResolutionReachThePage) {
    // 300 pixels at 150 dpi are 2 inches or 144 points, and 150 pixels are 72 points. Both differ
    // from the size at 72 dpi, so an ignored --dpi shows.
    ppm("a.ppm", 300, 150);
    const CommandResult run = vr8pdf(
        "--title 'A Title' --author 'An Author' --subject 'A Subject' --keywords 'k1 k2' "
        "--creator 'The Scanner' --producer 'The Producer' --creation-date --dpi 150 -o " +
        q("out.pdf") + " " + q("a.ppm"));
    ASSERT_EQ(run.status, 0) << run.output;
    const std::string info = pdfinfo(file("out.pdf"));
    // The blanks belong to pdfinfo's layout. They tie each value to its label, so a title that
    // ended up as the subject would not match.
    for (const char* expected :
         {"Title:           A Title", "Author:          An Author", "Subject:         A Subject",
          "Keywords:        k1 k2", "Creator:         The Scanner", "Producer:        The Producer",
          "CreationDate:"})
        EXPECT_NE(info.find(expected), std::string::npos) << expected << " in\n" << info;
    // 300 x 150 pixels at 150 dpi: 144 x 72 points.
    EXPECT_NE(info.find("Page size:       144 x 72 pts"), std::string::npos) << info;
    const std::vector<ListedImage> images = listed_images(file("out.pdf"));
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].xPpi, 150);
}

// Flate on threads: the same rows, cut up the same way for any number of
// threads, one included, so that neither --threads nor --jobs changes a byte.
TEST_F(CommandTest, ThreadsCutFlateDataUpWithoutChangingTheRows) {
    ppm("t.ppm", 300, 200);  // two chunks of filtered rows
    // Returns the coded image stream, not the pixels, since the claim is that not a byte changes.
    // The folder is removed first because an existing output would be refused.
    auto image_stream = [&](const std::string& options) {
        std::filesystem::remove_all(file("o"));
        const CommandResult run =
            vr8pdf("-c flate --png-filter --each " + q("o") + " " + options + " " + q("t.ppm"));
        EXPECT_EQ(run.status, 0) << options << ": " << run.output;
        return testing_support::stream_with(read_file(file("o/t.pdf")), "/FlateDecode");
    };
    // The reference is made with one thread. That its data inflates is checked once; the other
    // streams are then covered by being equal to it.
    const std::string one = image_stream("--threads 1");
    EXPECT_FALSE(testing_support::inflate(one).empty());
    EXPECT_EQ(image_stream("--threads 2"), one);
    EXPECT_EQ(image_stream("--threads 7"), one);
    EXPECT_EQ(image_stream(""), one);
    EXPECT_EQ(image_stream("--jobs 4"), one);
    ppm("u.ppm", 10, 10);
    std::filesystem::remove_all(file("o"));
    // With two files converted at once, threads might be shared out differently between them; the
    // large page must still have the same stream.
    ASSERT_EQ(vr8pdf("-c flate --png-filter --each " + q("o") + " --jobs 2 " + q("t.ppm") + " " +
                     q("u.ppm"))
                  .status,
              0);
    EXPECT_EQ(testing_support::stream_with(read_file(file("o/t.pdf")), "/FlateDecode"), one)
        << "two jobs at once: one thread each";
}

// libdeflate's chunks (the default, or --fast-deflate) against zlib's
// (--zlib-deflate): one stream for any number of threads, the same rows, and a
// file qpdf and poppler read.
TEST_F(CommandTest, FastDeflateKeepsTheRowsAndTheStreamForAnyThreads) {
    ppm("t.ppm", 300, 200);  // two chunks of filtered rows
    // Unlike the test above this one writes a single file without --each. The last call decides
    // which o.pdf is left for the readers further down.
    auto image_stream = [&](const std::string& options) {
        std::filesystem::remove(file("o.pdf"));
        const CommandResult run =
            vr8pdf("-c flate " + options + " -o " + q("o.pdf") + " " + q("t.ppm"));
        EXPECT_EQ(run.status, 0) << options << ": " << run.output;
        return testing_support::stream_with(read_file(file("o.pdf")), "/FlateDecode");
    };
    // The two libraries give different bytes for the same rows, which shows that the option has an
    // effect. The inflated data is then compared to show that the rows behind them are equal.
    const std::string zlib = image_stream("--zlib-deflate --threads 1");
    const std::string fast = image_stream("--fast-deflate --threads 1");
    EXPECT_NE(fast, zlib);
    EXPECT_EQ(image_stream("--threads 1"), fast) << "libdeflate is the default";
    EXPECT_EQ(image_stream("--zlib-deflate --threads 4"), zlib);
    EXPECT_FALSE(testing_support::inflate(fast).empty());
    EXPECT_EQ(testing_support::inflate(fast), testing_support::inflate(zlib));
    EXPECT_EQ(image_stream("--fast-deflate --threads 4"), fast);
    // o.pdf is by now the one made with --fast-deflate on four threads, the variant in which
    // chunks from several threads were joined.
    EXPECT_EQ(testing_support::qpdf_check(file("o.pdf")).status, 0);
    EXPECT_EQ(testing_support::run_command("pdftoppm -r 10 " + q("o.pdf") + " > /dev/null 2> " +
                                           q("err.txt"))
                  .status,
              0);
    // A damaged stream may still let pdftoppm end with success, so its messages are collected in a
    // file and have to be empty.
    EXPECT_EQ(read_file(file("err.txt")), "");
}

// Fax pages code the paper as white runs: no /BlackIs1 true, and the page
// shows what the same rows show coded as RunLength.
TEST_F(CommandTest, FaxPagesCodeThePaperAsWhiteRuns) {
    bmp_maker(1, false)(file("scan.bmp"));
    // The coding serves as the file name, so the three PDFs lie side by side and none has to be
    // replaced.
    auto page = [&](const std::string& coding) {
        const std::string pdf = file(coding + ".pdf");
        const CommandResult run =
            vr8pdf("-c " + coding + " -o " + q(coding + ".pdf") + " " + q("scan.bmp"));
        EXPECT_EQ(run.status, 0) << coding << ": " << run.output;
        return pdf;
    };
    TempDir dir;
    // RunLength stores the bits without the notion of white and black runs, so it serves as the
    // neutral reference for both fax codings.
    const testing_support::Decoded runLength = testing_support::poppler_image(page("rle"), dir);
    ASSERT_TRUE(runLength.ok) << runLength.message;
    for (const std::string coding : {"g4", "g3"}) {
        const std::string pdf = page(coding);
        const std::string dictionary =
            testing_support::dictionary_with(read_file(pdf), "/Subtype /Image");
        EXPECT_NE(dictionary.find("/CCITTFaxDecode"), std::string::npos) << dictionary;
        // In PDF the default of this entry is false, which means that 0 bits are black. The
        // picture must come out right with it left away, not by setting it.
        EXPECT_EQ(dictionary.find("/BlackIs1"), std::string::npos) << dictionary;
        const testing_support::Decoded fax = testing_support::poppler_image(pdf, dir);
        ASSERT_TRUE(fax.ok) << fax.message;
        EXPECT_TRUE(fax.rgb == runLength.rgb) << coding;
    }
}

TEST_F(CommandTest, CodingOptionsChangeTheImageData) {
    ppm("big.ppm", 200, 150);
    // Each call replaces o.pdf. The dictionary checks below read that file, so they have to follow
    // directly after the call they belong to.
    auto image_stream = [&](const std::string& options, const char* filter) {
        std::filesystem::remove(file("o.pdf"));
        const CommandResult run = vr8pdf(options + " -o " + q("o.pdf") + " " + q("big.ppm"));
        EXPECT_EQ(run.status, 0) << options << ": " << run.output;
        return testing_support::stream_with(read_file(file("o.pdf")), filter);
    };
    // More quality needs more bytes. The DCT variants are compared at the same quality of 95, so a
    // difference can come only from the transform.
    const std::string lowQuality = image_stream("--quality 10", "/DCTDecode");
    const std::string highQuality = image_stream("--quality 95", "/DCTDecode");
    EXPECT_LT(lowQuality.size(), highQuality.size());
    EXPECT_NE(image_stream("--dct ifast --quality 95", "/DCTDecode"), highQuality);
    EXPECT_NE(image_stream("--dct float --quality 95", "/DCTDecode"), highQuality);
    EXPECT_GT(image_stream("-c flate --zip-level none", "/FlateDecode").size(),
              image_stream("-c flate --zip-level max", "/FlateDecode").size());
    // The predictor tells the reader which row filters were used: 14 is Paeth and 10 none. Size is
    // compared too, as the number alone would not show that the rows were really filtered.
    const std::string filtered = image_stream("-c flate", "/FlateDecode");
    EXPECT_NE(testing_support::dictionary_with(read_file(file("o.pdf")), "/FlateDecode")
                  .find("/Predictor 14"),
              std::string::npos);
    const std::string unfiltered = image_stream("-c flate --no-png-filter", "/FlateDecode");
    EXPECT_NE(testing_support::dictionary_with(read_file(file("o.pdf")), "/FlateDecode")
                  .find("/Predictor 10"),
              std::string::npos);
    EXPECT_LT(filtered.size(), unfiltered.size()) << "row filters make a gradient smaller";
    // 8-bit pages: gray ones filtered by default, those of another colour table when
    // asked; their index bytes go to libpng as gray rows, still indexed in the PDF.
    auto predictor_of = [&](const std::string& options, const char* predictor) {
        // The result is dropped: the call is made for the file it leaves, whose dictionary is read
        // next.
        image_stream(options, "/FlateDecode");
        const std::string dictionary =
            testing_support::dictionary_with(read_file(file("o.pdf")), "/FlateDecode");
        EXPECT_NE(dictionary.find(predictor), std::string::npos) << options << ": " << dictionary;
        EXPECT_NE(dictionary.find("/Indexed"), std::string::npos) << dictionary;
    };
    // Overwrites big.ppm with a gray PGM and later with a palette PNG. The helper's command line
    // stays the same, and the command goes by the content, not the extension.
    pgm("big.ppm");
    predictor_of("", "/Predictor 14");
    expect_picture(page_picture(file("o.pdf"), 1, dir_), gray_picture());
    predictor_of("--no-png-filter", "/Predictor 10");
    png_maker(PNG_COLOR_TYPE_PALETTE, 8)(file("big.ppm"));
    // The PNG's own data by default, its rows coded when Flate is asked for.
    predictor_of("", "/Predictor 15");
    // Coded again, the fast coder gives each row of indices None or Up, each row
    // naming its own; zlib's chunks keep None for every row.
    predictor_of("-c flate", "/Predictor 15");
    expect_picture(page_picture(file("o.pdf"), 1, dir_), indexed256_picture());
    predictor_of("-c flate --zlib-deflate", "/Predictor 10");
    predictor_of("--png-filter", "/Predictor 14");
    expect_picture(page_picture(file("o.pdf"), 1, dir_), indexed256_picture());
}

// A JPEG input re-coded as JPEG (asked for) keeps its own quality unless one is given: the
// quality the reader estimates from the page's own tables matches the input's.
TEST_F(CommandTest, AJpegInputIsRecodedAtItsOwnQuality) {
    // 62 is not a round default value, so keeping the input's quality cannot be confused with a
    // standard setting.
    image_files::JpegFile jpeg;
    jpeg.width = 120;
    jpeg.height = 80;
    jpeg.quality = 62;
    for (int y = 0; y < 80; ++y)
        for (int x = 0; x < 120; ++x)
            for (int c = 0; c < 3; ++c)
                jpeg.pixels.push_back(static_cast<uint8_t>(channel(color_at(x, y), c)));
    std::string error;
    ASSERT_TRUE(image_files::write_jpeg_file(file("photo.jpg"), jpeg, error)) << error;
    // Asks the program's reader for the quality it derives from a file's tables, giving -1 if the
    // file cannot be opened. Used on the input and on the pages, so the same measure is applied to
    // both.
    auto estimate = [&](const std::string& path) {
        std::vector<std::unique_ptr<reader::ImageSource>> pages =
            reader::open_image_pages(path, error);
        return pages.empty() ? -1 : pages[0]->info().jpegQuality;
    };
    // The comparison uses the reader's estimate, not the 62 put in, because the message and the
    // re-coding are based on that estimate.
    const int own = estimate(file("photo.jpg"));
    ASSERT_GT(own, 0) << error;

    CommandResult run = vr8pdf("-c jpeg -o " + q("own.pdf") + " " + q("photo.jpg"));
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("JPEG, re-coded at quality " + std::to_string(own) + ")"),
              std::string::npos)
        << run.output;
    // A DCT stream is a complete JPEG file, so written to disk it can be opened like one. One step
    // of difference is allowed because the tables hold rounded numbers.
    write_file(file("page.jpg"),
               testing_support::stream_with(read_file(file("own.pdf")), "/DCTDecode"));
    EXPECT_NEAR(estimate(file("page.jpg")), own, 1);

    run = vr8pdf("--quality 30 -o " + q("given.pdf") + " " + q("photo.jpg"));
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("re-coded at quality 30"), std::string::npos) << run.output;
    write_file(file("page.jpg"),
               testing_support::stream_with(read_file(file("given.pdf")), "/DCTDecode"));
    EXPECT_NEAR(estimate(file("page.jpg")), 30, 1);
}

// The /ICCBased stream of the first page, as qpdf decodes it; empty without one.
std::string icc_stream(const std::string& pdf, const TempDir& dir) {
    // Works on the raw bytes of the PDF: "/ICCBased " is 10 characters long, and the object number
    // follows it, so "/ICCBased 6 0 R" gives 6. qpdf then decodes that object.
    const std::string text = read_file(pdf);
    const size_t at = text.find("/ICCBased ");
    if (at == std::string::npos) return {};
    const std::string object = std::to_string(std::atoi(text.c_str() + at + 10));
    const std::string out = dir.file("profile.icc");
    // The stream is sent to a file and read from there, which keeps qpdf's messages out of the
    // bytes that are compared.
    if (run_command("qpdf --show-object=" + object + " --filtered-stream-data " + quoted(pdf) +
                    " > " + quoted(out))
            .status != 0)
        return {};
    return read_file(out);
}

// A version 5 BMP header naming a profile: embedded at the end of the file, or
// linked (a file name where the profile would be).
std::string bmp_v5_with_profile(int bits, const std::vector<uint32_t>& palette,
                                const std::string& profile, uint32_t type, uint32_t claimedSize) {
    // The header is built by the usual writer at 124 bytes, the length of version 5, and three of
    // its fields are filled in afterwards. Depth 24 takes colours; with the 4-bit palette the
    // indices are used.
    image_files::BmpFile bmp;
    bmp.headerSize = 124;
    bmp.width = kWidth;
    bmp.height = kHeight;
    bmp.bits = static_cast<uint16_t>(bits);
    bmp.colorsUsed = static_cast<uint32_t>(palette.size());
    bmp.palette = palette;
    for (int y = 0; y < kHeight; ++y)
        bmp.rows.push_back(bmp_row(kWidth, bits, [&](int x) {
            return bits == 24 ? color_at(x, y) : static_cast<uint32_t>(index16_at(x, y));
        }));
    std::string bytes = image_files::bmp_bytes(bmp);
    const auto put32 = [&bytes](size_t at, uint32_t value) {
        // BMP numbers have their lowest byte first: 11 is stored as 0B 00 00 00. `at` counts from
        // the start of the file, so each header field is given as 14, the file header's length,
        // plus its place.
        for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
    };
    put32(14 + 56, type);
    // The offset of the profile counts from the start of the info header, hence the 14 taken off.
    // It is computed before the profile is appended, when the end of the file is exactly where the
    // profile will begin.
    put32(14 + 112, static_cast<uint32_t>(bytes.size() - 14));
    // Passed separately from the profile's real size, so a header can be made to promise more than
    // the file contains.
    put32(14 + 116, claimedSize);
    return bytes + profile;
}

// Every profile that fits the page goes with it byte for byte; one that cannot
// go is named in the line with the reason.
TEST_F(CommandTest, EveryProfileGoesWithItsPageByteForByteOrTheLineSaysWhy) {
    const std::string rgb = read_file("/usr/share/color/icc/ghostscript/a98.icc");
    const std::string gray = read_file("/usr/share/color/icc/ghostscript/sgray.icc");
    // Without this check an absent profile would be an empty string, which in the table below
    // means "not carried".
    ASSERT_FALSE(rgb.empty() || gray.empty()) << "Ghostscript's profiles are not installed";
    const auto png_of = [](int depth, int type, const std::string& profile) {
        image_files::PngFile png;
        png.width = kWidth;
        png.height = kHeight;
        png.bitDepth = depth;
        png.colorType = type;
        // RGB gets 8-bit rows and the other type 1-bit gray rows, so `depth` has to be 8 with the
        // first and 1 with the second.
        png.rows = type == PNG_COLOR_TYPE_RGB
                       ? packed_rows(kWidth, kHeight, 3, 8,
                                     [](int x, int y, int c) { return channel(color_at(x, y), c); })
                       : packed_rows(kWidth, kHeight, 1, 1,
                                     [](int x, int y, int) { return black_at(x, y) ? 0u : 1u; });
        png.iccProfile = image_files::Bytes(profile.begin(), profile.end());
        return png;
    };
    // An sRGB chunk beside the profile, as libpng also reports for a profile it
    // knows for sRGB's.
    const auto with_srgb_chunk = [](const std::string& png) {
        // Copies each chunk and puts an sRGB chunk directly behind the profile. The file then
        // makes two statements about its colours, and the profile is the one that must win.
        return png_with_chunks(png, [](const std::string& type, const std::string& data) {
            std::vector<std::pair<std::string, std::string>> chunks{{type, data}};
            if (type == "iCCP") chunks.push_back({"sRGB", std::string(1, '\0')});
            return chunks;
        });
    };
    write_png(file("rgb.png"), png_of(8, PNG_COLOR_TYPE_RGB, rgb));
    write_file(file("srgb-chunk.png"), with_srgb_chunk(read_file(file("rgb.png"))));
    write_png(file("bilevel.png"), png_of(1, PNG_COLOR_TYPE_GRAY, gray));
    TiffPage fax = tiff_bilevel_page();
    fax.iccProfile = image_files::Bytes(gray.begin(), gray.end());
    write_tiff(file("fax.tif"), {fax});
    const uint32_t embedded = 0x4D424544, linked = 0x4C494E4B;
    // Header fields have 32 bits, so the size is narrowed here once and not at each use.
    const auto size = [](const std::string& bytes) { return static_cast<uint32_t>(bytes.size()); };
    write_file(file("v5.bmp"), bmp_v5_with_profile(24, {}, rgb, embedded, size(rgb)));
    write_file(file("v5-indexed.bmp"),
               bmp_v5_with_profile(4, palette16(), rgb, embedded, size(rgb)));
    // The name in place of the profile has 10 characters and a closing zero, which makes the 11
    // given twice.
    write_file(file("v5-linked.bmp"),
               bmp_v5_with_profile(24, {}, std::string("C:\\a98.icc\0", 11), linked, 11));
    // Claims one byte more than was appended, the smallest way in which a profile can lie beyond
    // the end.
    write_file(file("v5-cut.bmp"), bmp_v5_with_profile(24, {}, rgb, embedded, size(rgb) + 1));
    const struct {
        const char* input;
        std::string profile;  // carried, or empty with `remark` saying why not
        const char* remark;
    } cases[] = {
        {"srgb-chunk.png", rgb, "with its ICC profile"},
        {"bilevel.png", gray, "with its ICC profile"},
        {"fax.tif", gray, "its own data carried as it is, with its ICC profile"},
        {"v5.bmp", rgb, "with its ICC profile"},
        {"v5-indexed.bmp", rgb, "with its ICC profile"},
        {"v5-linked.bmp", "", "its linked ICC profile left out: the BMP names a file of it"},
        {"v5-cut.bmp", "", "its ICC profile left out: it lies beyond the end of the file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const std::string pdf = file(std::string(c.input) + ".pdf");
        const CommandResult run = vr8pdf("-o " + quoted(pdf) + " " + q(c.input));
        ASSERT_EQ(run.status, 0) << run.output;
        EXPECT_NE(run.output.find(c.remark), std::string::npos) << run.output;
        EXPECT_TRUE(qpdf_check(pdf));
        // An omitted profile has an empty string in the table, and icc_stream returns an empty
        // string when the PDF has none. One comparison therefore covers both outcomes.
        EXPECT_EQ(icc_stream(pdf, dir_), c.profile);
        // The drawing is checked for its size alone. The colours depend on how mupdf applies the
        // profile, but a colour space it could not use would already fail here.
        const Decoded drawn = mupdf_page(pdf, dir_);
        EXPECT_TRUE(drawn.ok && drawn.width == kWidth && drawn.height == kHeight) << drawn.message;
    }
}

// An Adobe RGB picture keeps its samples and its profile; --to-srgb shows it in
// sRGB (its colours move, and the line says so); --keep-colors takes its samples
// as they are without the profile.
TEST_F(CommandTest, ColourProfilesAreConvertedUnlessKept) {
    const std::string profile = read_file("/usr/share/color/icc/ghostscript/a98.icc");
    ASSERT_FALSE(profile.empty()) << "Ghostscript's Adobe RGB profile is not installed";
    image_files::PngFile png;
    png.width = kWidth;
    png.height = kHeight;
    png.colorType = PNG_COLOR_TYPE_RGB;
    png.rows = packed_rows(kWidth, kHeight, 3, 8,
                           [](int x, int y, int c) { return channel(color_at(x, y), c); });
    png.iccProfile = image_files::Bytes(profile.begin(), profile.end());
    write_png(file("adobe.png"), png);
    // The samples as they stand in the PNG, before any colour management, for comparison with the
    // converted and the kept page.
    Picture source{kWidth, kHeight, {}};
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            for (int c = 0; c < 3; ++c)
                source.rgb.push_back(static_cast<uint8_t>(channel(color_at(x, y), c)));

    CommandResult run =
        vr8pdf("-c flate --to-srgb -o " + q("converted.pdf") + " " + q("adobe.png"));
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("converted to sRGB"), std::string::npos) << run.output;
    const Picture converted = page_picture(file("converted.pdf"), 1, dir_);
    // The sizes must agree first. Otherwise a page that could not be decoded would count as
    // different colours and satisfy the next check.
    ASSERT_EQ(converted.rgb.size(), source.rgb.size());
    EXPECT_NE(converted.rgb, source.rgb) << "the profile moved no colour";

    run = vr8pdf("-c flate --keep-colors -o " + q("kept.pdf") + " " + q("adobe.png"));
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output.find("converted to sRGB"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("ICC profile"), std::string::npos) << run.output;
    // The absence of the message is not enough; the file itself must not contain a profile either.
    EXPECT_EQ(read_file(file("kept.pdf")).find("/ICCBased"), std::string::npos);
    expect_picture(page_picture(file("kept.pdf"), 1, dir_), source);

    // By default the samples stay as they are and the profile goes with them: a
    // reader that manages colour shows what --to-srgb converts to.
    run = vr8pdf("-o " + q("profiled.pdf") + " " + q("adobe.png"));
    ASSERT_EQ(run.status, 0) << run.output;
    // (The PNG's own data, carried as it is.)
    EXPECT_NE(run.output.find("Flate, its own data carried as it is, with its ICC profile)"),
              std::string::npos)
        << run.output;
    const std::string pdf = read_file(file("profiled.pdf"));
    // Object 6 is where the writer puts the profile in a one-page file. The stream found through
    // its /Alternate entry must be the profile byte for byte.
    EXPECT_NE(pdf.find("/ColorSpace [/ICCBased 6 0 R]"), std::string::npos);
    EXPECT_EQ(testing_support::stream_with(pdf, "/Alternate /DeviceRGB"), profile);
    const testing_support::Decoded samples =
        testing_support::mupdf_page(file("profiled.pdf"), dir_);
    ASSERT_TRUE(samples.ok) << samples.message;
    // Ghostscript manages colour, so its drawing of the profiled page should look like the page
    // that the command converted by itself. The two engines may differ by 8 levels in a sample and
    // by 2 on average.
    const testing_support::Decoded shown =
        testing_support::ghostscript_page(file("profiled.pdf"), dir_);
    ASSERT_TRUE(shown.ok) << shown.message;
    // Little CMS converts perceptually there, Ghostscript relative-colorimetrically.
    expect_picture(Picture{kWidth, kHeight, shown.rgb}, converted, 8, 2);
}

// What a reader did to a picture (an orientation applied, colours converted) is
// said in the line of its page.
TEST_F(CommandTest, TheAddedLineCarriesTheReadersNotes) {
    TiffPage page = tiff_rgb_page();
    // A TIFF orientation that asks for a quarter turn, so the reader has something to do and to
    // note.
    page.orientation = ORIENTATION_RIGHTTOP;
    write_tiff(file("turned.tif"), {page});
    std::string error;
    const std::vector<std::unique_ptr<reader::ImageSource>> pages =
        reader::open_image_pages(file("turned.tif"), error);
    ASSERT_EQ(pages.size(), 1u) << error;
    // The expected text is taken from the reader itself and not repeated here. The test checks
    // that the notes reach the line, and stays valid when their wording changes.
    const std::vector<std::string> notes = pages[0]->info().notes;
    ASSERT_FALSE(notes.empty()) << "the TIFF reader notes no orientation";
    const CommandResult run = vr8pdf("-c flate -o " + q("out.pdf") + " " + q("turned.tif"));
    ASSERT_EQ(run.status, 0) << run.output;
    for (const std::string& note : notes)
        EXPECT_NE(run.output.find(", " + note), std::string::npos) << run.output;
}

// A photo from standard input comes out turned by its EXIF orientation, and the
// line of its page says so.
TEST_F(CommandTest, APhotoFromStandardInputIsTurnedByItsOrientation) {
    // Unequal sides make the turn visible in the size: 48 x 32 must be reported and decoded as 32
    // x 48.
    const int width = 48, height = 32;
    image_files::JpegFile jpeg{static_cast<uint32_t>(width),
                               static_cast<uint32_t>(height),
                               3,
                               JCS_RGB,
                               false,
                               0,
                               1,
                               picture_of(width, height, color_at).rgb};
    jpeg.quality = 90;
    jpeg.exif = image_files::exif_orientation_block(6, false, true);
    std::string error;
    ASSERT_TRUE(image_files::write_jpeg_file(file("photo.jpg"), jpeg, error)) << error;
    // The single dash names standard input as the input, and the redirection supplies the photo.
    // The message below also explains why the data is not carried although it is a JPEG.
    const CommandResult run = vr8pdf("-o " + q("out.pdf") + " -", "", "< " + q("photo.jpg"));
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(
        run.output.find("added standard input (32 x 48, 24-bit JPEG, Flate, not carried: read "
                        "from standard input, turned a quarter right by its EXIF orientation 6)"),
        std::string::npos)
        << run.output;
    const Picture page = page_picture(file("out.pdf"), 1, dir_);
    // Just the sides are compared, as the direction of the turn is stated in the message checked
    // above.
    EXPECT_EQ(page.width, height);
    EXPECT_EQ(page.height, width);
}

// Standard input through a pipe: refused at its first bytes when they are no
// image, its failures named once ("standard input: ..."), never twice.
TEST_F(CommandTest, StandardInputFailuresNameItOnce) {
    ppm("good.ppm");
    // 3 MiB of text, more than a pipe holds. The command must refuse it by its first bytes rather
    // than read the whole of it.
    write_file(file("notes.txt"), std::string(3u << 20, 'n'));
    struct Case {
        std::string before;
        const char* line;
    };
    // Both entries put the pipe in front and pass an empty redirection below, so the pipe stays
    // standard input. In the second, TMPDIR stands behind the pipe and so applies to the command.
    const std::vector<Case> cases = {
        {"cat " + q("notes.txt") + " |",
         "vr8pdf: standard input: not a BMP, PNG, JPEG, TIFF, PNM, GIF, WebP or JPEG 2000 file"},
        {"cat " + q("good.ppm") + " | TMPDIR=" + q("no such folder"),
         "vr8pdf: standard input: cannot make a temporary file in "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const CommandResult run = vr8pdf("-q -o " + q("out.pdf") + " -", c.before, "");
        EXPECT_EQ(run.status, 1);
        const std::vector<std::string> lines = lines_of(run.output);
        ASSERT_EQ(lines.size(), 1u) << run.output;
        // The message must start the line. The next check searches for the name again from one
        // character behind its first place and must find nothing.
        EXPECT_EQ(lines[0].rfind(c.line, 0), 0u) << lines[0];
        EXPECT_EQ(lines[0].find("standard input", lines[0].find("standard input") + 1),
                  std::string::npos)
            << lines[0];
    }
    EXPECT_FALSE(file_exists(file("out.pdf")));
}

// ---- The command line --------------------------------------------------------------

TEST_F(CommandTest, UsageErrorsExitWithTwoAndWriteNothing) {
    ppm("a.ppm");
    // Begins and ends with a blank, so it can stand between other words without further
    // separators.
    const std::string out = " -o " + q("out.pdf") + " ";
    const std::string in = q("a.ppm");
    // Besides unknown options there are values just outside their range, such as 0 and 10 for the
    // zip level or 0 and 65 for the threads, options that need another one to make sense, and two
    // uses of standard input at once.
    const std::string cases[] = {
        "",
        in,
        out,
        "--bogus" + out + in,
        "-c zip" + out + in,
        "--png-filter=paeth" + out + in,
        "--append --replace" + out + in,
        "--append -o - " + in,
        "--replace -o - " + in,
        out + "- -",
        "--encrypt 40 --owner-password-file -" + out + "-",
        "--title 'Caf\xC3' " + out + in,
        "--title 'x\xC5\x99y' " + out + in,
        "--zip-level 0" + out + in,
        "--zip-level 10" + out + in,
        "--threads 0" + out + in,
        "--threads 65" + out + in,
        "--threads two" + out + in,
        "--quality 101" + out + in,
        "--quality high" + out + in,
        "--dct fastest" + out + in,
        "--encrypt 64" + out + in,
        "--dpi 0" + out + in,
        "--title X" + out + in,
        "--no-print" + out + in,
        "--owner-password-file " + q("pw.txt") + out + in,
        "--user-password-file " + q("pw.txt") + out + in,
        "--jobs 2" + out + in,
        "--each " + q("dir") + out + in,
        "--each " + q("dir") + " --jobs 0 " + in,
        "--each " + q("dir") + " " + in + " " + in,
        "--encrypt 40 --owner-password-file - --user-password-file -" + out + in,
        "-o",
        "--quality",
        "--replace=yes" + out + in,
    };
    for (const std::string& arguments : cases) {
        const CommandResult run = vr8pdf(arguments);
        EXPECT_EQ(run.status, 2) << arguments << ": " << run.output;
        // The message has to come first in the output, so nothing may have been printed by work
        // already begun.
        EXPECT_EQ(run.output.rfind("vr8pdf: ", 0), 0u) << arguments << ": " << run.output;
        EXPECT_FALSE(file_exists(file("out.pdf"))) << arguments;
        // The folder named with --each must not be made either: the command line is judged before
        // anything is created.
        EXPECT_FALSE(file_exists(file("dir"))) << arguments;
    }
}

TEST_F(CommandTest, APasswordOnTheCommandLineIsRefusedWithoutShowingIt) {
    ppm("a.ppm");
    // Covers a password joined with an equals sign and one given as a separate word. Both must be
    // recognised, as an unknown word would otherwise be quoted in the error together with the
    // secret.
    for (const char* option :
         {"--password=hunter2", "--owner-password=hunter2", "--user-password hunter2"}) {
        const CommandResult run = vr8pdf(std::string("--encrypt 128 ") + option + " -o " +
                                         q("out.pdf") + " " + q("a.ppm"));
        EXPECT_EQ(run.status, 2) << option;
        EXPECT_EQ(run.output.find("hunter2"), std::string::npos) << run.output;
        // The refusal points to the options that take a password from a file, so the user learns
        // what to do instead.
        EXPECT_NE(run.output.find("password-file"), std::string::npos) << run.output;
    }
}

TEST_F(CommandTest, HelpHasOneLinePerOption) {
    const CommandResult run = vr8pdf("--help");
    ASSERT_EQ(run.status, 0);
    const char* options[] = {"--output",
                             "--append",
                             "--replace",
                             "--no-wait",
                             "--each",
                             "--jobs",
                             "--compress",
                             "--png-filter",
                             "--no-png-filter",
                             "--zip-level",
                             "--threads",
                             "--quality",
                             "--dct",
                             "--encrypt",
                             "--owner-password-file",
                             "--user-password-file",
                             "--no-print",
                             "--no-modify",
                             "--no-copy",
                             "--no-annotate",
                             "--title",
                             "--author",
                             "--subject",
                             "--keywords",
                             "--creator",
                             "--producer",
                             "--creation-date",
                             "--dpi",
                             "--keep-colors",
                             "--to-srgb",
                             "--progress",
                             "--no-progress",
                             "--quiet",
                             "--version",
                             "--help"};
    // Exactly one line is asked for, so an option that is missing and one that is described twice
    // both fail.
    for (const char* option : options) {
        int count = 0;
        for (const std::string& line : lines_of(run.output)) {
            std::istringstream words(line);
            std::string first, second;
            words >> first >> second;
            // An option stands first in its line or behind a short form such as "-c,", three
            // characters ending in a comma. Mentions inside another option's description are not
            // counted.
            if (first == option || (first.size() == 3 && first.back() == ',' && second == option))
                ++count;
        }
        EXPECT_EQ(count, 1) << option;
    }
    EXPECT_NE(run.output.find("-c, --compress"), std::string::npos);
    EXPECT_NE(run.output.find("Lossless unless you ask"), std::string::npos)
        << "states the default";
    EXPECT_NE(run.output.find("-c jpeg or --quality"), std::string::npos)
        << "names the lossy coding";
    EXPECT_NE(run.output.find("carried into the page"), std::string::npos);
    EXPECT_NE(run.output.find("65535 pixels"), std::string::npos) << "states the input limits";
}

TEST_F(CommandTest, VersionNamesBothVersions) {
    const CommandResult run = vr8pdf("--version");
    ASSERT_EQ(run.status, 0);
    EXPECT_NE(run.output.find("vr8pdf 1."), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("VR8PDF.del 1.00"), std::string::npos) << run.output;
}

TEST_F(CommandTest, AMissingPlugInIsOneClearLine) {
    ppm("a.ppm");
    // The variable names a path that does not exist. The status is 1, since the call itself is
    // correct and the failure lies in the surroundings.
    const CommandResult run = vr8pdf("-o " + q("out.pdf") + " " + q("a.ppm"),
                                     "VR8PDF_PLUGIN=" + quoted(file("nowhere/VR8PDF.del")));
    EXPECT_EQ(run.status, 1);
    ASSERT_EQ(lines_of(run.output).size(), 1u) << run.output;
    EXPECT_NE(run.output.find("cannot load the plug-in"), std::string::npos);
    EXPECT_FALSE(file_exists(file("out.pdf")));
}

// A usage error is refused before the plug-in is loaded: with no plug-in to be
// found, the command still names what is wrong with the words given.
TEST_F(CommandTest, UsageErrorsComeBeforeThePlugInIsLoaded) {
    ppm("a.ppm");
    // With this in front, a run that tried to load the plug-in before checking its arguments would
    // report that failure instead, which the loop rules out by searching for the message.
    const std::string noPlugIn = "VR8PDF_PLUGIN=" + quoted(file("nowhere/VR8PDF.del"));
    struct Case {
        std::string arguments;
        std::string message;
    };
    // One file as input and output, an output folder that does not exist, and a password file that
    // does not exist: three errors that need a look at the file system and not just at the words.
    const Case cases[] = {
        {"-o " + q("a.ppm") + " " + q("a.ppm"), "is also an input"},
        {"-o " + q("missing/out.pdf") + " " + q("a.ppm"), "missing/out.pdf: "},
        {"--encrypt --owner-password-file " + q("nowhere.txt") + " -o " + q("out.pdf") + " " +
             q("a.ppm"),
         "nowhere.txt"},
    };
    for (const Case& one : cases) {
        const CommandResult run = vr8pdf(one.arguments, noPlugIn);
        EXPECT_EQ(run.status, 2) << one.arguments << "\n" << run.output;
        EXPECT_NE(run.output.find(one.message), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find("cannot load the plug-in"), std::string::npos) << run.output;
    }
    EXPECT_FALSE(file_exists(file("out.pdf")));
}

// Help that cannot be written is a failed run, as any other output that is lost.
TEST_F(CommandTest, HelpToAFullStandardOutputFails) {
    // /dev/full accepts being opened and fails each write for lack of space. The redirection goes
    // in after the usual </dev/null, so it applies to the command alone.
    EXPECT_EQ(vr8pdf("--help", "", "</dev/null >/dev/full").status, 1);
}

// So are the versions: a --version whose lines were lost did not answer.
TEST_F(CommandTest, VersionToAFullStandardOutputFails) {
    EXPECT_EQ(vr8pdf("--version", "", "</dev/null >/dev/full").status, 1);
}

TEST_F(CommandTest, ProgressBarOnlyWhenAskedOrOnATerminal) {
    // Large enough for more than a few rows to be reported. The output is captured and is no
    // terminal, so a bar can appear only because it was asked for.
    ppm("a.ppm", 200, 300);
    CommandResult run = vr8pdf("-c flate --progress -o " + q("bar.pdf") + " " + q("a.ppm"));
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("100%"), std::string::npos) << run.output;
    run = vr8pdf("-c lzw --progress -o " + q("lzw.pdf") + " " + q("a.ppm"));
    EXPECT_NE(run.output.find("100%"), std::string::npos) << run.output;
    // Without the option the same picture gives a single line and no percent sign, so the bar is
    // off by default when the output goes to a file or a pipe.
    run = vr8pdf("-o " + q("plain.pdf") + " " + q("a.ppm"));
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.output.find('%'), std::string::npos) << run.output;
    EXPECT_EQ(lines_of(run.output).size(), 1u) << "one line per page written";
    run = vr8pdf("-q -o " + q("quiet.pdf") + " " + q("a.ppm"));
    EXPECT_EQ(run.output, "");
}

}  // namespace

namespace {

// A CMYK JPEG's inks go into the page as the file holds them, its profile with
// them; converted to sRGB only when asked (--to-srgb), and taken without the
// profile under --keep-colors.
TEST_F(CommandTest, ACmykJpegIsCarriedWithItsProfile) {
    const std::string profile = read_file("/usr/share/color/icc/ghostscript/default_cmyk.icc");
    ASSERT_FALSE(profile.empty())
        << "Ghostscript's CMYK profile is not installed: run scripts/install-deps.sh";
    image_files::JpegFile jpeg;
    jpeg.width = 24;
    jpeg.height = 16;
    jpeg.components = 4;
    jpeg.space = JCS_CMYK;
    jpeg.quality = 95;
    // The four inks are offset by 60 from one another, so exchanged channels show. Steps of 9 and
    // 5 follow the gray pattern of the other tests, wrapped at 256.
    for (uint32_t y = 0; y < jpeg.height; ++y)
        for (uint32_t x = 0; x < jpeg.width; ++x)
            for (uint32_t c = 0; c < 4; ++c)
                jpeg.pixels.push_back(static_cast<uint8_t>((x * 9 + y * 5 + c * 60) % 256));
    jpeg.iccProfile.assign(profile.begin(), profile.end());
    const std::string input = file("inks.jpg");
    std::string error;
    ASSERT_TRUE(image_files::write_jpeg_file(input, jpeg, error)) << error;
    // `carried` says whether the page's stream equals the input file; `space` is the colour space
    // entry that the document must contain.
    struct Case {
        const char* flags;
        const char* line;
        bool carried;
        const char* space;
    };
    const Case cases[] = {
        {"", "JPEG, its own data carried as it is, with its ICC profile", true,
         "/ColorSpace [/ICCBased 6 0 R]"},
        {"--keep-colors ", "JPEG, its own data carried as it is", true, "/ColorSpace /DeviceCMYK"},
        {"--to-srgb ", "not carried: its CMYK colours are converted to sRGB", false,
         "/ColorSpace /DeviceRGB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        const std::string pdf = file("inks.pdf");
        const CommandResult run =
            vr8pdf(std::string(c.flags) + "--replace -o " + quoted(pdf) + " " + quoted(input));
        ASSERT_EQ(run.status, 0) << run.output;
        EXPECT_TRUE(command_runs::contains(run.output, c.line)) << run.output;
        EXPECT_TRUE(qpdf_check(pdf));
        // Object 7 is the image in a one-page document written here, and --raw-stream-data gives
        // its bytes without decoding, so they can be compared with the input file itself.
        const std::string stream =
            run_command("qpdf --show-object=7 --raw-stream-data " + quoted(pdf)).output;
        EXPECT_EQ(stream == read_file(input), c.carried);
        const std::string document = read_file(pdf);
        EXPECT_NE(document.find(c.space), std::string::npos);
        // The profile's dictionary must be present in the default case, where `flags` is empty,
        // and absent in both others. The comparison of two truth values checks both directions at
        // once.
        EXPECT_EQ(document.find("/N 4\r/Alternate /DeviceCMYK\r") != std::string::npos,
                  *c.flags == '\0');
    }
    // Carried with its profile, the page shows the inks as the profile turns them
    // to sRGB: poppler's colour management and Little CMS's through the reader
    // differ by a few levels (inks read the wrong way round would be a hundred).
    const std::string pdf = file("inks.pdf");
    // The loop left the page of its last case, converted to sRGB. The default page is made again
    // for the comparison that follows.
    ASSERT_EQ(vr8pdf("--replace -o " + quoted(pdf) + " " + quoted(input)).status, 0);
    expect_picture(page_picture(pdf, 1, dir_), reader_picture(input), 24, 10);
}

}  // namespace

namespace {

// A JPEG 2000 input: its file carried as it is by default, decoded into rows
// when -c asks for another coding, refused with a reason when damaged.
TEST_F(CommandTest, AJpeg2000IsCarriedAsItIsOrDecoded) {
    // The same picture once in the jp2 file format and once as a bare codestream, which begin with
    // different bytes and have to be recognised separately.
    for (const bool jp2 : {true, false}) {
        SCOPED_TRACE(jp2 ? "jp2" : "codestream");
        image_files::JpxFile jpx;
        jpx.width = 21;
        jpx.height = 13;
        jpx.jp2 = jp2;
        // 21 * 13 * 3 = 819 samples whose value grows by 7 and wraps at 256. Neighbouring samples
        // differ, so a lost or exchanged component would move the colours.
        for (uint32_t i = 0; i < jpx.width * jpx.height * 3; ++i)
            jpx.pixels.push_back(static_cast<uint8_t>(i * 7));
        const std::string input = file(jp2 ? "picture.jp2" : "picture.j2k");
        std::string error;
        ASSERT_TRUE(image_files::write_jpx_file(input, jpx, error)) << error;
        const std::string pdf = file("jpx.pdf");
        const CommandResult carried = vr8pdf("--replace -o " + quoted(pdf) + " " + quoted(input));
        ASSERT_EQ(carried.status, 0) << carried.output;
        EXPECT_TRUE(command_runs::contains(
            carried.output, "24-bit JPEG 2000, JPEG 2000, its own data carried as it is"))
            << carried.output;
        EXPECT_TRUE(qpdf_check(pdf));
        // Raw stream data against the complete input file: what is carried is the file as it is,
        // with its boxes when it has them.
        EXPECT_EQ(run_command("qpdf --show-object=7 --raw-stream-data " + quoted(pdf)).output,
                  read_file(input));
        expect_picture(page_picture(pdf, 1, dir_), reader_picture(input));
        // Asking for Flate forces the pixels through the command's own decoder. The page must show
        // what the carried one showed, as both are compared with the same reader's rows.
        const CommandResult decoded =
            vr8pdf("-c flate --replace -o " + quoted(pdf) + " " + quoted(input));
        ASSERT_EQ(decoded.status, 0) << decoded.output;
        EXPECT_TRUE(command_runs::contains(decoded.output, "24-bit JPEG 2000, Flate)"))
            << decoded.output;
        expect_picture(page_picture(pdf, 1, dir_), reader_picture(input));
        // Half of the file keeps its beginning, so it is still recognised as JPEG 2000 and has to
        // be refused by the decoder. The name is reused in the second round, where the content is
        // a codestream.
        write_file(file("cut.jp2"), read_file(input).substr(0, read_file(input).size() / 2));
        const CommandResult cut =
            vr8pdf("--replace -o " + quoted(file("cut.pdf")) + " " + quoted(file("cut.jp2")));
        EXPECT_NE(cut.status, 0);
        EXPECT_TRUE(command_runs::contains(cut.output, "damaged JPEG 2000")) << cut.output;
    }
}

}  // namespace
