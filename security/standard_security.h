// The PDF Standard security handler: file identifier, keys, and the encryption of
// strings and streams with RC4 under per-object keys.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/session.h"

// Reads the security options, makes the file identifier and, when encrypting,
// the owner, file and user keys. Runs before the file header is written.
bool setup_security(ExportSession& session);
bool read_security_options(ExportSession& session);
bool make_file_id(ExportSession& session);
void compute_owner_key(ExportSession& session);
void compute_encryption_key(ExportSession& session);
void compute_user_key(ExportSession& session);

// The RC4 key of an object (generation 0); returns its length, 10 or 16 bytes.
size_t object_key(const ExportSession& session, uint32_t objectNumber, uint8_t key[16]);

// Encrypts `data` in place under the key of `objectNumber`.
void encrypt_for_object(const ExportSession& session, uint32_t objectNumber, uint8_t* data,
                        size_t length);

// Encrypts the held stream under the current object's key and writes it at the
// end of the file; the buffer is emptied either way. Success when every byte
// was written (or when nothing is encrypted).
bool flush_encrypted_stream(ExportSession& session);

// Body of the encryption dictionary object.
bool write_encrypt_dictionary(ExportSession& session);
