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

// What the picture is, for the page's record, before anything is tried.
void record_picture(const reader::ImageInfo& info, PageRecord& record) {
    record.width = info.header.biWidth;
    record.height = info.header.biHeight;
    record.bitCount = info.header.biBitCount;
    record.format = info.format;
}

// How the plug-in ended the page's export.
struct PageEnd {
    int32_t result = VRXDL_DONE;
    int32_t code = 0;  // its first report
    int ioError = 0;
};

// One page's export, step by step. A step that fails says so on one line, and
// puts the output back as it was before the page.
class PageExport {
public:
    PageExport(const ExportContext& context, const Target& target, reader::ImageSource& source,
               const Input& input, const std::string& inputLabel, PageRecord& record)
        : context_(context),
          target_(target),
          source_(source),
          input_(input),
          label_(inputLabel),
          record_(record),
          console_(*context.console),
          info_(source.info()),
          blocks_(info_),
          bitmap_(plugin_bitmap(info_, context.settings->pixelsPerMeter)) {}
    PageExport(const PageExport&) = delete;
    PageExport& operator=(const PageExport&) = delete;

    PageOutcome run() {
        record_picture(info_, record_);
        std::string planError;
        if (!plan_page(context_.settings->page, bitmap_.header(), plan_, planError)) {
            fail(target_.shown + ": " + label_ + " not added: " + planError);
            return {PageResult::InputFailed, true};
        }
        record_layout(info_, plan_, nullptr, record_);
        start_progress();
        mark_ = mark_output(target_.openName);
        const PageStart start = start_export();
        if (start.rowsUnread)
            return input_failed(changed_input(file_) ? reader::kInputChanged : firstError_);
        record_layout(info_, plan_, &coding_, record_);
        if (start.inputChanged) return input_failed(reader::kInputChanged);
        if (start.session == nullptr) return refused_start(start);
        BlockOutcome blocks = send_rows(start.session);
        const int blockIoError = host::take_io_error();
        const PageEnd end = end_export(start.session);
        // The plug-in reads a PNG's data again as it writes it: code 5 says the
        // file no longer gave the bytes it checked.
        if (blocks.kind == BlockOutcome::Sent && coding_.carriesPng &&
            end.code == VRXDL_ERR_DEPTH) {
            blocks.kind = BlockOutcome::ReadFailed;
            blocks.readError = reader::kInputChanged;
        }
        return finished(blocks, blockIoError, end);
    }

private:
    void fail(const std::string& line) {
        console_.error(line);
        record_.message = line;
    }

    std::string failed_page() const { return target_.shown + ": " + label_ + " not added: "; }

    void start_progress() {
        if (!context_.pageProgress || !console_.progress_shown()) return;
        prepare_progress(pageProgress_, console_, label_, info_, blocks_.stride);
        progress_ = &pageProgress_;
        show_progress(pageProgress_, 0);
    }

    // The first block of a page coded from its rows is read before the plug-in
    // is asked to start it.
    PageStart start_export() {
        firstRows_ = std::min(source_.rows_left(), blocks_.rows);
        file_ = source_.input_file().get();
        return start_page(context_, target_, info_, input_, file_, bitmap_, plan_, coding_,
                          carried_, options_, [this] {
                              return reader::read_block(source_, blocks_.buffer.data(), firstRows_,
                                                        blocks_.stride, firstError_,
                                                        blocks_.first_alpha(), blocks_.alphaStride);
                          });
    }

    PageOutcome input_failed(const std::string& error) {
        const Restored restored = restore_after_failure(target_, mark_);
        console_.end_progress();
        fail(label_ + ": " + error + "; not added to " + target_.shown + ", " + restored.text);
        return {PageResult::InputFailed, restored.clean};
    }

