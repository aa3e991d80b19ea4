#include "bench/images.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "host/host.h"

namespace bench {
namespace {

constexpr double kPi = 3.14159265358979323846;

// A small deterministic generator: the pictures must not depend on the
// standard library's distributions, which differ between implementations.
struct Random {
    uint32_t state;
    uint32_t next() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
    // 0 <= result < bound
    uint32_t below(uint32_t bound) { return next() % bound; }
    double unit() { return static_cast<double>(next() >> 8) / 16777216.0; }
};

uint8_t clamp_byte(double value) {
    return static_cast<uint8_t>(std::clamp(value, 0.0, 255.0));
}

// ---- Photo ------------------------------------------------------------------

struct Blob {
    double cx, cy, rx, ry;  // in units of the image's width and height
    double r, g, b;
};

const Blob kBlobs[] = {
    {0.22, 0.35, 0.12, 0.16, 230, 200, 60},  {0.70, 0.30, 0.18, 0.10, 240, 240, 245},
    {0.55, 0.72, 0.20, 0.12, 150, 40, 30},   {0.85, 0.80, 0.09, 0.14, 40, 80, 160},
    {0.12, 0.82, 0.10, 0.07, 200, 120, 170},
};

// What one row of the photo needs that depends on x alone.
struct PhotoColumns {
    std::vector<double> u, texture, horizon;
};

PhotoColumns photo_columns(uint32_t width) {
    PhotoColumns columns;
    columns.u.resize(width);
    columns.texture.resize(width);
    columns.horizon.resize(width);
    for (uint32_t x = 0; x < width; ++x) {
        const double u = (x + 0.5) / width;
        columns.u[x] = u;
        columns.texture[x] = std::sin(2 * kPi * 37 * u);
        columns.horizon[x] = 0.62 + 0.05 * std::sin(6 * u) + 0.02 * std::sin(23 * u);
    }
    return columns;
}

// One top-down row of red, green, blue bytes.
void photo_row(const PhotoColumns& columns, uint32_t y, uint32_t height, uint8_t* rgb) {
    const auto width = static_cast<uint32_t>(columns.u.size());
    const double v = (y + 0.5) / height;
    const double rowTexture = std::sin(2 * kPi * 23 * v);
    Random noise{0x9E3779B9u ^ (y * 2654435761u) ^ 1u};
    for (uint32_t x = 0; x < width; ++x) {
        const double u = columns.u[x];
        double r, g, b;
        if (v < columns.horizon[x]) {  // sky
            r = 90 + 100 * v;
            g = 140 + 60 * v;
            b = 225 - 110 * v;
        } else {  // ground: fields with a coarse pattern
            const double field = 0.5 + 0.5 * columns.texture[x] * rowTexture;
            r = 70 + 50 * field + 40 * v;
            g = 100 + 40 * field;
            b = 40 + 20 * field;
        }
        for (const Blob& blob : kBlobs) {
            const double dx = (u - blob.cx) / blob.rx, dy = (v - blob.cy) / blob.ry;
            const double d = dx * dx + dy * dy;
            if (d < 1) {
                const double shade = 0.55 + 0.45 * (1 - d) - 0.25 * dx;
                r = blob.r * shade;
                g = blob.g * shade;
                b = blob.b * shade;
            }
        }
        const double grain = static_cast<double>(noise.below(9)) - 4;
        rgb[3 * x] = clamp_byte(r + grain);
        rgb[3 * x + 1] = clamp_byte(g + grain);
        rgb[3 * x + 2] = clamp_byte(b + grain);
    }
}

void fill_photo(Image& image) {
    const PhotoColumns columns = photo_columns(image.width);
    std::vector<uint8_t> rgb(3 * static_cast<size_t>(image.width));
    for (uint32_t y = 0; y < image.height; ++y) {
        photo_row(columns, y, image.height, rgb.data());
        uint8_t* row = image.rows.data() + static_cast<size_t>(y) * image.stride;
        for (uint32_t x = 0; x < image.width; ++x) {
            row[3 * x] = rgb[3 * x + 2];
            row[3 * x + 1] = rgb[3 * x + 1];
            row[3 * x + 2] = rgb[3 * x];
        }
    }
}

// ---- Indexed ----------------------------------------------------------------

// 8 levels of red, 8 of green, 4 of blue: index = red * 32 + green * 4 + blue.
constexpr uint32_t kRedLevels = 8, kGreenLevels = 8, kBlueLevels = 4;

std::vector<RGBQUAD> colour_cube() {
    std::vector<RGBQUAD> palette(256);
    for (uint32_t i = 0; i < 256; ++i) {
        RGBQUAD& entry = palette[i];
        entry.rgbRed = static_cast<uint8_t>((i >> 5) * 255 / (kRedLevels - 1));
        entry.rgbGreen = static_cast<uint8_t>(((i >> 2) & 7) * 255 / (kGreenLevels - 1));
        entry.rgbBlue = static_cast<uint8_t>((i & 3) * 255 / (kBlueLevels - 1));
        entry.rgbReserved = 0;
    }
    return palette;
}

uint32_t dithered_level(uint8_t value, uint32_t levels, uint32_t threshold) {
    // threshold 0..15 of a 4 by 4 ordered dither
    const double scaled = value * (levels - 1) / 255.0 + (threshold + 0.5) / 16.0 - 0.5;
    return static_cast<uint32_t>(
        std::clamp(std::lround(scaled), 0L, static_cast<long>(levels - 1)));
}

void fill_indexed(Image& image) {
    static const uint32_t kBayer[4][4] = {
        {0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
    const PhotoColumns columns = photo_columns(image.width);
    std::vector<uint8_t> rgb(3 * static_cast<size_t>(image.width));
    for (uint32_t y = 0; y < image.height; ++y) {
        photo_row(columns, y, image.height, rgb.data());
        uint8_t* row = image.rows.data() + static_cast<size_t>(y) * image.stride;
        for (uint32_t x = 0; x < image.width; ++x) {
            const uint32_t t = kBayer[y & 3][x & 3];
            const uint32_t r = dithered_level(rgb[3 * x], kRedLevels, t);
            const uint32_t g = dithered_level(rgb[3 * x + 1], kGreenLevels, t);
            const uint32_t b = dithered_level(rgb[3 * x + 2], kBlueLevels, t);
            row[x] = static_cast<uint8_t>(r * 32 + g * 4 + b);
        }
    }
}

// ---- Text -------------------------------------------------------------------

// Sizes of 10-point type on 12-point lines at 600 dots per inch; other page
// widths scale them.
struct TypeMetrics {
    double scale;
    int32_t xHeight, ascender, descender, stroke, space, linePitch, margin;
};

TypeMetrics type_metrics(uint32_t width) {
    const double s = width / 4960.0;
    auto px = [s](double value) {
        return std::max<int32_t>(1, static_cast<int32_t>(std::lround(value * s)));
    };
    return {s, px(42), px(62), px(20), px(6), px(22), px(100), px(600)};
}

// Ink of one glyph, one byte a pixel; the baseline is row `ascender`.
struct Glyph {
    int32_t width = 0, height = 0;
    std::vector<uint8_t> ink;
};

struct Stroke {
    enum Shape { Line, Ring } shape;
    double x0, y0, x1, y1;  // a segment, or a ring's bounding box
};

double segment_distance(double px, double py, const Stroke& s) {
    const double dx = s.x1 - s.x0, dy = s.y1 - s.y0;
    const double length = dx * dx + dy * dy;
    double t = length > 0 ? ((px - s.x0) * dx + (py - s.y0) * dy) / length : 0;
    t = std::clamp(t, 0.0, 1.0);
    const double ex = s.x0 + t * dx - px, ey = s.y0 + t * dy - py;
    return std::sqrt(ex * ex + ey * ey);
}

double ring_distance(double px, double py, const Stroke& s) {
    const double cx = (s.x0 + s.x1) / 2, cy = (s.y0 + s.y1) / 2;
    const double rx = std::max(1.0, (s.x1 - s.x0) / 2), ry = std::max(1.0, (s.y1 - s.y0) / 2);
    const double dx = (px - cx) / rx, dy = (py - cy) / ry;
    return std::fabs(std::sqrt(dx * dx + dy * dy) - 1) * std::min(rx, ry);
}

// Letter-like shapes made of stems, bowls, bars and diagonals in the x-height,
// ascender and descender zones.
std::vector<Stroke> glyph_strokes(Random& random, const TypeMetrics& m, double width) {
    const double base = m.ascender, top = m.ascender - m.xHeight, asc = 0,
                 desc = base + m.descender;
    const double half = m.stroke / 2.0, left = half + 1, right = width - half - 1;
    std::vector<Stroke> strokes;
    switch (random.below(8)) {
        case 0:  // o
            strokes.push_back({Stroke::Ring, left, top, right, base});
            break;
        case 1:  // l
            strokes.push_back({Stroke::Line, width / 2, asc, width / 2, base});
            break;
        case 2:  // n
            strokes.push_back({Stroke::Line, left, top, left, base});
            strokes.push_back({Stroke::Line, right, top + m.xHeight / 3.0, right, base});
            strokes.push_back(
                {Stroke::Line, left, top + m.xHeight / 4.0, right, top + m.xHeight / 3.0});
            break;
        case 3:  // p or d
            strokes.push_back({Stroke::Ring, left, top, right, base});
            if (random.below(2) != 0)
                strokes.push_back({Stroke::Line, left, top, left, desc});
            else
                strokes.push_back({Stroke::Line, right, asc, right, base});
            break;
        case 4:  // e
            strokes.push_back({Stroke::Ring, left, top, right, base});
            strokes.push_back({Stroke::Line, left, (top + base) / 2, right, (top + base) / 2});
            break;
        case 5:  // v
            strokes.push_back({Stroke::Line, left, top, width / 2, base});
            strokes.push_back({Stroke::Line, width / 2, base, right, top});
            break;
        case 6:  // t
            strokes.push_back({Stroke::Line, width / 2, asc + m.xHeight / 3.0, width / 2, base});
            strokes.push_back({Stroke::Line, left, top, right, top});
            break;
        default:  // capital: stem, bar and bowl of cap height
            strokes.push_back({Stroke::Line, left, asc, left, base});
            strokes.push_back({Stroke::Line, left, asc, right, asc});
            strokes.push_back({Stroke::Ring, left, asc, right, (asc + base) / 2});
            break;
    }
    return strokes;
}

Glyph render_glyph(Random& random, const TypeMetrics& m) {
    Glyph glyph;
    glyph.width = std::max<int32_t>(2, static_cast<int32_t>((24 + random.below(26)) * m.scale));
    glyph.height = m.ascender + m.descender + 1;
    glyph.ink.assign(static_cast<size_t>(glyph.width) * glyph.height, 0);
    const std::vector<Stroke> strokes = glyph_strokes(random, m, glyph.width);
    const double half = std::max(0.5, m.stroke / 2.0);
    for (int32_t y = 0; y < glyph.height; ++y)
        for (int32_t x = 0; x < glyph.width; ++x)
            for (const Stroke& s : strokes) {
                const double d =
                    s.shape == Stroke::Line ? segment_distance(x, y, s) : ring_distance(x, y, s);
                if (d <= half) {
                    glyph.ink[static_cast<size_t>(y) * glyph.width + x] = 1;
                    break;
                }
            }
    return glyph;
}

// Ink is a cleared bit: entry 0 of the table is black.
void stamp(Image& image, const Glyph& glyph, int32_t left, int32_t top) {
    for (int32_t y = 0; y < glyph.height; ++y) {
        const int32_t row = top + y;
        if (row < 0 || row >= static_cast<int32_t>(image.height)) continue;
        uint8_t* bits = image.rows.data() + static_cast<size_t>(row) * image.stride;
        for (int32_t x = 0; x < glyph.width; ++x) {
            const int32_t column = left + x;
            if (column < 0 || column >= static_cast<int32_t>(image.width)) continue;
            if (glyph.ink[static_cast<size_t>(y) * glyph.width + x] != 0)
                bits[column >> 3] =
                    static_cast<uint8_t>(bits[column >> 3] & ~(0x80u >> (column & 7)));
        }
    }
}

void fill_text(Image& image) {
    std::fill(image.rows.begin(), image.rows.end(), uint8_t{0xFF});
    const TypeMetrics m = type_metrics(image.width);
    Random random{20240601u};
    std::vector<Glyph> font;
    for (int i = 0; i < 48; ++i) font.push_back(render_glyph(random, m));
    const int32_t right = static_cast<int32_t>(image.width) - m.margin;
    const int32_t bottom = static_cast<int32_t>(image.height) - m.margin;
    int32_t top = m.margin;
    while (top + m.linePitch <= bottom) {
        const uint32_t lines = 4 + random.below(6);
        for (uint32_t line = 0; line < lines && top + m.linePitch <= bottom; ++line) {
            // The last line of a paragraph stops short.
            const int32_t end = line + 1 == lines
                                    ? m.margin + static_cast<int32_t>((right - m.margin) *
                                                                      (0.3 + 0.6 * random.unit()))
                                    : right;
            int32_t x = m.margin;
            for (;;) {
                const uint32_t letters = 1 + random.below(9);
                std::vector<const Glyph*> word;
                int32_t wordWidth = 0;
                for (uint32_t i = 0; i < letters; ++i) {
                    word.push_back(&font[random.below(static_cast<uint32_t>(font.size()))]);
                    wordWidth += word.back()->width + m.stroke;
                }
                if (x + wordWidth > end) break;
                for (const Glyph* glyph : word) {
                    stamp(image, *glyph, x, top);
                    x += glyph->width + m.stroke;
                }
                x += m.space;
            }
            top += m.linePitch;
        }
        top += m.linePitch / 2;
    }
}

// ---- Render -----------------------------------------------------------------

// Wide soft glows over a vertical gradient, as a rendered desktop background
// is: smooth everywhere, its 8-bit steps broken up by a dither of one level.
void fill_render(Image& image) {
    struct Glow {
        double cx, cy, radius, r, g, b;
    };
    const Glow glows[] = {{0.25, 0.30, 0.45, 120, 40, 160},
                          {0.80, 0.65, 0.55, 20, 110, 170},
                          {0.55, 0.95, 0.35, 200, 90, 40}};
    Random dither{0x2545F491u};
    for (uint32_t y = 0; y < image.height; ++y) {
        const double v = (y + 0.5) / image.height;
        uint8_t* row = image.rows.data() + static_cast<size_t>(y) * image.stride;
        for (uint32_t x = 0; x < image.width; ++x) {
            const double u = (x + 0.5) / image.width;
            double r = 20 + 30 * v, g = 24 + 40 * v, b = 60 + 80 * v;
            for (const Glow& glow : glows) {
                const double dx = (u - glow.cx) * image.width / image.height, dy = v - glow.cy;
                const double weight = std::exp(-(dx * dx + dy * dy) / (glow.radius * glow.radius));
                r += glow.r * weight;
                g += glow.g * weight;
                b += glow.b * weight;
            }
            const double step = dither.unit() - 0.5;
            row[3 * x] = clamp_byte(b + step);
            row[3 * x + 1] = clamp_byte(g + step);
            row[3 * x + 2] = clamp_byte(r + step);
        }
    }
}

// ---- Screen -----------------------------------------------------------------

// A desktop of flat colour with windows: a title bar, a lighter body holding
// lines of short dark marks (the text), and a taskbar along the bottom. A
// palette of 16 entries, as a screenshot saved in 8 bits keeps few colours.
std::vector<RGBQUAD> screen_palette() {
    static const uint8_t kColours[16][3] = {
        {0, 0, 0},       {255, 255, 255}, {32, 80, 140},  {240, 240, 240},
        {200, 200, 200}, {60, 60, 60},    {0, 120, 215},  {230, 230, 250},
        {120, 120, 120}, {255, 200, 0},   {200, 40, 40},  {40, 160, 80},
        {20, 20, 30},    {250, 250, 235}, {90, 140, 200}, {170, 170, 180}};
    std::vector<RGBQUAD> palette(256, RGBQUAD{0, 0, 0, 0});
    for (uint32_t i = 0; i < 16; ++i)
        palette[i] = RGBQUAD{kColours[i][2], kColours[i][1], kColours[i][0], 0};
    return palette;
}

void fill_rectangle(Image& image, int64_t left, int64_t top, int64_t right, int64_t bottom,
                    uint8_t colour) {
    left = std::max<int64_t>(left, 0);
    top = std::max<int64_t>(top, 0);
    right = std::min<int64_t>(right, image.width);
    bottom = std::min<int64_t>(bottom, image.height);
    for (int64_t y = top; y < bottom; ++y)
        if (right > left)
            std::memset(image.rows.data() + static_cast<size_t>(y) * image.stride + left, colour,
                        static_cast<size_t>(right - left));
}

void fill_screen(Image& image) {
    const int64_t w = image.width, h = image.height;
    const double width = image.width, height = image.height;
    const int64_t unit = std::max<int64_t>(1, h / 90);  // a line of text
    fill_rectangle(image, 0, 0, w, h, 2);
    Random random{0x51ED270Bu};
    const double windows[4][4] = {{0.04, 0.06, 0.52, 0.70},
                                  {0.40, 0.12, 0.95, 0.86},
                                  {0.10, 0.50, 0.45, 0.92},
                                  {0.60, 0.04, 0.90, 0.40}};
    for (const auto& window : windows) {
        const auto left = static_cast<int64_t>(window[0] * width);
        const auto top = static_cast<int64_t>(window[1] * height);
        const auto right = static_cast<int64_t>(window[2] * width);
        const auto bottom = static_cast<int64_t>(window[3] * height);
        fill_rectangle(image, left - 1, top - 1, right + 1, bottom + 1, 8);
        fill_rectangle(image, left, top, right, top + 2 * unit, 6);
        fill_rectangle(image, left, top + 2 * unit, right, bottom, random.below(2) == 0 ? 1 : 13);
        for (int64_t line = top + 3 * unit; line + unit <= bottom - unit; line += 3 * unit / 2) {
            int64_t x = left + unit;
            const int64_t end =
                right - unit -
                static_cast<int64_t>(
                    random.below(static_cast<uint32_t>(std::max<int64_t>(1, (right - left) / 3))));
            while (x < end) {
                const int64_t word = unit / 2 * (1 + random.below(8));
                for (int64_t letter = x; letter < std::min(x + word, end); letter += unit / 2 + 1)
                    fill_rectangle(image, letter, line + static_cast<int64_t>(random.below(3)),
                                   letter + unit / 2 - 1, line + unit,
                                   random.below(9) == 0 ? 6 : 12);
                x += word + unit / 2;
            }
        }
    }
    fill_rectangle(image, 0, h - 3 * unit, w, h, 12);
    for (int64_t icon = unit; icon + 2 * unit < w / 3; icon += 3 * unit)
        fill_rectangle(image, icon, h - 5 * unit / 2, icon + 2 * unit, h - unit / 2,
                       static_cast<uint8_t>(9 + random.below(6)));
}

}  // namespace

bool parse_image_kind(const std::string& word, ImageKind& kind) {
    if (word == "photo")
        kind = ImageKind::Photo;
    else if (word == "indexed")
        kind = ImageKind::Indexed;
    else if (word == "text")
        kind = ImageKind::Text;
    else if (word == "render")
        kind = ImageKind::Render;
    else if (word == "screen")
        kind = ImageKind::Screen;
    else
        return false;
    return true;
}

const char* image_kind_name(ImageKind kind) {
    switch (kind) {
        case ImageKind::Photo:
            return "photo";
        case ImageKind::Indexed:
            return "indexed";
        case ImageKind::Render:
            return "render";
        case ImageKind::Screen:
            return "screen";
        default:
            return "text";
    }
}

Image make_image(ImageKind kind, uint32_t width, uint32_t height) {
    Image image;
    image.kind = kind;
    image.width = width;
    image.height = height;
    image.bitCount = kind == ImageKind::Photo || kind == ImageKind::Render ? 24
                     : kind == ImageKind::Text                             ? 1
                                                                           : 8;
    image.stride = host::row_size(static_cast<int32_t>(width), image.bitCount);
    image.rows.assign(static_cast<size_t>(image.stride) * height, 0);
    switch (kind) {
        case ImageKind::Photo:
            fill_photo(image);
            break;
        case ImageKind::Indexed:
            image.palette = colour_cube();
            fill_indexed(image);
            break;
        case ImageKind::Text:
            image.palette = {RGBQUAD{0, 0, 0, 0}, RGBQUAD{255, 255, 255, 0}};
            fill_text(image);
            break;
        case ImageKind::Render:
            fill_render(image);
            break;
        case ImageKind::Screen:
            image.palette = screen_palette();
            fill_screen(image);
            break;
    }
    return image;
}

std::vector<uint8_t> bottom_up_rows(const Image& image) {
    std::vector<uint8_t> rows(image.rows.size());
    for (uint32_t y = 0; y < image.height; ++y)
        std::memcpy(rows.data() + static_cast<size_t>(image.height - 1 - y) * image.stride,
                    image.rows.data() + static_cast<size_t>(y) * image.stride, image.stride);
    return rows;
}

uint32_t library_row_size(const Image& image) {
    return (image.width * image.bitCount + 7) / 8;
}

void library_row(const Image& image, uint32_t y, uint8_t* to) {
    const uint8_t* from = image.rows.data() + static_cast<size_t>(y) * image.stride;
    if (image.bitCount != 24) {
        std::memcpy(to, from, library_row_size(image));
        return;
    }
    for (uint32_t x = 0; x < image.width; ++x) {
        to[3 * x] = from[3 * x + 2];
        to[3 * x + 1] = from[3 * x + 1];
        to[3 * x + 2] = from[3 * x];
    }
}

std::vector<uint8_t> library_rows(const Image& image) {
    const uint32_t size = library_row_size(image);
    std::vector<uint8_t> rows(static_cast<size_t>(size) * image.height);
    for (uint32_t y = 0; y < image.height; ++y)
        library_row(image, y, rows.data() + static_cast<size_t>(y) * size);
    return rows;
}

}  // namespace bench
