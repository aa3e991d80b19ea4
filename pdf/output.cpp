/*
 * Writes the PDF's text, strings, stream data and object headers to the host's file and records
 * where objects start. Strings and stream data go through the session's output stage, a table of
 * functions that passes them on or encrypts them; keywords and numbers go straight out. write_all
 * only sets writeFailed, while write_or_report also notifies the host, so callers of write_bytes
 * and write_hex_string have to report failures themselves. begin_object stores offsets in the
 * order of its calls, which therefore has to be the order of the object numbers.
 */
#include "pdf/output.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/host_report.h"
#include "core/platform.h"

namespace {

constexpr size_t kMaxFormattedCapacity = 512;

// A null stage means the direct one, so output works without choose_output_stage having run.
const OutputStage& stage_of(const ExportSession& session) {
    return session.output.stage != nullptr ? *session.output.stage : kDirectStage;
}

bool write_all(ExportSession& session, const void* bytes, size_t count) {
    const auto wanted = static_cast<int32_t>(count);
    // The size is checked first, so a count that does not fit 32 bits never reaches the host. A
    // short write counts as failed and the rest is not retried.
    if (count > static_cast<size_t>(INT32_MAX) ||
        session.io->write(session.fileHandle, bytes, wanted) != wanted) {
        session.output.writeFailed = true;
        return false;
    }
    return true;
}

bool write_or_report(ExportSession& session, const void* bytes, size_t count) {
    if (write_all(session, bytes, count)) return true;
    notify_host_error(VRXDL_ERR_WRITE, &session);
    return false;
}

bool needs_escape(uint8_t c) {
    return c == '(' || c == ')' || c == '\\' || c == '\r';
}

// ---- The direct stage: everything goes straight to the host's file ----

int32_t write_stream_directly(ExportSession& session, const uint8_t* bytes, int32_t count) {
    const int32_t written = session.io->write(session.fileHandle, bytes, count);
    if (written != count) session.output.writeFailed = true;
    return written;
}

bool nothing_held(ExportSession& /*session*/) {
    return true;
}

// The strip's bytes follow each other at the end of the file: libtiff's seeks
// go to the host's file as they are.
int64_t seek_file_directly(ExportSession& session, int64_t offset, int origin) {
    // The host's seek takes 32-bit offsets. One outside that range fails here instead of being cut
    // down to a wrong position.
    if (offset > INT32_MAX || offset < INT32_MIN) return -1;
    return session.io->seek(session.fileHandle, static_cast<int32_t>(offset), origin);
}

// Writes the caller's ready-made digits and ignores the bytes, so hexLines has to spell the same
// data that the encrypting stage takes from bytes.
bool write_hex_lines(ExportSession& session, const uint8_t* /*bytes*/, size_t /*count*/,
                     const char* hexLines) {
    return write_text(session, "<\r") && write_text(session, hexLines) && write_text(session, ">");
}

size_t plain_length(const ExportSession& /*session*/, size_t plainLength) {
    return plainLength;
}

}  // namespace

const OutputStage kDirectStage = {write_stream_directly, nothing_held,    seek_file_directly,
                                  write_literal_string,  write_hex_lines, plain_length};

void report_failed_write(ExportSession& session) {
    session.output.writeFailed = true;
    notify_host_error(VRXDL_ERR_WRITE, &session);
}

bool write_formatted(ExportSession& session, const char* format, uint32_t capacity, ...) {
    char buffer[kMaxFormattedCapacity + 1];
    if (capacity > kMaxFormattedCapacity) capacity = kMaxFormattedCapacity;
    va_list values;
    va_start(values, capacity);
    const int produced = std::vsnprintf(buffer, capacity + 1, format, values);
    va_end(values);
    if (produced < 0) {
        notify_host_error(VRXDL_ERR_WRITE, &session);
        return false;
    }
    // Longer text is cut without an error: with a capacity of 20, a 25-character result puts 20
    // characters into the file. The capacity passed in has to cover the longest values.
    const size_t length =
        static_cast<size_t>(produced) < capacity ? static_cast<size_t>(produced) : capacity;
    return write_or_report(session, buffer, length);
}

bool write_text(ExportSession& session, const char* text) {
    return write_or_report(session, text, std::strlen(text));
}

bool write_bytes(ExportSession& session, const void* bytes, size_t count) {
    return write_all(session, bytes, count);
}

int32_t write_stream_bytes(ExportSession& session, const uint8_t* bytes, int32_t count) {
    // Empty calls stop here and so do not open a cipher in the encrypting stage.
    if (count <= 0) return 0;
    return stage_of(session).stream_bytes(session, bytes, count);
}

// Cuts an unsigned 32-bit count into pieces that fit the signed count of write_stream_bytes. A
// piece taken short ends the loop, and what was written before it stays in the file.
bool write_stream_pieces(ExportSession& session, const uint8_t* bytes, uint32_t count) {
    constexpr uint32_t kPieceSize = 65536;
    for (uint32_t at = 0; at < count;) {
        const uint32_t left = count - at;
        const auto piece = static_cast<int32_t>(left < kPieceSize ? left : kPieceSize);
        if (write_stream_bytes(session, bytes + at, piece) != piece) return false;
        at += static_cast<uint32_t>(piece);
    }
    return true;
}

