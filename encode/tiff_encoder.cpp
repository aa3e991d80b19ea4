// CCITT Group 3 and 4, LZW and RunLength (PackBits) coding through libtiff, used
// as a pure strip coder. libtiff believes it writes a TIFF file of one strip; the
// client routines below let through to the image stream only what it writes
// while the session's inStreamData is set, which is the strip's coded bytes.
// Its header and directory are only counted in tiffBytes.
//
// libtiff gathers coded bytes in a buffer of ours and appends it to the strip
// only when it is full or the strip ends; it tells no one how many bytes it
// holds, and its raw flush is not exported. Yet every complete coded byte of a
// block must reach the stream before VRXDLwrite_block returns. RunLength codes
// each row on its own and leaves nothing pending, so its bytes are counted by
// reading the row's runs back. The fax coder stores each byte as soon as it has
// its eight bits, flushing the buffer first when it is full: given a buffer of
// one byte it hands every byte but the last to the write procedure, and the
// last one is there when anything was flushed, or when the byte no longer holds
// the sentinel it was set to, a value chosen so that no byte the next row
// completes can equal it (fax_sentinel). For LZW a twin coder,
// the same libtiff coder with the same tags, codes the same rows into a buffer
// of its own: ours starts as zero bytes, the twin's as 0xFF bytes, and the
// coded bytes are where the two agree; the first byte where they differ is
// where both will write next. After each block (and whenever a row might not
// fit) those bytes go to the stream and both coders start again at the front
// of their buffers, which libtiff then never fills: it makes no flush of its
// own before the end of the strip. The stream's bytes are the same as if
// libtiff had flushed them; only when they are written changes. The buffers
// hold two rows' worst coding and at least 64 KiB, whatever the image's
// height (by default libtiff would hold a whole uncompressed strip).
#include <fcntl.h>

#include <algorithm>
#include <bit>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/options.h"
#include "core/platform.h"
#include "encode/row_pipeline.h"
#include "encode/tiff_encoder.h"
#include "pdf/output.h"
#include "pixels/rgb_order.h"
#include "vr8pdf/codings.h"

