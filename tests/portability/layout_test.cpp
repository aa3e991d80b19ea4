// The records a 32-bit host hands over, built as raw bytes at their documented
// offsets rather than through vrxdl.h, so that a header change that moved a
// field fails here.
#include <gtest/gtest.h>

#include <cstring>

#include "test_support.h"

using namespace testing_support;

namespace {

template <typename T>
void put(std::vector<uint8_t>& record, size_t offset, T value) {
    static_assert(sizeof(T) == 4 || sizeof(T) == 2);
    std::memcpy(record.data() + offset, &value, sizeof value);
}

uint32_t get32(const std::vector<uint8_t>& record, size_t offset) {
    uint32_t value = 0;
    std::memcpy(&value, record.data() + offset, 4);
    return value;
}

uint32_t address(const void* pointer) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
}

int32_t reportedCode = 0;
void remember_error(void*, int32_t code, const char*, void*) {
    reportedCode = code;
}

int32_t progressCalls = 0;
int32_t count_progress(int32_t, int32_t, uintptr_t userData) {
    EXPECT_EQ(userData, 0x5151u);
    ++progressCalls;
    return 0;
}

TEST(Layout32, RecordsAtTheirOffsets) {
    const host::Plugin& p = plugin();
    ASSERT_TRUE(p.loaded());

    // PluginInfo: flags at 0, callback at 4.
    std::vector<uint8_t> info(8, 0xAA);
    put(info, 4, address(reinterpret_cast<void*>(&remember_error)));
    p.get_ext(reinterpret_cast<PluginInfo*>(info.data()));
    EXPECT_EQ(get32(info, 0), 252u);

    // A 16-bit image is refused with code 5 through the callback read at 4.
    std::vector<uint8_t> bitmap(40 + 4 * 256, 0);
    put(bitmap, 0, 40u);
    put(bitmap, 4, int32_t{8});     // biWidth
    put(bitmap, 8, int32_t{3});     // biHeight
    put(bitmap, 12, uint16_t{1});   // biPlanes
    put(bitmap, 14, uint16_t{16});  // biBitCount
    put(bitmap, 32, 256u);          // biClrUsed
    TempDir dir;
    const std::string path = dir.file("raw.pdf");
    EXPECT_EQ(p.begin_write(path.c_str(), host::posix_io(), "raw.pdf",
                            reinterpret_cast<BITMAPINFO*>(bitmap.data()), nullptr, 0),
              nullptr);
    EXPECT_EQ(reportedCode, VRXDL_ERR_DEPTH);

    // HostIo: five callbacks at 0, 4, 8, 12, 16.
    const HostIo* posix = host::posix_io();
    std::vector<uint8_t> io(20);
    put(io, 0, address(reinterpret_cast<void*>(posix->open)));
    put(io, 4, address(reinterpret_cast<void*>(posix->close)));
    put(io, 8, address(reinterpret_cast<void*>(posix->read)));
    put(io, 12, address(reinterpret_cast<void*>(posix->write)));
    put(io, 16, address(reinterpret_cast<void*>(posix->seek)));

    // An option value: length at 0, kind at 4, data at 8.
    static uint8_t flate[] = "FLATE";
    std::vector<uint8_t> value(12);
    put(value, 0, 6u);
    put(value, 4, 0x100u);
    put(value, 8, address(flate));
    OptionList options;
    options["PDF_COMPRESS"] = reinterpret_cast<OptionValue*>(value.data());

    put(bitmap, 14, uint16_t{8});
    put(bitmap, 24, int32_t{3780});  // biXPelsPerMeter: 96 dpi
    put(bitmap, 28, int32_t{3780});
    void* session =
        p.begin_write(path.c_str(), reinterpret_cast<const HostIo*>(io.data()), "raw.pdf",
                      reinterpret_cast<BITMAPINFO*>(bitmap.data()), &options, 0);
    ASSERT_NE(session, nullptr);

    // ProgressRecord: done 4, total 8, step 16, pending 20, userData 24, callback 28.
    std::vector<uint8_t> progress(32, 0);
    put(progress, 8, int32_t{24});
    put(progress, 16, int32_t{1});
    put(progress, 24, 0x5151u);
    put(progress, 28, address(reinterpret_cast<void*>(&count_progress)));
    std::vector<uint8_t> rows(8 * 3, 7);
    EXPECT_EQ(p.write_block(session, 3, 8, rows.data(),
                            reinterpret_cast<ProgressRecord*>(progress.data())),
              VRXDL_DONE);
    EXPECT_EQ(progressCalls, 3);
    EXPECT_EQ(get32(progress, 4), 24u);
    EXPECT_EQ(get32(progress, 20), 0u);

    // ExportResult: only the length at 12 is written.
    std::vector<uint8_t> result(16, 0xAA);
    EXPECT_EQ(p.end_write(session, reinterpret_cast<ExportResult*>(result.data())), VRXDL_DONE);
    const std::string written = read_file(path);
    EXPECT_EQ(get32(result, 12), written.size());
    for (size_t i = 0; i < 12; ++i) EXPECT_EQ(result[i], 0xAA);
    EXPECT_NE(written.find("/Filter /FlateDecode"), std::string::npos);
    EXPECT_NE(written.find("/MediaBox [0 0 6 2]"), std::string::npos);

    PluginInfo restore{0, host::record_error};
    p.get_ext(&restore);
}

}  // namespace
