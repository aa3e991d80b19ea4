// Rows of one block, from the host's bottom-up buffer to the chosen encoder.
#pragma once

#include <cstdint>

#include "vrxdl.h"

int32_t encode_rows(void* session, int32_t rowCount, int32_t rowStride, uint8_t* rows,
                    ProgressRecord* progress);
