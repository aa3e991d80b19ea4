#include "security/standard_security.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/encryption_options.h"
#include "core/host_report.h"
#include "core/platform_test_controls.h"
#include "security/rc4.h"
#include "test_support.h"
#include "vrxdl.h"

namespace {

using namespace testing_support;

// ---------------------------------------------------------------------------
// Option values owned by the test.

struct OptionEntry {
    std::string key;
    uint32_t kind;
    std::vector<uint8_t> bytes;
};

OptionEntry text(const std::string& key, const std::string& value) {
    std::vector<uint8_t> bytes(value.begin(), value.end());
    bytes.push_back(0);
    return {key, VRXDL_KIND_TEXT, bytes};
}

OptionEntry flag(const std::string& key, uint32_t value) {
    return {key,
            VRXDL_KIND_FLAG,
            {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
             static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)}};
}

OptionEntry number(const std::string& key, uint32_t value) {
    OptionEntry entry = flag(key, value);
    entry.kind = VRXDL_KIND_LONG;
    return entry;
}

OptionEntry withheld(const std::string& key) {
    return text(key, "OFF");
}

// The entries as the host's option list holds them.
struct Options {
    host::Options host;
    const OptionList* list() const { return host.list(); }
    void add(const OptionEntry& entry) { host.raw(entry.key, entry.kind, entry.bytes); }
};

// ---------------------------------------------------------------------------

const std::string kPaddingHex = "28BF4E5E4E758A4164004E56FFFA01082E2E00B6D0683E802F0CA9FE6453697A";

// A password as the handler pads it, in hexadecimal.
std::string padded_hex(const std::string& password) {
    const std::string characters =
        to_hex(reinterpret_cast<const uint8_t*>(password.data()), password.size());
    return characters + kPaddingHex.substr(0, 64 - characters.size());
}

constexpr uint32_t kFixedTicks = 0x12345678u;
const uint8_t kTakenOverId[16] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                                  0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};

class StandardSecurity : public ::testing::Test {
protected:
    void SetUp() override {
        platform_fix_tick_count(true, kFixedTicks);
        std::snprintf(session->fileName, sizeof session->fileName, "%s", "C:\\out\\test.pdf");
    }

    void TearDown() override { platform_fix_tick_count(false, 0); }

    void use(const std::vector<OptionEntry>& entries) {
        for (const OptionEntry& entry : entries) options.add(entry);
    }

    // Keys as an export appending to an earlier file with this identifier gets.
    void set_up_with_taken_over_id() {
        std::memcpy(session->security.fileId1, kTakenOverId, sizeof kTakenOverId);
        ASSERT_TRUE(setup_security(*session));
    }

    Options options;
    std::unique_ptr<ExportSession> session = memory_session(header_of(100, 50, 24), options.list());
};

// ---------------------------------------------------------------------------
// Options: strength, owner and user password.

struct StrengthCase {
    const char* name;
    std::vector<OptionEntry> options;
    int32_t keyLength;          // -1: the options refuse the export before the set-up
    std::string ownerPassword;  // before padding
};

TEST_F(StandardSecurity, OptionsChooseStrengthAndOwnerPassword) {
    const std::string chars32(32, 'p');
    const std::string chars33(33, 'p');
    const OptionEntry descriptor = {
        "ENCRYPT_128", VRXDL_KIND_TEXT, {0x23, 0xE1, 0x1E, 0x32, 12, 0, 0, 0, 0, 0, 0, 0}};
    const std::vector<StrengthCase> cases = {
        {"no option", {}, 0, ""},
        {"128 alone", {text("ENCRYPT_128", "abc")}, 16, "abc"},
        {"40 alone", {text("ENCRYPT_40", "abc")}, 5, "abc"},
        {"both: 128 wins", {text("ENCRYPT_128", "big"), text("ENCRYPT_40", "small")}, 16, "big"},
        {"128 not a text", {number("ENCRYPT_128", 7)}, -1, ""},
        {"128 not a text, 40 given", {number("ENCRYPT_128", 7), text("ENCRYPT_40", "x")}, -1, ""},
        {"40 empty: padding as owner", {text("ENCRYPT_40", "")}, 5, ""},
        {"32 characters", {text("ENCRYPT_128", chars32)}, 16, chars32},
        {"33 characters", {text("ENCRYPT_40", chars33)}, -1, ""},
        {"33 characters, 40 given",
         {text("ENCRYPT_128", chars33), text("ENCRYPT_40", "y")},
         -1,
         ""},
        {"descriptor", {descriptor}, -1, ""},
        {"key in small letters is another option", {text("encrypt_128", "abc")}, 0, ""},
    };
    for (const StrengthCase& test : cases) {
        SCOPED_TRACE(test.name);
        Options local;
        for (const OptionEntry& entry : test.options) local.add(entry);
        EXPECT_EQ(encryption_options_readable(local.list()), test.keyLength >= 0);
        if (test.keyLength < 0) continue;
        auto fresh = std::make_unique<ExportSession>();
        fresh->options = local.list();
        EXPECT_EQ(read_security_options(*fresh), test.keyLength > 0);
        EXPECT_EQ(fresh->security.keyLength, test.keyLength);
        if (test.keyLength > 0) {
            EXPECT_EQ(to_hex(fresh->security.ownerPassword, 32), padded_hex(test.ownerPassword));
        }
    }
}

