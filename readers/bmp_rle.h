// Run-length coded bitmap rows (RLE8 and RLE4). The stream codes the rows from
// the bottom of the picture up, while the host takes them from the top down; a
// first pass over the stream notes where each row's data begins, so that a block
// of rows can later be decoded from its lowest row on without holding the image.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace reader {

struct RleLayout {
    uint32_t width = 0;
    uint32_t height = 0;
    uint16_t bits = 8;  // 8 (RLE8) or 4 (RLE4)
    // Pixels of a stored row with its padding to 32 bits. Some writers (such as
    // ImageMagick) code the padding too: runs may reach into it, and what lies
    // there is dropped.
    uint32_t paddedWidth = 0;
    int fd = -1;             // the file, read with pread
    int64_t dataOffset = 0;  // where the stream starts
    int64_t dataEnd = 0;     // and where it must end at the latest
};

// Where the decoding of one stored row starts: at `offset` in the file, with the
// stream's position at row `row` (past the row itself when deltas skipped it),
// column `x`; or nowhere, when the bitmap ended before the row.
struct RleResume {
    int64_t offset = 0;
    uint32_t row = 0;
    uint32_t x = 0;
    bool ended = false;
};

// Checks the whole stream and notes, for every stored row (0 is the bottom
// row), the state to decode it from. False with a one-line `error` for a stream
// that is malformed: a run past the end of its padded row or of the image, a
// delta out of the image, or data cut short.
bool index_rle_rows(const RleLayout& layout, std::vector<RleResume>& rows, std::string& error);

// Where decoded rows go: stored row y (0 is the bottom row) to `row(y)`, which
// holds the row's packed pixels (width bytes for RLE8, half that rounded up for
// RLE4).
class RleRowSink {
public:
    virtual ~RleRowSink() = default;
    virtual uint8_t* row(uint32_t storedRow) = 0;
};

// Decodes stored rows `first` to `first + count - 1` from `resume`, the state
// that the index gave row `first`. Each row is zeroed first: pixels that the
// stream skips are index 0.
bool decode_rle_rows(const RleLayout& layout, const RleResume& resume, uint32_t first,
                     uint32_t count, RleRowSink& sink, std::string& error);

}  // namespace reader
