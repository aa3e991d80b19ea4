#include "encode/soft_mask.h"

#include <zlib.h>

#include <cstring>
#include <type_traits>

#include "core/options.h"
#include "core/platform.h"
#include "encode/carried_data.h"
#include "encode/flate_encoder.h"
#include "pdf/output.h"

struct SoftMaskState {
    z_stream coder;
    bool coderReady;
    uint8_t* coded;  // the coded alpha, waiting for the image stream to end
    size_t codedLength;
    size_t codedCapacity;
    uint32_t rows;    // alpha rows coded so far
    bool onlyBinary;  // every alpha byte so far is 0 or 255
    bool failed;      // memory ran out or the coder failed: the mask is damaged
    int32_t bits;     // bits per sample of the data in `coded`
};

static_assert(std::is_trivially_copyable_v<SoftMaskState>, "the coder's record is plain bytes");

namespace {

constexpr size_t kFirstCapacity = 64 * 1024;
constexpr uInt kInputPiece = 1u << 20;

uint32_t image_width(const ExportSession& session) {
    return static_cast<uint32_t>(session.image.header.biWidth);
}

uint32_t image_height(const ExportSession& session) {
    return static_cast<uint32_t>(session.image.header.biHeight);
}

// Room behind the coded bytes for the coder's next output, the held data grown
// by half at a time.
bool make_room(SoftMaskState& mask) {
    if (mask.codedCapacity - mask.codedLength >= kFirstCapacity / 4) return true;
    const size_t capacity =
        mask.codedCapacity == 0 ? kFirstCapacity : mask.codedCapacity + mask.codedCapacity / 2;
    auto* grown = static_cast<uint8_t*>(platform_realloc(mask.coded, capacity));
    if (grown == nullptr) return false;
    mask.coded = grown;
    mask.codedCapacity = capacity;
    return true;
}

// Codes `count` bytes; `flush` Z_FINISH ends the data.
bool code_bytes(SoftMaskState& mask, const uint8_t* bytes, size_t count, int flush) {
    z_stream& z = mask.coder;
    size_t at = 0;
    for (;;) {
        const size_t left = count - at;
        const uInt piece = left < kInputPiece ? static_cast<uInt>(left) : kInputPiece;
        // The last call may end the data with no bytes at all.
        z.next_in = bytes != nullptr ? const_cast<Bytef*>(bytes + at) : Z_NULL;
        z.avail_in = piece;
        const int mode = at + piece == count ? flush : Z_NO_FLUSH;
        do {
            if (!make_room(mask)) return false;
            z.next_out = mask.coded + mask.codedLength;
            z.avail_out = static_cast<uInt>(mask.codedCapacity - mask.codedLength);
            const int result = deflate(&z, mode);
            mask.codedLength = mask.codedCapacity - z.avail_out;
            if (result == Z_STREAM_END) return true;
            if (result != Z_OK && result != Z_BUF_ERROR) return false;
        } while (z.avail_in > 0 || z.avail_out == 0 || (mode == Z_FINISH));
        at += piece;
        if (at == count) return true;
    }
}

bool start_coder(SoftMaskState& mask, const OptionList* options) {
    const CompressionLevels levels = flate_compression_levels(options);
    std::memset(&mask.coder, 0, sizeof mask.coder);
    mask.coderReady = deflateInit2(&mask.coder, levels.level, Z_DEFLATED, 15, levels.memoryLevel,
                                   Z_DEFAULT_STRATEGY) == Z_OK;
    return mask.coderReady;
}

void end_coder(SoftMaskState& mask) {
    if (mask.coderReady) deflateEnd(&mask.coder);
    mask.coderReady = false;
}

bool code_alpha_row(SoftMaskState& mask, const uint8_t* row, uint32_t width) {
    if (mask.onlyBinary)
        for (uint32_t x = 0; x < width; ++x)
            if (row[x] != 0 && row[x] != 255) {
                mask.onlyBinary = false;
                break;
            }
    ++mask.rows;
    return code_bytes(mask, row, width, Z_NO_FLUSH);
}

// Rows the host never sent are transparent, as far as the colour coder fills
// in rows; none after a refused block.
bool fill_in_rows(ExportSession& session, SoftMaskState& mask) {
    if (session.image.rowsRefused) return true;
    const uint32_t width = image_width(session);
    auto* row = static_cast<uint8_t*>(platform_alloc(width));
    if (row == nullptr) return false;
    std::memset(row, 0, width);
    bool coded = true;
    while (coded && mask.rows < image_height(session)) coded = code_alpha_row(mask, row, width);
    platform_free(row);
    return coded;
}

// Alpha of only 0 and 255 as one bit per pixel: the held data is decoded row by
// row and coded again, 1 for opaque. Without the memory for it the 8-bit data
// stays.
void recode_as_bits(ExportSession& session, SoftMaskState& mask) {
    const uint32_t width = image_width(session);
    const uint32_t packed = (width + 7) / 8;
    auto* row = static_cast<uint8_t*>(platform_alloc(width));
    auto* bits = static_cast<uint8_t*>(platform_alloc(packed));
    SoftMaskState recoded{};
    bool done = row != nullptr && bits != nullptr && start_coder(recoded, session.options);
    z_stream reader{};
    done = done && inflateInit(&reader) == Z_OK;
    const bool readerReady = done;
    reader.next_in = mask.coded;
    reader.avail_in = static_cast<uInt>(mask.codedLength);
    for (uint32_t y = 0; done && y < mask.rows; ++y) {
        reader.next_out = row;
        reader.avail_out = width;
        const int result = inflate(&reader, Z_SYNC_FLUSH);
        done = reader.avail_out == 0 && (result == Z_OK || result == Z_STREAM_END);
        if (!done) break;
        std::memset(bits, 0, packed);
        for (uint32_t x = 0; x < width; ++x)
            if (row[x] != 0) bits[x / 8] |= static_cast<uint8_t>(0x80u >> (x % 8));
        done = code_bytes(recoded, bits, packed, y + 1 == mask.rows ? Z_FINISH : Z_NO_FLUSH);
    }
    if (readerReady) inflateEnd(&reader);
    end_coder(recoded);
    platform_free(row);
    platform_free(bits);
    if (!done) {
        platform_free(recoded.coded);
        return;
    }
    platform_free(mask.coded);
    mask.coded = recoded.coded;
    mask.codedLength = recoded.codedLength;
    mask.codedCapacity = recoded.codedCapacity;
    mask.bits = 1;
}

bool finish_data(ExportSession& session, SoftMaskState& mask) {
    if (mask.failed || !fill_in_rows(session, mask) || !code_bytes(mask, nullptr, 0, Z_FINISH))
        return false;
    end_coder(mask);
    // A page of no rows keeps its empty 8-bit data, and so does one whose
    // recoding cannot be had (no memory): both are the same mask.
    if (mask.onlyBinary && mask.rows > 0 && mask.rows == image_height(session))
        recode_as_bits(session, mask);
    return true;
}

bool write_mask_object(ExportSession& session, const SoftMaskState& mask, bool dataComplete) {
    const uint32_t length = dataComplete ? static_cast<uint32_t>(mask.codedLength) : 0;
    if (!write_formatted(session,
                         "<<\r/Type /XObject\r/Subtype /Image\r/Width %lu\r/Height %lu\r"
                         "/ColorSpace /DeviceGray\r/BitsPerComponent %d\r/Filter /FlateDecode\r"
                         "/Length %lu\r>>\r",
                         kPageLineCapacity * 4, ul(image_width(session)), ul(image_height(session)),
                         static_cast<int>(mask.bits),
                         static_cast<unsigned long>(stream_data_length(session, length))) ||
        !write_text(session, "stream\r\n"))
        return false;
    const bool taken = write_stream_pieces(session, mask.coded, length);
    if (!end_stream_data(session) || !taken) {
        report_failed_write(session);
        return false;
    }
    return write_text(session, "\rendstream\r") && write_text(session, "endobj\r");
}

}  // namespace

