// One page through the plug-in: begin, blocks from the top of the image down, end.
#include "command/page_export.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "command/coded.h"
#include "command/export_messages.h"
#include "command/page_alpha.h"
#include "command/page_coding.h"
#include "command/page_progress.h"
#include "command/page_rows.h"
#include "command/page_start.h"
#include "command/update_journal.h"
#include "readers/image_reader.h"

namespace command {
namespace {

host::BitmapInfo plugin_bitmap(const reader::ImageInfo& info, int32_t pixelsPerMeter) {
    host::BitmapInfo bitmap(info.header.biWidth, info.header.biHeight, info.header.biBitCount,
                            info.palette);
    bitmap.header() = info.header;
    bitmap.header().biClrUsed = static_cast<uint32_t>(info.palette.size());
    if (pixelsPerMeter > 0) {
        bitmap.header().biXPelsPerMeter = pixelsPerMeter;
        bitmap.header().biYPelsPerMeter = pixelsPerMeter;
    }
    return bitmap;
}

// How the output stands after a failed page, as the end of the message.
Restored restore_after_failure(const Target& target, const OutputMark& mark) {
    Restored restored = restore_output(target.openName, mark);
    if (target.replacing) restored.text = target.shown + " is left as it was";
    return restored;
}

// What the page's record knows once it is laid out and its coding chosen.
void record_layout(const reader::ImageInfo& info, const PagePlan& plan, const PageCoding* coding,
                   PageRecord& record) {
    record.pageWidth = plan.boxWidth;
    record.pageHeight = plan.boxHeight;
    record.rotate = plan.rotate;
    if (coding == nullptr) return;
    record.coding = coding->carriesJpx ? "JPEG 2000" : coding_name(coding->compression);
    record.carried = coding->carries();
    record.notes = coding->remarks;
    record.notes.insert(record.notes.end(), info.notes.begin(), info.notes.end());
    record.notes.insert(record.notes.end(), plan.notes.begin(), plan.notes.end());
}

// The page's file is no longer as it was opened.
bool changed_input(const reader::InputFile* file) {
    return file != nullptr && !file->unchanged();
}

}  // namespace

PageOutcome export_page(const ExportContext& context, const Target& target,
                        reader::ImageSource& source, const Input& input,
                        const std::string& inputLabel, PageRecord& record) {
    Console& console = *context.console;
    auto fail = [&](const std::string& line) {
        console.error(line);
        record.message = line;
    };
    const Settings& settings = *context.settings;
    const reader::ImageInfo& info = source.info();
    const uint32_t stride = reader::bitmap_row_size(info.header.biWidth, info.header.biBitCount);
    // A page with alpha sends each block's alpha rows behind it (its soft mask).
    const uint32_t alphaStride = info.alpha ? page_alpha::alpha_row_size(info.header.biWidth) : 0;
    const uint32_t blockRows = std::clamp<uint32_t>(
        static_cast<uint32_t>(kBlockBudget / std::max<uint32_t>(stride + alphaStride, 1)), 1,
        kMaxBlockRows);
    // Everything that may fail to allocate is had before the export starts.
    std::vector<uint8_t> block(static_cast<size_t>(blockRows) * (stride + alphaStride));
    uint8_t* firstAlpha =
        alphaStride != 0 ? block.data() + static_cast<size_t>(blockRows) * stride : nullptr;
    host::BitmapInfo bitmap = plugin_bitmap(info, settings.pixelsPerMeter);
    PagePlan plan;
    std::string planError;
    record.width = info.header.biWidth;
    record.height = info.header.biHeight;
    record.bitCount = info.header.biBitCount;
    record.format = info.format;
    if (!plan_page(settings.page, bitmap.header(), plan, planError)) {
        fail(target.shown + ": " + inputLabel + " not added: " + planError);
        return {PageResult::InputFailed, true};
    }
    record_layout(info, plan, nullptr, record);
    PageCoding coding;
    InputCopy carried;
    std::unique_ptr<host::Options> options;
    PageProgress pageProgress;
    PageProgress* progress = nullptr;
    if (context.pageProgress && console.progress_shown()) {
        prepare_progress(pageProgress, console, inputLabel, info, stride);
        progress = &pageProgress;
        show_progress(pageProgress, 0);
    }
    const std::string failedPage = target.shown + ": " + inputLabel + " not added: ";

    const OutputMark mark = mark_output(target.openName);
    const uint32_t firstRows = std::min(source.rows_left(), blockRows);
    const reader::InputFile* file = source.input_file().get();
    const auto inputFailed = [&](const std::string& error) -> PageOutcome {
        const Restored restored = restore_after_failure(target, mark);
        console.end_progress();
        fail(inputLabel + ": " + error + "; not added to " + target.shown + ", " + restored.text);
        return {PageResult::InputFailed, restored.clean};
    };
    std::string firstError;
    const PageStart start =
        start_page(context, target, info, input, file, bitmap, plan, coding, carried, options, [&] {
            return reader::read_block(source, block.data(), firstRows, stride, firstError,
                                      firstAlpha, alphaStride);
        });
    if (start.rowsUnread)
        return inputFailed(changed_input(file) ? reader::kInputChanged : firstError);
    record_layout(info, plan, &coding, record);
    if (start.inputChanged) return inputFailed(reader::kInputChanged);
    void* session = start.session;
    if (session == nullptr) {
        const int32_t code = start.code;
        const std::string cause = with_code(code_meaning(code, target, start.ioError), code);
        const Restored restored = restore_after_failure(target, mark);
        console.end_progress();
        if (code == VRXDL_ERR_OPEN && target.updating)
            fail(target.shown + ": " + cause + "; " + restored.text);
        else
            fail(failedPage + cause + "; " + restored.text);
        return {output_code(code) ? PageResult::OutputFailed : PageResult::InputFailed,
                restored.clean};
    }

    // A carried page takes no rows.
    BlockOutcome blocks = coding.carries()
                              ? BlockOutcome{}
                              : send_blocks(context, session, source, block, stride, blockRows,
                                            firstRows, progress, alphaStride);
    // Rows read from a file that another program cut short or rewrote meanwhile
    // are not one picture's, however many of them decoded.
    if ((blocks.kind == BlockOutcome::Sent || blocks.kind == BlockOutcome::ReadFailed) &&
        changed_input(file)) {
        blocks.kind = BlockOutcome::ReadFailed;
        blocks.readError = reader::kInputChanged;
    }
    if (blocks.kind == BlockOutcome::ReadFailed || blocks.kind == BlockOutcome::Interrupted)
        refuse_the_rest(context, session, stride);
    const int blockIoError = host::take_io_error();
    // The session is released and the file closed only here, whatever happened.
    ExportResult result{};
    const int32_t endResult = context.plugin->end_write(session, &result);
    const int32_t endCode = first_code(host::take_errors());
    const int endIoError = host::take_io_error();
    console.end_progress();

    std::string cause;
    PageResult failure = PageResult::OutputFailed;
    switch (blocks.kind) {
        case BlockOutcome::Sent:
            if (endResult == VRXDL_DONE && endCode == 0) {
                if (target.journal == nullptr || target.journal->page_done(cause)) {
                    record.written = true;
                    record.message =
                        target.shown + ": added " + describe_page(inputLabel, info, coding, plan);
                    console.info(record.message);
                    return {};
                }
                break;
            }
            cause = end_failure(endResult, endCode, target, endIoError);
            failure = output_code(endCode) || endResult == VRXDL_FAILED ? PageResult::OutputFailed
                                                                        : PageResult::InputFailed;
            break;
        case BlockOutcome::ReadFailed: {
            const Restored restored = restore_after_failure(target, mark);
            fail(inputLabel + ": " + blocks.readError + "; not added to " + target.shown + ", " +
                 restored.text);
            return {PageResult::InputFailed, restored.clean};
        }
        case BlockOutcome::PluginFailed:
            cause = block_failure(blocks.code, blocks.blockResult, target,
                                  blockIoError != 0 ? blockIoError : endIoError);
            failure = output_code(blocks.code) ? PageResult::OutputFailed : PageResult::InputFailed;
            break;
        case BlockOutcome::Interrupted:
            cause = "interrupted";
            failure = PageResult::Interrupted;
            break;
    }
    const Restored restored = restore_after_failure(target, mark);
    fail(failedPage + cause + "; " + restored.text);
    return {failure, restored.clean};
}

}  // namespace command
