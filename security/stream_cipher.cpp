#include "security/stream_cipher.h"

#include <cstring>

#include "core/platform.h"
#include "security/standard_security.h"

namespace {

void xor_block(uint8_t* block, const uint8_t* with) {
    for (size_t i = 0; i < kAesBlockSize; ++i) block[i] = static_cast<uint8_t>(block[i] ^ with[i]);
}

// One CBC step: the block is chained with the last ciphertext block and
// becomes the next one.
void encrypt_block(StreamCipher& cipher, const uint8_t* in, uint8_t* out) {
    uint8_t block[kAesBlockSize];
    std::memcpy(block, in, kAesBlockSize);
    xor_block(block, cipher.chain);
    aes256_encrypt(&cipher.aes, kAesBlockSize, cipher.chain, block);
    std::memcpy(out, cipher.chain, kAesBlockSize);
    platform_wipe(block, sizeof block);
}

size_t continue_aes(StreamCipher& cipher, const uint8_t* in, size_t count, uint8_t* out) {
    size_t produced = 0;
    if (cipher.pendingLength > 0) {
        const size_t wanted = kAesBlockSize - cipher.pendingLength;
        const size_t taken = count < wanted ? count : wanted;
        std::memcpy(cipher.pending + cipher.pendingLength, in, taken);
        cipher.pendingLength += static_cast<uint32_t>(taken);
        in += taken;
        count -= taken;
        if (cipher.pendingLength < kAesBlockSize) return 0;
        encrypt_block(cipher, cipher.pending, out);
        produced = kAesBlockSize;
        cipher.pendingLength = 0;
    }
    for (; count >= kAesBlockSize; count -= kAesBlockSize, in += kAesBlockSize) {
        encrypt_block(cipher, in, out + produced);
        produced += kAesBlockSize;
    }
    std::memcpy(cipher.pending, in, count);
    cipher.pendingLength = static_cast<uint32_t>(count);
    return produced;
}

}  // namespace

int32_t start_object_cipher(const SecurityState& security, uint32_t objectNumber,
                            StreamCipher& cipher, uint8_t prefix[kAesBlockSize]) {
    std::memset(&cipher, 0, sizeof cipher);
    if (uses_revision_6(security)) {
        if (!security.revision6.ready || !platform_random_bytes(cipher.chain, kAesBlockSize))
            return -1;
        aes256_set_encrypt_key(&cipher.aes, security.revision6.fileKey);
        std::memcpy(prefix, cipher.chain, kAesBlockSize);
        cipher.kind = CipherKind::Aes256;
        return static_cast<int32_t>(kAesBlockSize);
    }
    if (!is_encrypted(security)) return -1;
    uint8_t key[16];
    const size_t keyLength = object_key(security, objectNumber, key);
    rc4_key_schedule(cipher.rc4, key, static_cast<int32_t>(keyLength));
    platform_wipe(key, sizeof key);
    cipher.kind = CipherKind::Rc4;
    return 0;
}

size_t continue_object_cipher(StreamCipher& cipher, const uint8_t* in, size_t count, uint8_t* out) {
    if (cipher.kind == CipherKind::Aes256) return continue_aes(cipher, in, count, out);
    if (cipher.kind != CipherKind::Rc4) return 0;
    std::memcpy(out, in, count);
    // One keystream over all pieces, in pieces the cipher's count can hold.
    for (size_t at = 0; at < count;) {
        const size_t piece = count - at < static_cast<size_t>(INT32_MAX)
                                 ? count - at
                                 : static_cast<size_t>(INT32_MAX);
        rc4_crypt(cipher.rc4, out + at, static_cast<int32_t>(piece));
        at += piece;
    }
    return count;
}

size_t finish_object_cipher(StreamCipher& cipher, uint8_t out[kAesBlockSize]) {
    size_t produced = 0;
    if (cipher.kind == CipherKind::Aes256) {
        // PKCS#5: always a last block, each padding byte its count.
        const auto padding = static_cast<uint8_t>(kAesBlockSize - cipher.pendingLength);
        std::memset(cipher.pending + cipher.pendingLength, padding, padding);
        encrypt_block(cipher, cipher.pending, out);
        produced = kAesBlockSize;
    }
    platform_wipe(&cipher, sizeof cipher);
    return produced;
}

size_t encrypted_length(const SecurityState& security, size_t plainLength) {
    if (!uses_revision_6(security)) return plainLength;
    return kAesBlockSize + (plainLength / kAesBlockSize + 1) * kAesBlockSize;
}

int64_t encrypt_object_string(const SecurityState& security, uint32_t objectNumber,
                              const uint8_t* text, size_t length, uint8_t* out) {
    StreamCipher cipher;
    const int32_t prefix = start_object_cipher(security, objectNumber, cipher, out);
    if (prefix < 0) return -1;
    size_t produced = static_cast<size_t>(prefix);
    produced += continue_object_cipher(cipher, text, length, out + produced);
    produced += finish_object_cipher(cipher, out + produced);
    return static_cast<int64_t>(produced);
}

int64_t decrypt_aes256_data(const uint8_t key[32], const uint8_t* data, size_t length,
                            uint8_t* out) {
    if (length < 2 * kAesBlockSize || length % kAesBlockSize != 0) return -1;
    aes256_ctx context;
    aes256_set_decrypt_key(&context, key);
    const size_t cipherLength = length - kAesBlockSize;
    for (size_t at = 0; at < cipherLength; at += kAesBlockSize) {
        aes256_decrypt(&context, kAesBlockSize, out + at, data + kAesBlockSize + at);
        xor_block(out + at, data + at);
    }
    platform_wipe(&context, sizeof context);
    const uint8_t padding = out[cipherLength - 1];
    if (padding == 0 || padding > kAesBlockSize) return -1;
    for (size_t i = cipherLength - padding; i < cipherLength; ++i)
        if (out[i] != padding) return -1;
    return static_cast<int64_t>(cipherLength - padding);
}
