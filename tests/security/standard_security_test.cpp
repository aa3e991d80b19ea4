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

#include "pdf/output.h"
#include "core/host_report.h"
#include "core/platform.h"
#include "security/rc4.h"
#include "vrxdl.h"

namespace {

// ---------------------------------------------------------------------------
// An in-memory host file behind the HostIo callbacks.

struct MemoryFile {
    std::vector<uint8_t> bytes;
    size_t position = 0;
    int32_t writeLimit = INT32_MAX;  // a write takes at most this many bytes
    int64_t budget = INT64_MAX;      // all writes together take at most this many
    int writeCalls = 0;
    int seekEndCalls = 0;
};

MemoryFile memoryFile;
std::vector<int32_t> reportedCodes;

int32_t memory_open(const char*, int32_t, uint32_t* handle) {
    *handle = 1;
    return 1;
}
int32_t memory_close(uint32_t) { return 0; }
int32_t memory_read(uint32_t, void*, int32_t) { return -1; }

int32_t memory_write(uint32_t, const void* buffer, int32_t count) {
    ++memoryFile.writeCalls;
    int32_t taken = count < memoryFile.writeLimit ? count : memoryFile.writeLimit;
    if (taken > memoryFile.budget) taken = static_cast<int32_t>(memoryFile.budget);
    if (taken <= 0) return 0;
    memoryFile.budget -= taken;
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    const size_t end = memoryFile.position + static_cast<size_t>(taken);
    if (memoryFile.bytes.size() < end) memoryFile.bytes.resize(end);
    std::memcpy(memoryFile.bytes.data() + memoryFile.position, bytes, static_cast<size_t>(taken));
    memoryFile.position = end;
    return taken;
}

int32_t memory_seek(uint32_t, int32_t offset, int32_t origin) {
    int64_t base = 0;
    if (origin == VRXDL_SEEK_CUR) base = static_cast<int64_t>(memoryFile.position);
    if (origin == VRXDL_SEEK_END) {
        base = static_cast<int64_t>(memoryFile.bytes.size());
        ++memoryFile.seekEndCalls;
    }
    const int64_t target = base + offset;
    if (target < 0) return -1;
    memoryFile.position = static_cast<size_t>(target);
    return static_cast<int32_t>(target);
}

const HostIo kMemoryIo = {memory_open, memory_close, memory_read, memory_write, memory_seek};

void record_error(void*, int32_t code, const char*, void*) { reportedCodes.push_back(code); }

std::string written_text() { return std::string(memoryFile.bytes.begin(), memoryFile.bytes.end()); }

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
    return {key, VRXDL_KIND_FLAG,
            {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
             static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)}};
}

OptionEntry number(const std::string& key, uint32_t value) {
    OptionEntry entry = flag(key, value);
    entry.kind = VRXDL_KIND_LONG;
    return entry;
}

OptionEntry withheld(const std::string& key) { return text(key, "OFF"); }

struct Options {
    std::vector<std::unique_ptr<OptionEntry>> owned;
    std::vector<std::unique_ptr<OptionValue>> values;
    OptionList list;

    void add(const OptionEntry& entry) {
        owned.push_back(std::make_unique<OptionEntry>(entry));
        OptionEntry& kept = *owned.back();
        values.push_back(std::make_unique<OptionValue>(
            OptionValue{static_cast<uint32_t>(kept.bytes.size()), kept.kind, kept.bytes.data()}));
        list[kept.key] = values.back().get();
    }
};

// ---------------------------------------------------------------------------

std::string to_hex(const uint8_t* bytes, size_t count) {
    std::string digits;
    char pair[3];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(pair, sizeof pair, "%02X", bytes[i]);
        digits += pair;
    }
    return digits;
}

const std::string kPaddingHex = "28BF4E5E4E758A4164004E56FFFA01082E2E00B6D0683E802F0CA9FE6453697A";

// A password as the handler pads it, in hexadecimal.
std::string padded_hex(const std::string& password) {
    const std::string characters = to_hex(reinterpret_cast<const uint8_t*>(password.data()),
                                           password.size());
    return characters + kPaddingHex.substr(0, 64 - characters.size());
}

constexpr uint32_t kFixedTicks = 0x12345678u;
const uint8_t kTakenOverId[16] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                                  0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};