MaskRequest start_soft_mask(ExportSession& session) {
    if (!option_switched_on(session.options, "ALPHA_ROWS")) return MaskRequest::None;
    const uint64_t pixels = static_cast<uint64_t>(image_width(session)) * image_height(session);
    // Data the host coded itself comes without rows, so without alpha rows.
    if (carries_coded_data(session) || pixels > kMaxMaskPixels) return MaskRequest::Refused;
    // Plain bytes (the coder's record is a C struct): zero is its state before the start.
    auto* mask = static_cast<SoftMaskState*>(platform_alloc(sizeof(SoftMaskState)));
    if (mask == nullptr) return MaskRequest::NoMemory;
    std::memset(mask, 0, sizeof *mask);
    mask->onlyBinary = true;
    mask->bits = 8;
    session.mask.coder = mask;
    session.mask.wanted = true;
    return start_coder(*mask, session.options) ? MaskRequest::Ready : MaskRequest::NoMemory;
}

uint32_t soft_mask_number(const ExportSession& session) {
    return current_object_number(session) + 3;
}

int32_t take_alpha_rows(ExportSession& session, int32_t rowCount, int32_t rowStride,
                        const uint8_t* rows) {
    MaskSlot& slot = session.mask;
    slot.alphaNext = false;
    const uint32_t width = image_width(session);
    if (slot.coder == nullptr || rows == nullptr || rowCount != slot.blockRows || rowStride < 0 ||
        static_cast<uint32_t>(rowStride) < width) {
        session.image.rowsRefused = true;
        return VRXDL_FAILED;
    }
    // The rows that the colour coder took: the block's top ones.
    const int32_t count = slot.pendingRows;
    const uint8_t* top = rows + static_cast<size_t>(rowCount - 1) * static_cast<size_t>(rowStride);
    SoftMaskState& mask = *slot.coder;
    for (int32_t i = 0; i < count && !mask.failed; ++i)
        if (!code_alpha_row(mask, top - static_cast<size_t>(i) * static_cast<size_t>(rowStride),
                            width))
            mask.failed = true;
    if (mask.failed) {
        session.image.rowsRefused = true;
        return VRXDL_NO_ROW_BUFFER;
    }
    return VRXDL_DONE;
}

bool write_soft_mask(ExportSession& session) {
    SoftMaskState& mask = *session.mask.coder;
    const bool complete = finish_data(session, mask);
    if (!complete) session.output.writeFailed = true;
    ObjectTable& objects = session.objects;
    const uint32_t number = objects.prevSize + static_cast<uint32_t>(objects.objectCount) + 3;
    const bool written =
        begin_numbered_object(session, number) && write_mask_object(session, mask, complete);
    objects.maskObject = 0;
    return written && complete;
}

void release_soft_mask(ExportSession& session) {
    SoftMaskState* mask = session.mask.coder;
    if (mask == nullptr) return;
    end_coder(*mask);
    platform_free(mask->coded);
    platform_free(mask);
    session.mask.coder = nullptr;
}
