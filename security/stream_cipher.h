// The cipher of one object's data, fed as the data comes: RC4 under the
// object's own key (revisions 2 and 3), or AES-256 in CBC mode under the file key
// with a fresh random initialisation vector in front and PKCS#5 padding at the
// end (revision 6). Strings and streams are both encrypted through it.
#pragma once

#include <nettle/aes.h>

#include <cstddef>
#include <cstdint>

#include "core/session.h"
#include "security/rc4.h"

enum class CipherKind : int32_t { None, Rc4, Aes256 };

inline constexpr size_t kAesBlockSize = 16;

struct StreamCipher {
    CipherKind kind;
    Rc4State rc4;
    aes256_ctx aes;
    uint8_t chain[kAesBlockSize];    // the last ciphertext block, the vector at first
    uint8_t pending[kAesBlockSize];  // plaintext short of a whole block
    uint32_t pendingLength;
};
static_assert(sizeof(StreamCipher) <= kStreamCipherStateSize,
              "the session's cipher slot is too small");

// At most this many bytes more than the plaintext come out: the vector and the
// padding block.
inline constexpr size_t kCipherOverhead = 2 * kAesBlockSize;

// Keys `cipher` for the data of `objectNumber`. The bytes that go in front of the
// ciphertext (AES's vector) are put into `prefix`; returns their count, or -1
// when the security state cannot encrypt (no keys, or no random bytes).
int32_t start_object_cipher(const SecurityState& security, uint32_t objectNumber,
                            StreamCipher& cipher, uint8_t prefix[kAesBlockSize]);

// Encrypts `count` bytes into `out`, which has room for `count` + 16 bytes;
// returns the bytes produced (AES keeps a partial block back).
size_t continue_object_cipher(StreamCipher& cipher, const uint8_t* in, size_t count, uint8_t* out);

// The end of the data: AES's padded last block into `out` (16 bytes), nothing
// for RC4. The state is wiped.
size_t finish_object_cipher(StreamCipher& cipher, uint8_t out[kAesBlockSize]);

// The length of `plainLength` bytes once encrypted.
size_t encrypted_length(const SecurityState& security, size_t plainLength);

// Encrypts a whole string into `out` (room for `length` + kCipherOverhead);
// returns the bytes produced, or -1 as start_object_cipher does.
int64_t encrypt_object_string(const SecurityState& security, uint32_t objectNumber,
                              const uint8_t* text, size_t length, uint8_t* out);

// The decryption of an AES-256 string or stream (vector in front, padded):
// for tests and for reading back. Returns the plaintext length or -1.
int64_t decrypt_aes256_data(const uint8_t key[32], const uint8_t* data, size_t length,
                            uint8_t* out);
