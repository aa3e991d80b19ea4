// AES-256 and the revision-6 handler: the cipher against the standards' own
// vectors, the password hash against files qpdf encrypts, and the keys of a new
// file against what opens them.
#include "security/revision6.h"

#include <gtest/gtest.h>
#include <nettle/sha2.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "core/platform_test_controls.h"
#include "security/standard_security.h"
#include "security/stream_cipher.h"
#include "test_support.h"

namespace {

using namespace testing_support;

std::vector<uint8_t> from_hex(const std::string& hex) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

SecurityState aes_state(const std::vector<uint8_t>& key) {
    SecurityState security{};
    security.keyLength = kAes256KeyLength;
    std::memcpy(security.revision6.fileKey, key.data(), 32);
    security.revision6.ready = true;
    return security;
}

// NIST SP 800-38A F.2.5 (CBC-AES256.Encrypt), whose block cipher is FIPS 197's
// AES-256: the four blocks fed in uneven pieces, chained across them.
TEST(Aes256Cbc, MatchesTheStandardVectorsAcrossPieces) {
    const std::vector<uint8_t> key =
        from_hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    const std::vector<uint8_t> vector = from_hex("000102030405060708090a0b0c0d0e0f");
    const std::vector<uint8_t> plain = from_hex(
        "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
        "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    const std::string expected =
        "F58C4C04D6E5F1BA779EABFB5F7BFBD69CFC4E967EDB808D679F777BC6702C7D"
        "39F23369A9D9BACFA530E26304231461B2EB05E2C39BE9FCDA6C19078C6A9D1B";
    for (const size_t first : {size_t{1}, size_t{16}, size_t{23}, size_t{64}}) {
        SCOPED_TRACE(first);
        const SecurityState security = aes_state(key);
        StreamCipher cipher;
        uint8_t prefix[16];
        ASSERT_EQ(start_object_cipher(security, 7, cipher, prefix), 16);
        std::memcpy(cipher.chain, vector.data(),
                    16);  // the standard's vector instead of a random one
        std::vector<uint8_t> out(plain.size() + 32);
        size_t produced = continue_object_cipher(cipher, plain.data(), first, out.data());
        produced += continue_object_cipher(cipher, plain.data() + first, plain.size() - first,
                                           out.data() + produced);
        ASSERT_EQ(produced, 64u);
        EXPECT_EQ(to_hex(out.data(), 64), expected);
        // PKCS#5: a whole block of sixteens behind the last full block.
        ASSERT_EQ(finish_object_cipher(cipher, out.data() + 64), 16u);
        std::vector<uint8_t> data(vector);
        data.insert(data.end(), out.begin(), out.begin() + 80);
        std::vector<uint8_t> back(data.size());
        ASSERT_EQ(decrypt_aes256_data(key.data(), data.data(), data.size(), back.data()), 64);
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), back.begin()));
    }
}

TEST(Aes256Cbc, StringsTakeAFreshVectorAndPadding) {
    const SecurityState security = aes_state(std::vector<uint8_t>(32, 0x42));
    EXPECT_EQ(encrypted_length(security, 0), 32u);
    EXPECT_EQ(encrypted_length(security, 15), 32u);
    EXPECT_EQ(encrypted_length(security, 16), 48u);
    const std::string text = "Harbour at dusk";
    uint8_t first[64], second[64], back[64];
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    ASSERT_EQ(encrypt_object_string(security, 1, bytes, text.size(), first), 32);
    ASSERT_EQ(encrypt_object_string(security, 1, bytes, text.size(), second), 32);
    EXPECT_NE(std::memcmp(first, second, 16), 0) << "each string its own vector";
    ASSERT_EQ(decrypt_aes256_data(security.revision6.fileKey, first, 32, back), 15);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back), 15), text);

    SecurityState unready = security;
    unready.revision6.ready = false;
    EXPECT_EQ(encrypt_object_string(unready, 1, bytes, text.size(), first), -1);
    platform_fail_random(true);
    EXPECT_EQ(encrypt_object_string(security, 1, bytes, text.size(), first), -1);
    platform_fail_random(false);
}

