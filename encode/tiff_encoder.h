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
    uint8_t* tiffRowBuffer;    // the 24-bit row copy in red, green, blue order, or the
                               // inverted bilevel row (invertRows)
    bool invertRows;           // fax rows go inverted: light pixels make the white runs
    // The same coder fed the same rows into a buffer of its own, which tells
    // how many coded bytes libtiff holds (tiff_encoder.cpp).
    TIFF* twin;
    uint8_t* twinCodedBuffer;
    size_t codedBufferSize;  // of each buffer, as libtiff is told
    size_t codedBytes;       // complete coded bytes in tiffCodedBuffer, not yet handed over
    bool codingRows;         // a row is being coded: libtiff must not flush now
    // Group 3 and 4 are coded once: libtiff's buffer is one byte, every byte
    // before the last reaches tiffCodedBuffer through the write procedure, and
    // the last is told from a sentinel that its first bit cannot match.
    uint8_t* faxByte;             // libtiff's buffer for the fax codings
    uint8_t faxSentinel;          // what faxByte held when the buffer was set up
    bool faxFlushed;              // libtiff wrote faxByte out since the buffer was set up
    bool faxFresh;                // no row coded since the buffer was set up
    uint32_t referenceMark;       // the last row's first column whose bit is 1, or the width
    const uint8_t* lastCodedRow;  // that row, valid until its block is handed over
};

// "CCITT_WHITE_RUNS", an option of this plug-in's own, a number other than 0:
// the CCITT codings get every row inverted, so that the light pixels (bit 1
// after the colour table's dark-first order) become the fax coder's white runs,
// which have the short codes long runs of paper want, and the image dictionary
// leaves out /BlackIs1 true. Without it the rows go as they are, and their
// light pixels are coded as black runs.
bool ccitt_white_runs(const OptionList* options);

// Whether this export's fax rows go inverted (the option, and Group 3 or 4).
bool ccitt_rows_inverted(const ExportSession& session);

inline TiffState& tiff_state(ExportSession& session) {
    return encoder_state<TiffState>(session);
}
