// CCITT Group 3 and 4, LZW and RunLength (PackBits) through libtiff, used as a
// strip coder.
#pragma once

#include <cstdint>

#include <tiffio.h>

#include "encode/encoder.h"

struct TiffState {
    TIFF* tiff;
    int32_t tiffBytes;         // bytes of the TIFF file's own structure, counted only
    uint8_t* tiffCodedBuffer;  // libtiff's coded-byte buffer, ours for the export
    uint8_t* tiffRowBuffer;    // the 24-bit row copy in red, green, blue order
};

inline TiffState& tiff_state(ExportSession& session) { return encoder_state<TiffState>(session); }
