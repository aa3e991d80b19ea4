// Flate with PNG row predictors. libpng produces a PNG file; filter_png_output
// follows its chunk structure and keeps only the IDAT payloads, which together
// are exactly the zlib stream that /FlateDecode with /Predictor 10..15 reads.
// A host that asks for threads ("FLATE_THREADS") gets the same rows coded by
// the encoder of encode/parallel_flate.h instead.
//
// libpng reports errors by jumping back to a recovery point. The functions that
// hold a recovery point own no object with a destructor, so nothing is skipped.
#include <climits>
#include <csetjmp>
#include <cstring>

#include <zlib.h>

#include "core/host_report.h"
#include "core/options.h"
#include "core/platform.h"
#include "encode/flate_encoder.h"
#include "encode/row_pipeline.h"
#include "pdf/output.h"
#include "vr8pdf/codings.h"

namespace {

constexpr uint32_t kPngSignatureSize = 8;
constexpr uint32_t kChunkCrcSize = 4;
constexpr uint32_t kTextOptionCapacity = 512;
constexpr int32_t kShortImageWrite = 204;

[[noreturn]] void on_png_error(png_structp png, png_const_charp /*message*/) {
    png_longjmp(png, 1);
}

void on_png_warning(png_structp /*png*/, png_const_charp /*message*/) {}

png_voidp allocate_for_png(png_structp /*png*/, png_alloc_size_t size) {
    return platform_alloc(size);
}

void free_for_png(png_structp /*png*/, png_voidp block) {
    platform_free(block);
}

void write_png_output(png_structp png, png_bytep data, size_t count) {
    auto* session = static_cast<ExportSession*>(png_get_io_ptr(png));
    filter_png_output(*session, data, count);
}

void flush_png_output(png_structp /*png*/) {}

int png_bit_depth(const BITMAPINFOHEADER& header) {
    // 16-bit samples come big-endian, the order libpng takes them in.
    if (has_deep_samples(header)) return 16;
    return header.biBitCount == 24 || header.biBitCount == 32 ? 8 : header.biBitCount;
}

// libpng wants a colour table for colour type 3, bilevel images included; it
// never reaches the PDF file.
void give_palette(ExportSession& session) {
    FlateState& flate = flate_state(session);
    if (session.coding.colorType != PNG_COLOR_TYPE_PALETTE) return;
    png_color colors[256];
    int count = 2;
    if (session.image.header.biBitCount == 1) {
        colors[0] = {0, 0, 0};
        colors[1] = {255, 255, 255};
    } else {
        count = static_cast<int>(table_colors_used(session.image.header));
        for (int i = 0; i < count; ++i)
            colors[i] = {session.image.palette[i].rgbRed, session.image.palette[i].rgbGreen,
                         session.image.palette[i].rgbBlue};
    }
    png_set_PLTE(flate.png, flate.pngInfo, colors, count);
}

void configure_png_encoder(ExportSession& session) {
    FlateState& flate = flate_state(session);
    png_set_IHDR(flate.png, flate.pngInfo, static_cast<png_uint_32>(session.image.header.biWidth),
                 static_cast<png_uint_32>(session.image.header.biHeight),
                 png_bit_depth(session.image.header), session.coding.colorType, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_filter(flate.png, PNG_FILTER_TYPE_BASE,
                   session.coding.predictor == 10 ? PNG_FILTER_NONE : PNG_ALL_FILTERS);
    const CompressionLevels levels = flate_compression_levels(session.options);
    png_set_compression_level(flate.png, levels.level);
    png_set_compression_mem_level(flate.png, levels.memoryLevel);
}

void mark_png_failed(ExportSession& session) {
    FlateState& flate = flate_state(session);
    if (!flate.pngFailed) notify_host_error(VRXDL_ERR_IMAGE_WRITE, &session);
    flate.pngFailed = true;
    session.encoder.inStreamData = false;
}

// Everything up to the header chunks; false when libpng gave up.
bool set_up_png(ExportSession& session) {
    FlateState& flate = flate_state(session);
    if (setjmp(png_jmpbuf(flate.png))) return false;
    png_set_write_fn(flate.png, &session, flate.pngWriteCallback, flush_png_output);
    // The writer checks sizes against the reader's limits; the image size has
    // been checked already.
    png_set_user_limits(flate.png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
#ifdef PNG_CHECK_FOR_INVALID_INDEX_SUPPORTED
    // Indices beyond the table handed to libpng are valid: the PDF's own lookup
    // table covers all 256 (black up to 254, white at 255). The check would make
    // libpng refuse such rows; turning it off changes no coded byte.
    png_set_check_for_invalid_index(flate.png, 0);
#endif
    give_palette(session);
    configure_png_encoder(session);
    png_write_info(flate.png, flate.pngInfo);
    if (session.image.header.biBitCount == 24) png_set_bgr(flate.png);
    return true;
}

bool write_png_rows(ExportSession& session, int32_t rowCount, int32_t rowStride,
                    const uint8_t* rows, ProgressRecord* progress) {
    png_structp png = flate_state(session).png;
    if (setjmp(png_jmpbuf(png))) return false;
    const uint32_t rowSize = bitmap_row_size(session.image.header);
    for (int32_t i = 0; i < rowCount; ++i) {
        const uint8_t* row = rows + static_cast<size_t>(rowCount - 1 - i) * rowStride;
        png_write_row(png, row);
        advance_progress(progress, rowSize);
    }
    return true;
}

// Rows the host never sent are written as zero bytes, so that the zlib stream
// ends and the page stays readable.
bool complete_png(ExportSession& session, const uint8_t* zeroRow, uint32_t missingRows) {
    FlateState& flate = flate_state(session);
    if (setjmp(png_jmpbuf(flate.png))) return false;
    for (uint32_t i = 0; i < missingRows; ++i) png_write_row(flate.png, zeroRow);
    png_write_end(flate.png, flate.pngInfo);
    return true;
}

}  // namespace

int32_t filter_png_output(ExportSession& session, const uint8_t* data, size_t count) {
    FlateState& flate = flate_state(session);
    int32_t status = 1;
    while (count > 0) {
        if (flate.pngSignatureRemaining > 0) {
            const size_t dropped =
                count < flate.pngSignatureRemaining ? count : flate.pngSignatureRemaining;
            flate.pngSignatureRemaining -= static_cast<uint32_t>(dropped);
            data += dropped;
            count -= dropped;
        } else if (flate.pngChunkRemaining > 0) {
            size_t piece = count < flate.pngChunkRemaining ? count : flate.pngChunkRemaining;
            if (piece > static_cast<size_t>(INT32_MAX)) piece = static_cast<size_t>(INT32_MAX);
            if (flate.pngChunkIsData) {
                session.encoder.inStreamData = true;
                if (!write_flate_data(session, data, static_cast<int32_t>(piece)))
                    status = kShortImageWrite;
            }
            flate.pngChunkRemaining -= static_cast<uint32_t>(piece);
            data += piece;
            count -= piece;
        } else if (flate.pngCrcRemaining > 0) {
            session.encoder.inStreamData = false;
            const size_t dropped = count < flate.pngCrcRemaining ? count : flate.pngCrcRemaining;
            flate.pngCrcRemaining -= static_cast<uint32_t>(dropped);
            data += dropped;
            count -= dropped;
        } else {
            flate.pngHeaderBytes[flate.pngHeaderFill++] = *data++;
            --count;
            if (flate.pngHeaderFill == sizeof flate.pngHeaderBytes) {
                const uint8_t* h = flate.pngHeaderBytes;
                flate.pngChunkRemaining = (static_cast<uint32_t>(h[0]) << 24) |
                                          (static_cast<uint32_t>(h[1]) << 16) |
                                          (static_cast<uint32_t>(h[2]) << 8) | h[3];
                flate.pngChunkIsData = std::memcmp(h + 4, "IDAT", 4) == 0;
                flate.pngCrcRemaining = kChunkCrcSize;
                flate.pngHeaderFill = 0;
            }
        }
    }
    session.encoder.inStreamData = false;
    return status;
}

namespace {

void release_flate_encoder(ExportSession& session) {
    FlateState& flate = flate_state(session);
    if (flate.png != nullptr) png_destroy_write_struct(&flate.png, &flate.pngInfo);
    flate.png = nullptr;
    flate.pngInfo = nullptr;
    flate.pngStarted = false;
    session.encoder.inStreamData = false;
}

// A start that fails is reported once (code 3) and leaves the encoder failed:
// every later block takes no rows and the finish answers Incomplete.
bool start_flate_encoder(ExportSession& session, const char* /*openName*/) {
    FlateState& flate = flate_state(session);
    flate.pngWriteCallback = write_png_output;
    flate.pngSignatureRemaining = kPngSignatureSize;
    flate.png = png_create_write_struct_2(PNG_LIBPNG_VER_STRING, &session, on_png_error,
                                          on_png_warning, &session, allocate_for_png, free_for_png);
    if (flate.png != nullptr) flate.pngInfo = png_create_info_struct(flate.png);
    if (flate.png == nullptr || flate.pngInfo == nullptr || !set_up_png(session)) {
        mark_png_failed(session);
        release_flate_encoder(session);
        return true;
    }
    flate.pngStarted = true;
    return true;
}

int32_t flate_encode_rows(ExportSession& session, int32_t rowCount, int32_t rowStride,
                          const uint8_t* rows, ProgressRecord* progress) {
    const FlateState& flate = flate_state(session);
    if (!flate.pngStarted || flate.pngFailed) return VRXDL_DONE;
    if (!write_png_rows(session, rowCount, rowStride, rows, progress)) {
        mark_png_failed(session);
        release_flate_encoder(session);
    }
    return VRXDL_DONE;
}

// Completes the image (zero rows for any the host did not send) and releases the
// encoder. Incomplete when the library failed at any point of the export, and
// for a page that lost a refused block: libpng cannot end its zlib stream short
// of the image's height, so that data ends with the IDAT chunks libpng has
// written, and what it still holds is dropped with it.
EncoderEnd finish_flate_encoder(ExportSession& session) {
    const FlateState& flate = flate_state(session);
    if (!flate.pngStarted || flate.pngFailed || session.image.rowsRefused) {
        release_flate_encoder(session);
        return EncoderEnd::Incomplete;
    }
    const uint32_t missing = rows_to_fill_in(session);
    const uint32_t rowSize = bitmap_row_size(session.image.header);
    uint8_t* zeroRow = nullptr;
    if (missing > 0) {
        zeroRow = static_cast<uint8_t*>(platform_alloc(rowSize));
        if (zeroRow == nullptr) {
            mark_png_failed(session);
            release_flate_encoder(session);
            return EncoderEnd::Incomplete;
        }
        std::memset(zeroRow, 0, rowSize);
    }
    const bool completed = complete_png(session, zeroRow, missing);
    platform_free(zeroRow);
    if (!completed) mark_png_failed(session);
    release_flate_encoder(session);
    return completed ? EncoderEnd::Complete : EncoderEnd::Incomplete;
}

}  // namespace

bool write_flate_data(ExportSession& session, const uint8_t* bytes, int32_t count) {
    if (write_stream_bytes(session, bytes, count) == count) return true;
    notify_host_error(VRXDL_ERR_IMAGE_WRITE, &session);
    return false;
}

CompressionLevels flate_compression_levels(const OptionList* options) {
    // A text does not fit the 4-byte fetch (result 6), but its kind is reported.
    const WordOption number = read_word_option(options, "PNG_COMPRESS");
    if (number.found && (number.kind & VRXDL_KIND_NUMBER_MASK) != 0) {
        const int32_t value = option_number(number.kind, number.word);
        if (value >= 1 && value <= 9) return {value, value};
        return {8, 8};
    }
    if (number.kind == VRXDL_KIND_TEXT) {
        char text[kTextOptionCapacity];
        const TextOption option =
            read_text_option(options, "PNG_COMPRESS", text, sizeof text, true);
        // The fetch is zero-filled and compared terminating zero included, so
        // whatever follows the value's own zero does not count.
        if (option.found && std::memcmp(text, "NONE", 5) == 0) return {1, 1};
        if (option.found && std::memcmp(text, "MAXIMUM", 8) == 0) return {9, 9};
    }
    return {Z_DEFAULT_COMPRESSION, 8};
}

const Encoder kFlateEncoder = {start_flate_encoder, flate_encode_rows, finish_flate_encoder,
                               release_flate_encoder};
