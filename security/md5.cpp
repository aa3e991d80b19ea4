#include "security/md5.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "core/platform.h"

namespace {

// Per-step rotation amounts of the four rounds.
constexpr int S11 = 7, S12 = 12, S13 = 17, S14 = 22;
constexpr int S21 = 5, S22 = 9, S23 = 14, S24 = 20;
constexpr int S31 = 4, S32 = 11, S33 = 16, S34 = 23;
constexpr int S41 = 6, S42 = 10, S43 = 15, S44 = 21;

constexpr uint8_t kPadding[64] = {0x80};

constexpr uint32_t rotate_left(uint32_t value, int bits) {
    return (value << bits) | (value >> (32 - bits));
}

constexpr uint32_t F(uint32_t x, uint32_t y, uint32_t z) {
    return (x & y) | (~x & z);
}
constexpr uint32_t G(uint32_t x, uint32_t y, uint32_t z) {
    return (x & z) | (y & ~z);
}
constexpr uint32_t H(uint32_t x, uint32_t y, uint32_t z) {
    return x ^ y ^ z;
}
constexpr uint32_t I(uint32_t x, uint32_t y, uint32_t z) {
    return y ^ (x | ~z);
}

inline void FF(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, int s, uint32_t ac) {
    a = rotate_left(a + F(b, c, d) + x + ac, s) + b;
}
inline void GG(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, int s, uint32_t ac) {
    a = rotate_left(a + G(b, c, d) + x + ac, s) + b;
}
inline void HH(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, int s, uint32_t ac) {
    a = rotate_left(a + H(b, c, d) + x + ac, s) + b;
}
inline void II(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, int s, uint32_t ac) {
    a = rotate_left(a + I(b, c, d) + x + ac, s) + b;
}

void encode_words(uint8_t* output, const uint32_t* input, int wordCount) {
    for (int i = 0; i < wordCount; ++i) {
        output[4 * i] = static_cast<uint8_t>(input[i]);
        output[4 * i + 1] = static_cast<uint8_t>(input[i] >> 8);
        output[4 * i + 2] = static_cast<uint8_t>(input[i] >> 16);
        output[4 * i + 3] = static_cast<uint8_t>(input[i] >> 24);
    }
}

void decode_words(uint32_t* output, const uint8_t* input, int wordCount) {
    for (int i = 0; i < wordCount; ++i)
        output[i] = static_cast<uint32_t>(input[4 * i]) |
                    (static_cast<uint32_t>(input[4 * i + 1]) << 8) |
                    (static_cast<uint32_t>(input[4 * i + 2]) << 16) |
                    (static_cast<uint32_t>(input[4 * i + 3]) << 24);
}

void report_misuse(const char* message) {
    // The last word before the abort: if standard error fails there is no one to tell.
    (void)std::fputs(message, stderr);
    (void)std::fputc('\n', stderr);
    (void)std::fflush(stderr);
}

}  // namespace

MD5::~MD5() {
    platform_wipe(state, sizeof state);
    platform_wipe(count, sizeof count);
    platform_wipe(buffer, sizeof buffer);
    platform_wipe(digest, sizeof digest);
}

MD5::MD5()
    : state{0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u},
      count{0, 0},
      buffer{},
      digest{},
      finalized(false) {}

void MD5::update(const uint8_t* input, uint32_t length) {
    if (finalized) {
        report_misuse("MD5::update:  Can't update a finalized digest!");
        return;
    }
    if (length == 0 || input == nullptr) return;

    uint32_t index = (count[0] >> 3) & 0x3F;
    // The bit count is 64 bits wide; the low word may wrap, and the top three
    // bits of the byte count go straight to the high word.
    const uint32_t bits = length << 3;
    count[0] += bits;
    if (count[0] < bits) ++count[1];
    count[1] += length >> 29;

    const uint32_t room = 64 - index;
    uint32_t taken = 0;
    if (length >= room) {
        std::memcpy(buffer + index, input, room);
        transform(buffer);
        for (taken = room; length - taken >= 64; taken += 64) transform(input + taken);
        index = 0;
    }
    std::memcpy(buffer + index, input + taken, length - taken);
}

void MD5::finalize() {
    if (finalized) {
        report_misuse("MD5::finalize:  Already finalized this digest!");
        return;
    }
    // The length is that of the message alone, so it is taken before padding.
    uint8_t bitCount[8];
    encode_words(bitCount, count, 2);

    const uint32_t index = (count[0] >> 3) & 0x3F;
    const uint32_t padLength = index < 56 ? 56 - index : 120 - index;
    update(kPadding, padLength);
    update(bitCount, 8);

    encode_words(digest, state, 4);
    finalized = true;
}

std::unique_ptr<uint8_t[]> MD5::raw_digest() const {
    if (!finalized) {
        report_misuse("MD5::raw_digest:  Can't get digest if you haven't finalized the digest!");
        return nullptr;
    }
    std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[sizeof digest]);
    if (copy) std::memcpy(copy.get(), digest, sizeof digest);
    return copy;
}