class StandardSecurity : public ::testing::Test {
protected:
    void SetUp() override {
        memoryFile = MemoryFile{};
        reportedCodes.clear();
        set_error_callback(record_error);
        platform_fix_tick_count(true, kFixedTicks);
        session->io = &kMemoryIo;
        session->fileHandle = 1;
        session->options = &options.list;
        std::snprintf(session->fileName, sizeof session->fileName, "%s", "C:\\out\\test.pdf");
        session->header.biBitCount = 24;
        session->header.biWidth = 100;
        session->header.biHeight = 50;
    }

    void TearDown() override {
        platform_free(session->streamBuffer);
        platform_fix_tick_count(false, 0);
        set_error_callback(nullptr);
    }

    void use(const std::vector<OptionEntry>& entries) {
        for (const OptionEntry& entry : entries) options.add(entry);
    }

    // Keys as an export appending to an earlier file with this identifier gets.
    void set_up_with_taken_over_id() {
        std::memcpy(session->fileId1, kTakenOverId, sizeof kTakenOverId);
        ASSERT_TRUE(setup_security(*session));
    }

    std::unique_ptr<ExportSession> session = std::make_unique<ExportSession>();
    Options options;
};

// ---------------------------------------------------------------------------
// Options: strength, owner and user password.

struct StrengthCase {
    const char* name;
    std::vector<OptionEntry> options;
    int32_t keyLength;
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
        {"128 not a text", {number("ENCRYPT_128", 7)}, 0, ""},
        {"128 not a text, 40 given", {number("ENCRYPT_128", 7), text("ENCRYPT_40", "x")}, 5, "x"},
        {"40 empty: padding as owner", {text("ENCRYPT_40", "")}, 5, ""},
        {"32 characters", {text("ENCRYPT_128", chars32)}, 16, chars32},
        {"33 characters is absent", {text("ENCRYPT_40", chars33)}, 0, ""},
        {"33 characters, 40 given", {text("ENCRYPT_128", chars33), text("ENCRYPT_40", "y")}, 5, "y"},
        {"descriptor is absent", {descriptor}, 0, ""},
        {"key in small letters", {text("encrypt_128", "abc")}, 0, ""},
    };
    for (const StrengthCase& test : cases) {
        SCOPED_TRACE(test.name);
        Options local;
        for (const OptionEntry& entry : test.options) local.add(entry);
        auto fresh = std::make_unique<ExportSession>();
        fresh->options = &local.list;
        EXPECT_EQ(read_security_options(*fresh), test.keyLength > 0);
        EXPECT_EQ(fresh->keyLength, test.keyLength);
        if (test.keyLength > 0) {
            EXPECT_EQ(to_hex(fresh->ownerPassword, 32), padded_hex(test.ownerPassword));
        }
    }
}

TEST_F(StandardSecurity, WithoutEncryptionUserPasswordAndPermissionsAreLeftAlone) {
    use({text("ENCRYPT_USER", "user"), withheld("PDF_PRINT")});
    session->permissions = 12345;
    std::memset(session->userPassword, 'u', sizeof session->userPassword);
    EXPECT_FALSE(read_security_options(*session));
    EXPECT_EQ(session->keyLength, 0);
    EXPECT_EQ(session->permissions, 12345);
    EXPECT_EQ(session->userPassword[0], 'u');
    EXPECT_EQ(session->userPassword[32], 'u');
}

TEST_F(StandardSecurity, UserPasswordIsPaddedOrEmpty) {
    const std::string chars32(32, 'u');
    const std::vector<std::pair<std::vector<OptionEntry>, std::string>> cases = {
        {{}, ""},
        {{text("ENCRYPT_USER", "user")}, "user"},
        {{text("ENCRYPT_USER", chars32)}, chars32},
        {{text("ENCRYPT_USER", chars32 + "u")}, ""},
        {{number("ENCRYPT_USER", 0x41414141)}, ""},
    };
    for (const auto& [entries, expected] : cases) {
        SCOPED_TRACE(expected);
        Options local;
        local.add(text("ENCRYPT_40", "owner"));
        for (const OptionEntry& entry : entries) local.add(entry);
        auto fresh = std::make_unique<ExportSession>();
        fresh->options = &local.list;
        ASSERT_TRUE(read_security_options(*fresh));
        EXPECT_EQ(to_hex(fresh->userPassword, 32), padded_hex(expected));
    }
}

