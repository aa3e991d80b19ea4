// GIF and WebP files through the vr8pdf command: files made here with giflib's
// and libwebp's own encoders, every page drawn back by poppler, mupdf,
// Ghostscript and pdf.js, and damaged or hostile files refused with a reason.
#include <gif_lib.h>
#include <gtest/gtest.h>
#include <lcms2.h>
#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "command_runs.h"
#include "image_files.h"
#include "readers/image_reader.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using command_runs::contains;
using command_runs::page_count;
using command_runs::qpdf_check;
using command_runs::vr8pdf;
using testing_support::Decoded;
using testing_support::file_exists;
using testing_support::quoted;
using testing_support::run_command;
using testing_support::TempDir;
using testing_support::write_file;

// What a page must show: RGB, top row first; where the picture has alpha, its
// straight colours and alpha too.
struct Picture {
    int width = 0, height = 0;
    Bytes rgb;
    Bytes straight, alpha;
};

uint8_t over_white(uint32_t value, uint32_t alpha) {
    return static_cast<uint8_t>((value * alpha + 255u * (255u - alpha) + 127u) / 255u);
}

// ---- GIF files made with giflib ----------------------------------------------

struct GifFrame {
    int left = 0, top = 0, width = 0, height = 0;
    int disposal = DISPOSAL_UNSPECIFIED;
    int transparent = NO_TRANSPARENT_COLOR;
    bool interlace = false;
    std::vector<uint32_t> localColors;  // 0xRRGGBB; empty: the global table
    Bytes indices;                      // top-down, as shown
};

struct GifFile {
    int width = 0, height = 0;
    std::vector<uint32_t> colors;  // the global table
    std::vector<GifFrame> frames;
};

int write_to_string(GifFileType* gif, const GifByteType* bytes, int count) {
    static_cast<std::string*>(gif->UserData)
        ->append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(count));
    return count;
}

struct MapObject {
    ColorMapObject* map = nullptr;
    explicit MapObject(const std::vector<uint32_t>& colors) {
        if (colors.empty()) return;
        int size = 2;
        while (size < static_cast<int>(colors.size())) size *= 2;
        std::vector<GifColorType> table(static_cast<size_t>(size), GifColorType{0, 0, 0});
        for (size_t i = 0; i < colors.size(); ++i)
            table[i] = {static_cast<GifByteType>(colors[i] >> 16),
                        static_cast<GifByteType>(colors[i] >> 8),
                        static_cast<GifByteType>(colors[i])};
        map = GifMakeMapObject(size, table.data());
    }
    ~MapObject() { GifFreeMapObject(map); }
};

// The rows of a frame in the order the file keeps them.
std::vector<int> file_row_order(int height, bool interlace) {
    std::vector<int> rows;
    if (!interlace) {
        for (int y = 0; y < height; ++y) rows.push_back(y);
        return rows;
    }
    const int starts[] = {0, 4, 2, 1}, steps[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass)
        for (int y = starts[pass]; y < height; y += steps[pass]) rows.push_back(y);
    return rows;
}

std::string gif_bytes(const GifFile& file) {
    std::string out;
    int error = 0;
    GifFileType* gif = EGifOpen(&out, write_to_string, &error);
    EXPECT_NE(gif, nullptr);
    if (gif == nullptr) return out;
    EGifSetGifVersion(gif, true);
    MapObject global(file.colors);
    EXPECT_EQ(EGifPutScreenDesc(gif, file.width, file.height, 8, 0, global.map), GIF_OK);
    for (const GifFrame& frame : file.frames) {
        GraphicsControlBlock control{};
        control.DisposalMode = frame.disposal;
        control.TransparentColor = frame.transparent;
        GifByteType extension[4];
        const size_t length = EGifGCBToExtension(&control, extension);
        EXPECT_EQ(
            EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(length), extension),
            GIF_OK);
        MapObject local(frame.localColors);
        EXPECT_EQ(EGifPutImageDesc(gif, frame.left, frame.top, frame.width, frame.height,
                                   frame.interlace, local.map),
                  GIF_OK);
        Bytes line(static_cast<size_t>(frame.width));
        for (int y : file_row_order(frame.height, frame.interlace)) {
            std::memcpy(line.data(), frame.indices.data() + static_cast<size_t>(y) * frame.width,
                        line.size());
            EXPECT_EQ(EGifPutLine(gif, line.data(), frame.width), GIF_OK);
        }
        // giflib's encoder drops its copy of a local table, unfreed, when the
        // next frame has none: it is freed here once the frame is written.
        GifFreeMapObject(gif->Image.ColorMap);
        gif->Image.ColorMap = nullptr;
    }
    EXPECT_EQ(EGifCloseFile(gif, &error), GIF_OK);
    return out;
}

