// The page geometry a host may ask for through the plug-in's own options
// ("PAGE_WIDTH" and the rest, core/geometry_options.h), shared with the command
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