struct PermissionCase {
    const char* name;
    std::vector<OptionEntry> options;
    int32_t permissions;
};

TEST_F(StandardSecurity, PermissionValueFollowsTheOffSwitches) {
    const std::vector<PermissionCase> cases = {
        {"all granted", {}, -196},
        {"none granted",
         {withheld("PDF_PRINT"), withheld("PDF_MODIFY"), withheld("PDF_COPY"),
          withheld("PDF_FORM_FIELDS")},
         -256},
        {"printing alone",
         {withheld("PDF_MODIFY"), withheld("PDF_COPY"), withheld("PDF_FORM_FIELDS")},
         -252},
        {"print withheld", {withheld("PDF_PRINT")}, -200},
        {"modify withheld", {withheld("PDF_MODIFY")}, -204},
        {"copy withheld", {withheld("PDF_COPY")}, -212},
        {"form fields withheld", {withheld("PDF_FORM_FIELDS")}, -228},
        {"off in small letters", {text("PDF_PRINT", "off")}, -200},
        {"off in mixed letters", {text("PDF_PRINT", "oFf")}, -200},
        {"other short text grants", {text("PDF_PRINT", "NO")}, -196},
        {"ON grants", {text("PDF_PRINT", "ON")}, -196},
        {"longer text does not fit", {text("PDF_PRINT", "OFFX")}, -196},
        {"non-zero flag withholds", {flag("PDF_PRINT", 1)}, -200},
        {"high-byte flag withholds", {flag("PDF_PRINT", 0x01000000)}, -200},
        {"zero flag grants", {flag("PDF_PRINT", 0)}, -196},
        {"one-byte flag withholds", {{"PDF_PRINT", VRXDL_KIND_FLAG, {1}}}, -200},
        {"number without flag bit grants", {number("PDF_PRINT", 1)}, -196},
    };
    for (const PermissionCase& test : cases) {
        SCOPED_TRACE(test.name);
        Options local;
        local.add(text("ENCRYPT_40", "owner"));
        for (const OptionEntry& entry : test.options) local.add(entry);
        auto fresh = std::make_unique<ExportSession>();
        fresh->options = &local.list;
        ASSERT_TRUE(read_security_options(*fresh));
        EXPECT_EQ(fresh->permissions, test.permissions);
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
        std::memset(session->fileId1, 0, sizeof session->fileId1);
        session->header.biBitCount = test.bitCount;
        session->header.biWidth = test.width;
        session->header.biHeight = test.height;
        ASSERT_TRUE(make_file_id(*session));
        EXPECT_EQ(to_hex(session->fileId2, 16), test.digest);
        EXPECT_EQ(to_hex(session->fileId1, 16), test.digest);
    }
}

TEST_F(StandardSecurity, TakenOverIdentifierIsKeptUnlessItStartsWithTwoZeros) {
    std::memcpy(session->fileId1, kTakenOverId, 16);
    ASSERT_TRUE(make_file_id(*session));
    EXPECT_EQ(to_hex(session->fileId1, 16), to_hex(kTakenOverId, 16));
    EXPECT_EQ(to_hex(session->fileId2, 16), "41A28D6C7CFD38F7CC69E9DEDDC43162");

    uint8_t startsWithZeros[16] = {0, 0, 0xFF, 0xFF};
    std::memcpy(session->fileId1, startsWithZeros, 16);
    ASSERT_TRUE(make_file_id(*session));
    EXPECT_EQ(to_hex(session->fileId1, 16), "41A28D6C7CFD38F7CC69E9DEDDC43162");

    uint8_t secondByteSet[16] = {0, 1};
    std::memcpy(session->fileId1, secondByteSet, 16);
    ASSERT_TRUE(make_file_id(*session));
    EXPECT_EQ(to_hex(session->fileId1, 16), to_hex(secondByteSet, 16));
}

