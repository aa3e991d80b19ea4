// The encrypting output stage: strings as hexadecimal ciphertext under the
// current object's key, stream data encrypted and written as it comes, and the
// encryption dictionary.
#include "pdf/encryption.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/host_report.h"
#include "core/platform_test_controls.h"
#include "pdf/output.h"
#include "security/rc4.h"
#include "security/standard_security.h"
#include "test_support.h"

namespace {

using namespace testing_support;

constexpr uint32_t kFixedTicks = 0x12345678u;
const uint8_t kTakenOverId[16] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                                  0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};

const uint8_t* written() {
    return reinterpret_cast<const uint8_t*>(memory_file().bytes.data());
}

// An export with the security set-up done and its output stage chosen, as the
// entry point leaves it, writing to the memory file.
class EncryptionStage : public ::testing::Test {
protected:
    void SetUp() override {
        host::take_errors();
        set_error_callback(host::record_error);
        platform_fix_tick_count(true, kFixedTicks);
        std::snprintf(session->fileName, sizeof session->fileName, "%s", "C:\\out\\test.pdf");
    }

    void TearDown() override {
        platform_free(session->output.streamBuffer);
        platform_fix_tick_count(false, 0);
        set_error_callback(nullptr);
    }

    void use(std::initializer_list<std::pair<const char*, const char*>> texts) {
        for (const auto& [key, value] : texts) options.text(key, value);
    }

    // Keys as an export appending to an earlier file with this identifier gets.
    void set_up_with_taken_over_id() {
        std::memcpy(session->security.fileId1, kTakenOverId, sizeof kTakenOverId);
        ASSERT_TRUE(setup_security(*session));
        choose_output_stage(*session);
    }

    host::Options options;
    std::unique_ptr<ExportSession> session = memory_session(header_of(100, 50, 24), options.list());
};

TEST_F(EncryptionStage, StringsBecomeHexCiphertextUnderTheCurrentObjectKey) {
    use({{"ENCRYPT_40", "owner"}, {"ENCRYPT_USER", "user"}});
    set_up_with_taken_over_id();
    session->objects.objectCount = 1;
    ASSERT_TRUE(write_pdf_text(*session, "Hello"));
    // An update of a file of /Size 10: the second object is number 12.
    session->objects.prevSize = 10;
    session->objects.objectCount = 2;
    ASSERT_TRUE(write_pdf_text(*session, "Hello"));
    EXPECT_EQ(memory_file().bytes, "<589B59A9A5><B17F38454A>");
}

TEST_F(EncryptionStage, StreamIsEncryptedAsItComesBehindTheFileUnderItsObjectKey) {
    use({{"ENCRYPT_128", "owner"}, {"ENCRYPT_USER", "user"}});
    set_up_with_taken_over_id();
    ASSERT_EQ(memory_io()->write(1, "earlier bytes", 13), 13);
    memory_io()->seek(1, 0, VRXDL_SEEK_SET);
    memory_file().writes = 0;

    session->objects.objectCount = 5;
    const std::string content = "q\r100 0 0 50 0 0 cm\r/Im0 Do\rQ";
    const auto* bytes = reinterpret_cast<const uint8_t*>(content.data());
    // Arrives in pieces, as an encoder delivers it; each piece reaches the file.
    long pieces = 0;
    for (size_t at = 0; at < content.size(); at += 7, ++pieces) {
        const auto piece = static_cast<int32_t>(std::min<size_t>(7, content.size() - at));
        ASSERT_EQ(write_stream_bytes(*session, bytes + at, piece), piece);
    }
    EXPECT_EQ(memory_file().writes, pieces);
    EXPECT_EQ(memory_file().seeksToEnd, 1);
    // Positions within the stream are the bytes taken.
    EXPECT_EQ(seek_stream_data(*session, 0, VRXDL_SEEK_END), static_cast<int64_t>(content.size()));
    EXPECT_EQ(seek_stream_data(*session, 3, VRXDL_SEEK_SET), 3);
    ASSERT_TRUE(flush_encrypted_stream(*session));
    EXPECT_EQ(memory_file().writes, pieces);
    // python3: RC4 under the object key of object 5 (128-bit case above).
    EXPECT_EQ(memory_file().bytes.substr(0, 13), "earlier bytes");
    EXPECT_EQ(to_hex(written() + 13, memory_file().bytes.size() - 13),
              "9A0507344665EB9C370AF449B478AA2CE5B245819DFBF4FCC5500E71CB");
    EXPECT_FALSE(session->output.streamOpen);
    EXPECT_EQ(session->output.streamTaken, 0);
}

