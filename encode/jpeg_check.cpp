#include "encode/jpeg_check.h"

#include <csetjmp>
#include <cstdio>

#include <jerror.h>
#include <jpeglib.h>

#include "vr8pdf/codings.h"

// The check has libjpeg itself read the data, since libjpeg is what poppler,
// mupdf and Ghostscript decode /DCTDecode streams with: what it reads without a
// sign of damage they draw, and the colour transform it decides from the markers
// is the one they apply. Its trace messages, which it sends for every marker and
// scan header whatever the trace level, are how the check sees the structure; no
// walk of its own decides anything libjpeg decides.
namespace {

constexpr int kMaxComponents = 4;
constexpr uint8_t kDnl = 0xDC;
// A frame of several scans is decoded into its whole array of coefficients,
// by libjpeg here as in every reader: beyond these, data of a few bytes (end-
// of-band runs cover thousands of blocks) would cost gigabytes or minutes.
// The scans and passes are those the command's JPEG reader takes.
constexpr uint64_t kMaxCoefficientBytes = uint64_t{1} << 30;
constexpr int kMaxScans = 1000;
constexpr uint64_t kMaxScanWork = 3000ull * 1000 * 1000;  // scans times pixels

struct Watch {
    jpeg_error_mgr base;  // first: libjpeg's pointer to it is a pointer to the whole
    std::jmp_buf jump;
    int frameIds[kMaxComponents];
    int frameIdCount;
    int scanNext;  // the frame index the scan's next component must follow
    bool frameOrderKept;
    uint64_t pixels;  // of the frame
    int scans;
};

Watch& watch_of(j_common_ptr common) {
    return *reinterpret_cast<Watch*>(common->err);
}

[[noreturn]] void refuse(j_common_ptr common) {
    std::longjmp(watch_of(common).jump, 1);
}

void say_nothing(j_common_ptr) {}

// Warnings that still leave every sample decoded: bytes skipped between
// markers, and a JFIF version libjpeg does not know. Every other warning is
// damage (a cut, a bad Huffman code, lost restart markers, a progression that
// does not add up) that readers conceal each in their own way, or a colour
// transform code whose meaning they guess.
bool leaves_samples_whole(int code) {
    return code == JWRN_EXTRANEOUS_DATA || code == JWRN_JFIF_MAJOR;
}

// A scan names its components in the frame's order: libjpeg takes another
// order and then decodes the blocks into the wrong components.
void follow_scan_component(Watch& watch, int id) {
    int index = watch.scanNext;
    while (index < watch.frameIdCount && watch.frameIds[index] != id) ++index;
    if (index >= watch.frameIdCount) watch.frameOrderKept = false;
    watch.scanNext = index + 1;
}

void watch_message(j_common_ptr common, int level) {
    Watch& watch = watch_of(common);
    const int code = common->err->msg_code;
    const int* parameters = common->err->msg_parm.i;
    if (level < 0) {
        if (!leaves_samples_whole(code)) refuse(common);
        ++common->err->num_warnings;
        return;
    }
    switch (code) {
        case JTRC_SOF:
            watch.pixels = static_cast<uint64_t>(static_cast<unsigned>(parameters[1])) *
                           static_cast<unsigned>(parameters[2]);
            break;
        case JTRC_SOF_COMPONENT:
            if (watch.frameIdCount < kMaxComponents)
                watch.frameIds[watch.frameIdCount++] = parameters[0];
            break;
        case JTRC_SOS:
            watch.scanNext = 0;
            ++watch.scans;
            if (watch.scans > kMaxScans ||
                static_cast<uint64_t>(watch.scans) * watch.pixels > kMaxScanWork)
                refuse(common);
            break;
        case JTRC_SOS_COMPONENT:
            follow_scan_component(watch, parameters[0]);
            if (!watch.frameOrderKept) refuse(common);
            break;
        // Arithmetic conditioning is for arithmetic coding, which pdf.js and
        // older readers do not decode; a DNL marker gives a height after the
        // data, which no PDF filter takes.
        case JTRC_DAC:
            refuse(common);
        case JTRC_MISC_MARKER:
            if (parameters[0] == kDnl) refuse(common);
            break;
        default:
            break;
    }
}

// A source that ends where the data ends: libjpeg asking for more means the
// data stops before its end marker.
void start_source(j_decompress_ptr) {}
boolean no_more_data(j_decompress_ptr decompressor) {
    refuse(reinterpret_cast<j_common_ptr>(decompressor));
}
void skip_data(j_decompress_ptr decompressor, long count) {
    jpeg_source_mgr* source = decompressor->src;
    if (count <= 0) return;
    if (static_cast<unsigned long>(count) > source->bytes_in_buffer)
        refuse(reinterpret_cast<j_common_ptr>(decompressor));
    source->next_input_byte += count;
    source->bytes_in_buffer -= static_cast<size_t>(count);
}
void end_source(j_decompress_ptr) {}

// Four components are CMYK samples, or YCCK behind an Adobe marker of transform
// 2, which readers turn into CMYK as libjpeg does. libjpeg takes any other
// Adobe transform for YCCK with a warning, which refuses the data.
int32_t four_component_transform(const jpeg_decompress_struct& decompressor) {
    if (decompressor.jpeg_color_space == JCS_CMYK) return 0;
    if (decompressor.jpeg_color_space == JCS_YCCK && decompressor.saw_Adobe_marker) return 1;
    return -1;
}

// The colour transform for the page, as libjpeg decided it from the markers
// before the first scan: 1 for YCbCr, 0 for RGB samples; -1 where PDF readers
// would decide otherwise. poppler, mupdf and Ghostscript take an Adobe marker's
// transform over libjpeg's JFIF marker and over /ColorTransform, and
// Ghostscript takes three components without an Adobe marker for YCbCr: RGB
// samples are carried only behind an Adobe marker that says so.
int32_t color_transform_of(const jpeg_decompress_struct& decompressor) {
    if (decompressor.num_components == 1)
        return decompressor.jpeg_color_space == JCS_GRAYSCALE ? 0 : -1;
    if (decompressor.num_components == 4) return four_component_transform(decompressor);
    if (decompressor.num_components != 3) return -1;
    const bool adobeSaysRgb = decompressor.saw_Adobe_marker && decompressor.Adobe_transform == 0;
    if (decompressor.jpeg_color_space == JCS_YCbCr) return adobeSaysRgb ? -1 : 1;
    if (decompressor.jpeg_color_space == JCS_RGB) return adobeSaysRgb ? 0 : -1;
    return -1;
}

// Adobe's applications store CMYK and YCCK inverted and mark it with their
// marker; libjpeg hands the samples over as they are stored, and the page's
// /Decode turns them back.
bool inks_inverted(const jpeg_decompress_struct& decompressor) {
    return decompressor.num_components == 4 && decompressor.saw_Adobe_marker;
}

uint64_t coefficient_bytes(const jpeg_decompress_struct& decompressor) {
    uint64_t bytes = 0;
    for (int i = 0; i < decompressor.num_components; ++i) {
        const jpeg_component_info& component = decompressor.comp_info[i];
        bytes += uint64_t{component.width_in_blocks} * component.height_in_blocks * sizeof(JBLOCK);
    }
    return bytes;
}

bool distinct_component_ids(const jpeg_decompress_struct& decompressor) {
    for (int i = 0; i < decompressor.num_components; ++i)
        for (int j = 0; j < i; ++j)
            if (decompressor.comp_info[i].component_id == decompressor.comp_info[j].component_id)
                return false;
    return true;
}

// The frame as libjpeg reads its header, or a verdict against it.
JpegVerdict read_frame_header(jpeg_decompress_struct& decompressor, JpegFrame& frame) {
    if (jpeg_read_header(&decompressor, TRUE) != JPEG_HEADER_OK) return JpegVerdict::Malformed;
    if (decompressor.arith_code || decompressor.data_precision != 8)
        return JpegVerdict::Unsupported;
    if (decompressor.image_width > kMaxDctSide || decompressor.image_height > kMaxDctSide)
        return JpegVerdict::Unsupported;
    if (!distinct_component_ids(decompressor)) return JpegVerdict::Malformed;
    if (jpeg_has_multiple_scans(&decompressor) &&
        coefficient_bytes(decompressor) > kMaxCoefficientBytes)
        return JpegVerdict::Unsupported;
    frame.colorTransform = color_transform_of(decompressor);
    if (frame.colorTransform < 0) return JpegVerdict::Unsupported;
    frame.width = decompressor.image_width;
    frame.height = decompressor.image_height;
    frame.components = static_cast<uint32_t>(decompressor.num_components);
    frame.progressive = decompressor.progressive_mode != 0;
    frame.inverted = inks_inverted(decompressor);
    return JpegVerdict::Carried;
}

// Every entropy-coded bit decoded, at an eighth of the size: each block's
// transform is then its DC term alone, and a sequential frame needs only one
// row of blocks in memory. The samples stay in the frame's colour space.
void decode_every_block(jpeg_decompress_struct& decompressor) {
    decompressor.scale_num = 1;
    decompressor.scale_denom = 8;
    decompressor.out_color_space = decompressor.jpeg_color_space;
    decompressor.do_fancy_upsampling = FALSE;
    decompressor.do_block_smoothing = FALSE;
    decompressor.dct_method = JDCT_ISLOW;
    jpeg_start_decompress(&decompressor);
    const JDIMENSION rowLength =
        decompressor.output_width * static_cast<JDIMENSION>(decompressor.output_components);
    JSAMPARRAY rows = (*decompressor.mem->alloc_sarray)(
        reinterpret_cast<j_common_ptr>(&decompressor), JPOOL_IMAGE, rowLength, 1);
    while (decompressor.output_scanline < decompressor.output_height)
        jpeg_read_scanlines(&decompressor, rows, 1);
    jpeg_finish_decompress(&decompressor);
}

// Kept apart from check_jpeg so that no object with a destructor lives where
// libjpeg's errors jump back to.
JpegVerdict decode_with_libjpeg(const uint8_t* data, size_t length, JpegFrame& frame) {
    jpeg_decompress_struct decompressor{};
    Watch watch{};
    watch.frameOrderKept = true;
    decompressor.err = jpeg_std_error(&watch.base);
    watch.base.error_exit = refuse;
    watch.base.emit_message = watch_message;
    watch.base.output_message = say_nothing;
    jpeg_source_mgr source{};
    source.init_source = start_source;
    source.fill_input_buffer = no_more_data;
    source.skip_input_data = skip_data;
    source.resync_to_restart = jpeg_resync_to_restart;
    source.term_source = end_source;
    source.next_input_byte = data;
    source.bytes_in_buffer = length;
    volatile JpegVerdict verdict = JpegVerdict::Malformed;
    if (setjmp(watch.jump) == 0) {
        jpeg_create_decompress(&decompressor);
        decompressor.src = &source;
        verdict = read_frame_header(decompressor, frame);
        if (verdict == JpegVerdict::Carried) {
            decode_every_block(decompressor);
            // An Adobe marker after the first scan, which libjpeg reads only now,
            // is taken by readers that read all markers before decoding (pdf.js).
            if (color_transform_of(decompressor) != frame.colorTransform ||
                inks_inverted(decompressor) != frame.inverted)
                verdict = JpegVerdict::Unsupported;
            frame.length = length - source.bytes_in_buffer;
        }
    } else {
        verdict = JpegVerdict::Malformed;
    }
    jpeg_destroy_decompress(&decompressor);
    return verdict;
}

}  // namespace

JpegVerdict check_jpeg(const uint8_t* data, size_t length, JpegFrame* frame) {
    if (data == nullptr || length < 4 || data[0] != 0xFF || data[1] != 0xD8)
        return JpegVerdict::Malformed;
    JpegFrame read{};
    const JpegVerdict verdict = decode_with_libjpeg(data, length, read);
    if (verdict != JpegVerdict::Carried) return verdict;
    if (frame != nullptr) *frame = read;
    return JpegVerdict::Carried;
}
