#include "security/revision6.h"

#include <nettle/aes.h>
#include <nettle/sha2.h>

#include <cstring>

#include "core/platform.h"

namespace {

constexpr size_t kSaltLength = 8;
constexpr size_t kHashLength = 32;
constexpr size_t kUserKeyLength = 48;
constexpr size_t kBlock = 16;
constexpr int kLeastRounds = 64;
// The longest input of one round: password, a SHA-512 digest and /U.
constexpr size_t kMaxRoundInput = kMaxPreparedPasswordLength + SHA512_DIGEST_SIZE + kUserKeyLength;

void xor_block(uint8_t* block, const uint8_t* with) {
    for (size_t i = 0; i < kBlock; ++i) block[i] = static_cast<uint8_t>(block[i] ^ with[i]);
}

// AES-128-CBC without padding over whole blocks, in place.
void aes128_cbc_in_place(const uint8_t key[16], const uint8_t vector[16], uint8_t* data,
                         size_t length) {
    aes128_ctx context;
    aes128_set_encrypt_key(&context, key);
    const uint8_t* chain = vector;
    for (size_t at = 0; at < length; at += kBlock) {
        xor_block(data + at, chain);
        aes128_encrypt(&context, kBlock, data + at, data + at);
        chain = data + at;
    }
    platform_wipe(&context, sizeof context);
}

// The file key under a key from the hash: AES-256-CBC, zero vector, no padding.
void wrap_file_key(const uint8_t key[32], const uint8_t fileKey[32], uint8_t out[32]) {
    aes256_ctx context;
    aes256_set_encrypt_key(&context, key);
    uint8_t chain[kBlock] = {};
    for (size_t at = 0; at < 32; at += kBlock) {
        std::memcpy(out + at, fileKey + at, kBlock);
        xor_block(out + at, chain);
        aes256_encrypt(&context, kBlock, out + at, out + at);
        std::memcpy(chain, out + at, kBlock);
    }
    platform_wipe(&context, sizeof context);
}

void unwrap_file_key(const uint8_t key[32], const uint8_t wrapped[32], uint8_t out[32]) {
    aes256_ctx context;
    aes256_set_decrypt_key(&context, key);
    uint8_t chain[kBlock] = {};
    for (size_t at = 0; at < 32; at += kBlock) {
        aes256_decrypt(&context, kBlock, out + at, wrapped + at);
        xor_block(out + at, chain);
        std::memcpy(chain, wrapped + at, kBlock);
    }
    platform_wipe(&context, sizeof context);
}

// The digest a round chooses by the first 16 bytes of its ciphertext, taken as
// a number modulo 3 (256 is 1 modulo 3: the sum of the bytes will do).
size_t digest_by_remainder(const uint8_t* data, size_t length, uint8_t out[SHA512_DIGEST_SIZE]) {
    unsigned sum = 0;
    for (size_t i = 0; i < kBlock; ++i) sum += data[i];
    switch (sum % 3) {
        case 0: {
            sha256_ctx context;
            sha256_init(&context);
            sha256_update(&context, length, data);
            sha256_digest(&context, SHA256_DIGEST_SIZE, out);
            return SHA256_DIGEST_SIZE;
        }
        case 1: {
            sha384_ctx context;
            sha384_init(&context);
            sha384_update(&context, length, data);
            sha384_digest(&context, SHA384_DIGEST_SIZE, out);
            return SHA384_DIGEST_SIZE;
        }
        default: {
            sha512_ctx context;
            sha512_init(&context);
            sha512_update(&context, length, data);
            sha512_digest(&context, SHA512_DIGEST_SIZE, out);
            return SHA512_DIGEST_SIZE;
        }
    }
}

void make_perms(int32_t permissions, const uint8_t random[4], uint8_t out[16]) {
    const auto value = static_cast<uint32_t>(permissions);
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
    std::memset(out + 4, 0xFF, 4);
    out[8] = 'T';  // the metadata is encrypted too
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result): three bytes, not a string
    std::memcpy(out + 9, "adb", 3);
    std::memcpy(out + 12, random, 4);
}

bool hash_matches(const uint8_t* password, size_t length, const uint8_t* stored,
                  const uint8_t* userKey) {
    uint8_t hash[kHashLength];
    revision6_hash(password, length, stored + kHashLength, userKey, hash);
    const bool same = std::memcmp(hash, stored, kHashLength) == 0;
    platform_wipe(hash, sizeof hash);
    return same;
}

