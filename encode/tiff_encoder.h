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
    // The same coder fed the same rows into a buffer of its own, which tells
    // how many coded bytes libtiff holds (tiff_encoder.cpp).
    TIFF* twin;
    uint8_t* twinCodedBuffer;
    size_t codedBufferSize;    // of each buffer, as libtiff is told
    size_t codedBytes;         // complete coded bytes in tiffCodedBuffer, not yet handed over
    bool codingRows;           // a row is being coded: libtiff must not flush now
};

inline TiffState& tiff_state(ExportSession& session) { return encoder_state<TiffState>(session); }
