#include "pdf/encryption.h"

#include <climits>
#include <cstring>

#include "core/platform.h"
#include "pdf/output.h"
#include "security/standard_security.h"

namespace {

// Grows the held stream geometrically so that an image stream arriving in many
// small pieces costs linear time.
bool reserve_stream_buffer(OutputState& output, size_t needed) {
    if (needed <= output.streamBufferCapacity) return true;
    size_t capacity = output.streamBufferCapacity < 4096 ? 4096 : output.streamBufferCapacity;
    while (capacity < needed) capacity = capacity > SIZE_MAX / 2 ? needed : capacity * 2;
    if (capacity > static_cast<size_t>(INT32_MAX)) capacity = static_cast<size_t>(INT32_MAX);
    void* grown = platform_realloc(output.streamBuffer, capacity);
    if (grown == nullptr) return false;
    output.streamBuffer = static_cast<uint8_t*>(grown);
    output.streamBufferCapacity = capacity;
    return true;
}

void release_stream_buffer(OutputState& output) {
    platform_free(output.streamBuffer);
    output.streamBuffer = nullptr;
    output.streamBufferLength = 0;
    output.streamBufferCapacity = 0;
}

int32_t hold_stream_bytes(ExportSession& session, const uint8_t* bytes, int32_t count) {
    OutputState& output = session.output;
    const auto held = static_cast<size_t>(output.streamBufferLength);
    const size_t total = held + static_cast<size_t>(count);
    if (total > static_cast<size_t>(INT32_MAX) || !reserve_stream_buffer(output, total)) {
        output.writeFailed = true;
        return 0;
    }
    std::memcpy(output.streamBuffer + held, bytes, static_cast<size_t>(count));
    output.streamBufferLength = static_cast<int32_t>(total);
    return count;
}

// Nothing of the strip reaches the file before its end: positions are those
// within the held data.
int64_t seek_held_stream(ExportSession& session, int64_t offset, int origin) {
    return origin == VRXDL_SEEK_SET ? offset : session.output.streamBufferLength;
}

bool write_encrypted_string(ExportSession& session, const uint8_t* text, size_t length) {
    auto* copy = static_cast<uint8_t*>(platform_alloc(length > 0 ? length : 1));
    bool written = copy != nullptr;
    if (written) {
        if (length > 0) std::memcpy(copy, text, length);
        encrypt_for_object(session.security, current_object_number(session), copy, length);
        written = write_hex_string(session, copy, length);
        platform_free(copy);
    }
    if (!written) report_failed_write(session);
    return written;
}

bool write_encrypted_bytes(ExportSession& session, const uint8_t* bytes, size_t count,
                           const char* /*hexLines*/) {
    return write_encrypted_string(session, bytes, count);
}

const OutputStage kEncryptingStage = {hold_stream_bytes, flush_encrypted_stream, seek_held_stream,
                                      write_encrypted_string, write_encrypted_bytes};

bool write_key_string(ExportSession& session, const uint8_t* key, size_t length) {
    if (write_hex_string(session, key, length)) return true;
    report_failed_write(session);
    return false;
}

}  // namespace

void choose_output_stage(ExportSession& session) {
    session.output.stage = is_encrypted(session.security) ? &kEncryptingStage : &kDirectStage;
}

bool flush_encrypted_stream(ExportSession& session) {
    OutputState& output = session.output;
    if (!is_encrypted(session.security)) return true;
    const int32_t length = output.streamBufferLength;
    bool written = true;
    if (length > 0) {
        if (output.streamBuffer == nullptr) {
            written = false;
        } else {
            encrypt_for_object(session.security, current_object_number(session),
                               output.streamBuffer, static_cast<size_t>(length));
            written = session.io->seek(session.fileHandle, 0, VRXDL_SEEK_END) >= 0 &&
                      session.io->write(session.fileHandle, output.streamBuffer, length) == length;
        }
    }
    release_stream_buffer(output);
    return written;
}

bool write_encrypt_dictionary(ExportSession& session) {
    const SecurityState& security = session.security;
    const char* filterLine = uses_revision_3(security) ? "/Filter /Standard /V 2 /R 3\r"
                                                       : "/Filter /Standard /V 1 /R 2\r";
    return write_text(session, "<<\r") && write_text(session, filterLine) &&
           write_formatted(session, "/Length %lu\r/P %ld\r", kDictionaryLineCapacity,
                           static_cast<unsigned long>(security.keyLength) * 8ul,
                           static_cast<long>(security.permissions)) &&
           write_text(session, "/O ") &&
           write_key_string(session, security.ownerKey, sizeof security.ownerKey) &&
           write_text(session, "\r/U ") &&
           write_key_string(session, security.userKey, sizeof security.userKey) &&
           write_text(session, "\r>>\r") && write_text(session, "endobj\r");
}