namespace {

// libtiff is told at least this many bytes. Its coders check for room before
// they emit a code or a run, not for each of its bytes; the slack keeps one
// that starts near the end inside the block.
constexpr size_t kMinCodedBufferSize = 65536;
constexpr size_t kCodedBufferSlack = 64;
// What the two coded-byte buffers start with where nothing is coded yet.
constexpr uint8_t kOurFill = 0x00;
constexpr uint8_t kTwinFill = 0xFF;

ExportSession& session_of(thandle_t client) {
    return *static_cast<ExportSession*>(client);
}

int ignore_tiff_message(TIFF* /*tiff*/, void* /*userData*/, const char* /*module*/,
                        const char* /*format*/, va_list /*arguments*/) {
    return 1;  // handled: libtiff calls no process-wide handler after this one
}

tmsize_t read_file_bytes(thandle_t client, void* buffer, tmsize_t count) {
    ExportSession& session = session_of(client);
    if (count < 0 || count > INT32_MAX) return -1;
    const int32_t got = session.io->read(session.fileHandle, buffer, static_cast<int32_t>(count));
    // A host that claims more than it was asked for has not read a header.
    return got > count ? -1 : got;
}

// A fax byte libtiff flushes while it codes a row: kept with the block's
// coded bytes, which code_row leaves room for.
tmsize_t keep_fax_bytes(TiffState& coder, const void* buffer, tmsize_t count) {
    if (static_cast<size_t>(count) > coder.codedBufferSize - coder.codedBytes) return -1;
    // One byte a flush is the rule (the buffer is one byte), so no copy call.
    if (count == 1)
        coder.tiffCodedBuffer[coder.codedBytes] = *static_cast<const uint8_t*>(buffer);
    else
        std::memcpy(coder.tiffCodedBuffer + coder.codedBytes, buffer, static_cast<size_t>(count));
    coder.codedBytes += static_cast<size_t>(count);
    coder.faxFlushed = true;
    return count;
}

tmsize_t write_file_bytes(thandle_t client, void* buffer, tmsize_t count) {
    ExportSession& session = session_of(client);
    if (count <= 0) return 0;
    TiffState& state = tiff_state(session);
    if (state.codingRows && state.faxByte != nullptr) return keep_fax_bytes(state, buffer, count);
    // A flush inside a row would leave the twin's count behind: the buffers are
    // sized so that it never comes, and should it come, the row fails.
    if (state.codingRows) return -1;
    if (!session.encoder.inStreamData) {
        // The TIFF file's own structure: counted, never written.
        TiffState& coder = tiff_state(session);
        coder.tiffBytes = static_cast<int32_t>(static_cast<uint32_t>(coder.tiffBytes) +
                                               static_cast<uint32_t>(count));
        return count;
    }
    if (count > INT32_MAX) return -1;
    return write_stream_bytes(session, static_cast<const uint8_t*>(buffer),
                              static_cast<int32_t>(count));
}

// Where the strip's bytes go: the end of the image stream written so far.
toff_t seek_in_stream(ExportSession& session, toff_t offset, int origin) {
    if (offset > static_cast<toff_t>(INT32_MAX)) return static_cast<toff_t>(-1);
    const int64_t position = seek_stream_data(session, static_cast<int64_t>(offset), origin);
    // libtiff uses the answer only as the strip's offset in the dropped directory;
    // a refused seek must not make it refuse to append the strip.
    return position < 0 ? 0 : static_cast<toff_t>(position);
}

toff_t seek_file(thandle_t client, toff_t offset, int origin) {
    ExportSession& session = session_of(client);
    if (session.encoder.inStreamData) return seek_in_stream(session, offset, origin);
    // Outside strip data nothing moves: the end of the TIFF file is what it has
    // written so far, and libtiff places its directory there.
    return origin == SEEK_SET
               ? offset
               : static_cast<toff_t>(static_cast<uint32_t>(tiff_state(session).tiffBytes));
}

int close_file(thandle_t /*client*/) {
    return 0;
}

toff_t file_size(thandle_t client) {
    ExportSession& session = session_of(client);
    if (!session.encoder.inStreamData) return 0;
    seek_stream_data(session, 0, SEEK_SET);
    const int64_t length = seek_stream_data(session, 0, SEEK_END);
    return length < 0 ? 0 : static_cast<toff_t>(length);
}

int map_file(thandle_t /*client*/, void** /*base*/, toff_t* /*size*/) {
    return 0;
}

void unmap_file(thandle_t /*client*/, void* /*base*/, toff_t /*size*/) {}

// The twin's file: it reads no header, so that it starts a new TIFF file as
// ours does, and whatever it writes is dropped.
tmsize_t read_nothing(thandle_t /*client*/, void* /*buffer*/, tmsize_t /*count*/) {
    return 0;
}

tmsize_t drop_bytes(thandle_t /*client*/, void* /*buffer*/, tmsize_t count) {
    return count;
}

toff_t seek_nowhere(thandle_t /*client*/, toff_t offset, int origin) {
    return origin == SEEK_SET ? offset : 0;
}

toff_t no_size(thandle_t /*client*/) {
    return 0;
}

struct OpenOptionsDeleter {
    void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};

// "a": libtiff reads for a header, finds none at the end of the host file and
// starts a new TIFF file; "B": bits are kept most significant first, as PDF
// reads them, so libtiff never reverses a coded byte.
TIFF* open_tiff(ExportSession& session, const char* openName, bool twin) {
    const std::unique_ptr<TIFFOpenOptions, OpenOptionsDeleter> options(TIFFOpenOptionsAlloc());
    if (options == nullptr) return nullptr;
    // Per handle, so that the host's own use of libtiff keeps its handlers.
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), ignore_tiff_message, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), ignore_tiff_message, nullptr);
    if (twin)
        return TIFFClientOpenExt(openName, "aB", &session, read_nothing, drop_bytes, seek_nowhere,
                                 close_file, no_size, map_file, unmap_file, options.get());
    return TIFFClientOpenExt(openName, "aB", &session, read_file_bytes, write_file_bytes, seek_file,
                             close_file, file_size, map_file, unmap_file, options.get());
}

uint16_t tiff_compression(uint32_t compression) {
    switch (compression) {
        case kCompressionG3:
            return COMPRESSION_CCITTFAX3;
        case kCompressionG4:
            return COMPRESSION_CCITTFAX4;
        case kCompressionLzw:
            return COMPRESSION_LZW;
        default:
            return COMPRESSION_PACKBITS;
    }
}

