// Whether a page's alpha goes into the PDF as a soft mask: only alpha that is
// not opaque everywhere, and only for a picture whose coded alpha the plug-in
// can hold (encode/soft_mask.h). Every other page is read again with its alpha
// laid on white, so that it is the page the command makes with --flatten.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "readers/image_source.h"

namespace page_alpha {

// The plug-in's limit for a page with a mask, in pixels.
constexpr uint64_t kMaxMaskPixels = 64ull * 1024 * 1024;

// Opens the page again, its alpha kept or laid on white; null with `error`.
using Reopen =
    std::function<std::unique_ptr<reader::ImageSource>(bool keepAlpha, std::string& error)>;

struct Settled {
    // Null: the page goes as it is (with its alpha, or without any). Else the
    // page to send in its place, its alpha laid on white.
    std::unique_ptr<reader::ImageSource> flattened;
    std::string note;   // why, for the page's line; empty when the alpha was opaque
    std::string error;  // the page cannot be read
};

Settled settle(const reader::ImageSource& page, const Reopen& reopen);

// A colour that transparency is laid on, red, green, blue.
struct Background {
    uint8_t red = 255, green = 255, blue = 255;
    bool gray() const { return red == green && green == blue; }
    bool white() const { return red == 255 && green == 255 && blue == 255; }
};

// Opens the page again with its inks converted to RGB (as --to-rgb reads
// them), its alpha kept; null with `error`.
using ReopenAsRgb = std::function<std::unique_ptr<reader::ImageSource>(std::string& error)>;

// `page` (read with its alpha kept) with its alpha laid on `background`: its
// rows as the composite over that colour, without alpha. A gray page laid on a
// colour that is not gray becomes 24-bit RGB (48 for 16-bit samples), an
// indexed page 24-bit RGB. CMYK inks laid on white stay inks (white paper is
// no ink); on another colour the page is read again as RGB by `asRgb` and
// that is laid on the colour. A page without alpha is given back as it is.
std::unique_ptr<reader::ImageSource> laid_on(std::unique_ptr<reader::ImageSource> page,
                                             Background background, const ReopenAsRgb& asRgb = {});

// "white", "black", "gray" or "#RRGGBB" (either case); false for anything else.
bool parse_background(std::string_view text, Background& background);

// The bytes a row of alpha takes in the host's layout.
inline uint32_t alpha_row_size(int32_t width) {
    return reader::bitmap_row_size(width, 8);
}

}  // namespace page_alpha
