// The Standard security handler of PDF 2.0 (ISO 32000-2, revision 6): AES-256
// with a random file key, passwords checked through the slow SHA-2 hash, and the
// dictionary strings /O, /U, /OE, /UE and /Perms. AES and SHA-2 come from Nettle.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/session.h"

// A password as revision 6 takes it: the UTF-8 text prepared by SASLprep's
// mappings and cut at 127 bytes; bytes that are not UTF-8 are taken as they
// are. Returns the prepared length.
uint32_t prepare_password(const char* utf8, size_t length, uint8_t out[kMaxPreparedPasswordLength]);

// The revision-6 password hash (Algorithm 2.B): `userKey` is the 48 bytes of
// /U when an owner password is hashed, else null.
void revision6_hash(const uint8_t* password, size_t length, const uint8_t salt[8],
                    const uint8_t* userKey, uint8_t out[32]);

// A new file's keys: a random file key and salts, and from them and the prepared
// passwords /O, /U, /OE, /UE and /Perms. False when the system gave no random
// bytes; then nothing is ready.
bool make_revision6_keys(Revision6Keys& keys, int32_t permissions);

// The file key of an existing file, from its /O, /U, /OE, /UE and /Perms
// (already in `keys`): both prepared passwords must open the file, both ways
// must give the same key, and /Perms must hold `permissions`. True when the
// keys are ready.
bool open_revision6_keys(Revision6Keys& keys, int32_t permissions);

// /Perms decrypted under `fileKey`: its 16 bytes in the clear.
void decrypt_perms(const uint8_t fileKey[32], const uint8_t perms[16], uint8_t out[16]);
