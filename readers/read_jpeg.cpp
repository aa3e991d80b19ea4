// JPEG through the libjpeg 6b interface: gray images become 8-bit gray, YCbCr and
// RGB images 24-bit rows (decoded by libjpeg-turbo straight into the host's
// blue-green-red order and rows), CMYK and YCCK images 24-bit rows through their ICC
// profile, or a plain ink model without one (Adobe files store their inks
// inverted). An ICC profile (APP2, maybe spread over several markers) is applied
// and the EXIF orientation (APP1) too. The page says that its file's data may be
// carried into the PDF as it is (ImageInfo::codedJpeg); for a page coded again,
// the quality that the file was made with is estimated from its quantisation
// tables so that it may be coded at the same.
//
// A multi-scan (progressive) file costs a pass over the image for every scan:
// the number of scans and the work they make are bounded, so that a small file
// of endless empty scans is refused at once.
//
// libjpeg reports errors by calling error_exit, which must not return: it jumps
// back with longjmp, so the functions that call into the library hold no object
// with a destructor.
#include "readers/read_jpeg.h"

#include <cstdio>

#include <jpeglib.h>
// jpeglib.h needs <cstdio> before it; jerror.h after it.
#include <jerror.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "readers/finished_page.h"
#include "readers/orientation.h"
#include "readers/reader_support.h"

