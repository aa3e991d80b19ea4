// The five entry points a host finds by name, and the order of an export.
#include <cstring>
#include <utility>

#include "core/encryption_options.h"
#include "core/host_report.h"
#include "core/options.h"
#include "core/platform.h"
#include "core/session.h"
#include "encode/carried_data.h"
#include "encode/color_profile.h"
#include "encode/encoder.h"
#include "encode/image_dictionary.h"
#include "encode/row_pipeline.h"
#include "encode/soft_mask.h"
#include "pdf/append.h"
#include "pdf/document.h"
#include "pdf/encryption.h"
#include "pdf/file_end.h"
#include "pdf/output.h"
#include "security/standard_security.h"

namespace {

constexpr uint32_t kPluginFlags = 252;
constexpr uint32_t kPagesObject = 3;
const char kDescriptor[] = "PDF;Portable Document Format (*.pdf)";
const char kVersion[] = "1.00";

bool is_light(const RGBQUAD& color) {
    return color.rgbBlue > 128 && color.rgbGreen > 128 && color.rgbRed > 128;
}

// Makes the dark colour the first entry of a bilevel table; the row pipeline
// inverts the bits to match. The reserved bytes stay in place.
void put_dark_color_first(ExportSession& session) {
    BitmapState& image = session.image;
    if (image.header.biBitCount != 1 || !is_light(image.palette[0])) return;
    RGBQUAD& first = image.palette[0];
    RGBQUAD& second = image.palette[1];
    std::swap(first.rgbBlue, second.rgbBlue);
    std::swap(first.rgbGreen, second.rgbGreen);
    std::swap(first.rgbRed, second.rgbRed);
    image.paletteSwapped = true;
}

void copy_file_name(ExportSession& session, const char* fileName) {
    if (fileName == nullptr) return;
    // Only hashed into the file identifier: a longer name is cut, not refused.
    const size_t length = strnlen(fileName, kFileNameCapacity - 1);
    std::memcpy(session.fileName, fileName, length);
    session.fileName[length] = '\0';
}

bool host_io_is_complete(const HostIo* io) {
    return io != nullptr && io->open != nullptr && io->close != nullptr && io->read != nullptr &&
           io->write != nullptr && io->seek != nullptr;
}

// The session holds the passwords, their padded forms and the keys: it is wiped
// before it goes back to the system, so that no later owner of the memory (or a
// core dump) finds them.
void release_session(ExportSession* session) {
    if (session->encoder.operations != nullptr) session->encoder.operations->release(*session);
    release_soft_mask(*session);
    platform_free(session->output.streamBuffer);
    platform_wipe(session, sizeof *session);
    platform_session_free(session);
}

void close_file(ExportSession& session) {
    if (session.fileHandle != 0) session.io->close(session.fileHandle);
    session.fileHandle = 0;
}

// Ends a failed VRXDLbegin_write: code 2 for the host, the file closed, the
// session released.
void abandon_export(ExportSession* session, const char* fileName) {
    notify_host_error(VRXDL_ERR_WRITE, fileName);
    close_file(*session);
    release_session(session);
}

bool open_new_file(ExportSession& session, const char* openName) {
    uint32_t handle = 0;
    const int32_t opened = session.io->open(openName, VRXDL_OPEN_READWRITE, &handle);
    session.fileHandle = handle;
    if (opened != 1) return false;
    session.io->seek(session.fileHandle, 0, VRXDL_SEEK_END);
    return true;
}

// The page tree root, the page, its content and procedure set, and the image
// up to its stream data. Only object header lines end the export: a failure
// inside a body was reported, and the next header line decides.
bool write_page(ExportSession& session) {
    write_pages_object(session);
    if (!begin_object(session)) return false;
    write_page_object(session, kPagesObject);
    if (!begin_object(session)) return false;
    write_content_stream(session);
    if (!begin_object(session)) return false;
    write_procset(session);
    if (!begin_object(session)) return false;
    write_image_dictionary(session);
    return true;
}

// The target exists: its end is read, then the security set-up runs, then the
// update starts. A refusal is reported with code 1.
bool start_appended_page(ExportSession& session, const char* openName, const char* fileName) {
    const ExistingFile existing = open_existing_file(session, openName);
    setup_security(session);
    choose_output_stage(session);
    const AppendStart start = start_update(session, existing);
    if (start == AppendStart::Refused) notify_host_error(VRXDL_ERR_OPEN, fileName);
    return start == AppendStart::Ready;
}

bool start_new_file(ExportSession& session, const char* openName, const char* fileName) {
    if (!open_new_file(session, openName)) {
        notify_host_error(VRXDL_ERR_OPEN, fileName);
        return false;
    }
    // Only the keys of a new AES-256 file can fail: no random bytes.
    if (!setup_security(session)) {
        notify_host_error(VRXDL_ERR_OPEN, fileName);
        return false;
    }
    choose_output_stage(session);
    return write_new_file_start(session);
}

// 16- and 48-bit bitmaps are 16-bit samples, and 32-bit ones ink samples, only
// for a host that says so; for any other they stay refused, as bitmaps of
// packed pixels or of an alpha byte would be.
bool depth_is_taken(const BITMAPINFOHEADER& header, const OptionList* options) {
    return image_is_supported(header) ||
           (deep_image_is_supported(header) && option_switched_on(options, "DEEP_SAMPLES")) ||
           (cmyk_image_is_supported(header) && option_switched_on(options, "CMYK_SAMPLES"));
}

void* begin_export(const char* openName, const HostIo* io, const char* fileName,
                   BITMAPINFO* bitmapInfo, const OptionList* options) {
    if (bitmapInfo == nullptr || !depth_is_taken(bitmapInfo->bmiHeader, options)) {
        notify_host_error(VRXDL_ERR_DEPTH, fileName);
        return nullptr;
    }
    // Read before the target is touched: a page that cannot be laid out as asked
    // leaves the file as it was.
    PageGeometry geometry{};
    if (!read_page_geometry(options, geometry)) {
        notify_host_error(VRXDL_ERR_DEPTH, fileName);
        return nullptr;
    }
    // An encryption option that cannot be read would leave the file open, or
    // weaker than asked: the export does not start.
    if (!encryption_options_readable(options)) {
        notify_host_error(VRXDL_ERR_DEPTH, fileName);
        return nullptr;
    }
    if (!host_io_is_complete(io) || openName == nullptr) {
        notify_host_error(VRXDL_ERR_OPEN, fileName);
        notify_host_error(VRXDL_ERR_WRITE, fileName);
        return nullptr;
    }
    auto* session = static_cast<ExportSession*>(platform_session_alloc(sizeof(ExportSession)));
    if (session == nullptr) {
        notify_host_error(VRXDL_ERR_MEMORY, fileName);
        notify_host_error(VRXDL_ERR_WRITE, fileName);
        return nullptr;
    }
    session->io = io;
    std::memcpy(&session->image.header, &bitmapInfo->bmiHeader, sizeof session->image.header);
    copy_file_name(*session, fileName);
    session->options = options;
    session->geometry = geometry;
    session->image.palette = bitmapInfo->bmiColors;
    session->coding.predictor = session->image.header.biBitCount <= 8 ? 1 : 2;
    put_dark_color_first(*session);
    // Coded data and a colour profile are checked before the target is
    // touched: a refusal leaves it as it was.
    if (take_carried_data(*session) == CarriedCheck::Refused ||
        take_color_profile(*session) == ProfileCheck::Refused || deep_coding_refused(*session)) {
        notify_host_error(VRXDL_ERR_DEPTH, fileName);
        release_session(session);
        return nullptr;
    }
    // So is a soft mask: an image that cannot have one is refused, and the
    // coder of its alpha is had before the file is touched.
    const MaskRequest mask = start_soft_mask(*session);
    if (mask == MaskRequest::Refused || mask == MaskRequest::NoMemory) {
        notify_host_error(mask == MaskRequest::Refused ? VRXDL_ERR_DEPTH : VRXDL_ERR_MEMORY,
                          fileName);
        release_session(session);
        return nullptr;
    }

    uint32_t probe = 0;
    const bool exists = io->open(openName, VRXDL_OPEN_EXISTS, &probe) == 1;
    const bool started = exists ? start_appended_page(*session, openName, fileName)
                                : start_new_file(*session, openName, fileName);
    if (!started) {
        abandon_export(session, fileName);
        return nullptr;
    }
    choose_encoding(*session);
    if (!write_page(*session)) {
        abandon_export(session, fileName);
        return nullptr;
    }
    if (!session->encoder.operations->start(*session, openName)) {
        notify_host_error(VRXDL_ERR_MEMORY, fileName);
        abandon_export(session, fileName);
        return nullptr;
    }
    return platform_session_unlock(session);
}

int32_t file_length(ExportSession& session) {
    return session.io->seek(session.fileHandle, 0, VRXDL_SEEK_END);
}

// The file is ended whatever happened to the image data: with its
// cross-reference section and trailer it stays a file a reader can open and a
// later export can append to, also for a host that cannot cut it back.
// A page that lost bytes or rows (a failed write anywhere, a refused block) is
// damaged: result 0 and no length tell the host. After a refused block the
// encoder codes none of the rows the page lacks: its data ends as it stands, at
// a cost that does not grow with the rows never sent. A DCT coder that failed
// on its own gives result 3 with the file's length, as hosts have always been
// told.
int32_t end_export(ExportSession* session, ExportResult* result) {
    const EncoderEnd encoded = session->encoder.operations->finish(*session);
    const bool flushed = end_stream_data(*session);
    const bool ended = write_file_end(*session, session->mask.wanted ? write_soft_mask : nullptr);
    const bool coderFailed = encoded == EncoderEnd::Failed && !session->image.rowsRefused;
    const bool complete = encoded == EncoderEnd::Complete && flushed && ended &&
                          !session->output.writeFailed && !session->image.rowsRefused;
    int32_t length = -1;
    if (complete || coderFailed) length = file_length(*session);
    if (result != nullptr) result->fileLength = length < 0 ? 0 : static_cast<uint32_t>(length);
    close_file(*session);
    release_session(session);
    if (coderFailed) return VRXDL_DCT_FAILED;
    return length < 0 ? VRXDL_FAILED : VRXDL_DONE;
}

}  // namespace