void MD5::transform(const uint8_t block[64]) {
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t x[16];
    decode_words(x, block, 16);

    // Round 1
    FF(a, b, c, d, x[0], S11, 0xd76aa478u);
    FF(d, a, b, c, x[1], S12, 0xe8c7b756u);
    FF(c, d, a, b, x[2], S13, 0x242070dbu);
    FF(b, c, d, a, x[3], S14, 0xc1bdceeeu);
    FF(a, b, c, d, x[4], S11, 0xf57c0fafu);
    FF(d, a, b, c, x[5], S12, 0x4787c62au);
    FF(c, d, a, b, x[6], S13, 0xa8304613u);
    FF(b, c, d, a, x[7], S14, 0xfd469501u);
    FF(a, b, c, d, x[8], S11, 0x698098d8u);
    FF(d, a, b, c, x[9], S12, 0x8b44f7afu);
    FF(c, d, a, b, x[10], S13, 0xffff5bb1u);
    FF(b, c, d, a, x[11], S14, 0x895cd7beu);
    FF(a, b, c, d, x[12], S11, 0x6b901122u);
    FF(d, a, b, c, x[13], S12, 0xfd987193u);
    FF(c, d, a, b, x[14], S13, 0xa679438eu);
    FF(b, c, d, a, x[15], S14, 0x49b40821u);

    // Round 2
    GG(a, b, c, d, x[1], S21, 0xf61e2562u);
    GG(d, a, b, c, x[6], S22, 0xc040b340u);
    GG(c, d, a, b, x[11], S23, 0x265e5a51u);
    GG(b, c, d, a, x[0], S24, 0xe9b6c7aau);
    GG(a, b, c, d, x[5], S21, 0xd62f105du);
    GG(d, a, b, c, x[10], S22, 0x02441453u);
    GG(c, d, a, b, x[15], S23, 0xd8a1e681u);
    GG(b, c, d, a, x[4], S24, 0xe7d3fbc8u);
    GG(a, b, c, d, x[9], S21, 0x21e1cde6u);
    GG(d, a, b, c, x[14], S22, 0xc33707d6u);
    GG(c, d, a, b, x[3], S23, 0xf4d50d87u);
    GG(b, c, d, a, x[8], S24, 0x455a14edu);
    GG(a, b, c, d, x[13], S21, 0xa9e3e905u);
    GG(d, a, b, c, x[2], S22, 0xfcefa3f8u);
    GG(c, d, a, b, x[7], S23, 0x676f02d9u);
    GG(b, c, d, a, x[12], S24, 0x8d2a4c8au);

    // Round 3
    HH(a, b, c, d, x[5], S31, 0xfffa3942u);
    HH(d, a, b, c, x[8], S32, 0x8771f681u);
    HH(c, d, a, b, x[11], S33, 0x6d9d6122u);
    HH(b, c, d, a, x[14], S34, 0xfde5380cu);
    HH(a, b, c, d, x[1], S31, 0xa4beea44u);
    HH(d, a, b, c, x[4], S32, 0x4bdecfa9u);
    HH(c, d, a, b, x[7], S33, 0xf6bb4b60u);
    HH(b, c, d, a, x[10], S34, 0xbebfbc70u);
    HH(a, b, c, d, x[13], S31, 0x289b7ec6u);
    HH(d, a, b, c, x[0], S32, 0xeaa127fau);
    HH(c, d, a, b, x[3], S33, 0xd4ef3085u);
    HH(b, c, d, a, x[6], S34, 0x04881d05u);
    HH(a, b, c, d, x[9], S31, 0xd9d4d039u);
    HH(d, a, b, c, x[12], S32, 0xe6db99e5u);
    HH(c, d, a, b, x[15], S33, 0x1fa27cf8u);
    HH(b, c, d, a, x[2], S34, 0xc4ac5665u);

    // Round 4
    II(a, b, c, d, x[0], S41, 0xf4292244u);
    II(d, a, b, c, x[7], S42, 0x432aff97u);
    II(c, d, a, b, x[14], S43, 0xab9423a7u);
    II(b, c, d, a, x[5], S44, 0xfc93a039u);
    II(a, b, c, d, x[12], S41, 0x655b59c3u);
    II(d, a, b, c, x[3], S42, 0x8f0ccc92u);
    II(c, d, a, b, x[10], S43, 0xffeff47du);
    II(b, c, d, a, x[1], S44, 0x85845dd1u);
    II(a, b, c, d, x[8], S41, 0x6fa87e4fu);
    II(d, a, b, c, x[15], S42, 0xfe2ce6e0u);
    II(c, d, a, b, x[6], S43, 0xa3014314u);
    II(b, c, d, a, x[13], S44, 0x4e0811a1u);
    II(a, b, c, d, x[4], S41, 0xf7537e82u);
    II(d, a, b, c, x[11], S42, 0xbd3af235u);
    II(c, d, a, b, x[2], S43, 0x2ad7d2bbu);
    II(b, c, d, a, x[9], S44, 0xeb86d391u);

    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}
