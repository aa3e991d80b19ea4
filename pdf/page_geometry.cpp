/*
 * Turns the bitmap's pixel size and resolution, together with the lengths the host gave, into the
 * PDF text that sizes the page and places the picture. The extent in whole points is scaled to
 * ten-thousandths and fills the gaps in the host's geometry. The resulting layout feeds both the
 * page's box entries and its content stream, whose lengths go through one number formatter.
 */
#include "pdf/page_geometry.h"

#include <cstdio>

#include "pdf/output.h"
#include "vr8pdf/geometry_limits.h"

namespace {

// The flag decides, not the value: a given length of 0 stands.
int64_t given_or(const GeometryLength& length, int64_t fallback) {
    return length.given ? length.units : fallback;
}

}  // namespace

PageExtent page_extent(const ExportSession& session) {
    const long xResolution = dots_per_inch(session.image.header.biXPelsPerMeter);
    const long yResolution = dots_per_inch(session.image.header.biYPelsPerMeter);
    // The product is computed in 64 bits: the width of a supported image times 72
    // may exceed 32 bits, and the quotient is what the page shows.
    const double width =
        static_cast<double>(static_cast<int64_t>(session.image.header.biWidth) * 72) /
        static_cast<double>(xResolution);
    const double height =
        static_cast<double>(static_cast<int64_t>(session.image.header.biHeight) * 72) /
        static_cast<double>(yResolution);
    // The casts drop the fraction: 1001 pixels at 300 dots per inch are 240.24 points and give
    // 240.
    return {static_cast<long>(width), static_cast<long>(height)};
}

PageLayout page_layout(const ExportSession& session) {
    const PageExtent extent = page_extent(session);
    const int64_t width = static_cast<int64_t>(extent.width) * kGeometryUnitsPerPoint;
    const int64_t height = static_cast<int64_t>(extent.height) * kGeometryUnitsPerPoint;
    const PageGeometry& geometry = session.geometry;
    PageLayout layout{};
    // Each fallback stands alone: a given page size neither scales nor centres the picture, which
    // keeps its own size at 0, 0.
    layout.boxWidth = given_or(geometry.pageWidth, width);
    layout.boxHeight = given_or(geometry.pageHeight, height);
    layout.imageX = given_or(geometry.imageX, 0);
    layout.imageY = given_or(geometry.imageY, 0);
    layout.imageWidth = given_or(geometry.imageWidth, width);
    layout.imageHeight = given_or(geometry.imageHeight, height);
    layout.rotate = geometry.rotateGiven ? geometry.rotate : 0;
    return layout;
}

void format_pdf_real(int64_t units, char* text) {
    const bool negative = units < 0;
    // Lengths are bounded far below the ends of 64 bits: negation is safe.
    const uint64_t magnitude = static_cast<uint64_t>(negative ? -units : units);
    const auto whole = static_cast<unsigned long long>(magnitude / kGeometryUnitsPerPoint);
    auto fraction = static_cast<unsigned>(magnitude % kGeometryUnitsPerPoint);
    const char* sign = negative && magnitude != 0 ? "-" : "";
    if (fraction == 0) {
        // The capacity holds the longest length the bounds allow.
        (void)std::snprintf(text, kRealTextCapacity, "%s%llu", sign, whole);
        return;
    }
    // The fraction is not zero here, or this loop would not end. Padding to `digits` keeps leading
    // zeros: 10050 units leave 50, cut to 5 with three digits, hence "1.005".
    int digits = 4;
    while (fraction % 10 == 0) {
        fraction /= 10;
        --digits;
    }
    (void)std::snprintf(text, kRealTextCapacity, "%s%llu.%0*u", sign, whole, digits, fraction);
}

bool write_page_box(ExportSession& session, const PageLayout& layout) {
    char width[kRealTextCapacity], height[kRealTextCapacity];
    format_pdf_real(layout.boxWidth, width);
    format_pdf_real(layout.boxHeight, height);
    // Two texts of at most 23 characters make a line of 64, within the capacity that would cut it.
    if (!write_formatted(session, "/MediaBox [0 0 %s %s]\r", kPageLineCapacity, width, height))
        return false;
    if (layout.rotate == 0) return true;
    return write_formatted(session, "/Rotate %ld\r", kLineCapacity,
                           static_cast<long>(layout.rotate));
}

int format_page_description(const PageLayout& layout, char* text, size_t capacity) {
    char width[kRealTextCapacity], height[kRealTextCapacity], x[kRealTextCapacity],
        y[kRealTextCapacity];
    format_pdf_real(layout.imageWidth, width);
    format_pdf_real(layout.imageHeight, height);
    format_pdf_real(layout.imageX, x);
    format_pdf_real(layout.imageY, y);
    // An image fills the unit square, so the matrix scales it to its size and then moves it; q and
    // Q confine that change.
    const int length = std::snprintf(text, capacity, "q\r%s 0 0 %s %s %s cm\r/Im%lu Do\rQ", width,
                                     height, x, y, 0UL);
    // snprintf returns the length it needed without the final zero, so a length equal to
    // `capacity` already means lost text.
    if (length < 0 || static_cast<size_t>(length) >= capacity) return -1;
    return length;
}