TEST_F(StandardSecurity, WithoutEncryptionUserPasswordAndPermissionsAreLeftAlone) {
    use({text("ENCRYPT_USER", "user"), withheld("PDF_PRINT")});
    session->security.permissions = 12345;
    std::memset(session->security.userPassword, 'u', sizeof session->security.userPassword);
    EXPECT_FALSE(read_security_options(*session));
    EXPECT_EQ(session->security.keyLength, 0);
    EXPECT_EQ(session->security.permissions, 12345);
    EXPECT_EQ(session->security.userPassword[0], 'u');
    EXPECT_EQ(session->security.userPassword[32], 'u');
}

TEST_F(StandardSecurity, UserPasswordIsPaddedOrEmpty) {
    const std::string chars32(32, 'u');
    const std::vector<std::pair<std::vector<OptionEntry>, std::string>> cases = {
        {{}, ""},
        {{text("ENCRYPT_USER", "user")}, "user"},
        {{text("ENCRYPT_USER", chars32)}, chars32},
    };
    for (const auto& [entries, expected] : cases) {
        SCOPED_TRACE(expected);
        Options local;
        local.add(text("ENCRYPT_40", "owner"));
        for (const OptionEntry& entry : entries) local.add(entry);
        ASSERT_TRUE(encryption_options_readable(local.list()));
        auto fresh = std::make_unique<ExportSession>();
        fresh->options = local.list();
        ASSERT_TRUE(read_security_options(*fresh));
        EXPECT_EQ(to_hex(fresh->security.userPassword, 32), padded_hex(expected));
    }
}

TEST_F(StandardSecurity, AUserPasswordThatCannotBeReadRefusesOnlyWhenEncryptionIsAsked) {
    const std::vector<OptionEntry> unreadable = {text("ENCRYPT_USER", std::string(33, 'u')),
                                                 number("ENCRYPT_USER", 0x41414141)};
    for (const OptionEntry& user : unreadable) {
        for (const char* owner : {"ENCRYPT_40", "ENCRYPT_128", static_cast<const char*>(nullptr)}) {
            SCOPED_TRACE(owner != nullptr ? owner : "no encryption");
            Options local;
            if (owner != nullptr) local.add(text(owner, "owner"));
            local.add(user);
            EXPECT_EQ(encryption_options_readable(local.list()), owner == nullptr);
        }
    }
}

struct PermissionCase {
    const char* name;
    std::vector<OptionEntry> options;
    int32_t rc4;     // /P of RC4 files, 40 and 128 bits alike
    int32_t aes256;  // /P of AES-256 files
};

