#include "encode/row_pipeline.h"

#include "core/session.h"
#include "encode/encoder.h"
#include "encode/soft_mask.h"

namespace {

void invert_block(uint8_t* rows, int32_t rowCount, int32_t rowStride) {
    const size_t size = static_cast<size_t>(rowCount) * static_cast<size_t>(rowStride);
    for (size_t i = 0; i < size; ++i) rows[i] = static_cast<uint8_t>(~rows[i]);
}

// Rows past the image's height reach no encoder. The block's top rows come first,
// so the rows kept are the highest-addressed ones.
int32_t rows_to_encode(const ExportSession& session, int32_t rowCount) {
    const uint32_t height = static_cast<uint32_t>(session.image.header.biHeight);
    const uint32_t left =
        session.image.rowsWritten < height ? height - session.image.rowsWritten : 0;
    return static_cast<uint32_t>(rowCount) > left ? static_cast<int32_t>(left) : rowCount;
}

}  // namespace

void advance_progress(ProgressRecord* progress, uint32_t rowSize) {
    if (progress == nullptr) return;
    const int32_t counted = rowSize < static_cast<uint32_t>(kMaxCountedRowBytes)
                                ? static_cast<int32_t>(rowSize)
                                : kMaxCountedRowBytes;
    // The host's counters are its own; they wrap rather than overflow.
    progress->pending = static_cast<int32_t>(static_cast<uint32_t>(progress->pending) +
                                             static_cast<uint32_t>(counted));
    if (progress->pending <= progress->step) return;
    progress->done = static_cast<int32_t>(static_cast<uint32_t>(progress->done) +
                                          static_cast<uint32_t>(progress->pending));
    if (progress->progressCallback != nullptr && progress->total > 0) {
        const int64_t percent = static_cast<int64_t>(progress->done) * 100 / progress->total;
        progress->progressCallback(0, static_cast<int32_t>(percent), progress->userData);
    }
    progress->pending = 0;
}

uint32_t rows_to_fill_in(const ExportSession& session) {
    if (session.image.rowsRefused) return 0;
    const auto height = static_cast<uint32_t>(session.image.header.biHeight);
    return session.image.rowsWritten < height ? height - session.image.rowsWritten : 0;
}

int32_t encode_rows(void* handle, int32_t rowCount, int32_t rowStride, uint8_t* rows,
                    ProgressRecord* progress) {
    if (handle == nullptr) return VRXDL_NO_SESSION;
    ExportSession& session = *static_cast<ExportSession*>(handle);
    if (session.mask.wanted && session.mask.alphaNext)
        return take_alpha_rows(session, rowCount, rowStride, rows);
    if (rowCount <= 0) return VRXDL_DONE;
    if (rows == nullptr || rowStride < 0 ||
        static_cast<uint32_t>(rowStride) < row_data_size(session.image.header) ||
        session.encoder.operations == nullptr) {
        // The rows the host sent are lost: the page is damaged, VRXDLend_write
        // says so and codes none of the rows it lacks.
        session.image.rowsRefused = true;
        return VRXDL_FAILED;
    }

    if (session.image.header.biBitCount == 1 && session.image.paletteSwapped)
        invert_block(rows, rowCount, rowStride);

    // The block's top row sits at the highest address; the encoders take the
    // first `count` rows from the top.
    const int32_t count = rows_to_encode(session, rowCount);
    const uint8_t* top = rows + static_cast<size_t>(rowCount - count) * rowStride;
    const int32_t result =
        session.encoder.operations->rows(session, count, rowStride, top, progress);
    // The block of alpha rows comes next, whatever became of these.
    session.mask.alphaNext = session.mask.wanted;
    session.mask.blockRows = rowCount;
    session.mask.pendingRows = result == VRXDL_DONE ? count : 0;
    if (result != VRXDL_DONE) return result;
    session.image.rowsWritten += static_cast<uint32_t>(count);
    return result;
}