uint16_t photometric(uint16_t bits) {
    if (bits == 1) return PHOTOMETRIC_MINISBLACK;
    return bits <= 8 ? PHOTOMETRIC_PALETTE : PHOTOMETRIC_RGB;
}

// RowsPerStrip stays at libtiff's default: the whole image is one strip, one
// continuous coded sequence. False when a tag did not take: libtiff allocates
// for tags and coders, and without them it would code something else than the
// image dictionary says.
bool set_tags(ExportSession& session, TIFF* tiff) {
    const uint16_t bits = session.image.header.biBitCount;
    const bool rgb = bits == 24;
    const bool predicted = session.coding.predictor == 2;
    // Class F mode, libtiff's default for both fax codings, said aloud: the
    // coder's close step adds no return-to-control codes after the last row,
    // so nothing is left for TIFFWriteDirectory to emit outside strip data.
    const bool fax = session.coding.compression == kCompressionG3 ||
                     session.coding.compression == kCompressionG4;
    return TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH,
                        static_cast<uint32_t>(session.image.header.biWidth)) &&
           TIFFSetField(tiff, TIFFTAG_IMAGELENGTH,
                        static_cast<uint32_t>(session.image.header.biHeight)) &&
           TIFFSetField(tiff, TIFFTAG_COMPRESSION, tiff_compression(session.coding.compression)) &&
           TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, photometric(bits)) &&
           TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, static_cast<uint16_t>(rgb ? 3 : 1)) &&
           TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, static_cast<uint16_t>(rgb ? 8 : bits)) &&
           TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, static_cast<uint16_t>(PLANARCONFIG_CONTIG)) &&
           (!predicted ||
            TIFFSetField(tiff, TIFFTAG_PREDICTOR, static_cast<uint16_t>(PREDICTOR_HORIZONTAL))) &&
           (!fax || TIFFSetField(tiff, TIFFTAG_FAXMODE, FAXMODE_CLASSF));
}

// A libtiff call or a write of coded bytes failed: the image data is
// incomplete, and the handle becomes read-only so that nothing more is coded
// or reaches the stream from the state it left (its release ends the strip
// with inStreamData clear, and writes no directory).
void abandon_coding(ExportSession& session) {
    TIFFSetMode(tiff_state(session).tiff, O_RDONLY);
    session.output.writeFailed = true;
}

bool coding_abandoned(ExportSession& session) {
    return TIFFGetMode(tiff_state(session).tiff) == O_RDONLY;
}

// The most bytes one row can take in any of the four codings: LZW at most 12
// bits per byte and a few clear codes, PackBits one count byte per 128, a fax
// row at most 16 bits per pixel (runs of one pixel, horizontal mode).
size_t coded_row_bound(const BITMAPINFOHEADER& header) {
    return 2 * static_cast<size_t>(row_data_size(header)) +
           2 * static_cast<size_t>(static_cast<uint32_t>(header.biWidth)) + 64;
}

uint8_t* filled_buffer(size_t size, uint8_t fill) {
    auto* buffer = static_cast<uint8_t*>(platform_alloc(size));
    if (buffer != nullptr) std::memset(buffer, fill, size);
    return buffer;
}

bool fax_coding(const ExportSession& session) {
    return session.coding.compression == kCompressionG3 ||
           session.coding.compression == kCompressionG4;
}

// RunLength rows are counted from their runs (count_run_length_row), fax rows
// from the one-byte buffer; LZW needs the twin.
bool needs_twin(const ExportSession& session) {
    return session.coding.compression == kCompressionLzw;
}

