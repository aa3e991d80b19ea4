/*
 * Encrypts the strings and stream data of an export and writes the dictionary a reader needs to
 * undo it. choose_output_stage selects a table of functions through which the writers in
 * pdf/output.cpp reach this code. A stream's first bytes open its cipher, its data passes through
 * one reusable buffer, and flush_encrypted_stream closes it; a string is encrypted whole. Both are
 * given the number of the object being written, so that object has to be begun first. The cipher,
 * the open flag and the count of bytes taken are shared through session.output.
 */
#include "pdf/encryption.h"

#include <climits>
#include <cstring>
#include <new>

#include "core/platform.h"
#include "pdf/output.h"
#include "security/standard_security.h"
#include "security/stream_cipher.h"

namespace {

// Ciphertext reaches the file in pieces of at most this size, whatever the
// coders hand over at once: the memory of an encrypted export stays flat.
constexpr size_t kCipherPiece = 64 * 1024;

StreamCipher& cipher_of(ExportSession& session) {
    return *std::launder(reinterpret_cast<StreamCipher*>(session.output.streamCipher));
}

// The piece buffer, made once per export and released with the session.
bool have_piece_buffer(OutputState& output) {
    if (output.streamBuffer != nullptr) return true;
    const size_t capacity = kCipherPiece + kCipherOverhead;
    output.streamBuffer = static_cast<uint8_t*>(platform_alloc(capacity));
    // After a failed allocation the pointer stays null and the capacity 0, so the next stream
    // write tries again.
    output.streamBufferCapacity = output.streamBuffer != nullptr ? capacity : 0;
    return output.streamBuffer != nullptr;
}

bool write_ciphertext(ExportSession& session, const uint8_t* bytes, size_t count) {
    if (count == 0) return true;
    const auto wanted = static_cast<int32_t>(count);
    if (session.io->write(session.fileHandle, bytes, wanted) == wanted) return true;
    session.output.writeFailed = true;
    return false;
}

// The stream's first bytes key its cipher under the object being written; the
// bytes go behind everything written so far (a strip coder's seeks never move
// the host's file while encrypting).
bool open_stream(ExportSession& session) {
    OutputState& output = session.output;
    uint8_t prefix[kAesBlockSize];
    const int32_t prefixLength = start_object_cipher(
        session.security, current_object_number(session), cipher_of(session), prefix);
    // A negative length means the cipher did not start. The seek comes before the first byte of
    // ciphertext, and if either step fails the stream stays closed.
    if (prefixLength < 0 || session.io->seek(session.fileHandle, 0, VRXDL_SEEK_END) < 0)
        return false;
    // Marked open before the prefix is written, so that flush_encrypted_stream still finishes the
    // cipher when that write fails.
    output.streamOpen = true;
    output.streamTaken = 0;
    return write_ciphertext(session, prefix, static_cast<size_t>(prefixLength));
}

int32_t encrypt_stream_bytes(ExportSession& session, const uint8_t* bytes, int32_t count) {
    OutputState& output = session.output;
    if (!have_piece_buffer(output) || (!output.streamOpen && !open_stream(session))) {
        output.writeFailed = true;
        return 0;
    }
    // 150000 bytes go through as pieces of 65536, 65536 and 18928, with the cipher carrying its
    // state from one to the next. A failed piece returns 0 although earlier ones may already be in
    // the file.
    for (size_t at = 0; at < static_cast<size_t>(count);) {
        const size_t left = static_cast<size_t>(count) - at;
        const size_t piece = left < kCipherPiece ? left : kCipherPiece;
        const size_t produced =
            continue_object_cipher(cipher_of(session), bytes + at, piece, output.streamBuffer);
        if (!write_ciphertext(session, output.streamBuffer, produced)) return 0;
        at += piece;
    }
    // Counts plain bytes, without prefix or padding, because seek_counted_stream answers with
    // positions in the data the coder handed over.
    output.streamTaken += count;
    return count;
}

// Positions within the stream's data are counted, not asked of the file: the
// strip's bytes always follow those already taken.
int64_t seek_counted_stream(ExportSession& session, int64_t offset, int origin) {
    return origin == VRXDL_SEEK_SET ? offset : session.output.streamTaken;
}

size_t encrypted_stream_length(const ExportSession& session, size_t plainLength) {
    return encrypted_length(session.security, plainLength);
}

// Encrypts into a temporary buffer with kCipherOverhead bytes to spare and writes the result as
// hexadecimal. A failure at any step, from the size check to the write, is reported once at the
// end, since write_hex_string itself reports nothing.
bool write_encrypted_string(ExportSession& session, const uint8_t* text, size_t length) {
    bool written = length <= static_cast<size_t>(INT32_MAX) - kCipherOverhead;
    auto* copy =
        written ? static_cast<uint8_t*>(platform_alloc(length + kCipherOverhead)) : nullptr;
    written = copy != nullptr;
    if (written) {
        const int64_t produced = encrypt_object_string(
            session.security, current_object_number(session), text, length, copy);
        written = produced >= 0 && write_hex_string(session, copy, static_cast<size_t>(produced));
        platform_wipe(copy, length + kCipherOverhead);
        platform_free(copy);
    }
    if (!written) report_failed_write(session);
    return written;
}

// The ready-made hexLines are ignored: they spell the plain bytes, so the ciphertext has to be
// computed from the bytes themselves.
bool write_encrypted_bytes(ExportSession& session, const uint8_t* bytes, size_t count,
                           const char* /*hexLines*/) {
    return write_encrypted_string(session, bytes, count);
}

const OutputStage kEncryptingStage = {encrypt_stream_bytes,  flush_encrypted_stream,
                                      seek_counted_stream,   write_encrypted_string,
                                      write_encrypted_bytes, encrypted_stream_length};

// These strings bypass the encrypting stage, because a reader needs them in clear before it can
// work out the key.
bool write_key_string(ExportSession& session, const uint8_t* key, size_t length) {
    if (write_hex_string(session, key, length)) return true;
    report_failed_write(session);
    return false;
}

bool write_rc4_dictionary(ExportSession& session) {
    const SecurityState& security = session.security;
    const char* filterLine = uses_revision_3(security) ? "/Filter /Standard /V 2 /R 3\r"
                                                       : "/Filter /Standard /V 1 /R 2\r";
    // keyLength is in bytes and /Length in bits: a 16-byte key is written as 128.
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

bool write_aes256_dictionary(ExportSession& session) {
    const SecurityState& security = session.security;
    const Revision6Keys& keys = security.revision6;
    // Streams and strings both name the StdCF filter. Its own /Length counts bytes and the outer
    // one bits: 32 times 8 is 256.
    return write_text(session, "<<\r") && write_text(session, kRevision6FilterLine) &&
           write_formatted(session, "/Length 256\r/P %ld\r", kDictionaryLineCapacity,
                           static_cast<long>(security.permissions)) &&
           write_text(session,
                      "/CF << /StdCF << /CFM /AESV3 /AuthEvent /DocOpen /Length 32 >> >>\r") &&
           write_text(session, "/StmF /StdCF /StrF /StdCF\r") && write_text(session, "/O ") &&
           write_key_string(session, keys.ownerHash, sizeof keys.ownerHash) &&
           write_text(session, "\r/U ") &&
           write_key_string(session, keys.userHash, sizeof keys.userHash) &&
           write_text(session, "\r/OE ") &&
           write_key_string(session, keys.ownerFileKey, sizeof keys.ownerFileKey) &&
           write_text(session, "\r/UE ") &&
           write_key_string(session, keys.userFileKey, sizeof keys.userFileKey) &&
           write_text(session, "\r/Perms ") &&
           write_key_string(session, keys.perms, sizeof keys.perms) &&
           write_text(session, "\r>>\r") && write_text(session, "endobj\r");
}

}  // namespace

void choose_output_stage(ExportSession& session) {
    session.output.stage = is_encrypted(session.security) ? &kEncryptingStage : &kDirectStage;
}

bool flush_encrypted_stream(ExportSession& session) {
    OutputState& output = session.output;
    if (!output.streamOpen) return true;
    uint8_t last[kAesBlockSize];
    const size_t produced = finish_object_cipher(cipher_of(session), last);
    // Cleared before the write, so that even after a failure the next stream's first bytes start a
    // new cipher instead of continuing a finished one.
    output.streamOpen = false;
    output.streamTaken = 0;
    const bool written = write_ciphertext(session, last, produced);
    platform_wipe(last, sizeof last);
    return written;
}

bool write_encrypt_dictionary(ExportSession& session) {
    return uses_revision_6(session.security) ? write_aes256_dictionary(session)
                                             : write_rc4_dictionary(session);
}
