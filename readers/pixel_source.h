// Pictures in the caller's memory as image sources: the rows are taken from
// that memory a block at a time, as the plug-in asks for them, never copied
// whole. The memory stays the caller's and must outlive the source, unchanged.
//
// A plane is laid out by byte strides from `data`, the address of the top-left
// pixel's first sample: sample c of pixel x in row y lies at
// data + y * rowStride + x * pixelStride + c * sampleStride. Strides may be
// negative (a flipped array), zero (a broadcast one) or larger than the packed
// size (a column slice, every other row): the views an array library makes of
// its memory. Nothing outside the bytes those strides and sizes reach is read.
//
// The picture is the one the PNM reader gives for the same pixels as a PGM,
// PPM or PBM file, and, for indices, the BMP reader for an 8-bit BMP with that
// colour table: the same header, colour table and rows, so that the plug-in
// writes the same bytes. Errors name the format "pixels".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "readers/image_source.h"

namespace reader {

enum class PixelKind {
    Gray8,          // one byte a pixel, 0 black to 255 white
    Rgb8,           // red, green and blue bytes, `sampleStride` apart
    Bilevel,        // one byte a pixel: 0 black, anything else white
    PackedBilevel,  // 8 pixels a byte, the first in the high bit, 1 white; a row's
                    // bytes follow one another (pixelStride unused)
    Indexed8,       // one byte a pixel, an index into `palette`
    Gray16,         // a 16-bit sample a pixel in this machine's byte order, 0 black
    Rgb16,  // red, green and blue 16-bit samples (this machine's order), `sampleStride` apart
};

struct PixelPlane {
    const uint8_t* data = nullptr;
    uint32_t width = 0;
    uint32_t height = 0;
    std::ptrdiff_t rowStride = 0;
    std::ptrdiff_t pixelStride = 0;   // unused for PackedBilevel
    std::ptrdiff_t sampleStride = 0;  // Rgb8 only
    PixelKind kind = PixelKind::Gray8;
    // Indexed8 only: 1 to 256 colours. A pixel whose index lies beyond them
    // fails the read of its row, naming the pixel.
    std::vector<RGBQUAD> palette;
    // Both directions; 0 when the picture has no resolution of its own.
    int32_t pixelsPerMeter = 0;
    // Gray8 and Rgb8 only: each pixel has one more sample, its alpha (0
    // transparent to 255 opaque, straight), `sampleStride` behind its last
    // colour sample (gray pixels then use `sampleStride` too).
    bool alpha = false;
    // Gray16 and Rgb16: rows of 16-bit samples (the plug-in's "DEEP_SAMPLES"
    // rows, big-endian) unless this asks for them scaled to 8 bits.
    bool eightBitSamples = false;
};

// The bytes a plane's sizes and strides reach: from data + lowest to
// data + lowest + bytes - 1 (lowest is 0 or negative).
struct PlaneExtent {
    std::ptrdiff_t lowest = 0;
    size_t bytes = 0;
};

// The extent of a plane of a checked size; false with `error` when the strides
// reach beyond what this address space can hold from `data`.
bool plane_extent(const PixelPlane& plane, PlaneExtent& extent, std::string& error);

// A source over the plane, or null with a one-line `error` when the plane is
// one the plug-in cannot take (no pixels, too large, strides that overflow, a
// colour table of none or more than 256 colours, or one for pixels without
// indices).
// Alpha is kept beside the rows as ReadOptions::keepAlpha says, or laid on white.
std::unique_ptr<ImageSource> open_pixels(const PixelPlane& plane, std::string& error,
                                         bool keepAlpha = false);

}  // namespace reader
