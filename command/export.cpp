// Pages through the plug-in: one export per page (begin, blocks from the top of the
// image down, end), under the output's lock, into a new file renamed into place
// once complete or into the output itself as an update that an undo record
// beside it can take back; the output returned to its earlier state when an
// export fails, since the plug-in itself leaves an abandoned file as far as it got.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "command/block_read_ahead.h"
#include "command/coded.h"
#include "command/export.h"
#include "command/interruption.h"
#include "command/output_facts.h"
#include "command/output_file.h"
#include "command/page_alpha.h"
#include "command/page_coding.h"
#include "command/plugin_options.h"
#include "command/text.h"
#include "command/undo_record.h"
#include "command/update_journal.h"
#include "readers/image_reader.h"
#include "vr8pdf/codings.h"
#include "vr8pdf/limits.h"

namespace command {
namespace {

// Rows per block: enough to keep the calls few, few enough to keep memory small
// for wide images.
constexpr uint32_t kMaxBlockRows = 64;
constexpr size_t kBlockBudget = 4u << 20;

enum class PageResult { Written, InputFailed, OutputFailed, Interrupted };

bool stop_asked(const ExportContext& context) {
    return context.interruptCheck ? context.interruptCheck() : interrupted();
}

struct Target {
    std::string openName;   // where the plug-in writes
    std::string shown;      // the output as the user named it, also the plug-in's fileName
    bool updating = false;  // openName is the output itself, updated in place
    const OutputFacts* facts = nullptr;  // what the output was before the run
    bool replacing = false;              // the output stays as it was unless every page is written
    const UpdateJournal* journal = nullptr;  // updating: keeps each complete page
};

// ---- Messages -------------------------------------------------------------------

// The system's reason for a failed open or write, as a user reads it.
std::string system_reason(int error) {
    switch (error) {
        case ENOSPC:
            return "no space left on the device";
        case EDQUOT:
            return "the disk quota is used up";
        case EFBIG:
            return "the file would grow beyond the largest size allowed (File too large)";
        case EACCES:
        case EPERM:
            return "permission denied";
        case EROFS:
            return "the file system is read-only";
        default:
            return std::strerror(error);
    }
}

std::string code_meaning(int32_t code, const Target& target, int ioError) {
    switch (code) {
        case VRXDL_ERR_OPEN:
            if (target.updating) {
                if (ioError != 0) return "cannot open for appending: " + system_reason(ioError);
                if (target.facts != nullptr && target.facts->encrypted)
                    return "cannot append: it is encrypted with other passwords or permissions "
                           "than "
                           "this run asks for";
                return "cannot append: the plug-in refused the file";
            }
            if (ioError != 0) return "cannot create the file: " + system_reason(ioError);
            return "cannot create or open for writing";
        case VRXDL_ERR_WRITE:
        case VRXDL_ERR_IMAGE_WRITE: {
            const char* what = code == VRXDL_ERR_WRITE ? "write failed" : "image data write failed";
            return ioError != 0 ? std::string(what) + ": " + system_reason(ioError) : what;
        }
        case VRXDL_ERR_MEMORY:
            return "out of memory, or the image coder did not start";
        case VRXDL_ERR_DEPTH:
            return "image depth or page geometry not supported by the plug-in";
        default:
            return "unknown failure";
    }
}

std::string with_code(const std::string& meaning, int32_t code) {
    return code > 0 ? meaning + " (plug-in error " + std::to_string(code) + ")" : meaning;
}

// The first report is the one that names the cause; the ones after it (code 2
// ending a failed start) only follow from it.
int32_t first_code(const std::vector<host::ErrorReport>& reports) {
    return reports.empty() ? 0 : reports.front().code;
}

// Codes that concern the output file rather than one image: the pages after such a
// failure would fail the same way.
bool output_code(int32_t code) {
    return code == VRXDL_ERR_OPEN || code == VRXDL_ERR_WRITE || code == VRXDL_ERR_IMAGE_WRITE;
}

// ---- One page -------------------------------------------------------------------

struct PageProgress {
    Console* console = nullptr;
    std::string label;
    ProgressRecord record{};
    uint32_t height = 1;
    uint32_t rowsSent = 0;
    unsigned percent = 0;
};

void show_progress(PageProgress& progress, unsigned percent) {
    progress.percent = std::max(progress.percent, std::min(percent, 100u));
    progress.console->progress(progress.label, progress.percent);
}

// The plug-in's progress callback on the Flate path. The percentage is taken from
// the record itself, in 64 bits.
int32_t on_flate_progress(int32_t, int32_t, uintptr_t userData) noexcept {
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the plug-in hands the pointer back as an integer
    auto* progress = reinterpret_cast<PageProgress*>(userData);
    try {
        const ProgressRecord& record = progress->record;
        if (record.total > 0 && record.done > 0)
            show_progress(*progress, static_cast<unsigned>(static_cast<int64_t>(record.done) * 100 /
                                                           record.total));
    } catch (...) {
        // Nothing may cross back into the plug-in; a bar not drawn is no loss.
    }
    return 0;
}

void prepare_progress(PageProgress& progress, Console& console, const std::string& label,
                      const reader::ImageInfo& info, uint32_t stride) {
    progress.console = &console;
    progress.label = label;
    progress.height = static_cast<uint32_t>(info.header.biHeight);
    // As the plug-in counts: each row at most 32,767 bytes. Fits 32 bits for every
    // image the readers accept (65,535 rows).
    const uint64_t total =
        static_cast<uint64_t>(std::min(stride, static_cast<uint32_t>(kMaxCountedRowBytes))) *
        progress.height;
    progress.record.total = static_cast<int32_t>(std::min<uint64_t>(total, INT32_MAX));
    progress.record.step = progress.record.total / 100;
    progress.record.userData = reinterpret_cast<uintptr_t>(&progress);
    progress.record.progressCallback = on_flate_progress;
}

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

struct BlockOutcome {
    enum Kind { Sent, ReadFailed, PluginFailed, Interrupted } kind = Sent;
    std::string readError;
    int32_t blockResult = VRXDL_DONE;
    int32_t code = 0;
};

// `block` holds `readRows` rows read already, the page's first.
BlockOutcome send_blocks(const ExportContext& context, void* session, reader::ImageSource& source,
                         std::vector<uint8_t>& block, uint32_t stride, uint32_t blockRows,
                         uint32_t readRows, PageProgress* progress, uint32_t alphaStride) {
    BlockOutcome outcome;
    ProgressRecord quiet{};
    quiet.step = INT32_MAX;
    ProgressRecord* record = progress != nullptr ? &progress->record : &quiet;
    BlockReadAhead blocks(source, block, readRows, stride, blockRows, alphaStride);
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

// Tells the plug-in that the page's rows stopped coming, by a block it refuses:
// one without rows (no buffer at all, so that nothing is read whatever the
// stride says). The page is then damaged for the plug-in, and VRXDLend_write
// ends its image data as it stands instead of coding every row it lacks as a
// zero row, which for a picture that claims many rows and fails early would
// cost the coding of a whole page. The page is cut back out all the same.
void refuse_the_rest(const ExportContext& context, void* session, uint32_t stride) {
    ProgressRecord quiet{};
    quiet.step = INT32_MAX;
    context.plugin->write_block(session, 1, static_cast<int32_t>(stride), nullptr, &quiet);
}

std::string block_failure(const BlockOutcome& outcome, const Target& target, int ioError) {
    if (outcome.code != 0)
        return with_code(code_meaning(outcome.code, target, ioError), outcome.code);
    if (outcome.blockResult == VRXDL_DCT_FAILED) return "the JPEG coder failed";
    if (outcome.blockResult == VRXDL_NO_ROW_BUFFER) return "no memory for a row buffer";
    return "the plug-in refused the rows (result " + std::to_string(outcome.blockResult) + ")";
}

std::string end_failure(int32_t endResult, int32_t code, const Target& target, int ioError) {
    if (code != 0) return with_code(code_meaning(code, target, ioError), code);
    if (endResult == VRXDL_DCT_FAILED) return "the JPEG coder failed while finishing";
    if (endResult == VRXDL_FAILED)
        return ioError != 0 ? "write failed: " + system_reason(ioError) : "write failed";
    return "the plug-in could not finish the file (result " + std::to_string(endResult) + ")";
}

std::string describe_page(const std::string& inputLabel, const reader::ImageInfo& info,
                          const PageCoding& coding, const PagePlan& plan) {
    std::string text = inputLabel + " (" + std::to_string(info.header.biWidth) + " x " +
                       std::to_string(info.header.biHeight) + ", " +
                       std::to_string(info.header.biBitCount) + "-bit " + info.format + ", " +
                       (coding.carriesJpx ? "JPEG 2000" : coding_name(coding.compression));
    for (const std::string& remark : coding.remarks) text += ", " + remark;
    for (const std::string& note : info.notes) text += ", " + note;
    return text + ") on a page of " + describe_page_size(plan);
}

struct PageOutcome {
    PageResult result = PageResult::Written;
    bool restored = true;  // the output is as it was before the page
};

// How the output stands after a failed page, as the end of the message.
Restored restore_after_failure(const Target& target, const OutputMark& mark) {
    Restored restored = restore_output(target.openName, mark);
    if (target.replacing) restored.text = target.shown + " is left as it was";
    return restored;
}

// --encrypt alone on an update takes the strength of the file appended to.
int update_strength(const Settings& settings, const Target& target) {
    if (settings.encryptBitsGiven || !target.updating || target.facts == nullptr ||
        !target.facts->encrypted)
        return 0;
    return static_cast<int>(target.facts->keyBits);
}

// An update of an RC4 file that the plug-in refused (code 1, the file as it was)
// may be of a file whose passwords went as UTF-8, as earlier versions sent them.
bool may_be_earlier_rc4_file(const ExportContext& context, const Target& target) {
    const int bits = update_strength(*context.settings, target);
    return target.updating && target.facts != nullptr && target.facts->encrypted &&
           (bits != 0 ? bits : context.settings->encryptBits) != 256 &&
           earlier_rc4_form_differs(*context.passwords);
}

// One try at starting the page as `coding` says: its options, a copy of the
// input's data where it is carried.
struct PageStart {
    void* session = nullptr;
    int32_t code = 0;  // the plug-in's first report when it refused
    int ioError = 0;
    bool rowsUnread = false;    // the first block of a page coded from its rows failed to read
    bool inputChanged = false;  // no session: the input changed before its data was copied
};

// The strip lies within the copied file (settle_page_coding saw to it).
void add_fax_options(const reader::ImageInfo::CodedFax& fax, const InputCopy& carried,
                     host::Options& options) {
    options.borrowed("CCITT_DATA", 0, carried.data() + fax.offset, fax.length);
    options.number("CCITT_GROUP", static_cast<uint32_t>(fax.group));
    if (fax.twoDimensional) options.flag("CCITT_2D", 1);
    if (fax.byteAligned) options.flag("CCITT_BYTE_ALIGN", 1);
}

PageStart begin_page(const ExportContext& context, const Target& target,
                     const reader::ImageInfo& info, host::BitmapInfo& bitmap, const PagePlan& plan,
                     const PageCoding& coding, const InputCopy& carried, host::Options& options,
                     bool earlierRc4Passwords = false) {
    PageOptions pageOptions = coding.options;
    pageOptions.encryptBits = update_strength(*context.settings, target);
    pageOptions.earlierRc4Passwords = earlierRc4Passwords;
    build_options(*context.settings, *context.passwords, pageOptions, options);
    add_geometry_options(plan, options);
    if (coding.carriesJpeg) options.borrowed("JPEG_DATA", 0, carried.data(), carried.size());
    if (coding.carriesFax) add_fax_options(info.codedFax, carried, options);
    if (coding.carriesPng)
        options.borrowed("PNG_DATA_READER", 0,
                         reinterpret_cast<const uint8_t*>(&coding.png.reader->record()),
                         sizeof(DataReader));
    if (coding.carriesJpx) options.borrowed("JPX_DATA", 0, carried.data(), carried.size());
    if (info.alpha) options.flag("ALPHA_ROWS", 1);
    if (coding.sendsProfile)
        options.borrowed("ICC_PROFILE", 0, info.iccProfile.data(),
                         static_cast<uint32_t>(info.iccProfile.size()));
    else if (coding.sendsCodedProfile)
        options.borrowed("ICC_PROFILE", 0, info.codedProfile.data(),
                         static_cast<uint32_t>(info.codedProfile.size()));
    host::take_errors();
    host::take_io_error();
    PageStart start;
    start.session =
        context.plugin->begin_write(target.openName.c_str(), host::posix_io(), target.shown.c_str(),
                                    bitmap.get(), options.list(), 0);
    if (start.session == nullptr) {
        start.code = first_code(host::take_errors());
        start.ioError = host::take_io_error();
    }
    return start;
}

// The page's coding, with a copy of the input's data when it is carried; a file
// that cannot be copied gets the exact page instead, unless it changed since it
// was opened (`refusals.inputChanged`): its page then fails.
PageCoding settle_page_coding(const ExportContext& context, const reader::ImageInfo& info,
                              const Input& input, const reader::InputFile* file,
                              PageRefusals& refusals, InputCopy& carried) {
    PageCoding coding = choose_page_coding(*context.settings, info, input, refusals);
    if (!coding.carries()) return coding;
    std::string error;
    // A PNG's IDAT data is read out of the file as the plug-in asks for it.
    if (coding.carriesPng && file != nullptr && find_png_data(*file, coding.png, error))
        return coding;
    if (coding.carriesPng) {
        refusals.inputChanged = error == reader::kInputChanged;
        refusals.notCarried = "not carried: " + (file == nullptr ? "not read from a file" : error);
        return refusals.inputChanged ? coding
                                     : choose_page_coding(*context.settings, info, input, refusals);
    }
    if (!carried.copied()) {
        if (file == nullptr) {
            error = "not read from a file";
        } else if (!carried.copy(*file, error) && error == reader::kInputChanged) {
            refusals.inputChanged = true;
            return coding;
        }
        if (!carried.copied()) {
            refusals.notCarried = "not carried: " + error;
            return choose_page_coding(*context.settings, info, input, refusals);
        }
    }
    const uint64_t end = info.codedFax.offset + info.codedFax.length;
    if (coding.carriesFax && (end < info.codedFax.offset || end > carried.size())) {
        refusals.notCarried = "not carried: its strip lies beyond the end of the file";
        return choose_page_coding(*context.settings, info, input, refusals);
    }
    return coding;
}

// Why the plug-in's refusal leaves the input's own data out of the page, or
// nullptr when the page carries none.
const char* carried_data_refused(const PageCoding& coding) {
    if (coding.carriesJpeg) return "not carried: the plug-in refused its JPEG data";
    if (coding.carriesFax) return "not carried: the plug-in refused its fax data";
    if (coding.carriesPng) return "not carried: the plug-in refused its PNG data";
    if (coding.carriesJpx) return "not carried: the plug-in refused its JPEG 2000 data";
    return nullptr;
}

// The plug-in checks carried data and a profile before it touches the output, so
// that a refusal (code 5) leaves it as it was: the page is then started again
// without what was refused, its rows coded exactly. A carried JPEG that its EXIF
// orientation turns gets the header and page of its stored frame in `bitmap` and
// `plan`.
// A page whose first rows cannot be read (a bomb's usual shape: a huge size and
// little data) fails before its export starts, and costs nothing; a carried page
// reads none (`read_first_block` runs only before a page coded from its rows).
PageStart start_page(const ExportContext& context, const Target& target,
                     const reader::ImageInfo& info, const Input& input,
                     const reader::InputFile* file, host::BitmapInfo& bitmap, PagePlan& plan,
                     PageCoding& coding, InputCopy& carried,
                     std::unique_ptr<host::Options>& options,
                     const std::function<bool()>& read_first_block) {
    PageRefusals refusals;
    bool firstBlockRead = false;
    const BITMAPINFOHEADER shownHeader = bitmap.header();
    const PagePlan shownPlan = plan;
    for (;;) {
        coding = settle_page_coding(context, info, input, file, refusals, carried);
        if (refusals.inputChanged) {
            PageStart changed;
            changed.inputChanged = true;
            return changed;
        }
        bitmap.header() = shownHeader;
        // The plug-in turns a bilevel table whose first entry is light round in
        // place, also when it then refuses the carried data.
        std::copy(info.palette.begin(), info.palette.end(), bitmap.colors());
        plan = shownPlan;
        if (coding.carriesJpeg &&
            !lay_out_stored_frame(context.settings->page, info, bitmap.header(), plan)) {
            refusals.notCarried = "not carried: its page turned by /Rotate is beyond PDF's limits";
            continue;
        }
        if (!coding.carries() && !firstBlockRead) {
            firstBlockRead = true;
            if (!read_first_block()) {
                PageStart unread;
                unread.rowsUnread = true;
                return unread;
            }
        }
        options = std::make_unique<host::Options>();
        PageStart start =
            begin_page(context, target, info, bitmap, plan, coding, carried, *options);
        if (start.session == nullptr && start.code == VRXDL_ERR_OPEN &&
            may_be_earlier_rc4_file(context, target)) {
            options = std::make_unique<host::Options>();
            start =
                begin_page(context, target, info, bitmap, plan, coding, carried, *options, true);
        }
        if (start.session != nullptr || start.code != VRXDL_ERR_DEPTH) return start;
        if (coding.carriesPng && png_data_changed(coding.png, file)) {
            start.inputChanged = true;
            return start;
        }
        // A carried CMYK JPEG's own profile goes first, then the carried data,
        // then the input's profile.
        const char* notCarried = coding.sendsCodedProfile ? nullptr : carried_data_refused(coding);
        if (notCarried != nullptr)
            refusals.notCarried = notCarried;
        else if (coding.sendsCodedProfile || coding.sendsProfile)
            refusals.profileLeftOut = true;
        else
            return start;
    }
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
    // The plug-in reads a PNG's data again as it writes it: code 5 says the file
    // no longer gave the bytes it checked.
    if (blocks.kind == BlockOutcome::Sent && coding.carriesPng && endCode == VRXDL_ERR_DEPTH) {
        blocks.kind = BlockOutcome::ReadFailed;
        blocks.readError = reader::kInputChanged;
    }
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
            cause = block_failure(blocks, target, blockIoError != 0 ? blockIoError : endIoError);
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

std::string label_of(const Input& input) {
    return input.label.empty() ? input_label(input.path) : input.label;
}

std::string page_label(const std::string& label, size_t page, size_t pages) {
    if (pages <= 1) return label;
    return label + " page " + std::to_string(page + 1) + "/" + std::to_string(pages);
}

struct PagesOutcome {
    bool allWritten = true;
    size_t written = 0;
    bool clean = true;  // every failed page was taken back out of the file
};

std::vector<std::unique_ptr<reader::ImageSource>> open_pages(const Input& input,
                                                             const reader::ReadOptions& options,
                                                             std::string& error) {
    if (input.open) return input.open(options, error);
    return reader::open_image_pages(input.path, options, error);
}

// A page whose alpha takes no soft mask (opaque everywhere, or too large) is
// read again with its alpha laid on white, as with --flatten.
void settle_alpha(const Input& input, const reader::ReadOptions& options,
                  std::vector<std::unique_ptr<reader::ImageSource>>& pages, size_t page) {
    auto reopen = [&](bool keepAlpha, std::string& error) -> std::unique_ptr<reader::ImageSource> {
        reader::ReadOptions again = options;
        again.keepAlpha = keepAlpha;
        std::vector<std::unique_ptr<reader::ImageSource>> all = open_pages(input, again, error);
        if (page >= all.size()) return nullptr;
        return std::move(all[page]);
    };
    page_alpha::Settled settled = page_alpha::settle(*pages[page], reopen);
    if (settled.flattened) pages[page] = std::move(settled.flattened);
}

// Every page of every input into `target`, in order. A bad image only loses its
// own pages; a bad output stops the document, and so does any failure with
// `stopAtFailure` (a replacement is all or nothing).
PagesOutcome export_pages(const ExportContext& context, const Target& target,
                          const std::vector<Input>& inputs, bool stopAtFailure) {
    Console& console = *context.console;
    reader::ReadOptions readOptions;
    readOptions.convertColors = !context.settings->keepColors;
    readOptions.keepProfiles = !context.settings->keepColors && !context.settings->toSrgb;
    readOptions.deepSamples = !context.settings->eightBitSamples;
    readOptions.cmykSamples = !context.settings->toRgb && !context.settings->toSrgb;
    readOptions.stopAsked = [&context] { return stop_asked(context); };
    readOptions.firstFrame = context.settings->firstFrame;
    // --background keeps the alpha only to lay it on its colour here.
    page_alpha::Background background;
    const bool laid = page_alpha::parse_background(context.settings->background, background);
    readOptions.keepAlpha = laid || !context.settings->flatten;
    PagesOutcome outcome;
    for (const Input& input : inputs) {
        if (stop_asked(context)) {
            outcome.allWritten = false;
            break;
        }
        const std::string label = label_of(input);
        std::string error;
        std::vector<std::unique_ptr<reader::ImageSource>> pages =
            open_pages(input, readOptions, error);
        if (pages.empty()) {
            // NOLINTNEXTLINE(performance-inefficient-string-concatenation): once per failed input
            console.error(label + ": " + error);
            outcome.allWritten = false;
            if (stopAtFailure) break;
            continue;
        }
        PageResult result = PageResult::Written;
        for (size_t page = 0; page < pages.size() && result == PageResult::Written; ++page) {
            PageRecord record;
            record.input = label;
            record.page = static_cast<uint32_t>(page + 1);
            record.pages = static_cast<uint32_t>(pages.size());
            if (target.journal != nullptr && target.journal->replaced()) {
                record.message = target.shown +
                                 ": replaced by another program during this run (its name "
                                 "now leads to another file): " +
                                 page_label(label, page, pages.size()) +
                                 " and the pages after it were not added; the pages added before "
                                 "went into the file it replaced";
                console.error(record.message);
                if (context.onPage) context.onPage(record);
                result = PageResult::OutputFailed;
                break;
            }
            if (laid)
                pages[page] = page_alpha::laid_on(std::move(pages[page]), background);
            else
                settle_alpha(input, readOptions, pages, page);
            const PageOutcome done = export_page(context, target, *pages[page], input,
                                                 page_label(label, page, pages.size()), record);
            if (context.onPage) context.onPage(record);
            result = done.result;
            outcome.clean = outcome.clean && done.restored;
            if (result == PageResult::Written) ++outcome.written;
        }
        if (result == PageResult::Written) continue;
        outcome.allWritten = false;
        if (result != PageResult::InputFailed || stopAtFailure) break;
    }
    return outcome;
}

DocumentResult write_to_standard_output(const ExportContext& context,
                                        const std::vector<Input>& inputs) {
    Console& console = *context.console;
    ScratchFile scratch;
    std::string error;
    if (!scratch.make_temporary(error)) {
        console.error("standard output: " + error);
        return DocumentResult::Failed;
    }
    const Target target{scratch.file(), "standard output", false, nullptr, false};
    const PagesOutcome pages = export_pages(context, target, inputs, false);
    if (pages.written > 0 && !scratch.copy_to_standard_output(error)) {
        console.error(error);
        return DocumentResult::Failed;
    }
    return pages.allWritten ? DocumentResult::Written : DocumentResult::Failed;
}

// The output as the lock found it: a new document goes to a new file, an update
// only to a file that the plug-in can take it.
enum class Plan { NewFile, Update, Skip, Refused, UsageError };

Plan plan_document(const Settings& settings, const OutputPlace& place, const OutputFacts& facts,
                   Console& console) {
    const bool fresh = facts.kind == OutputKind::Absent || facts.kind == OutputKind::Empty;
    if (fresh || settings.replace) return Plan::NewFile;
    if (settings.skipExisting && facts.kind == OutputKind::Ours) {
        console.notice(place.shown +
                       ": left as it is (--skip-existing): " + describe_output(facts));
        return Plan::Skip;
    }
    if (!settings.append) {
        console.error(place.shown + " exists (" + describe_output(facts) +
                      "): give --append to add pages to it, or --replace to overwrite it");
        return Plan::UsageError;
    }
    const std::string obstacle = append_obstacle(facts, settings);
    if (!obstacle.empty()) {
        console.error(place.shown + ": cannot append: " + obstacle + "; it is left as it was");
        return Plan::Refused;
    }
    return Plan::Update;
}

}  // namespace

std::vector<Input> file_inputs(const std::vector<std::string>& paths) {
    std::vector<Input> inputs;
    inputs.reserve(paths.size());
    for (const std::string& path : paths) inputs.push_back({path, "", nullptr});
    return inputs;
}

DocumentResult write_document(const ExportContext& context, const std::string& output,
                              const std::vector<Input>& inputs, const std::string& outputName) {
    if (output == kStandardStream) return write_to_standard_output(context, inputs);
    Console& console = *context.console;
    const Settings& settings = *context.settings;
    std::string error;
    OutputPlace place;
    if (!resolve_output(output, place, error)) {
        console.error(output + ": " + error);
        return DocumentResult::Failed;
    }

    OutputLock lock;
    const auto stopAsked = [&context] { return stop_asked(context); };
    switch (lock.acquire(place, !settings.noWait, console, error, stopAsked)) {
        case LockResult::Locked:
            break;
        case LockResult::Interrupted:
            return DocumentResult::Failed;
        case LockResult::NoFolder:
            console.error(output + ": " + error);
            return DocumentResult::UsageError;
        case LockResult::Busy:
        case LockResult::Failed:
            console.error(output + ": " + error);
            return DocumentResult::Failed;
    }
    const std::string recovered = recover_interrupted_run(place, lock.output_fd());
    if (!recovered.empty()) console.notice(output + ": " + recovered);

    OutputFacts facts;
    if (lock.output_fd() >= 0) facts = read_output_facts(lock.output_fd());
    const Plan plan = plan_document(settings, place, facts, console);
    if (plan == Plan::UsageError) return DocumentResult::UsageError;
    if (plan == Plan::Skip) return DocumentResult::Skipped;
    if (plan == Plan::Refused) return DocumentResult::Failed;

    if (plan == Plan::NewFile) {
        ScratchFile scratch;
        if (!scratch.make_beside(place, error)) {
            console.error(output + ": " + error);
            return DocumentResult::Failed;
        }
        const bool replacing = settings.replace && lock.output_fd() >= 0;
        const Target target{scratch.file(), outputName.empty() ? output : outputName, false, &facts,
                            replacing};
        const PagesOutcome pages = export_pages(context, target, inputs, replacing);
        const bool keep = replacing ? pages.allWritten && pages.written > 0 : pages.written > 0;
        if (!keep) return DocumentResult::Failed;
        const struct stat* previous = lock.output_fd() >= 0 ? &lock.output_status() : nullptr;
        if (!scratch.commit(place, previous, error)) {
            console.error(output + ": " + error + "; " +
                          (previous != nullptr ? "it is left as it was" : "nothing was created"));
            return DocumentResult::Failed;
        }
        return pages.allWritten ? DocumentResult::Written : DocumentResult::Failed;
    }

    const UpdateJournal journal(place, lock.output_fd());
    if (!journal.failure().empty()) {
        console.error(output + ": cannot append: it cannot be looked at: " + journal.failure() +
                      "; it is left as it was");
        return DocumentResult::Failed;
    }
    // An update: undone by the next run should this one be killed before its end.
    if (!write_undo_record(place, lock.output_fd(), facts.size, error)) {
        console.error(output + ": cannot append: " + error + "; it is left as it was");
        return DocumentResult::Failed;
    }
    Target target{locked_file_name(lock.output_fd(), place.path), output, true, &facts, false};
    target.journal = &journal;
    const PagesOutcome pages = export_pages(context, target, inputs, false);
    // A page that could not be taken back leaves the record, for the next run to
    // undo the whole update.
    if (pages.clean && !remove_undo_record(place, error)) console.error(output + ": " + error);
    return pages.allWritten ? DocumentResult::Written : DocumentResult::Failed;
}

}  // namespace command
