// Baseline JPEG (DCT) through libjpeg's 6b interface, used as a push encoder:
// the compressor starts in VRXDLbegin_write, takes rows block by block and ends
// in VRXDLend_write. Its bytes leave through a destination manager that hands
// them to the image stream in 64 KiB pieces.
//
// libjpeg reports an error by calling error_exit, which must not return; ours
// jumps back to the recovery point that the export call in progress has set.
// Each function that sets the recovery point owns no object with a destructor
// and keeps no variable that the jump could leave stale, so nothing is skipped.
#include <algorithm>
#include <csetjmp>
#include <cstddef>
#include <cstring>

#include <jerror.h>

#include "core/options.h"
#include "core/platform.h"
#include "encode/dct_encoder.h"
#include "pdf/output.h"
#include "pixels/rgb_order.h"
#include "vr8pdf/codings.h"

namespace {

constexpr int kMaxQuality = 100;
constexpr uint32_t kDctMethodCapacity = 512;
// The comparisons take the terminating zero along, and the fast method's name
// its trailing blank: "DCT_IFAST" alone does not select it.
constexpr char kFastMethod[] = "DCT_IFAST ";
constexpr char kFloatMethod[] = "DCT_FLOAT";

struct DctSettings {
    int quality;
    J_DCT_METHOD method;
};

// The error routine receives only the compressor; the recovery point sits in the
// same DctState as the error manager the compressor points to.
DctState& encoder_of(j_common_ptr compressor) {
    auto* errorManager = reinterpret_cast<unsigned char*>(compressor->err);
    return *reinterpret_cast<DctState*>(errorManager - offsetof(DctState, errorManager));
}

[[noreturn]] void on_jpeg_error(j_common_ptr compressor) {
    (*compressor->err->output_message)(compressor);
    std::longjmp(encoder_of(compressor).recoveryPoint, 1);
}

// The standard routine would print to the standard error stream.
void on_jpeg_message(j_common_ptr /*compressor*/) {}

[[noreturn]] void raise_jpeg_error(j_compress_ptr compressor, int code) {
    compressor->err->msg_code = code;
    (*compressor->err->error_exit)(reinterpret_cast<j_common_ptr>(compressor));
    // error_exit is ours and never returns; this keeps the promise if it did.
    std::longjmp(encoder_of(reinterpret_cast<j_common_ptr>(compressor)).recoveryPoint, 1);
}

JpegDestination& destination_of(j_compress_ptr compressor) {
    return *reinterpret_cast<JpegDestination*>(compressor->dest);
}

void pass_to_stream(j_compress_ptr compressor, size_t count) {
    JpegDestination& destination = destination_of(compressor);
    const auto wanted = static_cast<int32_t>(count);
    if (write_stream_bytes(*destination.exportSession, destination.outputBuffer, wanted) < wanted)
        raise_jpeg_error(compressor, JERR_FILE_WRITE);
}

void reset_output_buffer(JpegDestination& destination) {
    destination.manager.next_output_byte = destination.outputBuffer;
    destination.manager.free_in_buffer = kJpegBufferSize;
}

void init_destination(j_compress_ptr compressor) {
    JpegDestination& destination = destination_of(compressor);
    if (destination.outputBuffer == nullptr)
        destination.outputBuffer = static_cast<JOCTET*>(platform_alloc(kJpegBufferSize));
    if (destination.outputBuffer == nullptr) raise_jpeg_error(compressor, JERR_OUT_OF_MEMORY);
    reset_output_buffer(destination);
}

boolean empty_output_buffer(j_compress_ptr compressor) {
    // libjpeg calls this only for a full buffer, whatever free_in_buffer says.
    pass_to_stream(compressor, kJpegBufferSize);
    reset_output_buffer(destination_of(compressor));
    return TRUE;
}

void term_destination(j_compress_ptr compressor) {
    const size_t used = kJpegBufferSize - compressor->dest->free_in_buffer;
    if (used > 0) pass_to_stream(compressor, used);
}

int quality_from_options(const OptionList* options) {
    const WordOption option = read_word_option(options, "LOSSY_QUALITY");
    if (!option.found) return kDefaultDctQuality;
    if (option.kind == VRXDL_KIND_TEXT) {
        const int32_t quality = option_text_number(option.bytes, option.length);
        return std::clamp<int32_t>(quality, 0, kMaxQuality);
    }
    // Numbers go as they are: libjpeg itself keeps the quality within 1 to 100.
    if ((option.kind & VRXDL_KIND_NUMBER_MASK) != 0) return option_number(option.kind, option.word);
    return kDefaultDctQuality;
}

J_DCT_METHOD dct_method_from_options(const OptionList* options) {
    char text[kDctMethodCapacity];
    const TextOption option = read_text_option(options, "JPEG_DCT_METHOD", text, sizeof text, true);
    if (!option.found) return JDCT_ISLOW;
    if (std::memcmp(text, kFastMethod, sizeof kFastMethod) == 0) return JDCT_IFAST;
    if (std::memcmp(text, kFloatMethod, sizeof kFloatMethod) == 0) return JDCT_FLOAT;
    return JDCT_ISLOW;
}

void install_error_manager(DctState& jpeg) {
    jpeg.compressor.err = jpeg_std_error(&jpeg.errorManager);
    jpeg.errorManager.error_exit = on_jpeg_error;
    jpeg.errorManager.output_message = on_jpeg_message;
}

void install_destination(ExportSession& session) {
    DctState& jpeg = dct_state(session);
    JpegDestination& destination = jpeg.destinationManager;
    destination.manager.init_destination = init_destination;
    destination.manager.empty_output_buffer = empty_output_buffer;
    destination.manager.term_destination = term_destination;
    destination.exportSession = &session;
    jpeg.compressor.dest = &destination.manager;
}

void configure_compressor(ExportSession& session, const DctSettings& settings) {
    jpeg_compress_struct& compressor = dct_state(session).compressor;
    compressor.image_width = static_cast<JDIMENSION>(session.image.header.biWidth);
    compressor.image_height = static_cast<JDIMENSION>(session.image.header.biHeight);
    compressor.input_components = 3;
    compressor.in_color_space = JCS_RGB;
    jpeg_set_defaults(&compressor);
    jpeg_set_colorspace(&compressor, JCS_YCbCr);
    jpeg_set_quality(&compressor, settings.quality, TRUE);
    compressor.dct_method = settings.method;
}

// Creates, configures and starts the compressor; false after a library error,
// which leaves it aborted.
bool start_compressor(ExportSession& session, const DctSettings& settings) {
    DctState& jpeg = dct_state(session);
    if (setjmp(jpeg.recoveryPoint)) {
        jpeg_abort_compress(&jpeg.compressor);
        return false;
    }
    // Destroying is safe from here on, also when creating fails half-way.
    jpeg.jpegStarted = true;
    jpeg_CreateCompress(&jpeg.compressor, JPEG_LIB_VERSION, sizeof(jpeg_compress_struct));
    install_destination(session);
    configure_compressor(session, settings);
    jpeg_start_compress(&jpeg.compressor, TRUE);
    return true;
}

void feed_rows(ExportSession& session, int32_t rowCount, int32_t rowStride, const uint8_t* top,
               JSAMPLE* row) {
    jpeg_compress_struct& compressor = dct_state(session).compressor;
    const auto width = static_cast<uint32_t>(session.image.header.biWidth);
    JSAMPROW rows[1] = {row};
    for (int32_t i = 0; i < rowCount; ++i) {
        copy_reversing_pixels(top + static_cast<size_t>(rowCount - 1 - i) * rowStride, row, width);
        jpeg_write_scanlines(&compressor, rows, 1);
    }
}

bool write_rows(ExportSession& session, int32_t rowCount, int32_t rowStride, const uint8_t* top,
                JSAMPLE* row) {
    DctState& jpeg = dct_state(session);
    if (setjmp(jpeg.recoveryPoint)) {
        jpeg_abort_compress(&jpeg.compressor);
        return false;
    }
    feed_rows(session, rowCount, rowStride, top, row);
    return true;
}

bool finish_compressor(ExportSession& session) {
    DctState& jpeg = dct_state(session);
    if (setjmp(jpeg.recoveryPoint)) {
        jpeg_abort_compress(&jpeg.compressor);
        return false;
    }
    jpeg_finish_compress(&jpeg.compressor);
    return true;
}

// A failed start is not reported: the aborted compressor fails the next block
// and the finish, which give the host result 3.
bool start_dct_encoder(ExportSession& session, const char* /*openName*/) {
    DctState& jpeg = dct_state(session);
    const DctSettings settings{quality_from_options(session.options),
                               dct_method_from_options(session.options)};
    install_error_manager(jpeg);
    if (!start_compressor(session, settings)) jpeg.jpegFailed = true;
    return true;
}

// VRXDL_DONE, VRXDL_DCT_FAILED or VRXDL_NO_ROW_BUFFER.
int32_t dct_encode_rows(ExportSession& session, int32_t rowCount, int32_t rowStride,
                        const uint8_t* rows, ProgressRecord* /*progress*/) {
    const size_t rowBytes =
        3 * static_cast<size_t>(static_cast<uint32_t>(session.image.header.biWidth));
    auto* row = static_cast<JSAMPLE*>(platform_alloc(rowBytes));
    if (row == nullptr) return VRXDL_NO_ROW_BUFFER;
    std::memset(row, 0, rowBytes);
    const bool written = write_rows(session, rowCount, rowStride, rows, row);
    platform_free(row);
    if (written) return VRXDL_DONE;
    dct_state(session).jpegFailed = true;
    return VRXDL_DCT_FAILED;
}

// libjpeg finishes no image short of its height. After a refused block the
// data ends with the bytes coded so far, those still in our buffer included,
// and the compressor is aborted.
EncoderEnd end_dct_data_as_it_stands(ExportSession& session) {
    DctState& jpeg = dct_state(session);
    if (setjmp(jpeg.recoveryPoint)) {
        jpeg_abort_compress(&jpeg.compressor);
        return EncoderEnd::Incomplete;
    }
    term_destination(&jpeg.compressor);
    jpeg_abort_compress(&jpeg.compressor);
    return EncoderEnd::Incomplete;
}

EncoderEnd finish_dct_encoder(ExportSession& session) {
    DctState& jpeg = dct_state(session);
    if (!jpeg.jpegStarted) return EncoderEnd::Failed;
    if (session.image.rowsRefused && !jpeg.jpegFailed) return end_dct_data_as_it_stands(session);
    if (finish_compressor(session)) return EncoderEnd::Complete;
    jpeg.jpegFailed = true;
    return EncoderEnd::Failed;
}

void release_dct_encoder(ExportSession& session) {
    DctState& jpeg = dct_state(session);
    if (jpeg.jpegStarted) jpeg_destroy_compress(&jpeg.compressor);
    jpeg.jpegStarted = false;
    platform_free(jpeg.destinationManager.outputBuffer);
    jpeg.destinationManager.outputBuffer = nullptr;
}

}  // namespace

const Encoder kDctEncoder = {start_dct_encoder, dct_encode_rows, finish_dct_encoder,
                             release_dct_encoder};
