#include "pdf/output.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/host_report.h"
#include "core/platform.h"
#include "security/standard_security.h"

namespace {

constexpr size_t kMaxFormattedCapacity = 512;

// Every failed write is remembered: a file that lost bytes anywhere is not
// reported complete, even where the writing went on.
bool write_all(ExportSession& session, const void* bytes, size_t count) {
    const auto wanted = static_cast<int32_t>(count);
    if (count > static_cast<size_t>(INT32_MAX) ||
        session.io->write(session.fileHandle, bytes, wanted) != wanted) {
        session.writeFailed = true;
        return false;
    }
    return true;
}

bool write_or_report(ExportSession& session, const void* bytes, size_t count) {
    if (write_all(session, bytes, count)) return true;
    notify_host_error(VRXDL_ERR_WRITE, &session);
    return false;
}

// Grows the held stream geometrically so that an image stream arriving in many
// small pieces costs linear time.
bool reserve_stream_buffer(ExportSession& session, size_t needed) {
    if (needed <= session.streamBufferCapacity) return true;
    size_t capacity = session.streamBufferCapacity < 4096 ? 4096 : session.streamBufferCapacity;
    while (capacity < needed) capacity = capacity > SIZE_MAX / 2 ? needed : capacity * 2;
    if (capacity > static_cast<size_t>(INT32_MAX)) capacity = static_cast<size_t>(INT32_MAX);
    void* grown = platform_realloc(session.streamBuffer, capacity);
    if (grown == nullptr) return false;
    session.streamBuffer = static_cast<uint8_t*>(grown);
    session.streamBufferCapacity = capacity;
    return true;
}

bool needs_escape(uint8_t c) { return c == '(' || c == ')' || c == '\\' || c == '\r'; }

}  // namespace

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
    const size_t length = static_cast<size_t>(produced) < capacity ? static_cast<size_t>(produced)
                                                                   : capacity;
    return write_or_report(session, buffer, length);
}

bool write_text(ExportSession& session, const char* text) {
    return write_or_report(session, text, std::strlen(text));
}

bool write_bytes(ExportSession& session, const void* bytes, size_t count) {
    return write_all(session, bytes, count);
}

int32_t write_stream_bytes(ExportSession& session, const uint8_t* bytes, int32_t count) {
    if (count <= 0) return 0;
    if (session.keyLength <= 0) {
        const int32_t written = session.io->write(session.fileHandle, bytes, count);
        if (written != count) session.writeFailed = true;
        return written;
    }
    const auto held = static_cast<size_t>(session.streamBufferLength);
    const size_t total = held + static_cast<size_t>(count);
    if (total > static_cast<size_t>(INT32_MAX) || !reserve_stream_buffer(session, total)) {
        session.writeFailed = true;
        return 0;
    }
    std::memcpy(session.streamBuffer + held, bytes, static_cast<size_t>(count));
    session.streamBufferLength = static_cast<int32_t>(total);
    return count;
}

bool write_hex_string(ExportSession& session, const uint8_t* bytes, size_t count) {
    static const char kDigits[] = "0123456789ABCDEF";
    if (count > (static_cast<size_t>(INT32_MAX) - 2) / 2) return false;
    const size_t length = 2 * count + 2;
    auto* text = static_cast<char*>(platform_alloc(length));
    if (text == nullptr) {
        session.writeFailed = true;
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

bool write_pdf_string(ExportSession& session, const uint8_t* text, size_t length) {
    if (session.keyLength > 0) {
        auto* copy = static_cast<uint8_t*>(platform_alloc(length > 0 ? length : 1));
        bool written = copy != nullptr;
        if (written) {
            if (length > 0) std::memcpy(copy, text, length);
            encrypt_for_object(session, current_object_number(session), copy, length);
            written = write_hex_string(session, copy, length);
            platform_free(copy);
        }
        if (!written) {
            session.writeFailed = true;
            notify_host_error(VRXDL_ERR_WRITE, &session);
        }
        return written;
    }
    // A literal string: parentheses and backslashes would change the syntax, and
    // a bare carriage return would be read back as a line feed.
    size_t escaped = 0;
    for (size_t i = 0; i < length; ++i) escaped += needs_escape(text[i]) ? 1 : 0;
    if (length > static_cast<size_t>(INT32_MAX) / 2) return false;
    const size_t total = length + escaped + 2;
    auto* literal = static_cast<char*>(platform_alloc(total));
    if (literal == nullptr) {
        session.writeFailed = true;
        notify_host_error(VRXDL_ERR_WRITE, &session);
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

bool write_pdf_text(ExportSession& session, const char* text) {
    return write_pdf_string(session, reinterpret_cast<const uint8_t*>(text), std::strlen(text));
}

int64_t current_position(ExportSession& session) {
    const int32_t position = session.io->seek(session.fileHandle, 0, VRXDL_SEEK_CUR);
    return position < 0 ? -1 : position;
}

bool begin_object(ExportSession& session) {
    const int64_t position = current_position(session);
    if (position < 0 || session.objectCount >= kMaxObjects) {
        notify_host_error(VRXDL_ERR_WRITE, &session);
        return false;
    }
    session.xrefOffsets[session.objectCount] = static_cast<uint32_t>(position);
    ++session.objectCount;
    return write_formatted(session, "%lu 0 obj\r", kLineCapacity,
                           static_cast<unsigned long>(current_object_number(session)));
}

bool write_length_value(ExportSession& session) {
    return write_formatted(session, "%lu\r", kDictionaryLineCapacity,
                           static_cast<unsigned long>(session.streamEnd - session.streamStart)) &&
           write_text(session, "endobj\r");
}