// The file key behind /OE or /UE: the hash under the key salt unwraps it.
void recover_file_key(const uint8_t* password, size_t length, const uint8_t* stored,
                      const uint8_t* userKey, const uint8_t wrapped[32], uint8_t out[32]) {
    uint8_t key[kHashLength];
    revision6_hash(password, length, stored + kHashLength + kSaltLength, userKey, key);
    unwrap_file_key(key, wrapped, out);
    platform_wipe(key, sizeof key);
}

// SASLprep (RFC 4013) as far as it changes a password here: characters mapped
// to nothing (RFC 3454 table B.1) are left out and non-ASCII spaces (table
// C.1.2) become the space. Compatibility normalisation is not applied; no
// reader we write for applies it either, and it leaves ASCII as it is.
bool is_mapped_to_nothing(uint32_t c) {
    return c == 0x00AD || c == 0x034F || c == 0x1806 || (c >= 0x180B && c <= 0x180D) ||
           (c >= 0x200B && c <= 0x200D) || c == 0x2060 || (c >= 0xFE00 && c <= 0xFE0F) ||
           c == 0xFEFF;
}

bool is_space_character(uint32_t c) {
    return c == 0x00A0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

struct DecodedCharacter {
    uint32_t codePoint;
    size_t length;  // 0: not a well-formed UTF-8 sequence
};

DecodedCharacter decode_utf8(const uint8_t* bytes, size_t available) {
    const uint8_t lead = bytes[0];
    if (lead < 0x80) return {lead, 1};
    size_t length = 0;
    uint32_t codePoint = 0;
    uint32_t least = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, codePoint = lead & 0x1Fu, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, codePoint = lead & 0x0Fu, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, codePoint = lead & 0x07u, least = 0x10000;
    } else {
        return {0, 0};
    }
    if (length > available) return {0, 0};
    for (size_t i = 1; i < length; ++i) {
        if ((bytes[i] & 0xC0) != 0x80) return {0, 0};
        codePoint = codePoint << 6 | (bytes[i] & 0x3Fu);
    }
    if (codePoint < least || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
        return {0, 0};
    return {codePoint, length};
}

}  // namespace

uint32_t prepare_password(const char* utf8, size_t length,
                          uint8_t out[kMaxPreparedPasswordLength]) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(utf8);
    size_t produced = 0;
    const auto put = [&](const uint8_t* from, size_t count) {
        for (size_t i = 0; i < count && produced < kMaxPreparedPasswordLength; ++i)
            out[produced++] = from[i];
    };
    for (size_t at = 0; at < length;) {
        const DecodedCharacter character = decode_utf8(bytes + at, length - at);
        if (character.length == 0) {
            // Not UTF-8: the bytes are the password as they are.
            produced = 0;
            put(bytes, length);
            return static_cast<uint32_t>(produced);
        }
        if (is_space_character(character.codePoint)) {
            const uint8_t space = ' ';
            put(&space, 1);
        } else if (!is_mapped_to_nothing(character.codePoint)) {
            put(bytes + at, character.length);
        }
        at += character.length;
    }
    return static_cast<uint32_t>(produced);
}

void revision6_hash(const uint8_t* password, size_t length, const uint8_t salt[8],
                    const uint8_t* userKey, uint8_t out[32]) {
    if (length > kMaxPreparedPasswordLength) length = kMaxPreparedPasswordLength;
    const size_t extra = userKey != nullptr ? kUserKeyLength : 0;
    uint8_t digest[SHA512_DIGEST_SIZE];
    size_t digestLength = SHA256_DIGEST_SIZE;
    {
        sha256_ctx context;
        sha256_init(&context);
        sha256_update(&context, length, password);
        sha256_update(&context, kSaltLength, salt);
        if (extra > 0) sha256_update(&context, extra, userKey);
        sha256_digest(&context, SHA256_DIGEST_SIZE, digest);
    }
    uint8_t rounds[64 * kMaxRoundInput];
    for (int round = 1;; ++round) {
        uint8_t single[kMaxRoundInput];
        size_t singleLength = 0;
        std::memcpy(single, password, length);
        singleLength += length;
        std::memcpy(single + singleLength, digest, digestLength);
        singleLength += digestLength;
        if (extra > 0) std::memcpy(single + singleLength, userKey, extra);
        singleLength += extra;
        for (int copy = 0; copy < 64; ++copy)
            std::memcpy(rounds + static_cast<size_t>(copy) * singleLength, single, singleLength);
        const size_t total = 64 * singleLength;
        aes128_cbc_in_place(digest, digest + kBlock, rounds, total);
        digestLength = digest_by_remainder(rounds, total, digest);
        const uint8_t last = rounds[total - 1];
        platform_wipe(single, sizeof single);
        if (round >= kLeastRounds && last <= round - 32) {
            platform_wipe(rounds, total);
            break;
        }
    }
    std::memcpy(out, digest, kHashLength);
    platform_wipe(digest, sizeof digest);
}