namespace reader {
namespace {

constexpr const char* kFormat = "JPEG";
// As djpeg's -maxscans: no sound encoder makes more than a few dozen scans.
constexpr int kMaxScans = 1000;
// Scans times pixels: about a hundred scans of a 30-megapixel picture.
constexpr uint64_t kMaxScanWork = 3000ull * 1000 * 1000;

struct JpegErrors {
    jpeg_error_mgr base;  // first, so that libjpeg's pointer is ours too
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
    bool bomb = false;  // message is ours: the scans would cost too much
};

JpegErrors& errors_of(j_common_ptr info) {
    return *reinterpret_cast<JpegErrors*>(info->err);
}

[[noreturn]] void fail_with_message(j_common_ptr info) {
    JpegErrors& errors = errors_of(info);
    (*info->err->format_message)(info, errors.message);
    std::longjmp(errors.jump, 1);
}

// Warnings that mean the image data is damaged or cut short; libjpeg would go on
// and fill the rest with gray.
bool is_damage_warning(int code) {
    return code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER || code == JWRN_HUFF_BAD_CODE ||
           code == JWRN_MUST_RESYNC || code == JWRN_ARITH_BAD_CODE;
}

void emit_message(j_common_ptr info, int level) {
    if (level >= 0) return;  // trace output
    if (is_damage_warning(info->err->msg_code)) fail_with_message(info);
    ++info->err->num_warnings;
}

void output_nothing(j_common_ptr) {}

// libjpeg calls this between rows of blocks, also while it takes in the scans of
// a progressive file.
void watch_scans(j_common_ptr common) {
    const auto* info = reinterpret_cast<j_decompress_ptr>(common);
    const int scans = info->input_scan_number;
    const uint64_t work = static_cast<uint64_t>(scans) * info->image_width * info->image_height;
    if (scans <= kMaxScans && work <= kMaxScanWork) return;
    JpegErrors& errors = errors_of(common);
    if (scans > kMaxScans) {
        (void)std::snprintf(errors.message, sizeof errors.message,
                            "JPEG image has more than %d scans (refused as a decoding bomb)",
                            kMaxScans);
    } else {
        (void)std::snprintf(
            errors.message, sizeof errors.message,
            "JPEG image of %u by %u pixels with %d scans or more would cost more than "
            "%llu million pixel passes to decode (refused as a decoding bomb)",
            info->image_width, info->image_height, scans,
            static_cast<unsigned long long>(kMaxScanWork / 1000000));
    }
    errors.bomb = true;
    std::longjmp(errors.jump, 1);
}

// ---- Markers kept ------------------------------------------------------------------

// What the reader keeps of the APP1 and APP2 markers: the first EXIF block, and
// the parts of one ICC profile while they number it consistently (at most 255).
// Every other marker is skipped as it is read, so that a file of endless markers
// costs no memory beyond them.
struct KeptMarkers {
    bool exif = false;
    bool iccBroken = false;  // a part repeated or out of order: no profile
    int iccTotal = 0;
    bool iccSeen[256] = {};
};

constexpr size_t kIccTagLength = 12;  // "ICC_PROFILE\0", then a part's number and the count
constexpr size_t kMarkerHeadLength = kIccTagLength + 2;

// The stdio source never suspends: a file that ends inside a marker ends in
// libjpeg's premature-end warning, which fails the read.
bool read_marker_bytes(j_decompress_ptr info, JOCTET* into, size_t count) {
    jpeg_source_mgr* source = info->src;
    while (count > 0) {
        if (source->bytes_in_buffer == 0 && !source->fill_input_buffer(info)) return false;
        const size_t take = std::min(count, source->bytes_in_buffer);
        std::memcpy(into, source->next_input_byte, take);
        source->next_input_byte += take;
        source->bytes_in_buffer -= take;
        into += take;
        count -= take;
    }
    return true;
}

bool keeps_marker(KeptMarkers& kept, int code, const JOCTET* head, size_t headLength) {
    if (code == JPEG_APP0 + 1) {
        if (kept.exif || headLength < 6 || std::memcmp(head, "Exif\0\0", 6) != 0) return false;
        return kept.exif = true;
    }
    if (headLength < kMarkerHeadLength || std::memcmp(head, "ICC_PROFILE\0", kIccTagLength) != 0)
        return false;
    const int part = head[kIccTagLength];
    const int total = head[kIccTagLength + 1];
    if (kept.iccBroken || part == 0 || part > total ||
        (kept.iccTotal != 0 && total != kept.iccTotal) || kept.iccSeen[part]) {
        kept.iccBroken = true;
        return false;
    }
    kept.iccTotal = total;
    kept.iccSeen[part] = true;
    return true;
}

// libjpeg's marker processor for APP1 and APP2: a kept marker joins the list
// that jpeg_save_markers would make, from the decompressor's own pool.
boolean keep_or_skip_marker(j_decompress_ptr info) {
    JOCTET head[kMarkerHeadLength];
    if (!read_marker_bytes(info, head, 2)) return FALSE;
    const size_t length = static_cast<size_t>(head[0]) << 8 | head[1];
    if (length < 2) ERREXIT(info, JERR_BAD_LENGTH);
    const size_t dataLength = length - 2;
    const size_t headLength = std::min(dataLength, kMarkerHeadLength);
    if (!read_marker_bytes(info, head, headLength)) return FALSE;
    const int code = info->unread_marker;
    if (!keeps_marker(*static_cast<KeptMarkers*>(info->client_data), code, head, headLength)) {
        if (dataLength > headLength)
            info->src->skip_input_data(info, static_cast<long>(dataLength - headLength));
        return TRUE;
    }
    auto* marker = static_cast<jpeg_saved_marker_ptr>(
        (*info->mem->alloc_large)(reinterpret_cast<j_common_ptr>(info), JPOOL_IMAGE,
                                  sizeof(jpeg_marker_struct) + dataLength));
    marker->next = nullptr;
    marker->marker = static_cast<UINT8>(code);
    marker->original_length = static_cast<unsigned int>(dataLength);
    marker->data_length = static_cast<unsigned int>(dataLength);
    marker->data = reinterpret_cast<JOCTET*>(marker + 1);
    std::memcpy(marker->data, head, headLength);
    if (!read_marker_bytes(info, marker->data + headLength, dataLength - headLength)) return FALSE;
    jpeg_saved_marker_ptr* last = &info->marker_list;
    while (*last != nullptr) last = &(*last)->next;
    *last = marker;
    return TRUE;
}

struct JpegDecoder {
    KeptMarkers kept;
    jpeg_decompress_struct info{};
    JpegErrors errors{};
    jpeg_progress_mgr progress{};
    FilePtr file;
    bool created = false;

