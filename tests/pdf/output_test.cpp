// The output primitives: exact bytes, object numbering and how a short write is
// reported.
#include <gtest/gtest.h>

#include "core/platform_test_controls.h"
#include "pdf/encryption.h"
#include "pdf/output.h"
#include "test_support.h"

using namespace testing_support;

namespace {

BITMAPINFOHEADER small_header() {
    BITMAPINFOHEADER header{};
    header.biSize = 40;
    header.biWidth = 4;
    header.biHeight = 2;
    header.biBitCount = 8;
    return header;
}

class OutputTest : public ::testing::Test {
protected:
    void SetUp() override {
        session = memory_session(small_header());
        host::take_errors();
        PluginInfo info{0, host::record_error};
        VRXDLget_ext(&info);  // the static library's own callback slot
    }
    void TearDown() override {
        PluginInfo info{0, nullptr};
        VRXDLget_ext(&info);
    }
    const std::string& written() { return memory_file().bytes; }
    std::unique_ptr<ExportSession> session;
};

TEST_F(OutputTest, FormattedTextIsCutToItsCapacity) {
    EXPECT_TRUE(write_formatted(*session, "%s", 5, "0123456789"));
    EXPECT_TRUE(write_formatted(*session, "/Count %lu\r", kLineCapacity, 7UL));
    EXPECT_EQ(written(), "01234/Count 7\r");
}

TEST_F(OutputTest, LiteralStringsEscapeWhatWouldChangeTheSyntax) {
    EXPECT_TRUE(write_pdf_text(*session, "a(b)c\\d\re"));
    EXPECT_EQ(written(), "(a\\(b\\)c\\\\d\\re)");
}

TEST_F(OutputTest, HexStringsAreUppercaseInOneWrite) {
    const uint8_t bytes[] = {0x00, 0xAB, 0x0F, 0xF0};
    EXPECT_TRUE(write_hex_string(*session, bytes, sizeof bytes));
    EXPECT_EQ(written(), "<00AB0FF0>");
    EXPECT_EQ(memory_file().writes, 1);
}

TEST_F(OutputTest, ObjectsAreNumberedAfterTheExistingFile) {
    ASSERT_TRUE(write_text(*session, "%PDF-1.3\r"));
    ASSERT_TRUE(begin_object(*session));
    ASSERT_TRUE(write_text(*session, "x\r"));
    session->objects.prevSize = 10;
    ASSERT_TRUE(begin_object(*session));
    EXPECT_EQ(written(), "%PDF-1.3\r1 0 obj\rx\r12 0 obj\r");
    EXPECT_EQ(session->objects.objectCount, 2);
    EXPECT_EQ(session->objects.xrefOffsets[0], 9u);
    EXPECT_EQ(session->objects.xrefOffsets[1], 19u);
}

TEST_F(OutputTest, TheObjectTableNeverOverflows) {
    session->objects.objectCount = kMaxObjects;
    EXPECT_FALSE(begin_object(*session));
    EXPECT_EQ(session->objects.objectCount, kMaxObjects);
    const auto errors = host::take_errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, VRXDL_ERR_WRITE);
}

TEST_F(OutputTest, AFailedWriteIsReportedOnceWithTheSession) {
    struct Fault {
        bool shortWrite, returnMore;
    };
    for (const Fault fault : {Fault{false, false}, Fault{true, false}, Fault{false, true}}) {
        session = memory_session(small_header());
        memory_file().failWrite = 1;
        memory_file().shortWrite = fault.shortWrite;
        memory_file().returnMore = fault.returnMore;
        EXPECT_FALSE(write_text(*session, "endobj\r"));
        const auto errors = host::take_errors();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].code, VRXDL_ERR_WRITE);
        EXPECT_EQ(errors[0].tag, "VRGXTIF.DEL");
        EXPECT_EQ(errors[0].datum, session.get());
    }
}

TEST_F(OutputTest, EncryptedStreamDataIsWrittenAsItComesThroughOneFixedBuffer) {
    session->security.keyLength = 5;
    choose_output_stage(*session);
    std::string data(10000, 'x');
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(write_stream_bytes(*session, reinterpret_cast<const uint8_t*>(data.data()), 100),
                  100);
    EXPECT_EQ(written().size(), 10000u);
    EXPECT_NE(written(), data);
    const size_t capacity = session->output.streamBufferCapacity;
    ASSERT_EQ(write_stream_bytes(*session, reinterpret_cast<const uint8_t*>(data.data()), 10000),
              10000);
    EXPECT_EQ(session->output.streamBufferCapacity, capacity);
    EXPECT_EQ(session->output.streamTaken, 20000);
    EXPECT_TRUE(end_stream_data(*session));
    EXPECT_FALSE(session->output.streamOpen);
    platform_free(session->output.streamBuffer);
}

TEST_F(OutputTest, EncryptedStreamWithoutItsBufferTakesNothing) {
    session->security.keyLength = 5;
    choose_output_stage(*session);
    const uint8_t byte = 1;
    platform_fail_allocations_after(0);
    EXPECT_EQ(write_stream_bytes(*session, &byte, 1), 0);
    platform_fail_allocations_after(-1);
    EXPECT_TRUE(session->output.writeFailed);
    EXPECT_TRUE(written().empty());
}

}  // namespace