// The pictures a viewer shows: each frame drawn on what the frames before left,
// those of disposal 2 cleared to transparent, of 3 put back; transparent on white.
std::vector<Picture> composed(const GifFile& file) {
    const int64_t kClear = -1;
    std::vector<int64_t> screen(static_cast<size_t>(file.width * file.height), kClear), saved;
    std::vector<Picture> pictures;
    const GifFrame* previous = nullptr;
    for (const GifFrame& frame : file.frames) {
        if (previous != nullptr && previous->disposal == DISPOSE_BACKGROUND) {
            for (int y = previous->top; y < previous->top + previous->height && y < file.height;
                 ++y)
                for (int x = previous->left; x < previous->left + previous->width && x < file.width;
                     ++x)
                    screen[static_cast<size_t>(y * file.width + x)] = kClear;
        }
        if (previous != nullptr && previous->disposal == DISPOSE_PREVIOUS) screen = saved;
        if (frame.disposal == DISPOSE_PREVIOUS) saved = screen;
        const std::vector<uint32_t>& colors =
            frame.localColors.empty() ? file.colors : frame.localColors;
        for (int y = 0; y < frame.height; ++y)
            for (int x = 0; x < frame.width; ++x) {
                const int index = frame.indices[static_cast<size_t>(y * frame.width + x)];
                const int sx = frame.left + x, sy = frame.top + y;
                if (index == frame.transparent || sx >= file.width || sy >= file.height) continue;
                screen[static_cast<size_t>(sy * file.width + sx)] =
                    colors[static_cast<size_t>(index)];
            }
        Picture picture{file.width, file.height, {}, {}, {}};
        for (int64_t pixel : screen) {
            const uint32_t rgb = pixel == kClear ? 0xFFFFFFu : static_cast<uint32_t>(pixel);
            picture.rgb.insert(picture.rgb.end(),
                               {static_cast<uint8_t>(rgb >> 16), static_cast<uint8_t>(rgb >> 8),
                                static_cast<uint8_t>(rgb)});
            // Nothing drawn: black, transparent.
            const uint32_t straight = pixel == kClear ? 0u : static_cast<uint32_t>(pixel);
            picture.straight.insert(picture.straight.end(), {static_cast<uint8_t>(straight >> 16),
                                                             static_cast<uint8_t>(straight >> 8),
                                                             static_cast<uint8_t>(straight)});
            picture.alpha.push_back(pixel == kClear ? 0 : 255);
        }
        pictures.push_back(picture);
        previous = &frame;
    }
    return pictures;
}

Bytes random_bytes(size_t count, int below, uint32_t seed) {
    std::mt19937 random(seed);
    Bytes bytes(count);
    for (uint8_t& byte : bytes)
        byte = static_cast<uint8_t>(random() % static_cast<uint32_t>(below));
    return bytes;
}

std::vector<uint32_t> random_colors(size_t count, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint32_t> colors(count);
    for (uint32_t& color : colors) color = random() & 0xFFFFFFu;
    return colors;
}

GifFrame frame_of(int left, int top, int width, int height, const Bytes& indices) {
    GifFrame frame;
    frame.left = left;
    frame.top = top;
    frame.width = width;
    frame.height = height;
    frame.indices = indices;
    return frame;
}

// ---- WebP files made with libwebp ---------------------------------------------

std::string webp_of(uint8_t* output, size_t size) {
    std::string bytes(reinterpret_cast<const char*>(output), size);
    WebPFree(output);
    return bytes;
}

std::string webp_lossless(const Picture& picture) {
    uint8_t* output = nullptr;
    const size_t size = WebPEncodeLosslessRGB(picture.rgb.data(), picture.width, picture.height,
                                              picture.width * 3, &output);
    EXPECT_GT(size, 0u);
    return webp_of(output, size);
}

std::string webp_lossy(const Picture& picture) {
    uint8_t* output = nullptr;
    const size_t size = WebPEncodeRGB(picture.rgb.data(), picture.width, picture.height,
                                      picture.width * 3, 75, &output);
    EXPECT_GT(size, 0u);
    return webp_of(output, size);
}