// RC4 files keep the value of PDF 1.4's handler: bits 9 to 32 always set. An
// AES-256 file's value has PDF 2.0's reserved bits (7, 8, 13 to 32) and bit 10
// set, and each option withholds its later bit too: printing at full quality
// (12) with printing, assembling (11) with changing, filling forms (9) with
// annotating.
TEST_F(StandardSecurity, PermissionValueFollowsTheOffSwitches) {
    const std::vector<PermissionCase> cases = {
        {"all granted", {}, -196, -4},
        {"none granted",
         {withheld("PDF_PRINT"), withheld("PDF_MODIFY"), withheld("PDF_COPY"),
          withheld("PDF_FORM_FIELDS")},
         -256,
         static_cast<int32_t>(0xFFFFF2C0u)},
        {"printing alone",
         {withheld("PDF_MODIFY"), withheld("PDF_COPY"), withheld("PDF_FORM_FIELDS")},
         -252,
         static_cast<int32_t>(0xFFFFFAC4u)},
        {"print withheld", {withheld("PDF_PRINT")}, -200, static_cast<int32_t>(0xFFFFF7F8u)},
        {"modify withheld", {withheld("PDF_MODIFY")}, -204, static_cast<int32_t>(0xFFFFFBF4u)},
        {"copy withheld", {withheld("PDF_COPY")}, -212, static_cast<int32_t>(0xFFFFFFECu)},
        {"form fields withheld",
         {withheld("PDF_FORM_FIELDS")},
         -228,
         static_cast<int32_t>(0xFFFFFEDCu)},
        {"off in small letters", {text("PDF_PRINT", "off")}, -200, -2056},
        {"off in mixed letters", {text("PDF_PRINT", "oFf")}, -200, -2056},
        {"other short text grants", {text("PDF_PRINT", "NO")}, -196, -4},
        {"ON grants", {text("PDF_PRINT", "ON")}, -196, -4},
        {"longer text does not fit", {text("PDF_PRINT", "OFFX")}, -196, -4},
        {"non-zero flag withholds", {flag("PDF_PRINT", 1)}, -200, -2056},
        {"high-byte flag withholds", {flag("PDF_PRINT", 0x01000000)}, -200, -2056},
        {"zero flag grants", {flag("PDF_PRINT", 0)}, -196, -4},
        {"one-byte flag withholds", {{"PDF_PRINT", VRXDL_KIND_FLAG, {1}}}, -200, -2056},
        {"number without flag bit grants", {number("PDF_PRINT", 1)}, -196, -4},
    };
    for (const PermissionCase& test : cases) {
        for (const char* strength : {"ENCRYPT_40", "ENCRYPT_128", "ENCRYPT_AES256"}) {
            SCOPED_TRACE(std::string(test.name) + " " + strength);
            Options local;
            local.add(text(strength, "owner"));
            for (const OptionEntry& entry : test.options) local.add(entry);
            auto fresh = std::make_unique<ExportSession>();
            fresh->options = local.list();
            ASSERT_TRUE(read_security_options(*fresh));
            const bool aes256 = std::string(strength) == "ENCRYPT_AES256";
            EXPECT_EQ(fresh->security.permissions, aes256 ? test.aes256 : test.rc4);
            // Bits 1 and 2 are clear in both forms; the RC4 form is also what
            // AES-256 files written before the later form hold.
            EXPECT_EQ(fresh->security.permissions & 3, 0);
            EXPECT_EQ(permission_value(local.list(), PermissionForm::Rc4), test.rc4);
            EXPECT_EQ(permission_value(local.list(), PermissionForm::Aes256), test.aes256);
        }
    }
}

// ---------------------------------------------------------------------------
// File identifier.

struct IdentifierCase {
    uint16_t bitCount;
    int32_t width;
    int32_t height;
    const char* digest;
};

TEST_F(StandardSecurity, FileIdentifierDigestsTicksNameAndImageSize) {
    // Computed once with python3: hashlib.md5 over the tick count 0x12345678 and
    // the size ((bits * width + 31) / 32 truncated toward zero) * height * 4,
    // both as 4 bytes little-endian with the size's low 32 bits, around the
    // name "C:\out\test.pdf".
    const IdentifierCase cases[] = {
        {24, 100, 50, "41A28D6C7CFD38F7CC69E9DEDDC43162"},
        {24, INT32_MAX, INT32_MAX, "8DD2EBE435A86ACCDEB383E15AA82267"},
        {8, -100, 3, "84CD96667700E6777AA1824B1DB9E198"},
        {1, 33, -7, "B33E741F17397DB38208C4743BAEAD5B"},
    };
    for (const IdentifierCase& test : cases) {
        SCOPED_TRACE(test.digest);
        std::memset(session->security.fileId1, 0, sizeof session->security.fileId1);
        session->image.header.biBitCount = test.bitCount;
        session->image.header.biWidth = test.width;
        session->image.header.biHeight = test.height;
        ASSERT_TRUE(make_file_id(*session));
        EXPECT_EQ(to_hex(session->security.fileId2, 16), test.digest);
        EXPECT_EQ(to_hex(session->security.fileId1, 16), test.digest);
    }
}

