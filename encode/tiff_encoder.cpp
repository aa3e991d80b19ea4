// Placeholder until the TIFF encoder is built: choose_encoding never selects it.
#include "encode/encoders.h"

bool start_tiff_encoder(ExportSession& /*session*/, const char* /*openName*/) { return false; }
void tiff_encode_rows(ExportSession& /*session*/, int32_t /*rowCount*/, int32_t /*rowStride*/,
                      const uint8_t* /*rows*/) {}
void finish_tiff_encoder(ExportSession& /*session*/) {}
void release_tiff_encoder(ExportSession& /*session*/) {}