    // The plug-in did not start the page (no session).
    PageOutcome refused_start(const PageStart& start) {
        const int32_t code = start.code;
        const std::string cause = with_code(code_meaning(code, target_, start.ioError), code);
        const Restored restored = restore_after_failure(target_, mark_);
        console_.end_progress();
        if (code == VRXDL_ERR_OPEN && target_.updating)
            fail(target_.shown + ": " + cause + "; " + restored.text);
        else
            fail(failed_page() + cause + "; " + restored.text);
        return {output_code(code) ? PageResult::OutputFailed : PageResult::InputFailed,
                restored.clean};
    }

    BlockOutcome send_rows(void* session) {
        // A carried page takes no rows.
        BlockOutcome blocks = coding_.carries() ? BlockOutcome{}
                                                : send_blocks(context_, session, source_, blocks_,
                                                              firstRows_, progress_);
        // Rows read from a file that another program cut short or rewrote meanwhile
        // are not one picture's, however many of them decoded.
        if ((blocks.kind == BlockOutcome::Sent || blocks.kind == BlockOutcome::ReadFailed) &&
            changed_input(file_)) {
            blocks.kind = BlockOutcome::ReadFailed;
            blocks.readError = reader::kInputChanged;
        }
        if (blocks.kind == BlockOutcome::ReadFailed || blocks.kind == BlockOutcome::Interrupted)
            refuse_the_rest(context_, session, blocks_.stride);
        return blocks;
    }

    // The session is released and the file closed only here, whatever happened.
    PageEnd end_export(void* session) {
        ExportResult result{};
        PageEnd end;
        end.result = context_.plugin->end_write(session, &result);
        end.code = first_code(host::take_errors());
        end.ioError = host::take_io_error();
        console_.end_progress();
        return end;
    }

    PageOutcome added() {
        record_.written = true;
        record_.message = target_.shown + ": added " + describe_page(label_, info_, coding_, plan_);
        console_.info(record_.message);
        return {};
    }

    PageOutcome finished(const BlockOutcome& blocks, int blockIoError, const PageEnd& end) {
        std::string cause;
        PageResult failure = PageResult::OutputFailed;
        switch (blocks.kind) {
            case BlockOutcome::Sent:
                if (end.result == VRXDL_DONE && end.code == 0) {
                    // An update keeps the page only once its journal has it.
                    if (target_.journal == nullptr || target_.journal->page_done(cause))
                        return added();
                    break;
                }
                cause = end_failure(end.result, end.code, target_, end.ioError);
                failure = output_code(end.code) || end.result == VRXDL_FAILED
                              ? PageResult::OutputFailed
                              : PageResult::InputFailed;
                break;
            case BlockOutcome::ReadFailed:
                return input_failed(blocks.readError);
            case BlockOutcome::PluginFailed:
                cause = block_failure(blocks.code, blocks.blockResult, target_,
                                      blockIoError != 0 ? blockIoError : end.ioError);
                failure =
                    output_code(blocks.code) ? PageResult::OutputFailed : PageResult::InputFailed;
                break;
            case BlockOutcome::Interrupted:
                cause = "interrupted";
                failure = PageResult::Interrupted;
                break;
        }
        const Restored restored = restore_after_failure(target_, mark_);
        fail(failed_page() + cause + "; " + restored.text);
        return {failure, restored.clean};
    }

    const ExportContext& context_;
    const Target& target_;
    reader::ImageSource& source_;
    const Input& input_;
    const std::string& label_;
    PageRecord& record_;
    Console& console_;
    const reader::ImageInfo& info_;
    PageBlocks blocks_;
    host::BitmapInfo bitmap_;
    PagePlan plan_;
    PageCoding coding_;
    InputCopy carried_;
    std::unique_ptr<host::Options> options_;
    PageProgress pageProgress_;
    PageProgress* progress_ = nullptr;
    OutputMark mark_;
    uint32_t firstRows_ = 0;
    const reader::InputFile* file_ = nullptr;
    std::string firstError_;
};

}  // namespace

PageOutcome export_page(const ExportContext& context, const Target& target,
                        reader::ImageSource& source, const Input& input,
                        const std::string& inputLabel, PageRecord& record) {
    PageExport page(context, target, source, input, inputLabel, record);
    return page.run();
}

}  // namespace command
