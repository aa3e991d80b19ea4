// The PDF Standard security handler's computations: the file identifier, the
// owner, file and user keys of revisions 2 and 3, and the RC4 encryption of an
// object's data under its own key. Nothing here writes to the file; the PDF
// writer's encryption stage (pdf/encryption.h) puts the results into it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/session.h"

// Reads the security options, makes the file identifier and, when encrypting,
// the owner, file and user keys. Runs once per export, before any string or
// stream is written. False only when a new AES-256 file gets no random bytes for
// its keys; an update of an AES-256 file opens its keys when the file's
// encryption is checked (pdf/append.h).
bool setup_security(ExportSession& session);
bool read_security_options(ExportSession& session);

// The /P value the permission options give. RC4 files have the value of PDF
// 1.4's handler; AES-256 files the form of PDF 2.0, with the reserved bits set
// and each option's later bit with it. AES-256 files written before this form
// have the RC4 one, which an update still accepts.
enum class PermissionForm { Rc4, Aes256 };
int32_t permission_value(const OptionList* options, PermissionForm form);
bool make_file_id(ExportSession& session);
void compute_owner_key(SecurityState& security);
void compute_encryption_key(SecurityState& security);
void compute_user_key(SecurityState& security);

inline bool is_encrypted(const SecurityState& security) {
    return security.keyLength > 0;
}

// Revision 3 (PDF 1.4) goes with every key longer than 40 bits.
inline bool uses_revision_3(const SecurityState& security) {
    return security.keyLength > 5;
}

// AES-256, revision 6 (PDF 2.0), our own option "ENCRYPT_AES256".
inline constexpr int32_t kAes256KeyLength = 32;
inline bool uses_revision_6(const SecurityState& security) {
    return security.keyLength == kAes256KeyLength;
}

// The RC4 key of an object (generation 0); returns its length, 10 or 16 bytes.
size_t object_key(const SecurityState& security, uint32_t objectNumber, uint8_t key[16]);

// Encrypts `data` in place under the key of `objectNumber`; nothing without
// encryption.
void encrypt_for_object(const SecurityState& security, uint32_t objectNumber, uint8_t* data,
                        size_t length);