bool take_buffers(ExportSession& session) {
    TiffState& coder = tiff_state(session);
    coder.invertRows = ccitt_rows_inverted(session);
    const size_t twoRows = 2 * coded_row_bound(session.image.header);
    coder.codedBufferSize = twoRows > kMinCodedBufferSize ? twoRows : kMinCodedBufferSize;
    coder.tiffCodedBuffer = filled_buffer(coder.codedBufferSize + kCodedBufferSlack, kOurFill);
    if (coder.tiffCodedBuffer == nullptr) return false;
    coder.referenceMark = static_cast<uint32_t>(session.image.header.biWidth);
    if (fax_coding(session)) {
        coder.faxByte = filled_buffer(kCodedBufferSlack, kOurFill);
        if (coder.faxByte == nullptr) return false;
    }
    if (needs_twin(session)) {
        coder.twinCodedBuffer = filled_buffer(coder.codedBufferSize + kCodedBufferSlack, kTwinFill);
        if (coder.twinCodedBuffer == nullptr) return false;
    }
    if (coder.invertRows) {
        coder.tiffRowBuffer =
            static_cast<uint8_t*>(platform_alloc(row_data_size(session.image.header)));
        return coder.tiffRowBuffer != nullptr;
    }
    if (session.image.header.biBitCount != 24) return true;
    // The row copy in red, green, blue order, taken once for the whole export so
    // that no block can fail for want of it.
    coder.tiffRowBuffer = static_cast<uint8_t*>(platform_alloc(
        3 * static_cast<size_t>(static_cast<uint32_t>(session.image.header.biWidth))));
    return coder.tiffRowBuffer != nullptr;
}

// Eight bytes at a time where they are whole.
void invert_bytes(const uint8_t* from, uint8_t* to, size_t size) {
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        uint64_t word = 0;
        std::memcpy(&word, from + i, 8);
        word = ~word;
        std::memcpy(to + i, &word, 8);
    }
    for (; i < size; ++i) to[i] = static_cast<uint8_t>(~from[i]);
}

// The row as the coder takes it: red, green, blue for 24 bits, inverted for
// fax rows that code the light pixels as white runs, else the host's own.
const uint8_t* as_coded_row(ExportSession& session, const uint8_t* row) {
    const TiffState& coder = tiff_state(session);
    uint8_t* copy = coder.tiffRowBuffer;
    if (copy == nullptr) return row;
    if (coder.invertRows) {
        invert_bytes(row, copy, row_data_size(session.image.header));
        return copy;
    }
    copy_reversing_pixels(row, copy, static_cast<uint32_t>(session.image.header.biWidth));
    return copy;
}

// Some coders free their state only when the strip ends (PackBits' row size),
// which closing a read-only handle skips; a directory is never wanted, and
// libtiff may fail on one after an allocation of its own failed. So a strip is
// ended (a no-op when none was begun), then the handle closed read-only.
void end_strip_and_close(TIFF* tiff) {
    TIFFFlushData(tiff);
    TIFFSetMode(tiff, O_RDONLY);
    TIFFClose(tiff);
}

// The twin's bytes are all dropped.
void close_twin(TiffState& coder) {
    if (coder.twin == nullptr) return;
    end_strip_and_close(coder.twin);
    coder.twin = nullptr;
}

void release_tiff_encoder(ExportSession& session) {
    TiffState& coder = tiff_state(session);
    // With inStreamData clear, whatever libtiff still writes while closing only
    // counts: an abandoned export adds nothing to the file.
    session.encoder.inStreamData = false;
    coder.codingRows = false;
    close_twin(coder);
    if (coder.tiff != nullptr && coding_abandoned(session)) {
        end_strip_and_close(coder.tiff);  // its last bytes only counted
    } else if (coder.tiff != nullptr) {
        TIFFClose(coder.tiff);
    }
    coder.tiff = nullptr;
    platform_free(coder.tiffCodedBuffer);
    coder.tiffCodedBuffer = nullptr;
    platform_free(coder.twinCodedBuffer);
    coder.twinCodedBuffer = nullptr;
    platform_free(coder.faxByte);
    coder.faxByte = nullptr;
    coder.lastCodedRow = nullptr;
    platform_free(coder.tiffRowBuffer);
    coder.tiffRowBuffer = nullptr;
}

// Both coders start their buffers at the front again, with nothing held.
void restart_buffers(TiffState& coder) {
    if (coder.faxByte != nullptr) {
        TIFFWriteBufferSetup(coder.tiff, coder.faxByte, 1);
        coder.faxFlushed = false;
        coder.faxFresh = true;
        return;
    }
    const auto size = static_cast<tmsize_t>(coder.codedBufferSize);
    TIFFWriteBufferSetup(coder.tiff, coder.tiffCodedBuffer, size);
    if (coder.twin != nullptr) TIFFWriteBufferSetup(coder.twin, coder.twinCodedBuffer, size);
}