bool make_revision6_keys(Revision6Keys& keys, int32_t permissions) {
    keys.ready = false;
    // The file key, the user and owner salts (validation, key), four bytes for /Perms.
    uint8_t random[32 + 4 * kSaltLength + 4];
    if (!platform_random_bytes(random, sizeof random)) return false;
    std::memcpy(keys.fileKey, random, 32);
    const uint8_t* salts = random + 32;

    std::memcpy(keys.userHash + kHashLength, salts, 2 * kSaltLength);
    revision6_hash(keys.userPassword, keys.userPasswordLength, salts, nullptr, keys.userHash);
    uint8_t key[kHashLength];
    revision6_hash(keys.userPassword, keys.userPasswordLength, salts + kSaltLength, nullptr, key);
    wrap_file_key(key, keys.fileKey, keys.userFileKey);

    std::memcpy(keys.ownerHash + kHashLength, salts + 2 * kSaltLength, 2 * kSaltLength);
    revision6_hash(keys.ownerPassword, keys.ownerPasswordLength, salts + 2 * kSaltLength,
                   keys.userHash, keys.ownerHash);
    revision6_hash(keys.ownerPassword, keys.ownerPasswordLength, salts + 3 * kSaltLength,
                   keys.userHash, key);
    wrap_file_key(key, keys.fileKey, keys.ownerFileKey);

    uint8_t perms[16];
    make_perms(permissions, salts + 4 * kSaltLength, perms);
    aes256_ctx context;
    aes256_set_encrypt_key(&context, keys.fileKey);
    aes256_encrypt(&context, kBlock, keys.perms, perms);
    platform_wipe(&context, sizeof context);
    platform_wipe(key, sizeof key);
    platform_wipe(random, sizeof random);
    keys.ready = true;
    return true;
}

void decrypt_perms(const uint8_t fileKey[32], const uint8_t perms[16], uint8_t out[16]) {
    aes256_ctx context;
    aes256_set_decrypt_key(&context, fileKey);
    aes256_decrypt(&context, kBlock, out, perms);
    platform_wipe(&context, sizeof context);
}

bool open_revision6_keys(Revision6Keys& keys, int32_t permissions) {
    keys.ready = false;
    if (!hash_matches(keys.userPassword, keys.userPasswordLength, keys.userHash, nullptr) ||
        !hash_matches(keys.ownerPassword, keys.ownerPasswordLength, keys.ownerHash, keys.userHash))
        return false;
    uint8_t byUser[32], byOwner[32];
    recover_file_key(keys.userPassword, keys.userPasswordLength, keys.userHash, nullptr,
                     keys.userFileKey, byUser);
    recover_file_key(keys.ownerPassword, keys.ownerPasswordLength, keys.ownerHash, keys.userHash,
                     keys.ownerFileKey, byOwner);
    uint8_t perms[16];
    decrypt_perms(byUser, keys.perms, perms);
    const auto value = static_cast<uint32_t>(permissions);
    bool same =
        std::memcmp(byUser, byOwner, sizeof byUser) == 0 && std::memcmp(perms + 9, "adb", 3) == 0;
    for (int i = 0; i < 4 && same; ++i) same = perms[i] == static_cast<uint8_t>(value >> (8 * i));
    if (same) std::memcpy(keys.fileKey, byUser, sizeof byUser);
    platform_wipe(byUser, sizeof byUser);
    platform_wipe(byOwner, sizeof byOwner);
    platform_wipe(perms, sizeof perms);
    keys.ready = same;
    return same;
}
