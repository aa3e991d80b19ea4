// Where the picture lands: the page's box, the picture's place and size on it
// and the page's turn, from the picture's size in points (page_extent) and the
// host's page geometry options (core/geometry_options.h). Without the options
// the page is the picture's size and every number is the whole one it has
// always been.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/session.h"

// The picture's size in whole points at its resolution (at least 72 dots per
// inch), as the page has always shown it.
struct PageExtent {
    long width;
    long height;
};
PageExtent page_extent(const ExportSession& session);

// Lengths in ten-thousandths of a point.
struct PageLayout {
    int64_t boxWidth, boxHeight;
    int64_t imageX, imageY, imageWidth, imageHeight;
    int32_t rotate;  // 0: no /Rotate entry
};

PageLayout page_layout(const ExportSession& session);

// The PDF real number for `units` ten-thousandths: at most four decimals, no
// exponent, no trailing zeros, a whole number as an integer. `text` takes at
// least kRealTextCapacity bytes.
inline constexpr size_t kRealTextCapacity = 24;
void format_pdf_real(int64_t units, char* text);

// "/MediaBox [0 0 W H]\r", then "/Rotate R\r" when the page is turned.
bool write_page_box(ExportSession& session, const PageLayout& layout);

// The page's content stream text: "q\rW 0 0 H X Y cm\r/Im0 Do\rQ". Its length, or
// -1 when `capacity` cannot take it.
int format_page_description(const PageLayout& layout, char* text, size_t capacity);
