// Pages through the plug-in: one export per page (begin, blocks from the top of the
// image down, end), and the output returned to its earlier state when an export
// fails, since the plug-in itself leaves an abandoned file as far as it got.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "command/command.h"
#include "encode/coding.h"

namespace command {
namespace {

// Rows per block: enough to keep the calls few, few enough to keep memory small
// for wide images.
constexpr uint32_t kMaxBlockRows = 64;
constexpr size_t kBlockBudget = 4u << 20;
// The plug-in counts at most this many bytes of a row in its progress record.
constexpr uint32_t kMaxCountedRowBytes = 32767;

enum class PageResult { Written, InputFailed, OutputFailed, Interrupted };

struct Target {
    std::string openName;  // where the plug-in writes
    std::string shown;     // the output as the user named it, also the plug-in's fileName
};

// ---- The output's earlier state -------------------------------------------------

struct OutputMark {
    bool known = false;  // the state could be found out
    bool existed = false;
    off_t length = 0;
};

OutputMark mark_output(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0) return {true, true, status.st_size};
    if (errno == ENOENT) return {true, false, 0};
    return {};
}

// What restore_output did, as the end of a message line.
std::string restore_output(const std::string& path, const OutputMark& mark) {
    if (!mark.known) return "its earlier state is unknown";
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        if (errno == ENOENT && !mark.existed) return "nothing was created";
        return std::string("cannot be restored: ") + std::strerror(errno);
    }
    if (!mark.existed) {
        if (::unlink(path.c_str()) != 0)
            return std::string("the partial file cannot be removed: ") + std::strerror(errno);
        return "the partial file was removed";
    }
    // The plug-in only ever appends, so an unchanged length is an unchanged file.
    if (!S_ISREG(status.st_mode) || status.st_size == mark.length) return "the file is unchanged";
    if (status.st_size < mark.length) return "cannot be restored: it is shorter than before";
    if (::truncate(path.c_str(), mark.length) != 0)
        return std::string("cannot be cut back: ") + std::strerror(errno);
    return "the file was cut back to its earlier " + std::to_string(mark.length) + " bytes";
}

// ---- Temporary output of --replace ----------------------------------------------

