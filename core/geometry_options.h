// The page geometry options of this plug-in's own: a host that does not know
// them never sends them, and its pages keep the picture's size in whole points.
//
//   "PAGE_WIDTH", "PAGE_HEIGHT"    the page's box (/MediaBox), in points
//   "IMAGE_X", "IMAGE_Y"           the picture's lower-left corner on it
//   "IMAGE_WIDTH", "IMAGE_HEIGHT"  the size the picture is drawn at
//   "PAGE_ROTATE"                  /Rotate: 0, 90, 180 or 270
//
// Lengths are real numbers as text ("595.28", "-12.5") or whole points as a
// number (kinds 0x04, 0x08, 0x10); a text is rounded to four decimals. An
// option that is present but is no such number, is not finite, is not positive
// where a size is asked, or lies beyond 14,400 points refuses the export.
#pragma once

#include <cstdint>

#include "vrxdl.h"

struct GeometryLength {
    bool given;
    int64_t units;  // ten-thousandths of a point
};

struct PageGeometry {
    GeometryLength pageWidth, pageHeight;
    GeometryLength imageX, imageY;
    GeometryLength imageWidth, imageHeight;
    bool rotateGiven;
    int32_t rotate;  // degrees, clockwise as the page is shown
};

// False when an option present in `list` cannot be taken; `geometry` is then
// not to be used. Absent options stay not given.
bool read_page_geometry(const OptionList* list, PageGeometry& geometry);

// A real number of the text `bytes` (up to its first zero, within `length`):
// blanks, an optional sign, digits with at most one decimal point, blanks. In
// ten-thousandths of a point, rounded half away from zero; false for anything
// else or a value beyond the geometry's bound.
bool parse_geometry_text(const uint8_t* bytes, uint32_t length, int64_t& units);
