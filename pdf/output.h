// Output primitives: every byte of the PDF file passes through these writers, and
// every counted object is numbered and located here.
//
// Lines end in a single carriage return. A writer that reports failure has already
// told the host (code 2) where this file says so; callers only stop.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/session.h"

constexpr uint32_t kLineCapacity = 40;
constexpr uint32_t kDictionaryLineCapacity = 50;
constexpr uint32_t kPageLineCapacity = 90;

// printf-style text cut to `capacity` characters, written in one call.
bool write_formatted(ExportSession& session, const char* format, uint32_t capacity, ...)
    __attribute__((format(printf, 2, 4)));

// A zero-terminated text, without its zero, in one call.
bool write_text(ExportSession& session, const char* text);

// Raw bytes in one call; no report. True when every byte was written.
bool write_bytes(ExportSession& session, const void* bytes, size_t count);

// Stream data: held in streamBuffer while encrypting, else written. Returns the
// number of bytes taken; the caller compares it with `count` and reports.
int32_t write_stream_bytes(ExportSession& session, const uint8_t* bytes, int32_t count);

// "<" + two uppercase hex digits per byte + ">", in one call; no report.
bool write_hex_string(ExportSession& session, const uint8_t* bytes, size_t count);

// A text value of the document: a literal string, or while encrypting the RC4
// ciphertext under the current object's key as a hexadecimal string.
bool write_pdf_string(ExportSession& session, const uint8_t* text, size_t length);
bool write_pdf_text(ExportSession& session, const char* text);

// Records the offset of the next counted object and writes "N 0 obj\r".
bool begin_object(ExportSession& session);

// Body of the length object behind an image stream.
bool write_length_value(ExportSession& session);

// The file position (seek by 0 from the current position); -1 when the host
// cannot tell or the position does not fit 32 bits.
int64_t current_position(ExportSession& session);