TEST_F(StandardSecurity, ExportsAtDifferentTicksGetDifferentIdentifiers) {
    ASSERT_TRUE(setup_security(*session));
    const std::string first = to_hex(session->fileId2, 16);

    auto later = std::make_unique<ExportSession>();
    *later = *session;
    std::memset(later->fileId1, 0, 16);
    platform_fix_tick_count(true, kFixedTicks + 1);
    ASSERT_TRUE(setup_security(*later));
    EXPECT_NE(to_hex(later->fileId2, 16), first);
    EXPECT_NE(to_hex(later->fileId1, 16), first);
}

TEST_F(StandardSecurity, UnencryptedExportStillGetsAnIdentifierAndNoKeys) {
    ASSERT_TRUE(setup_security(*session));
    EXPECT_EQ(session->keyLength, 0);
    EXPECT_EQ(to_hex(session->fileId1, 16), "41A28D6C7CFD38F7CC69E9DEDDC43162");
    EXPECT_EQ(to_hex(session->ownerKey, 32), std::string(64, '0'));
    EXPECT_EQ(to_hex(session->userKey, 32), std::string(64, '0'));
    EXPECT_EQ(session->streamBuffer, nullptr);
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
         {text("ENCRYPT_40", "owner"), text("ENCRYPT_USER", "user")}, 5, -196,
         "94E8094419662A774442FB072E3D9F19E9D130EC09A4D0061E78FE920F7AB62F",
         "33180CF3522D5ECDD0B1102B2CA2FCB724BB722159D7A42F904233E9DDB90BFB",
         "AF44C4E87DBA533A2E24BC1D099E11C1", "62404319F06652965475", "589B59A9A5",
         "AC22B46CCBD36CED9822"},
        {"128-bit without user password, printing alone",
         {text("ENCRYPT_128", "secret owner"), withheld("PDF_MODIFY"), withheld("PDF_COPY"),
          withheld("PDF_FORM_FIELDS")},
         16, -252, "D9611AE11BDB5C2F1008E81BE59E3E3A4DF9D9FD01BE8A7CDD5011AC1DA975CE",
         "AB2765641B37BDB2446B1AF10485578328BF4E5E4E758A4164004E56FFFA0108",
         "128B4E925EAE6E7DA4F79ACB91CFCA8E", "89AAA8331107C0F86902095E0C003F5E", "9F8349194A",
         "ED72BBA0CB3675CE2A4BBC2BD61963B6"},
        {"128-bit with user password",
         {text("ENCRYPT_128", "owner"), text("ENCRYPT_USER", "user")}, 16, -196,
         "0BA3835F88F90388E74E54584125CE142BE0DE24C6B0D37746E075B891756671",
         "097F6D733BD8283BA88E83A693E067CF28BF4E5E4E758A4164004E56FFFA0108",
         "3E5988C84FD5F2EBA1F3F2694A0CD2B2", "8D68745F55F05E1C8928C38216936E27", "8F185CFD62",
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
        fresh->options = &local.list;
        std::memcpy(fresh->fileId1, kTakenOverId, 16);
        ASSERT_TRUE(setup_security(*fresh));

        EXPECT_EQ(fresh->keyLength, test.keyLength);
        EXPECT_EQ(fresh->permissions, test.permissions);
        EXPECT_EQ(to_hex(fresh->fileId1, 16), to_hex(kTakenOverId, 16));
        EXPECT_EQ(to_hex(fresh->ownerKey, 32), test.ownerKey);
        EXPECT_EQ(to_hex(fresh->userKey, 32), test.userKey);
        EXPECT_EQ(to_hex(fresh->encryptionKey, 16), test.fileKey);

        uint8_t key[16];
        const size_t length = object_key(*fresh, 1, key);
        EXPECT_EQ(length, test.keyLength == 5 ? 10u : 16u);
        EXPECT_EQ(to_hex(key, length), test.objectKey1);
        EXPECT_EQ(to_hex(key, object_key(*fresh, 0x123456, key)), test.objectKey123456);
        // Only the three low bytes of the object number enter the key.
        EXPECT_EQ(to_hex(key, object_key(*fresh, 0x7F123456, key)), test.objectKey123456);

        uint8_t hello[5] = {'H', 'e', 'l', 'l', 'o'};
        encrypt_for_object(*fresh, 1, hello, sizeof hello);
        EXPECT_EQ(to_hex(hello, sizeof hello), test.hello1);
    }
}

