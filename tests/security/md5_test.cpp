#include "security/md5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

std::string to_hex(const uint8_t* bytes, size_t count) {
    std::string text;
    char digits[3];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
        text += digits;
    }
    return text;
}

std::string hex_digest(MD5& md5) {
    md5.finalize();
    const auto digest = md5.raw_digest();
    return digest ? to_hex(digest.get(), 16) : std::string("<none>");
}

// The digest of `data`, fed in pieces of the given sizes in turn (repeating the
// pattern until the data is used up).
std::string digest_in_pieces(const std::vector<uint8_t>& data,
                             const std::vector<uint32_t>& pieces) {
    MD5 md5;
    size_t at = 0;
    for (size_t p = 0; at < data.size(); p = (p + 1) % pieces.size()) {
        const size_t piece = std::min<size_t>(pieces[p], data.size() - at);
        md5.update(data.data() + at, static_cast<uint32_t>(piece));
        at += piece;
    }
    return hex_digest(md5);
}

std::string digest_of_text(const std::string& text) {
    MD5 md5;
    md5.update(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
    return hex_digest(md5);
}

struct TextCase {
    const char* text;
    const char* digest;
};

// The test suite of RFC 1321, appendix A.5.
const TextCase kRfc1321Suite[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(Md5, MatchesTheRfc1321Suite) {
    for (const TextCase& test : kRfc1321Suite)
        EXPECT_EQ(digest_of_text(test.text), test.digest) << '"' << test.text << '"';
}

TEST(Md5, AnySplitIntoUpdatesGivesTheSameDigest) {
    std::vector<uint8_t> data(1000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
    // Computed once with python3 hashlib.md5 over the same 1000 bytes.
    const std::string expected = "0b8ae90ded6089334e353eb2669ab5e6";
    const std::vector<std::vector<uint32_t>> splits = {
        {1000}, {1}, {63}, {64}, {65}, {200}, {1, 63, 64, 65, 200}, {63, 1, 0, 130}};
    for (const auto& split : splits) {
        SCOPED_TRACE(::testing::PrintToString(split));
        EXPECT_EQ(digest_in_pieces(data, split), expected);
    }
}

TEST(Md5, EmptyUpdateLeavesTheObjectUnchanged) {
    MD5 md5;
    const uint8_t some[5] = {1, 2, 3, 4, 5};
    md5.update(some, 5);
    const MD5 before = md5;
    md5.update(some, 0);
    md5.update(nullptr, 0);
    EXPECT_EQ(std::memcmp(md5.state, before.state, sizeof md5.state), 0);
    EXPECT_EQ(std::memcmp(md5.count, before.count, sizeof md5.count), 0);
    EXPECT_EQ(std::memcmp(md5.buffer, before.buffer, sizeof md5.buffer), 0);
    EXPECT_FALSE(md5.finalized);
}

// A message of n bytes leaves n mod 64 bytes pending; the padding and the 8
// length bytes then go through update too, so the final bit count tells how
// many padding bytes were taken.
struct PaddingCase {
    uint32_t length;
    uint32_t paddingBytes;
    const char* digest;  // python3 hashlib.md5(b"a" * length)
};

const PaddingCase kPaddingCases[] = {
    {0, 56, "d41d8cd98f00b204e9800998ecf8427e"},   {55, 1, "ef1772b6dff9a122358552954ad0df65"},
    {56, 64, "3b0c8ac703f828b04c6c197006d17218"},  {63, 57, "b06521f39153d618550606be297466d5"},
    {64, 56, "014842d480b571495a4a0363793f7367"},  {119, 1, "8a7bd0732ed6a28ce75f6dabc90e1613"},
    {120, 64, "5f61c0ccad4cac44c75ff505e1f1e537"},
};

TEST(Md5, PadsToTheBlockBoundaryAfterTheLength) {
    for (const PaddingCase& test : kPaddingCases) {
        SCOPED_TRACE(test.length);
        const std::vector<uint8_t> data(test.length, 'a');
        MD5 md5;
        md5.update(data.data(), test.length);
        EXPECT_EQ(hex_digest(md5), test.digest);
        EXPECT_EQ(md5.count[0], (test.length + test.paddingBytes + 8) * 8);
        EXPECT_EQ(md5.count[1], 0u);
    }
}

TEST(Md5, LowCountWordCarriesIntoTheHighWord) {
    // As if 2^29 - 1 bytes had been digested: 63 bytes pending, the low word
    // 8 bits short of wrapping.
    MD5 md5;
    md5.count[0] = 0xFFFFFFF8u;
    const uint8_t one = 0x5A;
    md5.update(&one, 1);
    EXPECT_EQ(md5.count[0], 0u);
    EXPECT_EQ(md5.count[1], 1u);

    md5.finalize();
    // The last block holds the message length in bits, 2^32, low word first.
    const uint8_t encoded[8] = {0, 0, 0, 0, 1, 0, 0, 0};
    EXPECT_EQ(to_hex(md5.buffer + 56, 8), to_hex(encoded, 8));

    MD5 wrapping;
    wrapping.count[0] = 0xFFFFFF00u;  // 32 bytes pending
    const std::vector<uint8_t> block(64, 0);
    wrapping.update(block.data(), 64);
    EXPECT_EQ(wrapping.count[0], 0x100u);
    EXPECT_EQ(wrapping.count[1], 1u);
}

TEST(Md5, RawDigestReturnsSeparateEqualCopies) {
    MD5 md5;
    md5.update(reinterpret_cast<const uint8_t*>("abc"), 3);
    md5.finalize();
    const auto first = md5.raw_digest();
    const auto second = md5.raw_digest();
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ(to_hex(first.get(), 16), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(to_hex(second.get(), 16), to_hex(first.get(), 16));
    first[0] ^= 0xFF;
    EXPECT_EQ(to_hex(md5.digest, 16), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Md5, MisuseIsReportedOnStandardErrorAndIgnored) {
    MD5 md5;
    ::testing::internal::CaptureStderr();
    const auto early = md5.raw_digest();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "MD5::raw_digest:  Can't get digest if you haven't finalized the digest!\n");
    EXPECT_FALSE(early);

    md5.update(reinterpret_cast<const uint8_t*>("abc"), 3);
    md5.finalize();

    ::testing::internal::CaptureStderr();
    md5.update(reinterpret_cast<const uint8_t*>("more"), 4);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "MD5::update:  Can't update a finalized digest!\n");

    ::testing::internal::CaptureStderr();
    md5.finalize();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "MD5::finalize:  Already finalized this digest!\n");

    const auto digest = md5.raw_digest();
    ASSERT_TRUE(digest);
    EXPECT_EQ(to_hex(digest.get(), 16), "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