bool start_tiff_encoder(ExportSession& session, const char* openName) {
    TiffState& coder = tiff_state(session);
    if (!take_buffers(session)) return false;
    coder.tiff = open_tiff(session, openName, false);
    if (coder.tiff == nullptr) return false;
    const bool twinned = needs_twin(session);
    if (twinned) coder.twin = open_tiff(session, openName, true);
    if ((twinned && coder.twin == nullptr) || !set_tags(session, coder.tiff) ||
        (twinned && !set_tags(session, coder.twin))) {
        TIFFSetMode(coder.tiff, O_RDONLY);
        return false;
    }
    restart_buffers(coder);
    return true;
}

// The coded bytes so far: the two buffers agree up to where the coders will
// write next.
void count_coded_bytes(TiffState& coder) {
    const uint8_t* ours = coder.tiffCodedBuffer;
    const uint8_t* end = ours + coder.codedBufferSize;
    const uint8_t* differs =
        std::mismatch(ours + coder.codedBytes, end, coder.twinCodedBuffer + coder.codedBytes).first;
    coder.codedBytes = static_cast<size_t>(differs - ours);
}

// The first column of a coded bilevel row whose bit is 1 (the coder's black),
// or the width: where a two-dimensional row's a1 and b1 start.
uint32_t first_set_column(const uint8_t* row, uint32_t width) {
    const uint32_t bytes = (width + 7) / 8;
    for (uint32_t i = 0; i < bytes; ++i) {
        if (row[i] == 0) continue;
        const uint32_t column = i * 8 + static_cast<uint32_t>(std::countl_zero(row[i]));
        return std::min(column, width);
    }
    return width;
}

// The first bit the coder writes for a row. Group 3 rows begin with an
// end-of-line code (eleven zeros, a one); a Group 4 row's first code is the
// vertical code 1 exactly when its first change lies under the reference row's
// (a1 = b1), and every other mode code begins with a zero.
bool first_coded_bit(const ExportSession& session, const TiffState& coder, const uint8_t* row) {
    if (session.coding.compression != kCompressionG4) return false;
    const auto width = static_cast<uint32_t>(session.image.header.biWidth);
    return first_set_column(row, width) == coder.referenceMark;
}

// A byte that the next row completes holds that row's first bit where the
// sentinel holds the other value: whatever bits from rows before lead it, the
// byte cannot be the sentinel.
uint8_t fax_sentinel(bool firstBit) {
    return firstBit ? 0x00 : 0xFF;
}

// The byte libtiff still holds is complete once anything was flushed (a flush
// comes only before a byte is stored) or once the sentinel is gone.
bool fax_byte_held(const TiffState& coder) {
    return !coder.faxFresh && (coder.faxFlushed || coder.faxByte[0] != coder.faxSentinel);
}

// The fax coded bytes to the stream: those flushed, then the one libtiff holds;
// then its buffer starts again, the next row's reference kept.
void hand_over_fax_bytes(ExportSession& session) {
    TiffState& coder = tiff_state(session);
    if (fax_byte_held(coder)) coder.tiffCodedBuffer[coder.codedBytes++] = coder.faxByte[0];
    if (coder.lastCodedRow != nullptr)
        coder.referenceMark = first_set_column(coder.lastCodedRow,
                                               static_cast<uint32_t>(session.image.header.biWidth));
    coder.lastCodedRow = nullptr;
    const auto count = static_cast<int32_t>(coder.codedBytes);
    const bool written =
        count == 0 || write_stream_bytes(session, coder.tiffCodedBuffer, count) == count;
    coder.codedBytes = 0;
    restart_buffers(coder);
    if (!written) abandon_coding(session);
}

// Hands the complete coded bytes to the stream (inStreamData is set) and
// restarts both buffers. A short write abandons the coding, as a failed flush
// inside libtiff would.
void hand_over_coded_bytes(ExportSession& session) {
    TiffState& coder = tiff_state(session);
    if (coder.faxByte != nullptr) {
        hand_over_fax_bytes(session);
        return;
    }
    if (coder.codedBytes == 0) return;
    const auto count = static_cast<int32_t>(coder.codedBytes);
    const bool written = write_stream_bytes(session, coder.tiffCodedBuffer, count) == count;
    // Only the twin's count reads the fills back; RunLength's reads the runs.
    if (coder.twinCodedBuffer != nullptr) {
        std::memset(coder.tiffCodedBuffer, kOurFill, coder.codedBytes);
        std::memset(coder.twinCodedBuffer, kTwinFill, coder.codedBytes);
    }
    coder.codedBytes = 0;
    restart_buffers(coder);
    if (!written) abandon_coding(session);
}