TEST_F(StandardSecurity, SameBytesEncryptDifferentlyForDifferentObjects) {
    use({text("ENCRYPT_40", "owner")});
    set_up_with_taken_over_id();
    std::vector<uint8_t> first(64, 'x');
    std::vector<uint8_t> second = first;
    encrypt_for_object(*session, 4, first.data(), first.size());
    encrypt_for_object(*session, 5, second.data(), second.size());
    EXPECT_NE(first, second);
    EXPECT_NE(first, std::vector<uint8_t>(64, 'x'));
    // RC4 is its own inverse under the same object key.
    encrypt_for_object(*session, 4, first.data(), first.size());
    EXPECT_EQ(first, std::vector<uint8_t>(64, 'x'));
}

TEST_F(StandardSecurity, NothingIsEncryptedWithoutAKey) {
    uint8_t data[4] = {1, 2, 3, 4};
    encrypt_for_object(*session, 1, data, sizeof data);
    EXPECT_EQ(to_hex(data, 4), "01020304");
    uint8_t key[16];
    EXPECT_EQ(object_key(*session, 1, key), 0u);
}

// ---------------------------------------------------------------------------
// Strings and streams as the output primitives write them.

TEST_F(StandardSecurity, StringsBecomeHexCiphertextUnderTheCurrentObjectKey) {
    use({text("ENCRYPT_40", "owner"), text("ENCRYPT_USER", "user")});
    set_up_with_taken_over_id();
    session->objectCount = 1;
    ASSERT_TRUE(write_pdf_text(*session, "Hello"));
    // An update of a file of /Size 10: the second object is number 12.
    session->prevSize = 10;
    session->objectCount = 2;
    ASSERT_TRUE(write_pdf_text(*session, "Hello"));
    EXPECT_EQ(written_text(), "<589B59A9A5><B17F38454A>");
}

TEST_F(StandardSecurity, HeldStreamIsEncryptedAndWrittenAtTheEndInOneCall) {
    use({text("ENCRYPT_128", "owner"), text("ENCRYPT_USER", "user")});
    set_up_with_taken_over_id();
    memory_write(1, "earlier bytes", 13);
    memory_seek(1, 0, VRXDL_SEEK_SET);
    memoryFile.writeCalls = 0;

    const std::string content = "q\r100 0 0 50 0 0 cm\r/Im0 Do\rQ";
    const auto* bytes = reinterpret_cast<const uint8_t*>(content.data());
    // Arrives in pieces, as an encoder delivers it.
    for (size_t at = 0; at < content.size(); at += 7) {
        const auto piece = static_cast<int32_t>(std::min<size_t>(7, content.size() - at));
        ASSERT_EQ(write_stream_bytes(*session, bytes + at, piece), piece);
    }
    EXPECT_EQ(memoryFile.writeCalls, 0);
    EXPECT_EQ(session->streamBufferLength, static_cast<int32_t>(content.size()));

    session->objectCount = 5;
    ASSERT_TRUE(flush_encrypted_stream(*session));
    EXPECT_EQ(memoryFile.writeCalls, 1);
    EXPECT_EQ(memoryFile.seekEndCalls, 1);
    // python3: RC4 under the object key of object 5 (128-bit case above).
    EXPECT_EQ(written_text().substr(0, 13), "earlier bytes");
    EXPECT_EQ(to_hex(memoryFile.bytes.data() + 13, memoryFile.bytes.size() - 13),
              "9A0507344665EB9C370AF449B478AA2CE5B245819DFBF4FCC5500E71CB");
    EXPECT_EQ(session->streamBuffer, nullptr);
    EXPECT_EQ(session->streamBufferLength, 0);
    EXPECT_EQ(session->streamBufferCapacity, 0u);
}

TEST_F(StandardSecurity, LargeHeldStreamRoundTrips) {
    use({text("ENCRYPT_40", "owner")});
    set_up_with_taken_over_id();
    std::vector<uint8_t> data(300000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + i / 256);
    for (size_t at = 0; at < data.size(); at += 1000)
        ASSERT_EQ(write_stream_bytes(*session, data.data() + at, 1000), 1000);
    session->objectCount = 9;
    ASSERT_TRUE(flush_encrypted_stream(*session));
    EXPECT_EQ(memoryFile.writeCalls, 1);
    ASSERT_EQ(memoryFile.bytes.size(), data.size());
    EXPECT_NE(memoryFile.bytes, data);

    uint8_t key[16];
    Rc4State state;
    rc4_key_schedule(state, key, static_cast<int32_t>(object_key(*session, 9, key)));
    rc4_crypt(state, memoryFile.bytes.data(), static_cast<int32_t>(memoryFile.bytes.size()));
    EXPECT_EQ(memoryFile.bytes, data);
}