std::string folder_of(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A private folder beside the output, so that the finished file can be renamed
// over the output within one file system; removed with whatever it still holds.
class ScratchFolder {
public:
    explicit ScratchFolder(const std::string& output) {
        std::string pattern = folder_of(output) + "/.vr8pdf-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            error_ = std::strerror(errno);
            return;
        }
        path_ = pattern;
        file_ = path_ + "/" + name_of(output);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    ~ScratchFolder() {
        if (path_.empty()) return;
        ::unlink(file_.c_str());
        ::rmdir(path_.c_str());
    }
    bool made() const { return !path_.empty(); }
    const std::string& error() const { return error_; }
    const std::string& file() const { return file_; }

private:
    std::string path_, file_, error_;
};

// Gives the new file the permissions of the one it replaces.
void take_over_mode(const std::string& from, const std::string& to) {
    struct stat status {};
    if (::stat(from.c_str(), &status) == 0) ::chmod(to.c_str(), status.st_mode & 07777);
}

// ---- Messages -------------------------------------------------------------------

std::string code_meaning(int32_t code, const OutputMark& mark, const std::string& path) {
    switch (code) {
        case VRXDL_ERR_OPEN:
            if (mark.existed) {
                if (::access(path.c_str(), R_OK | W_OK) != 0)
                    return std::string("cannot open for appending: ") + std::strerror(errno);
                return "cannot append: not a file written by vr8pdf, or other encryption options";
            }
            if (::access(folder_of(path).c_str(), W_OK | X_OK) != 0)
                return std::string("cannot create: ") + std::strerror(errno);
            return "cannot create or open for writing";
        case VRXDL_ERR_WRITE:
            return "write failed";
        case VRXDL_ERR_IMAGE_WRITE:
            return "image data write failed";
        case VRXDL_ERR_MEMORY:
            return "out of memory, or the image coder did not start";
        case VRXDL_ERR_DEPTH:
            return "image depth not supported by the plug-in";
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

// The coding as the user knows it.
const char* coding_name(uint32_t compression) {
    switch (compression) {
        case kCompressionG3:
            return "CCITT G3";
        case kCompressionG4:
            return "CCITT G4";
        case kCompressionLzw:
            return "LZW";
        case kCompressionRunLength:
            return "RunLength";
        case kCompressionDct:
            return "JPEG";
        default:
            return "Flate";
    }
}

// The coding the plug-in gives a page of `bits` when asked for `compress` (empty:
// the option is not sent, and the depth has its own).
uint32_t page_coding(uint16_t bits, const std::string& compress) {
    const uint32_t request = compress.empty() ? 0 : requested_compression(compress.c_str());
    return compression_for_depth(bits, request);
}

const char* page_coding_name(uint16_t bits, const std::string& compress) {
    return coding_name(page_coding(bits, compress));
}

// The quality a JPEG input is coded again at: the one asked for, else its own as
// its tables tell it; 0 for every other page.
uint32_t recoding_quality(const Settings& settings, const reader::ImageInfo& info) {
    if (info.jpegQuality <= 0 ||
        page_coding(info.header.biBitCount, settings.compress) != kCompressionDct)
        return 0;
    return settings.quality ? *settings.quality : static_cast<uint32_t>(info.jpegQuality);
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
        static_cast<uint64_t>(std::min(stride, kMaxCountedRowBytes)) * progress.height;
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

BlockOutcome send_blocks(const ExportContext& context, void* session, reader::ImageSource& source,
                         std::vector<uint8_t>& block, uint32_t stride, uint32_t blockRows,
                         PageProgress* progress) {
    BlockOutcome outcome;
    ProgressRecord quiet{};
    quiet.step = INT32_MAX;
    ProgressRecord* record = progress != nullptr ? &progress->record : &quiet;
    for (uint32_t left = source.rows_left(); left > 0; left = source.rows_left()) {
        if (interrupted()) {
            outcome.kind = BlockOutcome::Interrupted;
            return outcome;
        }
        const uint32_t count = std::min(left, blockRows);
        if (!reader::read_block(source, block.data(), count, stride, outcome.readError)) {
            outcome.kind = BlockOutcome::ReadFailed;
            return outcome;
        }
        outcome.blockResult =
            context.plugin->write_block(session, static_cast<int32_t>(count),
                                        static_cast<int32_t>(stride), block.data(), record);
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
    }
    return outcome;
}

std::string block_failure(const BlockOutcome& outcome, const OutputMark& mark,
                          const std::string& path) {
    if (outcome.code != 0) return with_code(code_meaning(outcome.code, mark, path), outcome.code);
    if (outcome.blockResult == VRXDL_DCT_FAILED) return "the JPEG coder failed";
    if (outcome.blockResult == VRXDL_NO_ROW_BUFFER) return "no memory for a row buffer";
    return "the plug-in refused the rows (result " + std::to_string(outcome.blockResult) + ")";
}

std::string end_failure(int32_t endResult, int32_t code, const OutputMark& mark,
                        const std::string& path) {
    if (code != 0) return with_code(code_meaning(code, mark, path), code);
    if (endResult == VRXDL_DCT_FAILED) return "the JPEG coder failed while finishing";
    if (endResult == VRXDL_FAILED) return "write failed";
    return "the plug-in could not finish the file (result " + std::to_string(endResult) + ")";
}

std::string describe_page(const std::string& inputLabel, const reader::ImageInfo& info,
                          const Settings& settings) {
    std::string text = inputLabel + " (" + std::to_string(info.header.biWidth) + " x " +
                       std::to_string(info.header.biHeight) + ", " +
                       std::to_string(info.header.biBitCount) + "-bit " + info.format + ", " +
                       page_coding_name(info.header.biBitCount, settings.compress);
    for (const std::string& note : info.notes) text += "; " + note;
    if (const uint32_t quality = recoding_quality(settings, info); quality > 0)
        text += "; re-coded at quality " + std::to_string(quality);
    return text + ")";
}

// How the output stands after a failed page, as the end of the message.
std::string after_failure(const ExportContext& context, const Target& target,
                          const OutputMark& mark) {
    const std::string restored = restore_output(target.openName, mark);
    if (context.settings->replace) return target.shown + " is left as it was";
    return restored;
}

PageResult export_page(const ExportContext& context, const Target& target,
                       reader::ImageSource& source, const std::string& inputLabel) {
    Console& console = *context.console;
    const reader::ImageInfo& info = source.info();
    const uint32_t stride = reader::bitmap_row_size(info.header.biWidth, info.header.biBitCount);
    const uint32_t blockRows = std::clamp<uint32_t>(
        static_cast<uint32_t>(kBlockBudget / std::max<uint32_t>(stride, 1)), 1, kMaxBlockRows);
    // Everything that may fail to allocate is had before the export starts.
    std::vector<uint8_t> block(static_cast<size_t>(blockRows) * stride);
    host::BitmapInfo bitmap = plugin_bitmap(info, context.settings->pixelsPerMeter);
    PageProgress pageProgress;
    PageProgress* progress = nullptr;
    if (context.pageProgress && console.progress_shown()) {
        prepare_progress(pageProgress, console, inputLabel, info, stride);
        progress = &pageProgress;
        show_progress(pageProgress, 0);
    }
    const std::string failedPage = target.shown + ": " + inputLabel + " not added: ";

    // A JPEG input keeps its own quality unless one is asked for.
    host::Options ownQuality;
    const host::Options* options = context.options;
    if (!context.settings->quality && context.passwords != nullptr &&
        recoding_quality(*context.settings, info) > 0) {
        Settings pageSettings = *context.settings;
        pageSettings.quality = static_cast<uint32_t>(info.jpegQuality);
        build_options(pageSettings, *context.passwords, ownQuality);
        options = &ownQuality;
    }

    const OutputMark mark = mark_output(target.openName);
    host::take_errors();
    void* session =
        context.plugin->begin_write(target.openName.c_str(), host::posix_io(), target.shown.c_str(),
                                    bitmap.get(), options->list(), 0);
    if (session == nullptr) {
        const int32_t code = first_code(host::take_errors());
        const std::string cause = with_code(code_meaning(code, mark, target.openName), code);
        const std::string state = after_failure(context, target, mark);
        console.end_progress();
        if (code == VRXDL_ERR_OPEN && mark.existed)
            console.error(target.shown + ": " + cause + "; " + state);
        else
            console.error(failedPage + cause + "; " + state);
        return output_code(code) ? PageResult::OutputFailed : PageResult::InputFailed;
    }

    const BlockOutcome blocks =
        send_blocks(context, session, source, block, stride, blockRows, progress);
    // The session is released and the file closed only here, whatever happened.
    ExportResult result{};
    const int32_t endResult = context.plugin->end_write(session, &result);
    const int32_t endCode = first_code(host::take_errors());
    console.end_progress();

    std::string cause;
    PageResult failure = PageResult::OutputFailed;
    switch (blocks.kind) {
        case BlockOutcome::Sent:
            if (endResult == VRXDL_DONE && endCode == 0) {
                console.info(target.shown + ": added " +
                             describe_page(inputLabel, info, *context.settings));
                return PageResult::Written;
            }
            cause = end_failure(endResult, endCode, mark, target.openName);
            failure = output_code(endCode) || endResult == VRXDL_FAILED ? PageResult::OutputFailed
                                                                        : PageResult::InputFailed;
            break;
        case BlockOutcome::ReadFailed:
            console.error(inputLabel + ": " + blocks.readError + "; not added to " + target.shown +
                          ", " + after_failure(context, target, mark));
            return PageResult::InputFailed;
        case BlockOutcome::PluginFailed:
            cause = block_failure(blocks, mark, target.openName);
            failure = output_code(blocks.code) ? PageResult::OutputFailed : PageResult::InputFailed;
            break;
        case BlockOutcome::Interrupted:
            cause = "interrupted";
            failure = PageResult::Interrupted;
            break;
    }
    console.error(failedPage + cause + "; " + after_failure(context, target, mark));
    return failure;
}

std::string page_label(const std::string& input, size_t page, size_t pages) {
    if (pages <= 1) return input;
    return input + " page " + std::to_string(page + 1) + "/" + std::to_string(pages);
}

}  // namespace

bool write_document(const ExportContext& context, const std::string& output,
                    const std::vector<std::string>& inputs) {
    Console& console = *context.console;
    const bool replace = context.settings->replace;
    std::unique_ptr<ScratchFolder> scratch;
    Target target{output, output};
    if (replace) {
        scratch = std::make_unique<ScratchFolder>(output);
        if (!scratch->made()) {
            console.error(output + ": cannot make a temporary file beside it: " + scratch->error());
            return false;
        }
        target.openName = scratch->file();
    }

    bool allWritten = true;
    size_t written = 0;
    for (const std::string& input : inputs) {
        if (interrupted()) return false;
        std::string error;
        reader::ReadOptions readOptions;
        readOptions.convertColors = !context.settings->keepColors;
        std::vector<std::unique_ptr<reader::ImageSource>> pages =
            reader::open_image_pages(input, readOptions, error);
        if (pages.empty()) {
            console.error(input + ": " + error);
            allWritten = false;
            if (replace) break;
            continue;
        }
        PageResult result = PageResult::Written;
        for (size_t page = 0; page < pages.size() && result == PageResult::Written; ++page) {
            result =
                export_page(context, target, *pages[page], page_label(input, page, pages.size()));
            if (result == PageResult::Written) ++written;
        }
        if (result == PageResult::Written) continue;
        allWritten = false;
        // A bad image only loses its own pages; a bad output stops the document.
        if (result != PageResult::InputFailed || replace) break;
    }

    if (replace && allWritten && written > 0) {
        take_over_mode(output, target.openName);
        if (::rename(target.openName.c_str(), output.c_str()) != 0) {
            console.error(output + ": cannot replace it with the new file: " +
                          std::strerror(errno) + "; it is left as it was");
            return false;
        }
    }
    return allWritten;
}

}  // namespace command