std::string webp_lossless_rgba(const Bytes& rgba, int width, int height) {
    uint8_t* output = nullptr;
    const size_t size = WebPEncodeLosslessRGBA(rgba.data(), width, height, width * 4, &output);
    EXPECT_GT(size, 0u);
    return webp_of(output, size);
}

// RGBA over white, as libwebp decodes the file itself.
Picture libwebp_decoding(const std::string& file) {
    Picture picture;
    uint8_t* rgba = WebPDecodeRGBA(reinterpret_cast<const uint8_t*>(file.data()), file.size(),
                                   &picture.width, &picture.height);
    EXPECT_NE(rgba, nullptr);
    if (rgba == nullptr) return picture;
    for (size_t i = 0; i < static_cast<size_t>(picture.width) * picture.height; ++i) {
        for (int c = 0; c < 3; ++c) {
            picture.rgb.push_back(over_white(rgba[4 * i + c], rgba[4 * i + 3]));
            picture.straight.push_back(rgba[4 * i + c]);
        }
        picture.alpha.push_back(rgba[4 * i + 3]);
    }
    WebPFree(rgba);
    return picture;
}

// An animation of lossless frames, RGBA each, the whole canvas.
std::string webp_animation(const std::vector<Bytes>& frames, int width, int height) {
    WebPAnimEncoderOptions options;
    EXPECT_TRUE(WebPAnimEncoderOptionsInit(&options));
    WebPAnimEncoder* encoder = WebPAnimEncoderNew(width, height, &options);
    WebPConfig config;
    EXPECT_TRUE(WebPConfigInit(&config));
    config.lossless = 1;
    int timestamp = 0;
    for (const Bytes& rgba : frames) {
        WebPPicture picture;
        EXPECT_TRUE(WebPPictureInit(&picture));
        picture.use_argb = 1;
        picture.width = width;
        picture.height = height;
        EXPECT_TRUE(WebPPictureImportRGBA(&picture, rgba.data(), width * 4));
        EXPECT_TRUE(WebPAnimEncoderAdd(encoder, &picture, timestamp, &config));
        WebPPictureFree(&picture);
        timestamp += 100;
    }
    EXPECT_TRUE(WebPAnimEncoderAdd(encoder, nullptr, timestamp, nullptr));
    WebPData data;
    WebPDataInit(&data);
    EXPECT_TRUE(WebPAnimEncoderAssemble(encoder, &data));
    std::string bytes(reinterpret_cast<const char*>(data.bytes), data.size);
    WebPDataClear(&data);
    WebPAnimEncoderDelete(encoder);
    return bytes;
}

// Every frame as libwebp's animation decoder composes it, over white.
std::vector<Picture> libwebp_frames(const std::string& file) {
    const WebPData data{reinterpret_cast<const uint8_t*>(file.data()), file.size()};
    WebPAnimDecoderOptions options;
    EXPECT_TRUE(WebPAnimDecoderOptionsInit(&options));
    options.color_mode = MODE_RGBA;
    WebPAnimDecoder* decoder = WebPAnimDecoderNew(&data, &options);
    WebPAnimInfo info;
    EXPECT_TRUE(WebPAnimDecoderGetInfo(decoder, &info));
    std::vector<Picture> frames;
    while (WebPAnimDecoderHasMoreFrames(decoder)) {
        uint8_t* rgba = nullptr;
        int timestamp = 0;
        EXPECT_TRUE(WebPAnimDecoderGetNext(decoder, &rgba, &timestamp));
        Picture picture{
            static_cast<int>(info.canvas_width), static_cast<int>(info.canvas_height), {}, {}, {}};
        for (size_t i = 0; i < size_t{info.canvas_width} * info.canvas_height; ++i) {
            for (int c = 0; c < 3; ++c) {
                picture.rgb.push_back(over_white(rgba[4 * i + c], rgba[4 * i + 3]));
                picture.straight.push_back(rgba[4 * i + c]);
            }
            picture.alpha.push_back(rgba[4 * i + 3]);
        }
        frames.push_back(picture);
    }
    WebPAnimDecoderDelete(decoder);
    return frames;
}

// A chunk added to a still WebP file.
std::string webp_with_chunk(const std::string& file, const char* fourcc, const Bytes& payload) {
    const WebPData image{reinterpret_cast<const uint8_t*>(file.data()), file.size()};
    WebPMux* mux = WebPMuxCreate(&image, 1);
    const WebPData chunk{payload.data(), payload.size()};
    EXPECT_EQ(WebPMuxSetChunk(mux, fourcc, &chunk, 1), WEBP_MUX_OK);
    WebPData assembled;
    WebPDataInit(&assembled);
    EXPECT_EQ(WebPMuxAssemble(mux, &assembled), WEBP_MUX_OK);
    std::string bytes(reinterpret_cast<const char*>(assembled.bytes), assembled.size);
    WebPDataClear(&assembled);
    WebPMuxDelete(mux);
    return bytes;
}