TEST_F(EncryptionStage, LargeStreamRoundTripsWithOneKeystream) {
    use({{"ENCRYPT_40", "owner"}});
    set_up_with_taken_over_id();
    std::vector<uint8_t> data(300000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + i / 256);
    session->objects.objectCount = 9;
    ASSERT_EQ(write_stream_bytes(*session, data.data(), 1000), 1000);
    // A piece larger than the stage's buffer is cut, not held.
    ASSERT_EQ(write_stream_bytes(*session, data.data() + 1000, 200000), 200000);
    for (size_t at = 201000; at < data.size(); at += 1000)
        ASSERT_EQ(write_stream_bytes(*session, data.data() + at, 1000), 1000);
    ASSERT_TRUE(flush_encrypted_stream(*session));
    EXPECT_LE(session->output.streamBufferCapacity, 100000u);
    std::vector<uint8_t> file(written(), written() + memory_file().bytes.size());
    ASSERT_EQ(file.size(), data.size());
    EXPECT_NE(file, data);

    uint8_t key[16];
    Rc4State state;
    rc4_key_schedule(state, key, static_cast<int32_t>(object_key(session->security, 9, key)));
    rc4_crypt(state, file.data(), static_cast<int32_t>(file.size()));
    EXPECT_EQ(file, data);
}

TEST_F(EncryptionStage, EmptyStreamFlushesNothing) {
    use({{"ENCRYPT_40", "owner"}});
    set_up_with_taken_over_id();
    EXPECT_TRUE(flush_encrypted_stream(*session));
    EXPECT_EQ(memory_file().writes, 0);
    EXPECT_EQ(memory_file().seeksToEnd, 0);

    session->security.keyLength = 0;
    EXPECT_TRUE(flush_encrypted_stream(*session));
    EXPECT_EQ(memory_file().writes, 0);
}

TEST_F(EncryptionStage, ShortStreamWriteIsSeenAtOnceAndMarksTheFile) {
    use({{"ENCRYPT_40", "owner"}});
    set_up_with_taken_over_id();
    const uint8_t bytes[100] = {};
    memory_file().writeLimit = 99;
    EXPECT_EQ(write_stream_bytes(*session, bytes, 100), 0);
    EXPECT_TRUE(session->output.writeFailed);
    // The caller reports; the stage itself does not.
    EXPECT_TRUE(host::take_errors().empty());
    EXPECT_TRUE(flush_encrypted_stream(*session));
    EXPECT_FALSE(session->output.streamOpen);
}

// ---------------------------------------------------------------------------
// Encryption dictionary.

TEST_F(EncryptionStage, EncryptionDictionaryFor40BitKeys) {
    use({{"ENCRYPT_40", "owner"}, {"ENCRYPT_USER", "user"}});
    set_up_with_taken_over_id();
    ASSERT_TRUE(write_encrypt_dictionary(*session));
    EXPECT_EQ(memory_file().bytes,
              "<<\r/Filter /Standard /V 1 /R 2\r/Length 40\r/P -196\r"
              "/O <94E8094419662A774442FB072E3D9F19E9D130EC09A4D0061E78FE920F7AB62F>\r"
              "/U <33180CF3522D5ECDD0B1102B2CA2FCB724BB722159D7A42F904233E9DDB90BFB>\r"
              ">>\rendobj\r");
}

TEST_F(EncryptionStage, EncryptionDictionaryFor128BitKeys) {
    use({{"ENCRYPT_128", "secret owner"},
         {"PDF_MODIFY", "OFF"},
         {"PDF_COPY", "OFF"},
         {"PDF_FORM_FIELDS", "OFF"}});
    set_up_with_taken_over_id();
    ASSERT_TRUE(write_encrypt_dictionary(*session));
    EXPECT_EQ(memory_file().bytes,
              "<<\r/Filter /Standard /V 2 /R 3\r/Length 128\r/P -252\r"
              "/O <D9611AE11BDB5C2F1008E81BE59E3E3A4DF9D9FD01BE8A7CDD5011AC1DA975CE>\r"
              "/U <AB2765641B37BDB2446B1AF10485578328BF4E5E4E758A4164004E56FFFA0108>\r"
              ">>\rendobj\r");
}

TEST_F(EncryptionStage, ShortWriteInTheDictionaryIsReported) {
    use({{"ENCRYPT_40", "owner"}});
    set_up_with_taken_over_id();
    // Each limit lands in a different piece: the first line, the /P line, the
    // /O string, the text between the keys and the /U string.
    for (const int32_t limit : {2, 40, 60, 121, 150}) {
        SCOPED_TRACE(limit);
        memory_file() = MemoryFile{};
        host::take_errors();
        memory_file().budget = limit;
        EXPECT_FALSE(write_encrypt_dictionary(*session));
        EXPECT_EQ(codes(host::take_errors()), std::vector<int32_t>{VRXDL_ERR_WRITE});
        EXPECT_EQ(memory_file().bytes.size(), static_cast<size_t>(limit));
    }
}

}  // namespace