// The PackBits bytes of one row from `coded` on: runs are read until they
// stand for the row's bytes. 0 when they do not end there (they always do for
// libtiff's own coding), or would pass `available`.
size_t count_run_length_row(const uint8_t* coded, size_t available, size_t rowBytes) {
    size_t at = 0, decoded = 0;
    while (decoded < rowBytes) {
        if (at >= available) return 0;
        const uint8_t count = coded[at++];
        if (count < 128) {  // count + 1 bytes as they are
            at += count + 1u;
            decoded += count + 1u;
        } else if (count > 128) {  // the next byte 257 - count times
            ++at;
            decoded += 257u - count;
        }
    }
    return decoded == rowBytes && at <= available ? at : 0;
}

bool write_scanline(TIFF* tiff, const uint8_t* row, uint32_t rowNumber) {
    return TIFFWriteScanline(tiff, const_cast<uint8_t*>(row), rowNumber, 0) >= 0;
}

// The fax bytes flushed so far leave to make room; the one libtiff holds stays.
bool make_room_for_fax_row(ExportSession& session) {
    TiffState& coder = tiff_state(session);
    const auto count = static_cast<int32_t>(coder.codedBytes);
    coder.codedBytes = 0;
    if (write_stream_bytes(session, coder.tiffCodedBuffer, count) == count) return true;
    abandon_coding(session);
    return false;
}

// One row through the fax coder, its byte buffer set to the row's sentinel
// when nothing is held yet.
bool code_fax_row(ExportSession& session, const uint8_t* row, uint32_t rowNumber) {
    TiffState& coder = tiff_state(session);
    if (coder.codedBufferSize - coder.codedBytes < coded_row_bound(session.image.header) &&
        !make_room_for_fax_row(session))
        return false;
    const uint8_t* coded = as_coded_row(session, row);
    if (coder.faxFresh) {
        coder.faxSentinel = fax_sentinel(first_coded_bit(session, coder, coded));
        coder.faxByte[0] = coder.faxSentinel;
        coder.faxFresh = false;
    }
    coder.codingRows = true;
    const bool written = write_scanline(coder.tiff, coded, rowNumber);
    coder.codingRows = false;
    coder.lastCodedRow = coded;
    return written;
}

// Codes one row in both coders; false when libtiff failed. inStreamData is set.
bool code_row(ExportSession& session, const uint8_t* row, uint32_t rowNumber) {
    TiffState& coder = tiff_state(session);
    if (coder.faxByte != nullptr) return code_fax_row(session, row, rowNumber);
    if (coder.codedBufferSize - coder.codedBytes < coded_row_bound(session.image.header)) {
        hand_over_coded_bytes(session);
        if (coding_abandoned(session)) return false;
    }
    coder.codingRows = true;
    // libtiff's scanline interface takes a writable row but only the
    // horizontal predictor changes it, and that works on our own copy, made
    // again for the twin.
    const bool coded = write_scanline(coder.tiff, as_coded_row(session, row), rowNumber) &&
                       (coder.twin == nullptr ||
                        write_scanline(coder.twin, as_coded_row(session, row), rowNumber));
    coder.codingRows = false;
    if (!coded) return false;
    if (coder.twin != nullptr) {
        count_coded_bytes(coder);
        return true;
    }
    const size_t rowBytes = row_data_size(session.image.header);
    const size_t count = count_run_length_row(coder.tiffCodedBuffer + coder.codedBytes,
                                              coder.codedBufferSize - coder.codedBytes, rowBytes);
    coder.codedBytes += count;
    return count != 0;
}