TEST_F(StandardSecurity, TakenOverIdentifierIsKeptUnlessItStartsWithTwoZeros) {
    std::memcpy(session->security.fileId1, kTakenOverId, 16);
    ASSERT_TRUE(make_file_id(*session));
    EXPECT_EQ(to_hex(session->security.fileId1, 16), to_hex(kTakenOverId, 16));
    EXPECT_EQ(to_hex(session->security.fileId2, 16), "41A28D6C7CFD38F7CC69E9DEDDC43162");

    uint8_t startsWithZeros[16] = {0, 0, 0xFF, 0xFF};
    std::memcpy(session->security.fileId1, startsWithZeros, 16);
    ASSERT_TRUE(make_file_id(*session));
    EXPECT_EQ(to_hex(session->security.fileId1, 16), "41A28D6C7CFD38F7CC69E9DEDDC43162");

    uint8_t secondByteSet[16] = {0, 1};
    std::memcpy(session->security.fileId1, secondByteSet, 16);
    ASSERT_TRUE(make_file_id(*session));
    EXPECT_EQ(to_hex(session->security.fileId1, 16), to_hex(secondByteSet, 16));
}

TEST_F(StandardSecurity, ExportsAtDifferentTicksGetDifferentIdentifiers) {
    ASSERT_TRUE(setup_security(*session));
    const std::string first = to_hex(session->security.fileId2, 16);

    auto later = std::make_unique<ExportSession>();
    *later = *session;
    std::memset(later->security.fileId1, 0, 16);
    platform_fix_tick_count(true, kFixedTicks + 1);
    ASSERT_TRUE(setup_security(*later));
    EXPECT_NE(to_hex(later->security.fileId2, 16), first);
    EXPECT_NE(to_hex(later->security.fileId1, 16), first);
}

TEST_F(StandardSecurity, UnencryptedExportStillGetsAnIdentifierAndNoKeys) {
    ASSERT_TRUE(setup_security(*session));
    EXPECT_EQ(session->security.keyLength, 0);
    EXPECT_EQ(to_hex(session->security.fileId1, 16), "41A28D6C7CFD38F7CC69E9DEDDC43162");
    EXPECT_EQ(to_hex(session->security.ownerKey, 32), std::string(64, '0'));
    EXPECT_EQ(to_hex(session->security.userKey, 32), std::string(64, '0'));
    EXPECT_EQ(session->output.streamBuffer, nullptr);
}

// ---------------------------------------------------------------------------
// Keys. The expected values were computed once with python3 (hashlib.md5 and a
// ten-line RC4) following the PDF Reference 1.4 algorithms 3.1 to 3.5, for the
// identifier A0 A1 ... AF; qpdf opened a small file made with each set of
// values under both passwords and decrypted its string and stream.

struct KeyCase {
    const char* name;
    std::vector<OptionEntry> options;
    int32_t keyLength;
    int32_t permissions;
    const char* ownerKey;
    const char* userKey;
    const char* fileKey;  // all 16 bytes of the last digest
    const char* objectKey1;
    const char* hello1;  // "Hello" encrypted for object 1
    const char* objectKey123456;
};

const std::vector<OptionEntry> kAllWithheld = {withheld("PDF_PRINT"), withheld("PDF_MODIFY"),
                                               withheld("PDF_COPY"), withheld("PDF_FORM_FIELDS")};

