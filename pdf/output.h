// Output primitives: every byte of the PDF file passes through these writers, and
// every counted object is numbered and located here. Lines end in a single
// carriage return.
//
// Stream data and strings pass through the export's output stage, which either
// writes them straight to the host's file or, while encrypting, encrypts a stream's
// data as it comes and strings as ciphertext (pdf/encryption.h
// chooses the stage once per export). No other writer asks whether the export
// is encrypted.
//
// Failed writes, one rule for every writer:
// - A write that falls short marks the file damaged (output.writeFailed),
//   whoever reports it, so that a damaged file is never reported complete.
// - Text writers report code 2 with the session as datum themselves:
//   write_formatted, write_text, write_pdf_string, write_pdf_text,
//   write_byte_string, begin_object and write_length_value. Their callers stop
//   writing the object in hand and report nothing more.
// - Byte writers report nothing; their callers do, as their data asks:
//   write_bytes, write_hex_string, write_stream_bytes and end_stream_data.
// - Checked writes end the export when they fail: object header lines and the
//   framing of the file (header, cross-reference section, trailer). They and
//   every primitive here are [[nodiscard]]. A failure inside an object's body
//   does not end the export: the body writers (document objects, image and
//   encryption dictionaries) say whether their body was written whole, and the
//   callers that go on regardless say so; the next checked write decides.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/session.h"

constexpr uint32_t kLineCapacity = 40;
constexpr uint32_t kDictionaryLineCapacity = 50;
constexpr uint32_t kPageLineCapacity = 90;

// Where stream data and strings go. Each operation follows the rule above for
// the primitive that calls it.
struct OutputStage {
    // Takes stream data; the number of bytes taken.
    int32_t (*stream_bytes)(ExportSession& session, const uint8_t* bytes, int32_t count);
    // The current stream's data is complete: what the stage still has (AES's
    // last block) reaches the file.
    bool (*end_stream)(ExportSession& session);
    // A position within the image stream's data as a strip coder sees it, with
    // the origins of a seek; -1 when it cannot be had.
    int64_t (*seek_stream)(ExportSession& session, int64_t offset, int origin);
    // A text value of the document.
    bool (*text_string)(ExportSession& session, const uint8_t* text, size_t length);
    // A binary value of the document; `hexLines` is its hexadecimal form as an
    // unencrypted file lays it out.
    bool (*byte_string)(ExportSession& session, const uint8_t* bytes, size_t count,
                        const char* hexLines);
    // The /Length of a stream of that many bytes of data.
    size_t (*stream_length)(const ExportSession& session, size_t plainLength);
};

// A 32-bit number as the "%lu" of the writers' formats takes it.
inline unsigned long ul(uint32_t value) {
    return value;
}

// Writes straight to the host's file: the stage of every unencrypted export.
extern const OutputStage kDirectStage;

// printf-style text cut to `capacity` characters, written in one call.
[[nodiscard]] bool write_formatted(ExportSession& session, const char* format, uint32_t capacity,
                                   ...) __attribute__((format(printf, 2, 4)));

// A zero-terminated text, without its zero, in one call.
[[nodiscard]] bool write_text(ExportSession& session, const char* text);

// Raw bytes in one call. True when every byte was written.
[[nodiscard]] bool write_bytes(ExportSession& session, const void* bytes, size_t count);

// Stream data, through the output stage. Returns the number of bytes taken; the
// caller compares it with `count` and reports.
[[nodiscard]] int32_t write_stream_bytes(ExportSession& session, const uint8_t* bytes,
                                         int32_t count);

// Stream data that its owner keeps (the host's coded data, a profile), in
// pieces of 64 KiB through the output stage, so that a stage writing to the
// file never needs more than one piece at a time. True when every byte was
// taken; the caller reports.
[[nodiscard]] bool write_stream_pieces(ExportSession& session, const uint8_t* bytes,
                                       uint32_t count);

// The end of a stream's data: whatever the stage still has reaches the file. True
// when every byte was written.
[[nodiscard]] bool end_stream_data(ExportSession& session);

// The /Length of a stream whose data is `plainLength` bytes, as the stage writes it.
size_t stream_data_length(const ExportSession& session, size_t plainLength);

// A position within the image stream as seen by a strip coder (see OutputStage).
int64_t seek_stream_data(ExportSession& session, int64_t offset, int origin);

// "<" + two uppercase hex digits per byte + ">", in one call.
[[nodiscard]] bool write_hex_string(ExportSession& session, const uint8_t* bytes, size_t count);

// A text value of the document: a literal string, or while encrypting its
// ciphertext under the current object's key (RC4, or AES-256 with its vector in
// front and its padding) as a hexadecimal string.
[[nodiscard]] bool write_pdf_string(ExportSession& session, const uint8_t* text, size_t length);
[[nodiscard]] bool write_pdf_text(ExportSession& session, const char* text);

// A binary value: "<\r", `hexLines` (its digits as the caller lays them out)
// and ">", or while encrypting the ciphertext of `bytes` (as for a text value)
// as a plain hexadecimal string.
[[nodiscard]] bool write_byte_string(ExportSession& session, const uint8_t* bytes, size_t count,
                                     const char* hexLines);

// The literal form of a text value: parenthesised, with the characters escaped
// that would change the syntax. Used by the direct stage.
bool write_literal_string(ExportSession& session, const uint8_t* text, size_t length);

// Records the offset of the next counted object and writes "N 0 obj\r".
[[nodiscard]] bool begin_object(ExportSession& session);

// Writes "N 0 obj\r" for an object numbered outside the order of writing (a
// page's soft mask): its offset waits in `maskOffset` for the cross-reference
// section, and it is the current object until `maskObject` is cleared.
[[nodiscard]] bool begin_numbered_object(ExportSession& session, uint32_t number);

// Body of the length object behind an image stream.
[[nodiscard]] bool write_length_value(ExportSession& session);

// The file position (seek by 0 from the current position); -1 when the host
// cannot tell or the position does not fit 32 bits.
int64_t current_position(ExportSession& session);

// Marks the file damaged and reports code 2: for callers of the byte writers.
void report_failed_write(ExportSession& session);
