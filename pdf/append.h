// Appending a page to a file this plug-in wrote earlier, as an incremental update.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/session.h"
#include "vr8pdf/file_layout.h"

enum class AppendStart {
    Ready,        // the update's page tree root header line is written
    Refused,      // the file cannot take a page; nothing was written
    WriteFailed,  // the header line of the page tree root could not be written
};

// What the end of an existing file says: its /Size, first identifier and last
// cross-reference offset go into the session's object table and security
// state; whether its last trailer names an encryption dictionary is kept here.
struct ExistingFile {
    bool readable;   // opened, written by this plug-in, its tail understood
    bool encrypted;  // the last trailer has /Encrypt
};

// Opens the existing target and reads its head and tail. Nothing is written.
ExistingFile open_existing_file(ExportSession& session, const char* openName);

// After the security set-up: checks that the file's encryption matches this
// export's, then writes the header line of the update's page tree root.
// Nothing is written unless every check passed.
AppendStart start_update(ExportSession& session, const ExistingFile& existing);

// True when the existing file's last encryption dictionary has this export's key
// length and user key; for AES-256, when this export's passwords open it with
// its permissions, and then its file key is the session's.
bool verify_existing_encryption(ExportSession& session);

// Text scanning of the tail of a file, bounded by its buffer. Exposed for tests.
struct TailText {
    const char* text;
    size_t length;
};
// Offset of `pattern` at or after `from`, or SIZE_MAX.
size_t find_in_tail(TailText tail, const char* pattern, size_t from);
// Decimal digits after optional blanks at `at`; false when there are none or
// the value does not fit 32 bits.
bool read_tail_number(TailText tail, size_t at, uint32_t& value);
// `count` bytes from 2 * count hexadecimal digits at `at`, either letter case.
bool read_tail_hex(TailText tail, size_t at, uint8_t* bytes, size_t count);