bool end_stream_data(ExportSession& session) {
    return stage_of(session).end_stream(session);
}

size_t stream_data_length(const ExportSession& session, size_t plainLength) {
    return stage_of(session).stream_length(session, plainLength);
}

int64_t seek_stream_data(ExportSession& session, int64_t offset, int origin) {
    return stage_of(session).seek_stream(session, offset, origin);
}

bool write_hex_string(ExportSession& session, const uint8_t* bytes, size_t count) {
    static const char kDigits[] = "0123456789ABCDEF";
    // Keeps 2 * count + 2 within the host's 32-bit count. Two bytes take 6 characters: four digits
    // and the brackets.
    if (count > (static_cast<size_t>(INT32_MAX) - 2) / 2) return false;
    const size_t length = 2 * count + 2;
    auto* text = static_cast<char*>(platform_alloc(length));
    if (text == nullptr) {
        session.output.writeFailed = true;
        return false;
    }
    text[0] = '<';
    for (size_t i = 0; i < count; ++i) {
        text[1 + 2 * i] = kDigits[bytes[i] >> 4];
        text[2 + 2 * i] = kDigits[bytes[i] & 0x0F];
    }
    text[length - 1] = '>';
    const bool written = write_all(session, text, length);
    platform_free(text);
    return written;
}

bool write_literal_string(ExportSession& session, const uint8_t* text, size_t length) {
    // Parentheses and backslashes would change the syntax, and a bare carriage
    // return would be read back as a line feed.
    size_t escaped = 0;
    for (size_t i = 0; i < length; ++i) escaped += needs_escape(text[i]) ? 1 : 0;
    if (length > static_cast<size_t>(INT32_MAX) / 2) return false;
    // Counting first makes this size exact. For the four bytes a, opening parenthesis, b and
    // carriage return, two need a backslash, so 4 + 2 + 2 gives 8.
    const size_t total = length + escaped + 2;
    auto* literal = static_cast<char*>(platform_alloc(total));
    if (literal == nullptr) {
        report_failed_write(session);
        return false;
    }
    size_t at = 0;
    literal[at++] = '(';
    for (size_t i = 0; i < length; ++i) {
        if (needs_escape(text[i])) {
            literal[at++] = '\\';
            literal[at++] = text[i] == '\r' ? 'r' : static_cast<char>(text[i]);
        } else {
            literal[at++] = static_cast<char>(text[i]);
        }
    }
    literal[at++] = ')';
    const bool written = write_or_report(session, literal, at);
    platform_free(literal);
    return written;
}

bool write_pdf_string(ExportSession& session, const uint8_t* text, size_t length) {
    return stage_of(session).text_string(session, text, length);
}

bool write_pdf_text(ExportSession& session, const char* text) {
    return write_pdf_string(session, reinterpret_cast<const uint8_t*>(text), std::strlen(text));
}

bool write_byte_string(ExportSession& session, const uint8_t* bytes, size_t count,
                       const char* hexLines) {
    return stage_of(session).byte_string(session, bytes, count, hexLines);
}

int64_t current_position(ExportSession& session) {
    const int32_t position = session.io->seek(session.fileHandle, 0, VRXDL_SEEK_CUR);
    return position < 0 ? -1 : position;
}

bool begin_object(ExportSession& session) {
    ObjectTable& objects = session.objects;
    const int64_t position = current_position(session);
    if (position < 0 || objects.objectCount >= kMaxObjects) {
        notify_host_error(VRXDL_ERR_WRITE, &session);
        return false;
    }
    // The offset must point at the first digit of the header, so the position is taken before the
    // header is written. Slot i belongs to the object begun as number i + 1 of this export, and a
    // skipped or extra call shifts all later ones.
    objects.xrefOffsets[objects.objectCount] = static_cast<uint32_t>(position);
    ++objects.objectCount;
    return write_formatted(session, "%lu 0 obj\r", kLineCapacity,
                           static_cast<unsigned long>(current_object_number(session)));
}

bool begin_numbered_object(ExportSession& session, uint32_t number) {
    // The object stays out of objectCount, so the numbers of those that follow do not move;
    // write_file_end adds it once they are written. Position 0 is refused because a maskOffset of
    // 0 stands for no such object.
    const int64_t position = current_position(session);
    if (position <= 0) {
        notify_host_error(VRXDL_ERR_WRITE, &session);
        return false;
    }
    session.objects.maskOffset = static_cast<uint32_t>(position);
    session.objects.maskObject = number;
    return write_formatted(session, "%lu 0 obj\r", kLineCapacity,
                           static_cast<unsigned long>(number));
}

bool write_length_value(ExportSession& session) {
    const ObjectTable& objects = session.objects;
    // The difference counts bytes as they stand in the file, not plain ones. write_file_end sets
    // streamEnd before it calls this.
    return write_formatted(session, "%lu\r", kDictionaryLineCapacity,
                           static_cast<unsigned long>(objects.streamEnd - objects.streamStart)) &&
           write_text(session, "endobj\r");
}