extern "C" {

VRXDL_EXPORT const char* VRXDL_CALL VRXDLget_ext(PluginInfo* info) {
    if (info != nullptr) {
        info->flags = kPluginFlags;
        set_error_callback(info->errorCallback);
    }
    return kDescriptor;
}

VRXDL_EXPORT const char* VRXDL_CALL VRXDLget_ver(void) {
    return kVersion;
}

VRXDL_EXPORT void* VRXDL_CALL VRXDLbegin_write(const char* openName, const HostIo* io,
                                               const char* fileName, BITMAPINFO* bitmapInfo,
                                               const OptionList* options, uint32_t /*reserved*/) {
    try {
        return begin_export(openName, io, fileName, bitmapInfo, options);
    } catch (...) {
        return nullptr;
    }
}

// The host holds the session by its handle; each call locks it for its length.
VRXDL_EXPORT int32_t VRXDL_CALL VRXDLwrite_block(void* session, int32_t rowCount, int32_t rowStride,
                                                 uint8_t* rows, ProgressRecord* progress) {
    void* block = session == nullptr ? nullptr : platform_session_lock(session);
    if (block == nullptr) return VRXDL_NO_SESSION;
    int32_t result = VRXDL_FAILED;
    try {
        result = encode_rows(block, rowCount, rowStride, rows, progress);
    } catch (...) {
        static_cast<ExportSession*>(block)->image.rowsRefused = true;
    }
    platform_session_unlock(block);
    return result;
}

VRXDL_EXPORT int32_t VRXDL_CALL VRXDLend_write(void* session, ExportResult* result) {
    void* block = session == nullptr ? nullptr : platform_session_lock(session);
    if (block == nullptr) return VRXDL_NO_SESSION;
    try {
        return end_export(static_cast<ExportSession*>(block), result);
    } catch (...) {
        return VRXDL_FAILED;
    }
}

}  // extern "C"