    JpegDecoder() = default;
    JpegDecoder(const JpegDecoder&) = delete;
    JpegDecoder& operator=(const JpegDecoder&) = delete;
    ~JpegDecoder() {
        if (created) jpeg_destroy_decompress(&info);
    }
};

// libjpeg's words for a file it cannot decode by design ("Unsupported JPEG data
// precision 12") name no kind of file a user knows.
std::string unsupported_kind(const jpeg_error_mgr& errors) {
    if (errors.msg_code == JERR_BAD_PRECISION)
        return "a " + std::to_string(errors.msg_parm.i[0]) + "-bit JPEG";
    if (errors.msg_code != JERR_SOF_UNSUPPORTED) return "";
    switch (errors.msg_parm.i[0]) {
        case 0xC3:
        case 0xC7:
        case 0xCB:
        case 0xCF:
            return "a lossless JPEG";
        case 0xC5:
        case 0xC6:
        case 0xCD:
        case 0xCE:
            return "a hierarchical JPEG";
        default:
            return "a JPEG of an unknown coding process";
    }
}

std::string jpeg_failure(const JpegDecoder& decoder) {
    // libjpeg asks for a backing store once the memory limit is reached.
    if (decoder.errors.bomb) return decoder.errors.message;
    if (decoder.errors.base.msg_code == JERR_NO_BACKING_STORE) {
        return "JPEG image needs more than " + std::to_string(kMaxBufferedBytes >> 20) +
               " MiB to decode (a progressive or multi-scan image is decoded whole)";
    }
    if (const std::string kind = unsupported_kind(decoder.errors.base); !kind.empty())
        return kind +
               ", which vr8pdf does not take: it reads baseline and progressive JPEG "
               "files of 8 bits a sample";
    const bool truncated = decoder.errors.base.msg_code == JWRN_JPEG_EOF;
    return std::string(truncated ? "truncated JPEG: " : "bad JPEG file: ") +
           (decoder.errors.message[0] != '\0' ? decoder.errors.message : "unknown error");
}

bool jpeg_open(JpegDecoder& decoder) {
    decoder.info.err = jpeg_std_error(&decoder.errors.base);
    decoder.errors.base.error_exit = fail_with_message;
    decoder.errors.base.emit_message = emit_message;
    decoder.errors.base.output_message = output_nothing;
    if (setjmp(decoder.errors.jump)) return false;
    decoder.created = true;  // destroying a half-made decompressor is safe
    jpeg_create_decompress(&decoder.info);
    decoder.info.mem->max_memory_to_use = static_cast<long>(kMaxBufferedBytes);
    decoder.progress.progress_monitor = watch_scans;
    decoder.info.progress = &decoder.progress;
    jpeg_stdio_src(&decoder.info, decoder.file.get());
    decoder.info.client_data = &decoder.kept;
    jpeg_set_marker_processor(&decoder.info, JPEG_APP0 + 1, keep_or_skip_marker);
    jpeg_set_marker_processor(&decoder.info, JPEG_APP0 + 2, keep_or_skip_marker);
    jpeg_read_header(&decoder.info, TRUE);
    return true;
}

bool jpeg_start(JpegDecoder& decoder, J_COLOR_SPACE outputSpace) {
    if (setjmp(decoder.errors.jump)) return false;
    decoder.info.out_color_space = outputSpace;
    jpeg_start_decompress(&decoder.info);
    return true;
}

bool jpeg_read_row(JpegDecoder& decoder, JSAMPROW row) {
    if (setjmp(decoder.errors.jump)) return false;
    return jpeg_read_scanlines(&decoder.info, &row, 1) == 1;
}

bool jpeg_finish(JpegDecoder& decoder) {
    if (setjmp(decoder.errors.jump)) return false;
    jpeg_finish_decompress(&decoder.info);
    return true;
}

enum class Mode { Gray, Bgr, Cmyk, InvertedCmyk };

struct JpegLayout {
    Mode mode = Mode::Bgr;
    J_COLOR_SPACE outputSpace = JCS_EXT_BGR;
    uint32_t width = 0;
    uint32_t height = 0;
    int components = 3;
};

// Gray and colour samples come out of libjpeg as the host lays them out; only
// inks pass through a row of their own.
bool decodes_into_host_rows(const JpegLayout& layout) {
    return layout.mode == Mode::Gray || layout.mode == Mode::Bgr;
}

class JpegSource : public ImageSource {
public:
    JpegSource(ImageInfo info, std::unique_ptr<JpegDecoder> decoder, const JpegLayout& layout,
               std::unique_ptr<ColorConversion> inks)
        : ImageSource(std::move(info)),
          decoder_(std::move(decoder)),
          layout_(layout),
          inks_(std::move(inks)) {}

protected:
    bool read_next(uint8_t* destination, uint32_t rowCount, std::ptrdiff_t rowStride,
                   std::string& error) override {
        if (!started_) {
            // A progressive image is decoded whole here, within the memory limit.
            if (!jpeg_start(*decoder_, layout_.outputSpace)) {
                error = jpeg_failure(*decoder_);
                return false;
            }
            if (decoder_->info.output_width != layout_.width ||
                decoder_->info.output_height != layout_.height ||
                decoder_->info.output_components != layout_.components) {
                error = "bad JPEG file: unexpected output layout";
                return false;
            }
            started_ = true;
            if (!decodes_into_host_rows(layout_))
                row_.resize(static_cast<size_t>(layout_.width) *
                            static_cast<size_t>(layout_.components));
        }
        for (uint32_t i = 0; i < rowCount; ++i) {
            uint8_t* target = destination + rowStride * i;
            if (!jpeg_read_row(*decoder_, row_.empty() ? target : row_.data())) {
                error = jpeg_failure(*decoder_);
                return false;
            }
            if (!row_.empty()) inks_->convert(row_.data(), target, layout_.width);
        }
        if (next_row() + rowCount == layout_.height && !jpeg_finish(*decoder_)) {
            error = jpeg_failure(*decoder_);
            return false;
        }
        return true;
    }

private:
    std::unique_ptr<JpegDecoder> decoder_;
    JpegLayout layout_;
    std::unique_ptr<ColorConversion> inks_;  // CMYK only
    bool started_ = false;
    std::vector<uint8_t> row_;
};

bool choose_layout(const jpeg_decompress_struct& info, JpegLayout& layout, std::string& error) {
    layout.width = info.image_width;
    layout.height = info.image_height;
    switch (info.jpeg_color_space) {
        case JCS_GRAYSCALE:
            layout.mode = Mode::Gray;
            layout.outputSpace = JCS_GRAYSCALE;
            layout.components = 1;
            return true;
        case JCS_YCbCr:
        case JCS_RGB:
            layout.mode = Mode::Bgr;
            layout.outputSpace = JCS_EXT_BGR;
            layout.components = 3;
            return true;
        case JCS_CMYK:
        case JCS_YCCK:
            layout.mode = info.saw_Adobe_marker ? Mode::InvertedCmyk : Mode::Cmyk;
            layout.outputSpace = JCS_CMYK;
            layout.components = 4;
            return true;
        default:
            break;
    }
    error = "JPEG with " + std::to_string(info.num_components) +
            " components in an unknown colour space is not supported";
    return false;
}

int32_t density_to_pixels_per_meter(unsigned unit, unsigned density) {
    if (unit == 1) return pixels_per_meter_from_inch(density);
    if (unit == 2) return pixels_per_meter_from_centimeter(density);
    return 0;  // an aspect ratio only
}

// ---- Markers ----------------------------------------------------------------------

bool starts_with(const jpeg_marker_struct& marker, const char* tag, size_t length) {
    return marker.data_length >= length && std::memcmp(marker.data, tag, length) == 0;
}

int orientation_of(const jpeg_decompress_struct& info) {
    for (const jpeg_marker_struct* m = info.marker_list; m != nullptr; m = m->next) {
        if (m->marker == JPEG_APP0 + 1 && starts_with(*m, "Exif\0\0", 6))
            return exif_orientation(m->data, m->data_length);
    }
    return 0;
}

// An ICC profile is cut into APP2 markers of "ICC_PROFILE\0", a sequence number
// from 1 and the count of markers. Any gap, repeat or disagreement drops it.
std::vector<uint8_t> icc_profile_of(const jpeg_decompress_struct& info) {
    constexpr size_t kTagLength = kIccTagLength;
    const jpeg_marker_struct* parts[256] = {};
    int count = 0;
    for (const jpeg_marker_struct* m = info.marker_list; m != nullptr; m = m->next) {
        if (m->marker != JPEG_APP0 + 2 || !starts_with(*m, "ICC_PROFILE\0", kTagLength) ||
            m->data_length < kTagLength + 2)
            continue;
        const int sequence = m->data[kTagLength];
        const int total = m->data[kTagLength + 1];
        if (sequence == 0 || total == 0 || sequence > total || (count != 0 && total != count) ||
            parts[sequence] != nullptr)
            return {};
        count = total;
        parts[sequence] = m;
    }
    std::vector<uint8_t> profile;
    for (int i = 1; i <= count; ++i) {
        if (parts[i] == nullptr) return {};
        profile.insert(profile.end(), parts[i]->data + kTagLength + 2,
                       parts[i]->data + parts[i]->data_length);
    }
    return profile;
}

// ---- Quality ------------------------------------------------------------------------

// The example tables of the JPEG standard that libjpeg scales by quality, in
// natural (not zigzag) order, as libjpeg keeps its tables.
constexpr unsigned kLuminanceTable[64] = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr unsigned kChrominanceTable[64] = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// How far `table` is from the standard one scaled as jpeg_set_quality scales it.
uint64_t distance_at_quality(const JQUANT_TBL& table, const unsigned (&standard)[64], int quality,
                             unsigned largest) {
    const long scale = quality < 50 ? 5000 / quality : 200 - quality * 2;
    uint64_t distance = 0;
    for (int i = 0; i < 64; ++i) {
        const long value = std::clamp<long>((standard[i] * scale + 50) / 100, 1, largest);
        distance += static_cast<uint64_t>(std::labs(long{table.quantval[i]} - value));
    }
    return distance;
}

// The IJG quality whose scaled tables are nearest the file's (exact for files
// that libjpeg made with jpeg_set_quality), 0 without tables.
int estimate_quality(const jpeg_decompress_struct& info) {
    if (info.num_components < 1) return 0;
    const int lumaIndex = info.comp_info[0].quant_tbl_no;
    const JQUANT_TBL* luma =
        lumaIndex >= 0 && lumaIndex < NUM_QUANT_TBLS ? info.quant_tbl_ptrs[lumaIndex] : nullptr;
    if (luma == nullptr) return 0;
    const JQUANT_TBL* chroma = nullptr;
    if (info.num_components >= 3) {
        const int chromaIndex = info.comp_info[1].quant_tbl_no;
        if (chromaIndex != lumaIndex && chromaIndex >= 0 && chromaIndex < NUM_QUANT_TBLS)
            chroma = info.quant_tbl_ptrs[chromaIndex];
    }
    unsigned largest = 255;  // baseline tables, as jpeg_set_quality makes by default
    for (const JQUANT_TBL* table : {luma, chroma}) {
        if (table == nullptr) continue;
        for (int i = 0; i < 64; ++i) largest = std::max<unsigned>(largest, table->quantval[i]);
    }
    int best = 0;
    uint64_t bestDistance = UINT64_MAX;
    for (int quality = 1; quality <= 100; ++quality) {
        uint64_t distance = distance_at_quality(*luma, kLuminanceTable, quality, largest);
        if (chroma != nullptr)
            distance += distance_at_quality(*chroma, kChrominanceTable, quality, largest);
        if (distance < bestDistance) {
            bestDistance = distance;
            best = quality;
        }
    }
    return best;
}

}  // namespace

Pages open_jpeg(FilePtr file, const ReadOptions& options, std::string& error) {
    auto decoder = std::make_unique<JpegDecoder>();
    decoder->file = std::move(file);
    if (!jpeg_open(*decoder)) {
        error = jpeg_failure(*decoder);
        return {};
    }
    const jpeg_decompress_struct& header = decoder->info;
    JpegLayout layout;
    if (!choose_layout(header, layout, error)) return {};
    const bool gray = layout.mode == Mode::Gray;
    const uint16_t bits = gray ? 8 : 24;
    if (!check_image_size(kFormat, layout.width, layout.height, bits, error)) return {};

    ImageInfo info = make_image_info(
        kFormat, layout.width, layout.height, bits, gray ? gray_palette() : std::vector<RGBQUAD>{},
        density_to_pixels_per_meter(header.density_unit, header.X_density),
        density_to_pixels_per_meter(header.density_unit, header.Y_density));
    info.jpegQuality = estimate_quality(header);
    PageFinish finish;
    finish.orientation = orientation_of(header);
    finish.orientationTag = "EXIF";
    finish.layout = gray ? SampleLayout::Gray : SampleLayout::Bgr;
    std::unique_ptr<ColorConversion> inks;
    if (layout.mode == Mode::Cmyk || layout.mode == Mode::InvertedCmyk) {
        const SampleLayout inked =
            layout.mode == Mode::Cmyk ? SampleLayout::Cmyk : SampleLayout::InvertedCmyk;
        std::string ignored;
        inks = options.convertColors ? color_conversion(icc_profile_of(header), inked, ignored)
                                     : plain_ink_conversion(inked);
        info.notes.push_back(inks->note());
        if (!ignored.empty()) info.notes.push_back(ignored);
        // The inks as they are may go into the page, with their profile; only
        // a conversion to sRGB asked for needs the rows.
        info.codedJpeg = options.keepProfiles || !options.convertColors;
        info.codedOrientation = finish.orientation == 0 ? 1 : finish.orientation;
        if (options.keepProfiles) info.codedProfile = icc_profile_of(header);
    } else {
        finish.profile = icc_profile_of(header);
        info.codedJpeg = true;
        info.codedOrientation = finish.orientation == 0 ? 1 : finish.orientation;
    }
    // Whatever holds the turned picture is taken from what libjpeg may have.
    const uint64_t held = orientation_buffer_bytes(info, finish.orientation);
    if (held < kMaxBufferedBytes)
        decoder->info.mem->max_memory_to_use = static_cast<long>(kMaxBufferedBytes - held);

    std::unique_ptr<ImageSource> page =
        std::make_unique<JpegSource>(std::move(info), std::move(decoder), layout, std::move(inks));
    return one_page(finish_page(std::move(page), finish, options, error));
}

}  // namespace reader
