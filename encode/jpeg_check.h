// Whether a PDF page can carry a JPEG file unchanged behind /DCTDecode:
// libjpeg reads it within `length` bytes, its tables, scans and entropy-coded
// data up to the end marker, without a sign of damage, and the frame is of a
// kind every PDF reader decodes. It allocates only libjpeg's decoder: one row
// of blocks for a sequential frame, the frame's coefficients for a
// progressive one (fuzzed as it is).
#pragma once

#include <cstddef>
#include <cstdint>

enum class JpegVerdict {
    Carried,      // a frame every PDF reader decodes
    Malformed,    // markers, segments or lengths that do not hold together
    Unsupported,  // well formed, but of a kind PDF readers do not take
};

struct JpegFrame {
    uint32_t width;
    uint32_t height;
    uint32_t components;  // 1, 3 or 4 (CMYK)
    bool progressive;
    // The colour transform a reader must apply: for three components 1 for
    // YCbCr (what readers assume without being told), 0 for RGB samples; for
    // four, 1 for YCCK, 0 for CMYK samples.
    int32_t colorTransform;
    // Four components behind an Adobe marker: inks stored inverted, as
    // Photoshop writes them (0 is full ink).
    bool inverted;
    size_t length;  // the bytes up to and including the end marker
};

JpegVerdict check_jpeg(const uint8_t* data, size_t length, JpegFrame* frame);
