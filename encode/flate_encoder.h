// Flate with PNG row predictors: libpng's IDAT payloads are the image stream.
#pragma once

#include <cstddef>
#include <cstdint>

#include <png.h>

#include "encode/encoder.h"

struct ParallelFlate;  // encode/parallel_flate.h

struct FlateState {
    png_structp png;
    png_infop pngInfo;
    png_rw_ptr pngWriteCallback;
    // The chunk parser of filter_png_output.
    uint32_t pngSignatureRemaining;
    uint32_t pngChunkRemaining;  // payload bytes left in the current chunk
    uint8_t pngHeaderBytes[8];   // length and type of the chunk being read
    uint32_t pngHeaderFill;      // bytes of pngHeaderBytes gathered
    uint32_t pngCrcRemaining;    // CRC bytes still to drop
    bool pngChunkIsData;
    bool pngStarted;
    bool pngFailed;  // the coder failed (libpng, or a worker); the encoder is unusable
    // Set when the host asked for threads: the rows are filtered and deflated
    // there, and libpng is not used.
    ParallelFlate* parallel;
};

inline FlateState& flate_state(ExportSession& session) {
    return encoder_state<FlateState>(session);
}

// The PNG encoder's output function: passes exactly the IDAT payloads on to the
// image stream. 1, or 204 after a short write (reported with code 3).
int32_t filter_png_output(ExportSession& session, const uint8_t* data, size_t count);
