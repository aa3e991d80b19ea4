// The page geometry a host may ask for through the plug-in's own options
// ("PAGE_WIDTH" and the rest, core/geometry_options.cpp), shared with the command
// that checks its flags against the same limits.
#pragma once

#include <cstdint>

// Lengths are kept in ten-thousandths of a point: PDF real numbers are written
// with at most four decimals, and whole units keep every build's bytes alike.
inline constexpr int64_t kGeometryUnitsPerPoint = 10000;

// The largest page side PDF allows without a user unit (200 inches), also the
// bound of every other length and position of the page.
inline constexpr int64_t kMaxPageSidePoints = 14400;
inline constexpr int64_t kMaxGeometryUnits = kMaxPageSidePoints * kGeometryUnitsPerPoint;

// A real-number text longer than this is not a length.
inline constexpr uint32_t kGeometryTextCapacity = 32;

// Resolution in dots per inch from pixels per meter, at least 72: what a page's
// size in points follows from, for the plug-in and for the command that lays
// pages out on paper.
inline long dots_per_inch(int32_t pixelsPerMeter) {
    if (pixelsPerMeter == 0) return 72;
    const double d = pixelsPerMeter * 0.0254000508001016;
    // Truncation toward zero, then rounding half up, as the resolution has always
    // been derived; negative or huge values end up at the 72 dpi floor or clamp.
    if (!(d < 2147483647.0)) return 2147483647L;
    long r = static_cast<long>(d);
    if (d - static_cast<double>(r) >= 0.5) ++r;
    return r > 72 ? r : 72;
}