// FIPS 180-4's examples, through the library the handler links.
TEST(Sha2, MatchesTheStandardExamples) {
    const auto* abc = reinterpret_cast<const uint8_t*>("abc");
    uint8_t digest[SHA512_DIGEST_SIZE];
    sha256_ctx sha256;
    sha256_init(&sha256);
    sha256_update(&sha256, 3, abc);
    sha256_digest(&sha256, SHA256_DIGEST_SIZE, digest);
    EXPECT_EQ(to_hex(digest, SHA256_DIGEST_SIZE),
              "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
    sha384_ctx sha384;
    sha384_init(&sha384);
    sha384_update(&sha384, 3, abc);
    sha384_digest(&sha384, SHA384_DIGEST_SIZE, digest);
    EXPECT_EQ(to_hex(digest, SHA384_DIGEST_SIZE),
              "CB00753F45A35E8BB5A03D699AC65007272C32AB0EDED1631A8B605A43FF5BED"
              "8086072BA1E7CC2358BAECA134C825A7");
    sha512_ctx sha512;
    sha512_init(&sha512);
    sha512_update(&sha512, 3, abc);
    sha512_digest(&sha512, SHA512_DIGEST_SIZE, digest);
    EXPECT_EQ(to_hex(digest, SHA512_DIGEST_SIZE),
              "DDAF35A193617ABACC417349AE20413112E6FA4E89A97EA20A9EEEE64B55D39A"
              "2192992A274FC1A836BA3C23A3FEEBBD454D4423643CE80E2A9AC94FA54CA49F");
}

TEST(PreparePassword, SaslprepMappingsAndTheCut) {
    struct Case {
        const char* why;
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"ASCII as it is", "owner pw", "owner pw"},
        {"no-break space becomes a space",
         "a\xC2\xA0"
         "b",
         "a b"},
        {"ideographic space too",
         "a\xE3\x80\x80"
         "b",
         "a b"},
        {"soft hyphen is left out", "pass\xC2\xADword", "password"},
        {"zero width joiner is left out", "x\xE2\x80\x8Dy", "xy"},
        {"other letters stay",
         "gr\xC3\xBC\xC3\x9F"
         "e",
         "gr\xC3\xBC\xC3\x9F"
         "e"},
        {"not UTF-8: the bytes as given", "a\xC2\xAD\xFF", "a\xC2\xAD\xFF"},
        {"cut at 127 bytes", std::string(200, 'p'), std::string(127, 'p')},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        uint8_t out[kMaxPreparedPasswordLength];
        const uint32_t length = prepare_password(c.in.data(), c.in.size(), out);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), length), c.out) << c.why;
    }
}

void set_passwords(Revision6Keys& keys, const std::string& owner, const std::string& user) {
    keys.ownerPasswordLength = prepare_password(owner.data(), owner.size(), keys.ownerPassword);
    keys.userPasswordLength = prepare_password(user.data(), user.size(), keys.userPassword);
}

std::string hex_entry(const std::string& pdf, const std::string& name) {
    const std::regex entry(name + " ?<([0-9a-fA-F]+)>");
    std::smatch match;
    return std::regex_search(pdf, match, entry) ? match[1].str() : "";
}