Picture random_picture(int width, int height, uint32_t seed) {
    return Picture{
        width, height, random_bytes(static_cast<size_t>(width) * height * 3, 256, seed), {}, {}};
}

// Turned a quarter clockwise, as EXIF orientation 6 shows the stored picture:
// its colours, and its straight colours and alpha where it has them.
Picture turned_clockwise(const Picture& stored) {
    Picture shown{stored.height, stored.width, {}, {}, {}};
    for (int y = 0; y < shown.height; ++y)
        for (int x = 0; x < shown.width; ++x) {
            const size_t from = static_cast<size_t>((stored.height - 1 - x) * stored.width + y);
            const auto colour = [&](const Bytes& rgb, Bytes& turned) {
                if (rgb.empty()) return;
                turned.insert(turned.end(), rgb.begin() + static_cast<std::ptrdiff_t>(3 * from),
                              rgb.begin() + static_cast<std::ptrdiff_t>(3 * from + 3));
            };
            colour(stored.rgb, shown.rgb);
            colour(stored.straight, shown.straight);
            if (!stored.alpha.empty()) shown.alpha.push_back(stored.alpha[from]);
        }
    return shown;
}

int largest_difference(const Bytes& a, const Bytes& b) {
    if (a.size() != b.size()) return 256;
    int largest = 0;
    for (size_t i = 0; i < a.size(); ++i) largest = std::max(largest, std::abs(a[i] - b[i]));
    return largest;
}

// How far readers may draw a soft mask's blend from the exact composite.
constexpr int kBlended = 2;

// The pictures laid on white: no mask on their pages.
std::vector<Picture> flattened(std::vector<Picture> pictures) {
    for (Picture& picture : pictures) picture.straight.clear(), picture.alpha.clear();
    return pictures;
}

bool has_transparency(const Picture& picture) {
    return std::any_of(picture.alpha.begin(), picture.alpha.end(),
                       [](uint8_t a) { return a != 255; });
}

// Straight RGB over white by its alpha (none: opaque).
Bytes over_white_of(const Bytes& rgb, const Bytes& alpha) {
    if (alpha.empty()) return rgb;
    Bytes shown(rgb.size());
    for (size_t i = 0; i < rgb.size(); ++i)
        shown[i] = i / 3 < alpha.size() ? over_white(rgb[i], alpha[i / 3]) : 0;
    return shown;
}

// ---- The command and the readers --------------------------------------------

class GifWebpTest : public ::testing::Test {
protected:
    void SetUp() override { command_runs::expect_readers_installed(); }
    std::string file(const std::string& name) const { return dir_.file(name); }

    // Converts `input`; the command's output.
    std::string convert(const std::string& input, const std::string& pdf,
                        const std::string& options = "") {
        std::remove(pdf.c_str());
        const testing_support::CommandResult run =
            vr8pdf(options + " -o " + quoted(pdf) + " " + quoted(input));
        EXPECT_EQ(run.status, 0) << run.output;
        return run.output;
    }

