// Placeholder until the DCT encoder is built: choose_encoding never selects it.
#include "encode/encoders.h"

void start_dct_encoder(ExportSession& /*session*/) {}
int32_t dct_encode_rows(ExportSession& /*session*/, int32_t /*rowCount*/, int32_t /*rowStride*/,
                        const uint8_t* /*rows*/) {
    return VRXDL_DCT_FAILED;
}
bool finish_dct_encoder(ExportSession& /*session*/) { return false; }
void release_dct_encoder(ExportSession& /*session*/) {}
