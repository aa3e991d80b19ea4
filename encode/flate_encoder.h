// Flate with PNG row predictors: libpng's IDAT payloads are the image stream.
#pragma once

#include <cstddef>
#include <cstdint>

#include <png.h>

#include "encode/encoder.h"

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
    bool pngFailed;  // libpng raised an error; the encoder is unusable
};

inline FlateState& flate_state(ExportSession& session) {
    return encoder_state<FlateState>(session);
}

// zlib's level and memory level from "PNG_COMPRESS", for either Flate coder.
struct CompressionLevels {
    int level;
    int memoryLevel;
};
CompressionLevels flate_compression_levels(const OptionList* options);

// Coded Flate data into the image stream, on either path: a write that falls
// short is reported with code 3 (the file is already marked damaged) and the
// coder goes on. False after such a write.
bool write_flate_data(ExportSession& session, const uint8_t* bytes, int32_t count);

// The PNG encoder's output function: passes exactly the IDAT payloads on to the
// image stream. 1, or 204 after a short write (reported with code 3).
int32_t filter_png_output(ExportSession& session, const uint8_t* data, size_t count);