    // Every page drawn by every reader is its picture, within `tolerance` (a
    // soft mask of alpha other than 0 and 255 is blended by each in its way).
    void expect_pages(const std::string& pdf, const std::vector<Picture>& pictures,
                      int tolerance = 0) {
        EXPECT_TRUE(qpdf_check(pdf));
        ASSERT_EQ(page_count(pdf), static_cast<int>(pictures.size()));
        const testing_support::PdfjsImages pdfjs = testing_support::pdfjs_images(pdf, "", true);
        ASSERT_TRUE(pdfjs.ok) << pdfjs.message;
        ASSERT_EQ(pdfjs.images.size(), pictures.size());
        for (size_t n = 0; n < pictures.size(); ++n) {
            SCOPED_TRACE("page " + std::to_string(n + 1));
            const Picture& expected = pictures[n];
            const std::string page = file("page.pdf");
            ASSERT_EQ(run_command("qpdf --empty --pages " + quoted(pdf) + " " +
                                  std::to_string(n + 1) + " -- " + quoted(page))
                          .status,
                      0);
            const Decoded drawn[] = {testing_support::poppler_image(page, dir_),
                                     testing_support::mupdf_page(page, dir_),
                                     testing_support::ghostscript_page(page, dir_)};
            const char* names[] = {"poppler", "mupdf", "Ghostscript"};
            // pdfimages gives the image as it is: where the page has a mask, the
            // straight colours, and the mask the alpha, both exactly.
            const bool masked = has_transparency(expected);
            if (masked) {
                EXPECT_EQ(mask_of(page), expected.alpha) << "the soft mask";
            }
            for (int r = 0; r < 3; ++r) {
                const Bytes& shown = masked && r == 0 ? expected.straight : expected.rgb;
                EXPECT_TRUE(drawn[r].ok && drawn[r].width == expected.width &&
                            drawn[r].height == expected.height &&
                            largest_difference(drawn[r].rgb, shown) <= (r == 0 ? 0 : tolerance))
                    << names[r] << ": " << drawn[r].message << " " << drawn[r].width << "x"
                    << drawn[r].height;
            }
            const testing_support::PnmImage& image = pdfjs.images[n];
            EXPECT_TRUE(image.width == expected.width && image.height == expected.height &&
                        largest_difference(
                            over_white_of(testing_support::rgb_samples(image), pdfjs.alpha[n]),
                            expected.rgb) <= tolerance)
                << "pdf.js";
        }
    }

    // The samples of the page's soft mask as pdfimages extracts it; empty without one.
    Bytes mask_of(const std::string& pdf) const {
        const std::string prefix = file("mask");
        Bytes mask;
        if (run_command("pdfimages " + quoted(pdf) + " " + quoted(prefix)).status != 0) return mask;
        testing_support::PnmImage image;
        if (testing_support::read_pnm(prefix + "-001.pgm", image)) {
            mask = image.samples;
        } else if (testing_support::read_pnm(prefix + "-001.ppm", image)) {
            for (size_t i = 0; i < image.samples.size(); i += 3) mask.push_back(image.samples[i]);
        } else if (testing_support::read_pnm(prefix + "-001.pbm", image)) {
            for (const uint8_t bit : image.samples) mask.push_back(bit ? 0 : 255);
        }
        for (const char* end :
             {"-000.ppm", "-000.pgm", "-000.pbm", "-001.pgm", "-001.ppm", "-001.pbm"})
            std::remove((prefix + end).c_str());
        return mask;
    }

    TempDir dir_;
};

// A single frame without transparency keeps its indices and colour table; a
// composed frame of few colours is indexed, of many 24-bit.
TEST_F(GifWebpTest, GifFramesAreComposedAsViewersShowThem) {
    GifFile gif;
    gif.width = 40;
    gif.height = 30;
    gif.colors = random_colors(256, 1);
    // The whole screen in 256 colours.
    gif.frames.push_back(frame_of(0, 0, 40, 30, random_bytes(40 * 30, 256, 2)));
    // A local table, interlaced, partly off the screen, with transparent pixels; cleared after.
    GifFrame second = frame_of(25, 20, 30, 17, random_bytes(30 * 17, 4, 3));
    second.localColors = {0xFF0000, 0x00FF00, 0x0000FF, 0x123456};
    second.transparent = 3;
    second.interlace = true;
    second.disposal = DISPOSE_BACKGROUND;
    gif.frames.push_back(second);
    // Drawn, then the screen put back as it was before it.
    GifFrame third = frame_of(5, 5, 10, 10, random_bytes(100, 256, 4));
    third.disposal = DISPOSE_PREVIOUS;
    gif.frames.push_back(third);
    // Left in place: drawn over what the third frame put back.
    GifFrame fourth = frame_of(0, 0, 8, 8, random_bytes(64, 2, 5));
    fourth.disposal = DISPOSE_DO_NOT;
    gif.frames.push_back(fourth);
    // The last frame over what the fourth left, in colours of its own: more than 256 in all.
    GifFrame fifth = frame_of(30, 0, 10, 3, random_bytes(30, 256, 6));
    fifth.localColors = random_colors(256, 19);
    gif.frames.push_back(fifth);

    write_file(file("a.gif"), gif_bytes(gif));
    const std::string output = convert(file("a.gif"), file("a.pdf"));
    expect_pages(file("a.pdf"), composed(gif));
    // Pages of at most 256 colours are indexed, the last one is 24-bit.
    EXPECT_TRUE(contains(output, "(40 x 30, 8-bit GIF")) << output;
    EXPECT_TRUE(contains(output, "(40 x 30, 24-bit GIF")) << output;
    const std::string pdf = testing_support::read_file(file("a.pdf"));
    EXPECT_TRUE(contains(pdf, "/Indexed")) << "no indexed page";

    // The first frame covers the screen without transparency: its indices and
    // the file's colour table, in their order.
    std::string error;
    const auto pages = reader::open_image_pages(file("a.gif"), error);
    ASSERT_EQ(pages.size(), 5u) << error;
    const reader::ImageInfo& first = pages[0]->info();
    ASSERT_EQ(first.header.biBitCount, 8);
    ASSERT_EQ(first.palette.size(), 256u);
    for (size_t i = 0; i < 256; ++i) {
        const RGBQUAD& entry = first.palette[i];
        EXPECT_EQ(uint32_t{entry.rgbRed} << 16 | uint32_t{entry.rgbGreen} << 8 | entry.rgbBlue,
                  gif.colors[i]);
    }
    Bytes rows(40 * 30);
    ASSERT_TRUE(pages[0]->read_rows(rows.data(), 30, 40, error)) << error;
    EXPECT_EQ(rows, gif.frames[0].indices);
    EXPECT_EQ(pages[4]->info().header.biBitCount, 24);
}

