// The RC4 stream cipher over an explicit state record. Encryption and
// decryption are the same operation.
#pragma once

#include <cstdint>

struct Rc4State {
    int32_t S[256];  // permutation of 0..255
    int32_t x;
    int32_t y;
};

// Prepares `state` for the keystream of `key` (`length` bytes, at least 1).
void rc4_key_schedule(Rc4State& state, const uint8_t* key, int32_t length);

// XORs the next `length` keystream bytes into `data` in place; successive calls
// continue one keystream.
void rc4_crypt(Rc4State& state, uint8_t* data, int32_t length);
