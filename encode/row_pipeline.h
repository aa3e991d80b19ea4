// Rows of one block, from the host's bottom-up buffer to the chosen encoder.
#pragma once

#include <cstdint>

#include "vr8pdf/limits.h"
#include "vrxdl.h"

struct ExportSession;

// VRXDLwrite_block's work: VRXDL_DONE, VRXDL_NO_SESSION, VRXDL_DCT_FAILED,
// VRXDL_NO_ROW_BUFFER, or VRXDL_FAILED for a block that cannot be read safely
// (a stride below the bytes a row's pixels take, or no rows).
int32_t encode_rows(void* session, int32_t rowCount, int32_t rowStride, uint8_t* rows,
                    ProgressRecord* progress);

// Counts one row of `rowSize` bytes in the host's progress record and reports
// when more than its step has gathered. `progress` may be null.
void advance_progress(ProgressRecord* progress, uint32_t rowSize);

// The rows an encoder's finish codes as zero rows, so that the data holds every
// row the image dictionary promises: those the host never sent. None once a
// block was refused: that page is damaged whatever follows, so its data ends as
// it stands instead of costing work in proportion to the rows it lacks.
uint32_t rows_to_fill_in(const ExportSession& session);
