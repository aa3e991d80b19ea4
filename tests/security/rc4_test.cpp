#include "security/rc4.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> from_hex(const std::string& text) {
    std::vector<uint8_t> bytes;
    unsigned value = 0;
    int digits = 0;
    for (const char c : text) {
        if (c == ' ') continue;
        value = value * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
        if (++digits == 2) {
            bytes.push_back(static_cast<uint8_t>(value));
            value = 0;
            digits = 0;
        }
    }
    return bytes;
}

std::vector<uint8_t> keystream(const std::vector<uint8_t>& key, size_t length) {
    Rc4State state;
    rc4_key_schedule(state, key.data(), static_cast<int32_t>(key.size()));
    std::vector<uint8_t> stream(length, 0);
    rc4_crypt(state, stream.data(), static_cast<int32_t>(length));
    return stream;
}

struct KeystreamCase {
    const char* key;
    size_t offset;
    const char* bytes;
};

// RFC 6229, section 2: keystream bytes at the given offsets.
const KeystreamCase kRfc6229[] = {
    {"0102030405", 0, "b2 39 63 05 f0 3d c0 27 cc c3 52 4a 0a 11 18 a8"},
    {"0102030405", 16, "69 82 94 4f 18 fc 82 d5 89 c4 03 a4 7a 0d 09 19"},
    {"0102030405", 240, "28 cb 11 32 c9 6c e2 86 42 1d ca ad b8 b6 9e ae"},
    {"0102030405", 256, "1c fc f6 2b 03 ed db 64 1d 77 df cf 7f 8d 8c 93"},
    {"0102030405", 4096, "ff 25 b5 89 95 99 67 07 e5 1f bd f0 8b 34 d8 75"},
    {"0102030405060708090a0b0c0d0e0f10", 0, "9a c7 cc 9a 60 9d 1e f7 b2 93 28 99 cd e4 1b 97"},
    {"0102030405060708090a0b0c0d0e0f10", 16, "52 48 c4 95 90 14 12 6a 6e 8a 84 f1 1d 1a 9e 1c"},
    {"0102030405060708090a0b0c0d0e0f10", 240, "06 59 02 e4 b6 20 f6 cc 36 c8 58 9f 66 43 2f 2b"},
    {"0102030405060708090a0b0c0d0e0f10", 256, "d3 9d 56 6b c6 bc e3 01 07 68 15 15 49 f3 87 3f"},
    {"0102030405060708090a0b0c0d0e0f10", 496, "b6 d1 e6 c4 a5 e4 77 1c ad 79 53 8d f2 95 fb 11"},
    {"0102030405060708090a0b0c0d0e0f10", 4096, "a3 6a 4c 30 1a e8 ac 13 61 0c cb c1 22 56 ca cc"},
};

TEST(Rc4, MatchesTheRfc6229Keystreams) {
    for (const KeystreamCase& test : kRfc6229) {
        SCOPED_TRACE(std::string(test.key) + " at " + std::to_string(test.offset));
        const auto stream = keystream(from_hex(test.key), test.offset + 16);
        const std::vector<uint8_t> window(stream.begin() + static_cast<long>(test.offset),
                                          stream.end());
        EXPECT_EQ(window, from_hex(test.bytes));
    }
}

TEST(Rc4, SuccessiveCallsContinueOneKeystream) {
    const auto key = from_hex("0102030405060708090a0b0c0d0e0f10");
    std::vector<uint8_t> plain(1000);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7);

    std::vector<uint8_t> whole = plain;
    Rc4State once;
    rc4_key_schedule(once, key.data(), static_cast<int32_t>(key.size()));
    rc4_crypt(once, whole.data(), static_cast<int32_t>(whole.size()));

    for (const int32_t first : {0, 1, 255, 256, 257, 999}) {
        SCOPED_TRACE(first);
        std::vector<uint8_t> split = plain;
        Rc4State state;
        rc4_key_schedule(state, key.data(), static_cast<int32_t>(key.size()));
        rc4_crypt(state, split.data(), first);
        rc4_crypt(state, split.data() + first, static_cast<int32_t>(split.size()) - first);
        EXPECT_EQ(split, whole);
        EXPECT_EQ(state.x, once.x);
        EXPECT_EQ(state.y, once.y);
    }

    Rc4State again;
    rc4_key_schedule(again, key.data(), static_cast<int32_t>(key.size()));
    rc4_crypt(again, whole.data(), static_cast<int32_t>(whole.size()));
    EXPECT_EQ(whole, plain);
}

TEST(Rc4, ZeroLengthLeavesDataAndStateUnchanged) {
    const auto key = from_hex("0102030405");
    Rc4State state;
    rc4_key_schedule(state, key.data(), 5);
    uint8_t warmUp[3] = {};
    rc4_crypt(state, warmUp, 3);
    const Rc4State before = state;
    uint8_t data[4] = {9, 8, 7, 6};
    rc4_crypt(state, data, 0);
    EXPECT_EQ(std::memcmp(&state, &before, sizeof state), 0);
    EXPECT_EQ(data[0], 9);
    EXPECT_EQ(data[3], 6);
}

TEST(Rc4, KeyScheduleStartsFreshAndKeepsAPermutation) {
    const auto key = from_hex("0102030405");
    Rc4State state;
    rc4_key_schedule(state, key.data(), 5);
    std::vector<uint8_t> junk(300, 0);
    rc4_crypt(state, junk.data(), 300);
    // Scheduling the same key again over a used state restarts the keystream.
    rc4_key_schedule(state, key.data(), 5);
    EXPECT_EQ(state.x, 0);
    EXPECT_EQ(state.y, 0);
    std::vector<bool> seen(256, false);
    for (const int32_t entry : state.S) {
        ASSERT_GE(entry, 0);
        ASSERT_LT(entry, 256);
        EXPECT_FALSE(seen[static_cast<size_t>(entry)]);
        seen[static_cast<size_t>(entry)] = true;
    }
    uint8_t first[16] = {};
    rc4_crypt(state, first, 16);
    EXPECT_EQ(std::vector<uint8_t>(first, first + 16),
              from_hex("b2 39 63 05 f0 3d c0 27 cc c3 52 4a 0a 11 18 a8"));
}

}  // namespace