std::vector<KeyCase> key_cases() {
    return {
        {"40-bit with user password",
         {text("ENCRYPT_40", "owner"), text("ENCRYPT_USER", "user")},
         5,
         -196,
         "94E8094419662A774442FB072E3D9F19E9D130EC09A4D0061E78FE920F7AB62F",
         "33180CF3522D5ECDD0B1102B2CA2FCB724BB722159D7A42F904233E9DDB90BFB",
         "AF44C4E87DBA533A2E24BC1D099E11C1",
         "62404319F06652965475",
         "589B59A9A5",
         "AC22B46CCBD36CED9822"},
        {"128-bit without user password, printing alone",
         {text("ENCRYPT_128", "secret owner"), withheld("PDF_MODIFY"), withheld("PDF_COPY"),
          withheld("PDF_FORM_FIELDS")},
         16,
         -252,
         "D9611AE11BDB5C2F1008E81BE59E3E3A4DF9D9FD01BE8A7CDD5011AC1DA975CE",
         "AB2765641B37BDB2446B1AF10485578328BF4E5E4E758A4164004E56FFFA0108",
         "128B4E925EAE6E7DA4F79ACB91CFCA8E",
         "89AAA8331107C0F86902095E0C003F5E",
         "9F8349194A",
         "ED72BBA0CB3675CE2A4BBC2BD61963B6"},
        {"128-bit with user password",
         {text("ENCRYPT_128", "owner"), text("ENCRYPT_USER", "user")},
         16,
         -196,
         "0BA3835F88F90388E74E54584125CE142BE0DE24C6B0D37746E075B891756671",
         "097F6D733BD8283BA88E83A693E067CF28BF4E5E4E758A4164004E56FFFA0108",
         "3E5988C84FD5F2EBA1F3F2694A0CD2B2",
         "8D68745F55F05E1C8928C38216936E27",
         "8F185CFD62",
         "0D5CA469FD085CB270351E4CAB1312C7"},
        {"40-bit, empty owner password, nothing granted",
         [] {
             auto entries = kAllWithheld;
             entries.push_back(text("ENCRYPT_40", ""));
             return entries;
         }(),
         5, -256, "2055C756C72E1AD702608E8196ACAD447AD32D17CFF583235F6DD15FED7DAB67",
         "FC00DDDB7A2F1A92ECBDD7BF0D33D55E1A1481FD771985532D59A300AA8FFE86",
         "DDE1A2F3CC09CF7C6C7E0FABFF55C952", "0D2EBB19EFEAA668CC1B", "07F9CE6A29",
         "11134F43505BA1EB0C06"},
    };
}

TEST_F(StandardSecurity, KeysMatchAnIndependentComputation) {
    for (const KeyCase& test : key_cases()) {
        SCOPED_TRACE(test.name);
        Options local;
        for (const OptionEntry& entry : test.options) local.add(entry);
        auto fresh = std::make_unique<ExportSession>();
        fresh->options = local.list();
        std::memcpy(fresh->security.fileId1, kTakenOverId, 16);
        ASSERT_TRUE(setup_security(*fresh));

        EXPECT_EQ(fresh->security.keyLength, test.keyLength);
        EXPECT_EQ(fresh->security.permissions, test.permissions);
        EXPECT_EQ(to_hex(fresh->security.fileId1, 16), to_hex(kTakenOverId, 16));
        EXPECT_EQ(to_hex(fresh->security.ownerKey, 32), test.ownerKey);
        EXPECT_EQ(to_hex(fresh->security.userKey, 32), test.userKey);
        EXPECT_EQ(to_hex(fresh->security.encryptionKey, 16), test.fileKey);

        uint8_t key[16];
        const size_t length = object_key(fresh->security, 1, key);
        EXPECT_EQ(length, test.keyLength == 5 ? 10u : 16u);
        EXPECT_EQ(to_hex(key, length), test.objectKey1);
        EXPECT_EQ(to_hex(key, object_key(fresh->security, 0x123456, key)), test.objectKey123456);
        // Only the three low bytes of the object number enter the key.
        EXPECT_EQ(to_hex(key, object_key(fresh->security, 0x7F123456, key)), test.objectKey123456);

        uint8_t hello[5] = {'H', 'e', 'l', 'l', 'o'};
        encrypt_for_object(fresh->security, 1, hello, sizeof hello);
        EXPECT_EQ(to_hex(hello, sizeof hello), test.hello1);
    }
}

TEST_F(StandardSecurity, SameBytesEncryptDifferentlyForDifferentObjects) {
    use({text("ENCRYPT_40", "owner")});
    set_up_with_taken_over_id();
    std::vector<uint8_t> first(64, 'x');
    std::vector<uint8_t> second = first;
    encrypt_for_object(session->security, 4, first.data(), first.size());
    encrypt_for_object(session->security, 5, second.data(), second.size());
    EXPECT_NE(first, second);
    EXPECT_NE(first, std::vector<uint8_t>(64, 'x'));
    // RC4 is its own inverse under the same object key.
    encrypt_for_object(session->security, 4, first.data(), first.size());
    EXPECT_EQ(first, std::vector<uint8_t>(64, 'x'));
}

TEST_F(StandardSecurity, NothingIsEncryptedWithoutAKey) {
    uint8_t data[4] = {1, 2, 3, 4};
    encrypt_for_object(session->security, 1, data, sizeof data);
    EXPECT_EQ(to_hex(data, 4), "01020304");
    uint8_t key[16];
    EXPECT_EQ(object_key(session->security, 1, key), 0u);
}

}  // namespace
