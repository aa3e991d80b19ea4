// Pictures stored in another orientation than they are shown: the eight values
// of EXIF's (and TIFF's) Orientation tag, 1 upright, 2 mirrored, 3 turned half
// round, 4 flipped, 5 to 8 turned a quarter (and mirrored for 5 and 7).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "readers/image_source.h"

namespace reader {

// The Orientation tag (274) of the first directory of an EXIF block: TIFF
// structured data, with or without JPEG's "Exif\0\0" in front. 0 when it has
// none, or the block is malformed, or the value is not 1 to 8.
int exif_orientation(const uint8_t* block, size_t size);

// True when the orientation turns the picture a quarter, so that the page is as
// wide as the stored picture is high.
inline bool swaps_sides(int orientation) {
    return orientation >= 5 && orientation <= 8;
}

// True for the two orientations that only take the rows in the other order
// (turned half round, flipped upside down): a source that can yield its rows
// from the bottom up lets them stream.
inline bool reverses_rows(int orientation) {
    return orientation == 3 || orientation == 4;
}

// Bytes the picture (and its alpha, where it has any) is held in while it is
// turned or flipped, 0 when rows can go through one at a time (1, 2 and no
// orientation, and 3 and 4 when the rows come bottom-up already).
uint64_t orientation_buffer_bytes(const ImageInfo& stored, int orientation,
                                  bool rowsReversed = false);

// Whether a picture of `width` by `height` pixels in rows of `bitCount` bits may
// keep its alpha when it is turned by `orientation`: held whole, the picture and
// its alpha must fit kMaxBufferedBytes beside the `heldBeside` bytes its reader
// holds meanwhile. One that does not has its alpha laid on white, as before,
// and is held without it.
bool turn_keeps_alpha(uint32_t width, uint32_t height, uint16_t bitCount, int orientation,
                      bool rowsReversed, uint64_t heldBeside);

// The source that shows `stored` as `orientation` says, with a note naming the
// tag (`tagName`, "EXIF" or "TIFF"); `stored` itself for orientation 1 and for
// values that are not orientations. The rows of `stored` come as the file
// stores them, or, with `rowsReversed` (for orientations 3 and 4 only), from
// the bottom row up. Null with a one-line `error` when the picture must be held
// whole and is larger than kMaxBufferedBytes.
std::unique_ptr<ImageSource> oriented_source(std::unique_ptr<ImageSource> stored, int orientation,
                                             const char* tagName, std::string& error,
                                             bool rowsReversed = false);

}  // namespace reader