// Each disposal on a screen of 4 by 3 (every row alike): what the third frame sees.
TEST_F(GifWebpTest, GifDisposalMethods) {
    struct Case {
        const char* what;
        int disposal;
        std::vector<uint32_t> second;  // the second page, 0xRRGGBB
    };
    const uint32_t red = 0xFF0000, green = 0x00FF00, blue = 0x0000FF, white = 0xFFFFFF;
    const Case cases[] = {
        {"unspecified: left in place", DISPOSAL_UNSPECIFIED, {red, green, green, blue}},
        {"none: left in place", DISPOSE_DO_NOT, {red, green, green, blue}},
        {"background: cleared to transparent", DISPOSE_BACKGROUND, {red, white, white, blue}},
        {"previous: the screen before it", DISPOSE_PREVIOUS, {red, blue, white, blue}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GifFile gif;
        gif.width = 4;
        gif.height = 3;
        gif.colors = {red, green, blue, white};
        // Red and blue at 0 and 1, then green at 1 and 2, then blue at 3.
        GifFrame first = frame_of(0, 0, 2, 3, {0, 2, 0, 2, 0, 2});
        first.disposal = DISPOSE_DO_NOT;
        GifFrame second = frame_of(1, 0, 2, 3, {1, 1, 1, 1, 1, 1});
        second.disposal = c.disposal;
        GifFrame third = frame_of(3, 0, 1, 3, {2, 2, 2});
        gif.frames = {first, second, third};
        write_file(file("d.gif"), gif_bytes(gif));
        convert(file("d.gif"), file("d.pdf"));
        std::vector<Picture> pictures = composed(gif);
        Picture expected{4, 3, {}, {}, {}};
        for (int row = 0; row < 3; ++row)
            for (uint32_t rgb : c.second)
                expected.rgb.insert(expected.rgb.end(),
                                    {static_cast<uint8_t>(rgb >> 16),
                                     static_cast<uint8_t>(rgb >> 8), static_cast<uint8_t>(rgb)});
        ASSERT_EQ(pictures[2].rgb, expected.rgb) << "the composition of the test itself";
        expect_pages(file("d.pdf"), pictures);
        if (c.disposal == DISPOSE_BACKGROUND) {
            // A page of few colours with transparent pixels: indexed, with a mask.
            const std::string pdf = testing_support::read_file(file("d.pdf"));
            EXPECT_TRUE(contains(pdf, "/Indexed") && contains(pdf, "/SMask"));
        }
    }
}

// --first-frame: one page, the first frame's, of an animated GIF and WebP.
TEST_F(GifWebpTest, FirstFrameOnly) {
    GifFile gif;
    gif.width = 16;
    gif.height = 8;
    gif.colors = random_colors(16, 7);
    gif.frames = {frame_of(0, 0, 16, 8, random_bytes(128, 16, 8)),
                  frame_of(2, 2, 4, 4, random_bytes(16, 16, 9))};
    write_file(file("two.gif"), gif_bytes(gif));
    const std::vector<Bytes> frames = {random_bytes(16 * 8 * 4, 256, 10),
                                       random_bytes(16 * 8 * 4, 256, 11)};
    write_file(file("two.webp"), webp_animation(frames, 16, 8));
    const std::vector<Picture> gifPages = composed(gif);
    const std::vector<Picture> webpPages =
        libwebp_frames(testing_support::read_file(file("two.webp")));
    ASSERT_EQ(webpPages.size(), 2u);
    convert(file("two.gif"), file("gif1.pdf"), "--first-frame");
    expect_pages(file("gif1.pdf"), {gifPages[0]});
    convert(file("two.webp"), file("webp1.pdf"), "--first-frame");
    expect_pages(file("webp1.pdf"), {webpPages[0]}, kBlended);
    convert(file("two.webp"), file("webp2.pdf"));
    expect_pages(file("webp2.pdf"), webpPages, kBlended);
    convert(file("two.webp"), file("flat2.pdf"), "--flatten");
    expect_pages(file("flat2.pdf"), flattened(webpPages));
    // Through a pipe, kept whole before it is read.
    const testing_support::CommandResult piped = vr8pdf(
        "-o " + quoted(file("piped.pdf")) + " -", "cat " + quoted(file("two.gif")) + " |", "");
    ASSERT_EQ(piped.status, 0) << piped.output;
    expect_pages(file("piped.pdf"), gifPages);
}

// Lossless, lossy and transparent WebP drawn as libwebp decodes them; an EXIF
// orientation turns the page, its alpha with it.
TEST_F(GifWebpTest, WebpPicturesAsLibwebpDecodesThem) {
    const Picture picture = random_picture(37, 23, 12);
    Bytes rgba = random_bytes(37 * 23 * 4, 256, 13);
    const std::string lossless = webp_lossless(picture);
    const std::string lossy = webp_lossy(picture);
    const std::string alpha = webp_lossless_rgba(rgba, 37, 23);
    const Bytes exif = image_files::exif_orientation_block(6, false, false);
    const std::string turned = webp_with_chunk(lossless, "EXIF", exif);
    const std::string turnedAlpha = webp_with_chunk(alpha, "EXIF", exif);
    struct Case {
        const char* what;
        std::string bytes;
        Picture expected;
    };
    const Case cases[] = {
        {"lossless", lossless, picture},
        {"lossy", lossy, libwebp_decoding(lossy)},
        {"lossless with alpha over white", alpha, libwebp_decoding(alpha)},
        {"EXIF orientation 6", turned, turned_clockwise(picture)},
        {"EXIF orientation 6 with alpha", turnedAlpha, turned_clockwise(libwebp_decoding(alpha))},
    };
    EXPECT_EQ(cases[0].expected.rgb, libwebp_decoding(lossless).rgb);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(file("p.webp"), c.bytes);
        convert(file("p.webp"), file("p.pdf"));
        expect_pages(file("p.pdf"), {c.expected}, kBlended);
        convert(file("p.webp"), file("flat.pdf"), "--flatten");
        expect_pages(file("flat.pdf"), flattened({c.expected}));
    }
    // An animation's frames are turned too, their alpha with them.
    const std::string animation = webp_with_chunk(
        webp_animation({rgba, random_bytes(37 * 23 * 4, 256, 14)}, 37, 23), "EXIF", exif);
    std::vector<Picture> frames = libwebp_frames(animation);
    ASSERT_EQ(frames.size(), 2u);
    for (Picture& frame : frames) frame = turned_clockwise(frame);
    write_file(file("a.webp"), animation);
    convert(file("a.webp"), file("a.pdf"));
    expect_pages(file("a.pdf"), frames, kBlended);
}

