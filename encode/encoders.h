// The three encoder families behind the image stream, as the entry points and the
// row pipeline drive them. Each encoder writes its coded bytes through
// write_stream_bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/session.h"

// True when this build codes `compression` itself; choose_encoding replaces a
// coding that is not available by Flate. Every coding of the table is.
bool encoder_available(uint32_t compression);

// The PNG encoder's output function: passes exactly the IDAT payloads on to the
// image stream. 1, or 204 after a short write (reported with code 3).
int32_t filter_png_output(ExportSession& session, const uint8_t* data, size_t count);

// Flate with PNG row predictors (compression 32).
void start_flate_encoder(ExportSession& session);
void flate_encode_rows(ExportSession& session, int32_t rowCount, int32_t rowStride,
                       const uint8_t* rows, ProgressRecord* progress);
// Completes the image (zero rows for any the host did not send) and releases the
// encoder. False when the library failed at any point of the export.
bool finish_flate_encoder(ExportSession& session);
void release_flate_encoder(ExportSession& session);

// Baseline DCT (compression 16).
void start_dct_encoder(ExportSession& session);
// VRXDL_DONE, VRXDL_DCT_FAILED or VRXDL_NO_ROW_BUFFER.
int32_t dct_encode_rows(ExportSession& session, int32_t rowCount, int32_t rowStride,
                        const uint8_t* rows);
bool finish_dct_encoder(ExportSession& session);
void release_dct_encoder(ExportSession& session);

// CCITT G3/G4, LZW and RunLength through libtiff (compression 1, 2, 4, 8).
bool start_tiff_encoder(ExportSession& session, const char* openName);
void tiff_encode_rows(ExportSession& session, int32_t rowCount, int32_t rowStride,
                      const uint8_t* rows);
void finish_tiff_encoder(ExportSession& session);
void release_tiff_encoder(ExportSession& session);