TEST_F(StandardSecurity, EmptyStreamFlushesNothing) {
    use({text("ENCRYPT_40", "owner")});
    set_up_with_taken_over_id();
    EXPECT_TRUE(flush_encrypted_stream(*session));
    EXPECT_EQ(memoryFile.writeCalls, 0);
    EXPECT_EQ(memoryFile.seekEndCalls, 0);

    session->keyLength = 0;
    EXPECT_TRUE(flush_encrypted_stream(*session));
    EXPECT_EQ(memoryFile.writeCalls, 0);
}

TEST_F(StandardSecurity, ShortStreamWriteFailsAndStillReleasesTheBuffer) {
    use({text("ENCRYPT_40", "owner")});
    set_up_with_taken_over_id();
    const uint8_t bytes[100] = {};
    ASSERT_EQ(write_stream_bytes(*session, bytes, 100), 100);
    memoryFile.writeLimit = 99;
    EXPECT_FALSE(flush_encrypted_stream(*session));
    EXPECT_EQ(session->streamBuffer, nullptr);
    EXPECT_EQ(session->streamBufferLength, 0);
    EXPECT_EQ(session->streamBufferCapacity, 0u);
    // The caller reports; the flush itself does not.
    EXPECT_TRUE(reportedCodes.empty());
}

// ---------------------------------------------------------------------------
// Encryption dictionary.

TEST_F(StandardSecurity, EncryptionDictionaryFor40BitKeys) {
    use({text("ENCRYPT_40", "owner"), text("ENCRYPT_USER", "user")});
    set_up_with_taken_over_id();
    ASSERT_TRUE(write_encrypt_dictionary(*session));
    EXPECT_EQ(written_text(),
              "<<\r/Filter /Standard /V 1 /R 2\r/Length 40\r/P -196\r"
              "/O <94E8094419662A774442FB072E3D9F19E9D130EC09A4D0061E78FE920F7AB62F>\r"
              "/U <33180CF3522D5ECDD0B1102B2CA2FCB724BB722159D7A42F904233E9DDB90BFB>\r"
              ">>\rendobj\r");
}

TEST_F(StandardSecurity, EncryptionDictionaryFor128BitKeys) {
    use({text("ENCRYPT_128", "secret owner"), withheld("PDF_MODIFY"), withheld("PDF_COPY"),
         withheld("PDF_FORM_FIELDS")});
    set_up_with_taken_over_id();
    ASSERT_TRUE(write_encrypt_dictionary(*session));
    EXPECT_EQ(written_text(),
              "<<\r/Filter /Standard /V 2 /R 3\r/Length 128\r/P -252\r"
              "/O <D9611AE11BDB5C2F1008E81BE59E3E3A4DF9D9FD01BE8A7CDD5011AC1DA975CE>\r"
              "/U <AB2765641B37BDB2446B1AF10485578328BF4E5E4E758A4164004E56FFFA0108>\r"
              ">>\rendobj\r");
}

TEST_F(StandardSecurity, ShortWriteInTheDictionaryIsReported) {
    use({text("ENCRYPT_40", "owner")});
    set_up_with_taken_over_id();
    // Each limit lands in a different piece: the first line, the /P line, the
    // /O string, the text between the keys and the /U string.
    for (const int32_t limit : {2, 40, 60, 121, 150}) {
        SCOPED_TRACE(limit);
        memoryFile = MemoryFile{};
        reportedCodes.clear();
        memoryFile.budget = limit;
        EXPECT_FALSE(write_encrypt_dictionary(*session));
        EXPECT_EQ(reportedCodes, std::vector<int32_t>{VRXDL_ERR_WRITE});
        EXPECT_EQ(memoryFile.bytes.size(), static_cast<size_t>(limit));
    }
}

}  // namespace
