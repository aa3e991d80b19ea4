// The MD5 message digest (RFC 1321), as the Standard security handler uses it
// to derive its keys and the file identifier.
#pragma once

#include <cstdint>
#include <memory>

// One digest computation: construct, update any number of times, finalize once,
// then read the result with raw_digest. Misuse is reported on the standard error
// stream and otherwise ignored.
class MD5 {
public:
    MD5();
    // The state holds what was digested (passwords, keys): wiped, not just left.
    ~MD5();
    MD5(const MD5&) = default;
    MD5& operator=(const MD5&) = default;

    void update(const uint8_t* input, uint32_t length);
    void finalize();
    // A fresh copy of the 16 digest bytes; empty before finalize (or when no
    // memory could be had).
    std::unique_ptr<uint8_t[]> raw_digest() const;

    uint32_t state[4];   // chaining words A, B, C, D
    uint32_t count[2];   // bits taken so far, low word first
    uint8_t buffer[64];  // bytes that do not yet fill a block
    uint8_t digest[16];
    bool finalized;

private:
    void transform(const uint8_t block[64]);
};
