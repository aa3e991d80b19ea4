// A page's rows in blocks through the plug-in.
#include "command/page_rows.h"

#include <algorithm>

#include "command/block_read_ahead.h"
#include "command/export_messages.h"
#include "command/page_alpha.h"

namespace command {
namespace {

// Rows per block: at least kMinBlockRows, and at least kMinBlockBytes of rows,
// so that narrow pages (a bilevel scan's rows are a few hundred bytes) are not
// handed to the plug-in and the read-ahead thread in many small blocks, each a
// wait on the other thread; never more than kBlockBudget (two blocks are held,
// one read while the other is coded) and never more than the page's rows.
// What the plug-in writes does not depend on where the blocks end.
constexpr uint32_t kMinBlockRows = 64;
constexpr size_t kMinBlockBytes = 256u << 10;
constexpr size_t kBlockBudget = 4u << 20;

uint32_t rows_per_block(uint32_t stride, uint32_t alphaStride, int32_t height) {
    const size_t rowBytes = std::max<size_t>(size_t{stride} + alphaStride, 1);
    const size_t wanted =
        std::max<size_t>(kMinBlockRows, (kMinBlockBytes + rowBytes - 1) / rowBytes);
    const size_t allowed = std::max<size_t>(kBlockBudget / rowBytes, 1);
    const size_t pageRows = static_cast<size_t>(std::max<int32_t>(height, 1));
    return static_cast<uint32_t>(std::min({wanted, allowed, pageRows}));
}

}  // namespace

PageBlocks::PageBlocks(const reader::ImageInfo& info)
    : stride(reader::bitmap_row_size(info.header.biWidth, info.header.biBitCount)),
      alphaStride(info.alpha ? page_alpha::alpha_row_size(info.header.biWidth) : 0),
      rows(rows_per_block(stride, alphaStride, info.header.biHeight)),
      buffer(static_cast<size_t>(rows) * (stride + alphaStride)) {}

BlockOutcome send_blocks(const ExportContext& context, void* session, reader::ImageSource& source,
                         PageBlocks& page, uint32_t readRows, PageProgress* progress) {
    const uint32_t stride = page.stride;
    const uint32_t alphaStride = page.alphaStride;
    BlockOutcome outcome;
    ProgressRecord quiet{};
    quiet.step = INT32_MAX;
    ProgressRecord* record = progress != nullptr ? &progress->record : &quiet;
    BlockReadAhead blocks(source, page.buffer, readRows, stride, page.rows, alphaStride);
    while (blocks.rows() > 0) {
        if (stop_asked(context)) {
            outcome.kind = BlockOutcome::Interrupted;
            return outcome;
        }
        const uint32_t count = blocks.rows();
        outcome.blockResult =
            context.plugin->write_block(session, static_cast<int32_t>(count),
                                        static_cast<int32_t>(stride), blocks.data(), record);
        // The block's alpha rows follow it, for its soft mask.
        if (alphaStride != 0 && outcome.blockResult == VRXDL_DONE)
            outcome.blockResult = context.plugin->write_block(session, static_cast<int32_t>(count),
                                                              static_cast<int32_t>(alphaStride),
                                                              blocks.alpha_data(), record);
        outcome.code = first_code(host::take_errors());
        if (outcome.blockResult != VRXDL_DONE || outcome.code != 0) {
            outcome.kind = BlockOutcome::PluginFailed;
            return outcome;
        }
        if (progress != nullptr) {
            progress->rowsSent += count;
            show_progress(*progress,
                          static_cast<unsigned>(static_cast<uint64_t>(progress->rowsSent) * 100 /
                                                progress->height));
        }
        if (!blocks.advance(outcome.readError)) {
            outcome.kind = BlockOutcome::ReadFailed;
            return outcome;
        }
    }
    return outcome;
}

void refuse_the_rest(const ExportContext& context, void* session, uint32_t stride) {
    ProgressRecord quiet{};
    quiet.step = INT32_MAX;
    context.plugin->write_block(session, 1, static_cast<int32_t>(stride), nullptr, &quiet);
}

}  // namespace command