// qpdf writes a revision-6 file with known passwords and tells its file key:
// our hash must open it both ways and recover that key.
TEST(Revision6, OpensAFileQpdfEncrypted) {
    TempDir dir;
    const std::string plain = dir.file("plain.pdf"), secret = dir.file("secret.pdf");
    ASSERT_EQ(run_command("qpdf --empty " + quoted(plain)).status, 0);
    struct Passwords {
        std::string owner, user;
    };
    for (const Passwords& passwords : {Passwords{"owner", "user"},
                                       Passwords{"\xC3\xBC"
                                                 "ber 42",
                                                 ""},
                                       Passwords{std::string(127, 'o'), "u"}}) {
        SCOPED_TRACE(passwords.owner);
        ASSERT_EQ(
            run_command("qpdf --encrypt " + quoted(passwords.user) + " " + quoted(passwords.owner) +
                        " 256 --print=none -- " + quoted(plain) + " " + quoted(secret))
                .status,
            0);
        const CommandResult shown = run_command(
            "qpdf --show-encryption-key --show-encryption --password=" + quoted(passwords.owner) +
            " " + quoted(secret));
        std::smatch match;
        const std::regex keyLine("Encryption key = ([0-9a-f]{64})");
        ASSERT_TRUE(std::regex_search(shown.output, match, keyLine)) << shown.output;
        const std::vector<uint8_t> fileKey = from_hex(match[1].str());
        const std::regex permissionLine("P = (-?[0-9]+)");
        ASSERT_TRUE(std::regex_search(shown.output, match, permissionLine)) << shown.output;
        const auto permissions = static_cast<int32_t>(std::stol(match[1].str()));

        const std::string pdf = read_file(secret);
        Revision6Keys keys{};
        const std::vector<uint8_t> o = from_hex(hex_entry(pdf, "/O")),
                                   u = from_hex(hex_entry(pdf, "/U")),
                                   oe = from_hex(hex_entry(pdf, "/OE")),
                                   ue = from_hex(hex_entry(pdf, "/UE")),
                                   perms = from_hex(hex_entry(pdf, "/Perms"));
        ASSERT_EQ(o.size(), 48u);
        ASSERT_EQ(u.size(), 48u);
        ASSERT_EQ(oe.size(), 32u);
        ASSERT_EQ(ue.size(), 32u);
        ASSERT_EQ(perms.size(), 16u);
        std::memcpy(keys.ownerHash, o.data(), 48);
        std::memcpy(keys.userHash, u.data(), 48);
        std::memcpy(keys.ownerFileKey, oe.data(), 32);
        std::memcpy(keys.userFileKey, ue.data(), 32);
        std::memcpy(keys.perms, perms.data(), 16);

        // The hash alone: /U's first 32 bytes are the user password's hash under its salt.
        uint8_t hash[32];
        revision6_hash(reinterpret_cast<const uint8_t*>(passwords.user.data()),
                       passwords.user.size(), u.data() + 32, nullptr, hash);
        EXPECT_EQ(std::memcmp(hash, u.data(), 32), 0);

        set_passwords(keys, passwords.owner, passwords.user);
        ASSERT_TRUE(open_revision6_keys(keys, permissions));
        EXPECT_EQ(to_hex(keys.fileKey, 32), to_hex(fileKey.data(), 32));
        uint8_t clear[16];
        decrypt_perms(keys.fileKey, keys.perms, clear);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(clear) + 9, 3), "adb");

        Revision6Keys wrong = keys;
        set_passwords(wrong, "x" + passwords.owner, passwords.user);
        EXPECT_FALSE(open_revision6_keys(wrong, permissions));
        EXPECT_FALSE(open_revision6_keys(keys, permissions ^ 4)) << "other permissions";
    }
}

TEST(Revision6, NewKeysOpenWithTheirPasswordsOnly) {
    Revision6Keys keys{};
    set_passwords(keys, "owner", "user");
    ASSERT_TRUE(make_revision6_keys(keys, -196));
    EXPECT_TRUE(keys.ready);
    Revision6Keys again = keys;
    std::memset(again.fileKey, 0, sizeof again.fileKey);
    ASSERT_TRUE(open_revision6_keys(again, -196));
    EXPECT_EQ(std::memcmp(again.fileKey, keys.fileKey, 32), 0);
    uint8_t clear[16];
    decrypt_perms(keys.fileKey, keys.perms, clear);
    EXPECT_EQ(to_hex(clear, 12), "3CFFFFFFFFFFFFFF54616462") << "/P, four 0xFF, 'T', 'adb'";

    // Two files get different keys and salts.
    Revision6Keys other{};
    set_passwords(other, "owner", "user");
    ASSERT_TRUE(make_revision6_keys(other, -196));
    EXPECT_NE(std::memcmp(other.fileKey, keys.fileKey, 32), 0);
    EXPECT_NE(std::memcmp(other.userHash, keys.userHash, 48), 0);

    platform_fail_random(true);
    Revision6Keys none{};
    EXPECT_FALSE(make_revision6_keys(none, -196));
    EXPECT_FALSE(none.ready);
    platform_fail_random(false);
}

}  // namespace
