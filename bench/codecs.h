// The codec libraries alone, with the settings the plug-in gives them, coding
// rows that are already in the order and layout each library wants, into a sink
// that only counts bytes. This is the floor an export cannot go below.
#pragma once

#include <cstdint>
#include <vector>

#include "bench/codings.h"
#include "bench/images.h"

namespace bench {

struct CodecOutcome {
    bool ok = false;
    uint64_t codedBytes = 0;  // the image data only, as it would sit in the stream
};

// `rows`: library_rows(image); libtiff's horizontal predictor changes them.
CodecOutcome code_alone(const Image& image, Coding coding, std::vector<uint8_t>& rows);

}  // namespace bench
