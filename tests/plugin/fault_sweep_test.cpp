// Every write of an export failed in turn, or written one byte short: each run
// must end cleanly, report the failure, close the file once and never claim a
// complete file. Run in the sanitizer build, this also proves no leak and no
// access out of bounds on any failure path.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "core/platform_test_controls.h"
#include "encode/image_dictionary.h"
#include "image_files.h"
#include "test_support.h"

using namespace testing_support;

namespace {

struct SweepCase {
    const char* name;
    uint16_t bits;
    const char* compress;  // null: the depth's default
    const char* encrypt;   // null, "ENCRYPT_40" or "ENCRYPT_128"
    bool append;
    uint32_t flateThreads;  // 0: no FLATE_THREADS
    int carried = 0;        // components of a JPEG handed over as "JPEG_DATA"; 0: rows
    bool profile = false;   // an "ICC_PROFILE" of the page's colours
    bool alpha = false;     // "ALPHA_ROWS": a block of alpha rows behind each block
};

const SweepCase kCases[] = {
    {"bilevel_default", 1, nullptr, nullptr, false, 0},
    {"bilevel_flate_40", 1, "FLATE", "ENCRYPT_40", false, 0},
    {"bilevel_g3", 1, "CCITTFax3Decode", nullptr, false, 0},
    {"bilevel_rle_128", 1, "RunLengthDecode", "ENCRYPT_128", false, 0},
    {"nibble_flate", 4, nullptr, nullptr, false, 0},
    {"indexed_lzw_40", 8, "LZWDecode", "ENCRYPT_40", false, 0},
    {"indexed_flate_128_append", 8, nullptr, "ENCRYPT_128", true, 0},
    {"rgb_default", 24, nullptr, nullptr, false, 0},
    {"rgb_default_128", 24, nullptr, "ENCRYPT_128", false, 0},
    {"rgb_flate_append", 24, "FLATE", nullptr, true, 0},
    {"rgb_lzw_40_append", 24, "LZWDecode", "ENCRYPT_40", true, 0},
    {"rgb_flate_threads_append", 24, "FLATE", nullptr, true, 3},
    {"indexed_flate_threads_128", 8, nullptr, "ENCRYPT_128", false, 2},
    {"rgb_jpeg_carried_profile", 24, nullptr, nullptr, false, 0, 3, true},
    {"rgb_jpeg_carried_128_append", 24, nullptr, "ENCRYPT_128", true, 0, 3},
    {"gray_jpeg_carried_40", 8, nullptr, "ENCRYPT_40", false, 0, 1},
    {"rgb_profile_flate_40_append", 24, "FLATE", "ENCRYPT_40", true, 0, 0, true},
    {"rgb_alpha_flate_append", 24, "FLATE", nullptr, true, 0, 0, false, true},
    {"indexed_alpha_128_append", 8, nullptr, "ENCRYPT_128", true, 0, 0, false, true},
    {"rgb_alpha_dct_40", 24, nullptr, "ENCRYPT_40", false, 0, 0, false, true},
};

// A JPEG file of the image's size, as libjpeg writes it.
std::vector<uint8_t> jpeg_of(int32_t width, int32_t height, int components) {
    image_files::JpegFile jpeg;
    jpeg.width = static_cast<uint32_t>(width);
    jpeg.height = static_cast<uint32_t>(height);
    jpeg.components = components;
    jpeg.space = components == 3 ? JCS_RGB : JCS_GRAYSCALE;
    jpeg.quality = 80;
    for (size_t i = 0; i < static_cast<size_t>(width) * height * components; ++i)
        jpeg.pixels.push_back(static_cast<uint8_t>(i * 37));
    TempDir dir;
    std::string error;
    EXPECT_TRUE(image_files::write_jpeg_file(dir.file("page.jpg"), jpeg, error)) << error;
    const std::string bytes = read_file(dir.file("page.jpg"));
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// The header of an RGB profile without tags: all that the plug-in reads of one.
std::vector<uint8_t> rgb_profile_header() {
    std::vector<uint8_t> profile(132, 0);
    profile[3] = 132;
    std::memcpy(profile.data() + 16, "RGB ", 4);
    std::memcpy(profile.data() + 36, "acsp", 4);
    return profile;
}

void fill_options(const SweepCase& c, host::Options& options, const TestImage& image) {
    if (c.carried > 0) options.raw("JPEG_DATA", 0, jpeg_of(image.width, image.height, c.carried));
    if (c.profile) options.raw("ICC_PROFILE", 0, rgb_profile_header());
    if (c.compress) options.text("PDF_COMPRESS", c.compress);
    if (c.encrypt) options.text(c.encrypt, "owner").text("ENCRYPT_USER", "user");
    if (c.flateThreads > 0) options.number("FLATE_THREADS", c.flateThreads);
    if (c.alpha) options.flag("ALPHA_ROWS", 1);
    options.text("TITLE", "Sweep (1)");
}

// One export of the case, `blockRows` rows a block (0: one block), with its
// alpha rows behind each block when it has a mask.
host::ExportRun sweep_export(const SweepCase& c, const std::string& path, TestImage& image,
                             const host::Options& options, int32_t blockRows = 0) {
    if (!c.alpha) return export_image(plugin(), path, image, &options, blockRows);
    host::BitmapInfo bitmap(image.width, image.height, image.bits, image.colors, 0);
    const std::vector<uint8_t> rows =
        host::bottom_up(image.topDown, host::row_size(image.width, image.bits));
    std::vector<uint8_t> alpha(static_cast<size_t>(host::row_size(image.width, 8)) * image.height);
    for (size_t i = 0; i < alpha.size(); ++i) alpha[i] = static_cast<uint8_t>(i * 29);
    host::ExportRequest request;
    request.path = path;
    request.bitmap = &bitmap;
    request.rows = &rows;
    request.options = &options;
    request.blockRows = blockRows;
    request.alpha = &alpha;
    return host::run_export(plugin(), request);
}

class FaultSweep : public ::testing::TestWithParam<SweepCase> {
protected:
    void SetUp() override {
        host::clear_faults();
        host::take_errors();
    }
    void TearDown() override { host::clear_faults(); }

    // Puts the target in its starting state: absent, or holding one page.
    void reset_target() {
        if (GetParam().append)
            write_file(path, base);
        else
            unlink(path.c_str());
    }

    TempDir dir;
    std::string path = dir.file("sweep.pdf");
    std::string base;
};

TEST_P(FaultSweep, EveryWriteFails) {
    const SweepCase c = GetParam();
    TestImage image =
        random_image(37, 29, c.bits, c.bits == 24 ? 0 : (c.bits == 1 ? 2 : (1u << c.bits)), 3);
    host::Options options;
    fill_options(c, options, image);
    if (c.append) {
        unlink(path.c_str());
        ASSERT_EQ(sweep_export(c, path, image, options, 7).endResult, VRXDL_DONE);
        base = read_file(path);
    }
    reset_target();
    host::reset_io_counters();
    const host::ExportRun clean = sweep_export(c, path, image, options, 7);
    ASSERT_EQ(clean.endResult, VRXDL_DONE);
    const long writes = host::io_counters().writes;
    ASSERT_GT(writes, 20);
    host::take_errors();
    std::printf("%s: %ld writes, each failed and each one byte short\n", c.name, writes);

    long appendedAfterFailure = 0;
    for (const host::Fault fault : {host::Fault::Fail, host::Fault::Short}) {
        for (long k = 1; k <= writes; ++k) {
            SCOPED_TRACE("write " + std::to_string(k) +
                         (fault == host::Fault::Fail ? " fails" : " is short"));
            reset_target();
            host::reset_io_counters();
            host::inject_fault(host::Operation::Write, k, fault);
            const host::ExportRun run = sweep_export(c, path, image, options, 7);
            host::clear_faults();
            const host::IoCounters counters = host::io_counters();
            const auto reports = host::take_errors();

            // The host learns of it by a report, or (for the held encrypted image
            // stream, whose flush reports nothing) by the end's result.
            EXPECT_TRUE(!reports.empty() || (run.started && run.endResult != VRXDL_DONE));
            EXPECT_EQ(counters.closes, 1) << "the file is closed exactly once";
            EXPECT_EQ(host::open_handle_count(), 0u);
            if (run.started) {
                EXPECT_NE(run.endResult, VRXDL_DONE) << "a damaged file is never reported complete";
                if (run.endResult == VRXDL_FAILED) {
                    EXPECT_EQ(run.fileLength, 0u);
                }
            }
            if (c.append) {
                const std::string now = read_file(path);
                ASSERT_GE(now.size(), base.size());
                EXPECT_EQ(now.compare(0, base.size(), base), 0) << "the earlier pages stay intact";
            }
            // A failure after the export started, before its end: the file is
            // still ended, so a host that cannot cut it back can append to it.
            if (run.started && k <= clean.writesBeforeEnd) {
                host::take_errors();
                EXPECT_EQ(sweep_export(c, path, image, options, 7).endResult, VRXDL_DONE)
                    << "the damaged page left no tail to append to";
                ++appendedAfterFailure;
            }
            if (HasFailure()) return;
        }
    }
    std::printf("%s: %ld damaged files appended to afterwards\n", c.name, appendedAfterFailure);
}

// A position the host cannot tell (a failed seek, or one past what 32 bits
// hold) must never end in wrapped offsets: the export either fails or the
// file is sound.
TEST_P(FaultSweep, EverySeekFails) {
    const SweepCase c = GetParam();
    if (c.append) return;  // the append path's seeks are swept in the append tests
    TestImage image =
        random_image(17, 5, c.bits, c.bits == 24 ? 0 : (c.bits == 1 ? 2 : (1u << c.bits)), 8);
    host::Options options;
    fill_options(c, options, image);
    reset_target();
    host::reset_io_counters();
    ASSERT_EQ(sweep_export(c, path, image, options).endResult, VRXDL_DONE);
    const long seeks = host::io_counters().seeks;
    std::printf("%s: %ld seeks, each failed\n", c.name, seeks);
    for (long k = 1; k <= seeks; ++k) {
        SCOPED_TRACE("seek " + std::to_string(k) + " fails");
        reset_target();
        host::reset_io_counters();
        host::inject_fault(host::Operation::Seek, k, host::Fault::Fail);
        const host::ExportRun run = sweep_export(c, path, image, options);
        host::clear_faults();
        host::take_errors();
        EXPECT_EQ(host::io_counters().closes, 1);
        if (run.started && run.endResult == VRXDL_DONE) {
            const std::string password = c.encrypt ? " --password=user" : "";
            const CommandResult check = run_command("qpdf --check" + password + " '" + path + "'");
            EXPECT_EQ(check.status, 0) << check.output;
        }
        if (HasFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Configurations, FaultSweep, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SweepCase>& param) {
                             return std::string(param.param.name);
                         });

// Every allocation of the plug-in failed in turn, through the library's own
// entry points (the allocation counter is the calling thread's).
TEST(AllocationSweep, EveryAllocationFails) {
    PluginInfo info{0, host::record_error};
    VRXDLget_ext(&info);
    TempDir dir;
    const std::string path = dir.file("alloc.pdf");
    for (const SweepCase& c : kCases) {
        SCOPED_TRACE(c.name);
        TestImage image =
            random_image(23, 9, c.bits, c.bits == 24 ? 0 : (c.bits == 1 ? 2 : (1u << c.bits)), 4);
        host::Options options;
        fill_options(c, options, image);
        host::BitmapInfo bitmap(image.width, image.height, image.bits, image.colors);
        std::vector<uint8_t> rows =
            host::bottom_up(image.topDown, host::row_size(image.width, image.bits));
        const auto stride = static_cast<int32_t>(host::row_size(image.width, image.bits));
        std::vector<uint8_t> alpha(
            static_cast<size_t>(host::row_size(image.width, 8)) * image.height, 100);
        long allocations = -1;
        for (long k = 0;; ++k) {
            unlink(path.c_str());
            host::take_errors();
            host::reset_io_counters();
            platform_fail_allocations_after(-1);
            platform_fail_allocations_after(k);
            void* session = VRXDLbegin_write(path.c_str(), host::posix_io(), "alloc.pdf",
                                             bitmap.get(), options.list(), 0);
            int32_t end = -1;
            if (session != nullptr) {
                ProgressRecord progress{};
                VRXDLwrite_block(session, image.height, stride, rows.data(), &progress);
                if (c.alpha)
                    VRXDLwrite_block(session, image.height,
                                     static_cast<int32_t>(host::row_size(image.width, 8)),
                                     alpha.data(), &progress);
                ExportResult result{};
                end = VRXDLend_write(session, &result);
            }
            const long made = platform_allocation_count();
            platform_fail_allocations_after(-1);
            const auto reports = host::take_errors();
            if (k == 0) {
                EXPECT_EQ(session, nullptr);
                ASSERT_EQ(reports.size(), 2u);
                EXPECT_EQ(reports[0].code, VRXDL_ERR_MEMORY);
                EXPECT_EQ(reports[1].code, VRXDL_ERR_WRITE);
                EXPECT_EQ(host::io_counters().opens, 0);
            }
            EXPECT_EQ(host::open_handle_count(), 0u);
            if (end == VRXDL_DONE && made <= k) {
                allocations = made;  // no allocation was refused: the sweep is complete
                break;
            }
            // The host learns of it by the results; reports come where a write
            // or the session failed (a missing DCT row buffer is told by result 4).
            EXPECT_NE(end, VRXDL_DONE) << "allocation " << k << " refused, file reported complete";
            ASSERT_LT(k, 10000);
        }
        EXPECT_GT(allocations, 0);
        std::printf("%s: %ld allocations, each refused\n", c.name, allocations);
    }
    info.errorCallback = nullptr;
    VRXDLget_ext(&info);
}

}  // namespace

namespace {

// Every session goes back to the system wiped, whether its export ended, failed
// or never started: it held the passwords, their padded forms and the keys.
TEST(SessionWipe, EverySessionIsWipedBeforeItIsFreed) {
    TempDir dir;
    const std::string path = dir.file("wiped.pdf");
    host::Options encrypted;
    encrypted.text("ENCRYPT_128", "owner secret").text("ENCRYPT_USER", "user secret");
    TestImage image = random_image(19, 7, 8, 256, 5);
    platform_freed_sessions(true);
    // A complete export, then a refused one: the file is encrypted, the request
    // is not.
    EXPECT_EQ(export_image(linked_plugin(), path, image, &encrypted, 3).endResult, VRXDL_DONE);
    EXPECT_FALSE(export_image(linked_plugin(), path, image, nullptr, 3).started);
    // A failed write on the way.
    host::inject_fault(host::Operation::Write, 12, host::Fault::Fail);
    EXPECT_NE(export_image(linked_plugin(), path, image, &encrypted, 3).endResult, VRXDL_DONE);
    host::clear_faults();
    host::take_errors();
    const FreedSessions freed = platform_freed_sessions(true);
    EXPECT_EQ(freed.freed, 3);
    EXPECT_EQ(freed.wiped, 3);
}

}  // namespace