TEST_F(GifWebpTest, WebpProfileGoesWithThePage) {
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    cmsUInt32Number size = 0;
    ASSERT_TRUE(cmsSaveProfileToMem(srgb, nullptr, &size));
    Bytes profile(size);
    ASSERT_TRUE(cmsSaveProfileToMem(srgb, profile.data(), &size));
    cmsCloseProfile(srgb);
    const Picture picture = random_picture(20, 10, 18);
    write_file(file("icc.webp"), webp_with_chunk(webp_lossless(picture), "ICCP", profile));
    convert(file("icc.webp"), file("icc.pdf"));
    const std::string pdf = testing_support::read_file(file("icc.pdf"));
    EXPECT_TRUE(contains(pdf, "/ICCBased")) << "the profile is not on the page";
    expect_pages(file("icc.pdf"), {picture});
}

// Damaged and hostile files: refused with their reason, no file written.
TEST_F(GifWebpTest, DamagedAndHostileFilesAreRefused) {
    GifFile small;
    small.width = 64;
    small.height = 64;
    small.colors = random_colors(256, 14);
    small.frames = {frame_of(0, 0, 64, 64, random_bytes(64 * 64, 256, 15))};
    const std::string good = gif_bytes(small);
    // Header, screen, table: the first frame's graphic control block, then its descriptor.
    const size_t descriptor = 13 + 3 * 256 + 8;
    std::string hugeScreen = good;
    hugeScreen[6] = hugeScreen[7] = hugeScreen[8] = hugeScreen[9] = '\xFF';
    std::string hugeFrame = good;
    for (size_t i = descriptor + 5; i < descriptor + 9; ++i) hugeFrame[i] = '\xFF';
    std::string badControl = good;
    badControl[13 + 3 * 256 + 2] = 5;  // the block's length
    std::string badFlags = good;
    badFlags[10] = 0;  // no global table: its bytes are taken for records
    // A screen and a frame of 4 by 3, and neither a global nor a local table.
    const std::string noTable(
        "GIF89a\x04\0\x03\0\0\0\0"
        "\x2C\0\0\0\0\x04\0\x03\0\0"
        "\x02\x01\x44\0;",
        25);
    // Many tiny frames, each a page of the whole screen: far more pixels than the file holds.
    GifFile many;
    many.width = 4000;
    many.height = 4000;
    many.colors = {0, 0xFFFFFF};
    for (int i = 0; i < 40; ++i) many.frames.push_back(frame_of(i, 0, 1, 1, {1}));

    const Picture picture = random_picture(32, 32, 16);
    const std::string webp = webp_lossless(picture);
    std::string riffTooLong = webp;
    riffTooLong[4] = '\xF0';
    riffTooLong[5] = '\x10';
    std::string badChunk = webp;
    badChunk[16] = '\xFF';  // the VP8L chunk's size
    badChunk[17] = '\xFF';
    // An animation whose canvas its header makes 16384 by 16384 pixels.
    std::string hugeCanvas =
        webp_animation({random_bytes(8 * 8 * 4, 256, 20), random_bytes(8 * 8 * 4, 256, 21)}, 8, 8);
    EXPECT_EQ(hugeCanvas.substr(12, 4), "VP8X");
    for (size_t i = 24; i < 30; ++i)
        hugeCanvas[i] = i % 3 == 0 ? '\xFF' : (i % 3 == 1 ? '\x3F' : '\0');
    std::string damaged = webp_lossless(random_picture(64, 64, 17));
    for (size_t i = 40; i < damaged.size(); i += 7)
        damaged[i] = static_cast<char>(damaged[i] ^ 0x5A);

    struct Case {
        const char* what;
        std::string bytes;
        const char* reason;
    };
    const Case cases[] = {
        {"GIF cut inside the image data", good.substr(0, good.size() / 2), "truncated GIF"},
        {"GIF cut before the trailer", good.substr(0, good.size() - 1), "truncated GIF"},
        {"GIF screen of 65535 by 65535", hugeScreen, "GIF"},
        {"GIF frame of 65535 by 65535 pixels in a small file", hugeFrame, "decoding bomb"},
        {"GIF frames of one pixel each on a huge screen", gif_bytes(many), "decoding bomb"},
        {"GIF graphic control block of 5 bytes", badControl, "graphic control block"},
        {"GIF without a colour table", noTable, "no colour table"},
        {"GIF whose table is not there", badFlags, "bad GIF file"},
        {"GIF header only", "GIF89a", "GIF"},
        {"WebP cut short", webp.substr(0, webp.size() / 2), "WebP"},
        {"WebP RIFF longer than the file", riffTooLong, "WebP"},
        {"WebP chunk size beyond the file", badChunk, "WebP"},
        {"WebP header only", std::string("RIFF\x04\0\0\0WEBP", 12), "WebP"},
        {"lossless WebP with damaged data", damaged, "WebP"},
        {"WebP animation on a canvas of 16384 by 16384", hugeCanvas,
         "WebP image must be decoded whole here"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(file("bad"), c.bytes);
        const testing_support::CommandResult run =
            vr8pdf("-o " + quoted(file("bad.pdf")) + " " + quoted(file("bad")));
        EXPECT_NE(run.status, 0) << run.output;
        EXPECT_NE(run.status, -1) << run.output;
        EXPECT_TRUE(contains(run.output, c.reason)) << run.output;
        if (std::getenv("SHOW_REASONS") != nullptr)
            std::printf("%s: %s", c.what, run.output.c_str());
        EXPECT_FALSE(file_exists(file("bad.pdf")));
        std::remove(file("bad.pdf").c_str());
    }
}

}  // namespace