int32_t tiff_encode_rows(ExportSession& session, int32_t rowCount, int32_t rowStride,
                         const uint8_t* rows, ProgressRecord* /*progress*/) {
    if (tiff_state(session).tiff == nullptr || coding_abandoned(session)) return VRXDL_DONE;
    session.encoder.inStreamData = true;
    for (int32_t i = 0; i < rowCount; ++i) {
        const uint8_t* row = rows + static_cast<size_t>(rowCount - 1 - i) * rowStride;
        if (!code_row(session, row, session.image.rowsWritten + static_cast<uint32_t>(i))) {
            abandon_coding(session);
            break;
        }
    }
    // Nothing complete stays behind when the host gets its answer.
    if (!coding_abandoned(session)) hand_over_coded_bytes(session);
    session.encoder.inStreamData = false;
    return VRXDL_DONE;
}

// Rows the host never sent are coded as zero bytes, so that the strip holds as
// many rows as the dictionary's /Rows or /Height promise. After a refused block
// none are: the strip ends after the rows coded so far, closed by the coder's
// own end codes like any other.
void complete_rows(ExportSession& session) {
    const uint32_t missing = rows_to_fill_in(session);
    if (missing == 0) return;
    const uint32_t end = session.image.rowsWritten + missing;
    const uint32_t rowSize = bitmap_row_size(session.image.header);
    auto* zeroRow = static_cast<uint8_t*>(platform_alloc(rowSize));
    if (zeroRow == nullptr) {
        session.output.writeFailed = true;
        return;
    }
    session.encoder.inStreamData = true;
    for (uint32_t row = session.image.rowsWritten; row < end; ++row) {
        std::memset(zeroRow, 0, rowSize);
        if (!code_row(session, zeroRow, row)) {
            abandon_coding(session);
            break;
        }
    }
    if (!coding_abandoned(session)) hand_over_coded_bytes(session);
    session.encoder.inStreamData = false;
    platform_free(zeroRow);
}

// Group 3 data ends with the return-to-control sequence, six end-of-line codes
// (twelve bits 000000000001 each), which a reader takes as the end of the block
// that /EndOfBlock, true by default, promises. Class F mode leaves it out, so it
// follows here, byte-aligned after the coder's last padded byte: fill bits
// before an end-of-line code are allowed.
void write_return_to_control(ExportSession& session) {
    static constexpr uint8_t kReturnToControl[9] = {0x00, 0x10, 0x01, 0x00, 0x10,
                                                    0x01, 0x00, 0x10, 0x01};
    const auto size = static_cast<int32_t>(sizeof kReturnToControl);
    if (write_stream_bytes(session, kReturnToControl, size) != size)
        session.output.writeFailed = true;
}

EncoderEnd finish_tiff_encoder(ExportSession& session) {
    TIFF* tiff = tiff_state(session).tiff;
    if (tiff == nullptr) return EncoderEnd::Complete;
    if (!coding_abandoned(session)) complete_rows(session);
    if (coding_abandoned(session)) {
        release_tiff_encoder(session);
        return EncoderEnd::Incomplete;
    }
    close_twin(tiff_state(session));
    // The coder's end codes (LZW end-of-information, Group 4 end-of-facsimile
    // block, the last pending bits) and the buffer's remainder belong to the
    // strip: they must come out before the directory is written.
    session.encoder.inStreamData = true;
    const bool flushed = TIFFFlushData(tiff) != 0;
    session.encoder.inStreamData = false;
    if (!flushed) {
        abandon_coding(session);
        release_tiff_encoder(session);
        return EncoderEnd::Incomplete;
    }
    if (session.coding.compression == kCompressionG3) write_return_to_control(session);
    // The directory is never part of the file; a failure to make it leaves the
    // image data complete, but closing must not try again.
    if (!TIFFWriteDirectory(tiff)) TIFFSetMode(tiff, O_RDONLY);
    release_tiff_encoder(session);
    return session.image.rowsRefused ? EncoderEnd::Incomplete : EncoderEnd::Complete;
}

}  // namespace

bool ccitt_white_runs(const OptionList* options) {
    const WordOption option = read_word_option(options, "CCITT_WHITE_RUNS");
    return option.found && (option.kind & VRXDL_KIND_NUMBER_MASK) != 0 &&
           option_number(option.kind, option.word) != 0;
}

bool ccitt_rows_inverted(const ExportSession& session) {
    const uint32_t compression = session.coding.compression;
    return (compression == kCompressionG3 || compression == kCompressionG4) &&
           ccitt_white_runs(session.options);
}

const Encoder kTiffEncoder = {start_tiff_encoder, tiff_encode_rows, finish_tiff_encoder,
                              release_tiff_encoder};
