// The rows of a page sent to the plug-in in blocks, the next block read on a
// thread while the plug-in codes one; and the end of the rows when they stop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "command/export_context.h"
#include "command/page_progress.h"
#include "readers/image_source.h"
#include "vrxdl.h"

namespace command {

// The buffer that a page's blocks are read into, had before its export starts
// (everything that may fail to allocate is): a block's rows, then its alpha rows
// when the page has alpha (sent behind it, for its soft mask).
struct PageBlocks {
    explicit PageBlocks(const reader::ImageInfo& info);
    uint8_t* first_alpha() {
        return alphaStride != 0 ? buffer.data() + static_cast<size_t>(rows) * stride : nullptr;
    }

    uint32_t stride;       // bytes a row
    uint32_t alphaStride;  // bytes an alpha row; 0 without alpha
    uint32_t rows;         // rows a block
    std::vector<uint8_t> buffer;
};

struct BlockOutcome {
    enum Kind { Sent, ReadFailed, PluginFailed, Interrupted } kind = Sent;
    std::string readError;
    int32_t blockResult = VRXDL_DONE;
    int32_t code = 0;
};

// Sends the rest of the page's rows (and behind each block its alpha rows, when it
// has alpha) until the last, a failure, or a stop asked for. `page` holds
// `readRows` rows read already, the page's first.
BlockOutcome send_blocks(const ExportContext& context, void* session, reader::ImageSource& source,
                         PageBlocks& page, uint32_t readRows, PageProgress* progress);

// Tells the plug-in that the page's rows stopped coming, by a block it refuses:
// one without rows (no buffer at all, so that nothing is read whatever the
// stride says). The page is then damaged for the plug-in, and VRXDLend_write
// ends its image data as it stands instead of coding every row it lacks as a
// zero row, which for a picture that claims many rows and fails early would
// cost the coding of a whole page. The page is cut back out all the same.
void refuse_the_rest(const ExportContext& context, void* session, uint32_t stride);

}  // namespace command
