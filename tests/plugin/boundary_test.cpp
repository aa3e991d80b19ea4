// The plug-in as a host sees it: loaded with dlopen, driven through the five
// entry points, with real files behind the POSIX callbacks.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "test_support.h"

using namespace testing_support;

namespace {

// Shared set-up for the tests that drive the plug-in. googletest builds a new fixture for each
// test, so each gets a temporary folder of its own, while the reports, armed faults and I/O
// counters kept in host:: outlive a test and are reset here.
class Boundary : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no entry point is called
        // through a library that did not load.
        ASSERT_TRUE(plugin().loaded()) << plugin().error();
        // Taking the reports also empties the list, so what an earlier test left behind cannot
        // show up in this one.
        host::take_errors();
        host::clear_faults();
        host::reset_io_counters();
    }
    void TearDown() override {
        host::clear_faults();
        // Holds for refused and failed exports too: every handle the plug-in opened through the
        // callbacks must be closed again by the time a test ends. A test that drops a session
        // without calling end_write fails here.
        EXPECT_EQ(host::open_handle_count(), 0u);
    }
    TempDir dir;
};

TEST(Exports, OnlyTheFiveEntryPoints) {
    // The -D option lists the dynamic symbols, which is what a host can look up, and
    // --defined-only leaves out what the library imports. awk keeps the name column, and sorting
    // makes the order independent of the link order.
    const CommandResult symbols = run_command(std::string("nm -D --defined-only '") +
                                              VR8PDF_PLUGIN_PATH + "' | awk '{print $3}' | sort");
    ASSERT_EQ(symbols.status, 0) << symbols.output;
    EXPECT_EQ(symbols.output,
              "VRXDLbegin_write\nVRXDLend_write\nVRXDLget_ext\nVRXDLget_ver\nVRXDLwrite_block\n");
}

// The settable clock, tick count and allocation faults belong to the test
// builds: the shipped library does not carry them, not even as local symbols.
TEST(Exports, NoTestControlsInTheShippedLibrary) {
    // Counts all platform_ names to prove that the search below can find something. In a stripped
    // library nm would list no such name and the second search would pass for nothing. grep exits
    // with 1 when it counts zero, which `|| true` covers.
    const CommandResult symbols = run_command(std::string("nm -C '") + VR8PDF_PLUGIN_PATH +
                                              "' | grep -c 'platform_' || true");
    const CommandResult controls =
        run_command(std::string("nm -C '") + VR8PDF_PLUGIN_PATH +
                    "' | grep -E 'platform_(fix_|fail_|allocation_count)'");
    EXPECT_EQ(controls.output, "");
    EXPECT_NE(symbols.output, "0\n") << "the library's symbol table is not readable";
}

TEST_F(Boundary, DescriptorVersionAndFlags) {
    // The error callback travels in this structure, so calling get_ext with a null one leaves the
    // plug-in with nobody to report to.
    PluginInfo info{0, nullptr};
    EXPECT_STREQ(plugin().get_ext(&info), "PDF;Portable Document Format (*.pdf)");
    EXPECT_EQ(info.flags, 252u);
    EXPECT_STREQ(plugin().get_ver(), "1.00");

    // Without a callback, reports are lost and exports work as before.
    host::BitmapInfo deep(5, 5, 16);
    // A 16-bit image is refused, which would normally give one report. With no callback set the
    // refusal must still come back as a plain null session.
    EXPECT_EQ(plugin().begin_write(dir.file("a.pdf").c_str(), host::posix_io(), "a.pdf", deep.get(),
                                   nullptr, 0),
              nullptr);
    TestImage image = random_image(5, 5, 8, 256, 1);
    EXPECT_EQ(export_image(plugin(), dir.file("b.pdf"), image).endResult, VRXDL_DONE);
    // Registers the recorder again, because SetUp does not do so and the tests that compare report
    // codes depend on it. The empty list afterwards also shows that the report lost above was not
    // kept and delivered late.
    info.errorCallback = host::record_error;
    plugin().get_ext(&info);
    EXPECT_TRUE(host::take_errors().empty());
}

TEST_F(Boundary, UnsupportedImagesAreRefusedBeforeAnythingIsOpened) {
    struct Case {
        int32_t width, height;
        uint16_t bits;
    };
    // Four unsupported depths, then supported depths with a zero or negative side. The last case
    // has sides that are fine one by one, but 70000 pixels of 3 bytes make 210,000 bytes a row and
    // 14,700,000,000 bytes in all, more than 32 bits can count.
    const Case cases[] = {{5, 5, 16}, {5, 5, 32}, {5, 5, 2},   {5, 5, 0},         {0, 5, 8},
                          {5, 0, 8},  {5, -5, 8}, {-5, 5, 24}, {70000, 70000, 24}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bits) + " bits " + std::to_string(c.width) + "x" +
                     std::to_string(c.height));
        host::BitmapInfo bitmap(c.width, c.height, c.bits);
        const std::string path = dir.file("refused.pdf");
        const char* fileName = "refused.pdf";
        // Reset for each case, so that the count of opens below belongs to this one call.
        host::reset_io_counters();
        EXPECT_EQ(plugin().begin_write(path.c_str(), host::posix_io(), fileName, bitmap.get(),
                                       nullptr, 0),
                  nullptr);
        const auto reports = host::take_errors();
        // A bad size is reported with the same code as a bad depth, and exactly once.
        ASSERT_EQ(codes(reports), std::vector<int32_t>{VRXDL_ERR_DEPTH});
        // The report names the file by the fileName argument, which here differs from the full
        // path.
        EXPECT_EQ(reports[0].datum, fileName);
        EXPECT_EQ(reports[0].tag, "VRGXTIF.DEL");
        EXPECT_EQ(host::io_counters().opens, 0);
        EXPECT_FALSE(file_exists(path));
    }
}

TEST_F(Boundary, NoSessionGives206) {
    uint8_t row[4] = {};
    ProgressRecord progress{};
    // Filled with values that no export sets, so that a write to the structure would show. Without
    // a session the length stays 77, unlike after a failed export, where end_write sets it to 0.
    ExportResult result{{1, 2, 3}, 77};
    EXPECT_EQ(plugin().write_block(nullptr, 1, 4, row, &progress), VRXDL_NO_SESSION);
    EXPECT_EQ(plugin().end_write(nullptr, &result), VRXDL_NO_SESSION);
    EXPECT_EQ(result.fileLength, 77u);
    EXPECT_TRUE(host::take_errors().empty());
}

TEST_F(Boundary, ATargetThatCannotBeCreated) {
    host::BitmapInfo bitmap(4, 4, 8, std::vector<RGBQUAD>(256));
    // The parent folder does not exist, and opening a file does not create folders, so the target
    // cannot be created.
    const std::string path = dir.file("missing-folder/x.pdf");
    const char* fileName = "x.pdf";
    EXPECT_EQ(
        plugin().begin_write(path.c_str(), host::posix_io(), fileName, bitmap.get(), nullptr, 0),
        nullptr);
    const auto reports = host::take_errors();
    // One failed open gives two reports, in this order: first the open itself, then the general
    // write failure.
    EXPECT_EQ(codes(reports), (std::vector<int32_t>{VRXDL_ERR_OPEN, VRXDL_ERR_WRITE}));
    for (const auto& report : reports) EXPECT_EQ(report.datum, fileName);
}

TEST_F(Boundary, AnExistingFileIsNeverOverwritten) {
    const std::string path = dir.file("existing.pdf");
    // The content matters: a PDF the plug-in wrote earlier is appended to, as
    // RefusedBlocksDamageThePageButTheFileIsEnded relies on, whereas this text must be refused and
    // left byte for byte as it was.
    write_file(path, "not a PDF of ours\n");
    host::BitmapInfo bitmap(4, 4, 8, std::vector<RGBQUAD>(256));
    EXPECT_EQ(plugin().begin_write(path.c_str(), host::posix_io(), "existing.pdf", bitmap.get(),
                                   nullptr, 0),
              nullptr);
    EXPECT_EQ(codes(host::take_errors()), (std::vector<int32_t>{VRXDL_ERR_OPEN, VRXDL_ERR_WRITE}));
    EXPECT_EQ(read_file(path), "not a PDF of ours\n");
}

TEST_F(Boundary, FinishedExportReportsItsLengthAndClosesOnce) {
    TestImage image = random_image(31, 9, 24, 0, 4);
    const std::string path = dir.file("done.pdf");
    host::reset_io_counters();
    const host::ExportRun run = export_image(plugin(), path, image, nullptr, 4);
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.endResult, VRXDL_DONE);
    // The target is new, so the length reported to the host must equal the size of the whole file
    // on disk.
    EXPECT_EQ(run.fileLength, read_file(path).size());
    EXPECT_EQ(host::io_counters().closes, 1);
}

TEST_F(Boundary, LightFirstBilevelTableIsSwappedInPlace) {
    struct Case {
        RGBQUAD first, second;
        bool swapped;
    };
    // RGBQUAD holds blue, green, red, reserved. The swap needs a first colour above 128: 129 in
    // all three channels is swapped, while 128 in blue alone (third case) or in red alone (fourth
    // case) is enough to prevent it. The reserved values 7 and 9 differ so that a swap of whole
    // entries would be noticed.
    const Case cases[] = {{{255, 255, 255, 7}, {0, 0, 0, 9}, true},
                          {{129, 129, 129, 7}, {10, 20, 30, 9}, true},
                          {{128, 255, 255, 7}, {0, 0, 0, 9}, false},
                          {{255, 255, 128, 7}, {0, 0, 0, 9}, false},
                          {{0, 0, 0, 7}, {255, 255, 255, 9}, false}};
    for (const Case& c : cases) {
        host::BitmapInfo bitmap(8, 1, 1, {c.first, c.second});
        const std::string path = dir.file("swap.pdf");
        // The cases share one path. Without the removal, each later case would append a page to
        // the file of the case before.
        unlink(path.c_str());
        void* session = plugin().begin_write(path.c_str(), host::posix_io(), "swap.pdf",
                                             bitmap.get(), nullptr, 0);
        ASSERT_NE(session, nullptr);
        // Read before any row is sent: the swap is done by begin_write, directly in the table the
        // host passed.
        const RGBQUAD* table = bitmap.colors();
        const RGBQUAD& expectFirst = c.swapped ? c.second : c.first;
        const RGBQUAD& expectSecond = c.swapped ? c.first : c.second;
        EXPECT_EQ(table[0].rgbRed, expectFirst.rgbRed);
        EXPECT_EQ(table[0].rgbBlue, expectFirst.rgbBlue);
        EXPECT_EQ(table[1].rgbGreen, expectSecond.rgbGreen);
        // The reserved bytes stay where they were.
        EXPECT_EQ(table[0].rgbReserved, 7);
        EXPECT_EQ(table[1].rgbReserved, 9);
        // Eight pixels fill one byte, and the other three pad the row to 4 bytes. With the table
        // swapped, the bits must flip as well to keep the colours: in the first case 0xF0 means
        // four black and four white pixels, and against the swapped table 0x0F means the same. The
        // host's rows must therefore be writable.
        uint8_t row[4] = {0xF0, 0, 0, 0};
        ProgressRecord progress{};
        EXPECT_EQ(plugin().write_block(session, 1, 4, row, &progress), VRXDL_DONE);
        EXPECT_EQ(row[0], c.swapped ? 0x0F : 0xF0) << "bits are inverted in the host's buffer";
        ExportResult result{};
        EXPECT_EQ(plugin().end_write(session, &result), VRXDL_DONE);
    }
}

TEST_F(Boundary, LongFileNameIsCutNotOverflowed) {
    // Only the display name is long. The path is a normal one, so the operating system's own limit
    // on names plays no part.
    const std::string longName(600, 'n');
    TestImage image = random_image(3, 3, 8, 256, 2);
    host::BitmapInfo bitmap(3, 3, 8, image.colors);
    const std::string path = dir.file("long.pdf");
    void* session = plugin().begin_write(path.c_str(), host::posix_io(), longName.c_str(),
                                         bitmap.get(), nullptr, 0);
    ASSERT_NE(session, nullptr);
    // The test images are stored top row first, but the plug-in takes rows bottom-up as in a
    // Windows bitmap, so the last row in the buffer is the top of the page.
    std::vector<uint8_t> rows = host::bottom_up(image.topDown, host::row_size(3, 8));
    ProgressRecord progress{};
    EXPECT_EQ(plugin().write_block(session, 3, 4, rows.data(), &progress), VRXDL_DONE);
    ExportResult result{};
    EXPECT_EQ(plugin().end_write(session, &result), VRXDL_DONE);
}

// A block the plug-in cannot read safely (a stride below the bytes a row holds,
// or no rows) is refused, and a page that lost rows the host sent is damaged on
// every coding: result 0 and no length. The file still gets its end, so that
// the page before stays intact and the next export appends to it. The damaged
// page's data ends as it stands, without the rows it lacks: a page of 50,000
// rows that got two holds no more coded data than a page of those two rows
// alone (coding the other rows as zero rows would add kilobytes on every coding
// that finishes its data without them).
TEST_F(Boundary, RefusedBlocksDamageThePageButTheFileIsEnded) {
    struct RefusedCase {
        uint16_t bits;
        const char* coding;  // nullptr: the depth's default
        uint32_t threads;    // "FLATE_THREADS", 0 for none
    };
    const RefusedCase cases[] = {
        {8, "FLATE", 0},  {8, "FLATE", 4},           {8, "LZWDecode", 0},
        {1, nullptr, 0},  {1, "CCITTFax3Decode", 0}, {1, "RunLengthDecode", 0},
        {24, nullptr, 0}, {24, "FLATE", 0},          {24, "FLATE", 3},
    };
    constexpr int32_t kWidth = 10;
    constexpr int32_t kTallHeight = 50000;
    constexpr int32_t kRowsSent = 2;
    // What the end of a stream cut short may differ by from a whole one's.
    constexpr size_t kMostEndBytes = 8;
    // Each case builds a file of three pages: a whole one, the damaged one, and another whole one
    // appended to it.
    for (const RefusedCase& c : cases) {
        // One byte short of a row's pixels, or no rows at all (-1).
        const auto tooShort = static_cast<int32_t>((kWidth * c.bits + 7u) / 8 - 1);
        for (const int32_t stride : {tooShort, -1}) {
            SCOPED_TRACE(std::to_string(c.bits) + " bpp " + (c.coding ? c.coding : "default") +
                         (c.threads > 0 ? " on " + std::to_string(c.threads) + " threads" : "") +
                         (stride < 0 ? ", no rows" : ", short stride"));
            const TempDir caseDir;
            const std::string path = caseDir.file("refused.pdf");
            host::Options options;
            if (c.coding != nullptr) options.text("PDF_COMPRESS", c.coding);
            if (c.threads > 0) options.number("FLATE_THREADS", c.threads);
            // 24-bit images have no colour table; the others get a full one, 256 entries at 8 bits
            // and 2 at 1 bit.
            const size_t colors = c.bits == 24 ? 0 : 1u << c.bits;
            TestImage first = random_image(kWidth, 4, c.bits, colors, 1);
            ASSERT_EQ(export_image(plugin(), path, first, &options).endResult, VRXDL_DONE);
            const size_t firstLength = read_file(path).size();

            // The top rows of a tall page, then a block that cannot be read.
            TestImage top = random_image(kWidth, kRowsSent, c.bits, colors, 2);
            host::BitmapInfo bitmap(kWidth, kTallHeight, c.bits, top.colors);
            void* session = plugin().begin_write(path.c_str(), host::posix_io(), "refused.pdf",
                                                 bitmap.get(), options.list(), 0);
            ASSERT_NE(session, nullptr);
            std::vector<uint8_t> rows =
                host::bottom_up(top.topDown, host::row_size(kWidth, c.bits));
            const auto rowSize = static_cast<int32_t>(host::row_size(kWidth, c.bits));
            ProgressRecord progress{};
            EXPECT_EQ(plugin().write_block(session, kRowsSent, rowSize, rows.data(), &progress),
                      VRXDL_DONE);
            // The -1 is a marker and is not passed on: that case sends a valid stride with a null
            // row pointer.
            EXPECT_EQ(plugin().write_block(session, kRowsSent, stride < 0 ? rowSize : stride,
                                           stride < 0 ? nullptr : rows.data(), &progress),
                      VRXDL_FAILED);
            // A block of zero rows is no error, even after a refused one. It does not repair the
            // page either, as end_write still fails below.
            EXPECT_EQ(plugin().write_block(session, 0, rowSize, rows.data(), &progress),
                      VRXDL_DONE);
            host::reset_io_counters();
            // Starts at 99 so that the 0 expected afterwards must have been written by end_write.
            ExportResult result{{}, 99};
            EXPECT_EQ(plugin().end_write(session, &result), VRXDL_FAILED);
            EXPECT_EQ(result.fileLength, 0u);
            EXPECT_EQ(host::io_counters().closes, 1);
            EXPECT_TRUE(host::take_errors().empty()) << "a refused block is no failed write";

            const std::string damaged = read_file(path);
            EXPECT_GT(damaged.size(), firstLength);
            EXPECT_EQ(damaged.substr(damaged.size() - 6), "%%EOF\r") << "the file has its end";
            // The yardstick: the same two rows with the same options, exported as a complete page
            // of their own.
            const std::string alone = export_stream(caseDir.file("alone.pdf"), top, &options);
            // Index 1 picks the second image in the file, the one on the damaged page.
            const std::string cut = stream_with(damaged, "/Subtype /Image", 1);
            EXPECT_LE(cut.size(), alone.size() + kMostEndBytes)
                << cut.size() << " bytes of data for " << kRowsSent << " rows that take "
                << alone.size() << ": rows the page lacks were coded";
            if (c.threads > 0) {
                // tooShort is one less than the bytes of a row, so adding 2 gives the row plus its
                // filter byte. At 8 bits that is 11 bytes a row and 22 in all, at 24 bits 31 and
                // 62.
                EXPECT_EQ(inflate(cut).size(), kRowsSent * (tooShort + 2u))
                    << "the zlib stream ends after the rows sent, each with its filter byte";
            }

            TestImage next = random_image(kWidth, 4, c.bits, colors, 3);
            ASSERT_EQ(export_image(plugin(), path, next, &options).endResult, VRXDL_DONE)
                << "the file stays appendable";
            EXPECT_EQ(run_command("qpdf --show-npages " + quoted(path)).output, "3\n");
            // The damaged page's data may end inside a coded row; the pages
            // around it are whole.
            const std::string kept = caseDir.file("kept.pdf");
            // Copies pages 1 and 3 into a new file, so that the check decodes the whole pages
            // without meeting the damaged one.
            const CommandResult pages =
                run_command("qpdf --empty --pages " + quoted(path) + " 1,3 -- " + quoted(kept));
            ASSERT_EQ(pages.status, 0) << pages.output;
            const CommandResult check = qpdf_check(kept);
            EXPECT_EQ(check.status, 0) << check.output;
        }
    }
}

// A wider stride than the row size places the rows where the host put them.
TEST_F(Boundary, RowsAreFoundAtTheHostsStride) {
    TestImage image = random_image(10, 6, 24, 0, 8);
    // Ten pixels take 30 bytes, padded to 32, so the stride is 52.
    const uint32_t rowSize = host::row_size(10, 24);
    const uint32_t stride = rowSize + 20;
    // The filler is a visible value: if the plug-in stepped by its own row size instead of the
    // stride, 0xEE bytes would turn up among the pixels compared at the end.
    std::vector<uint8_t> rows(static_cast<size_t>(stride) * 6, 0xEE);
    // Stores the picture bottom-up, so the top row lands at offset 5 * 52 = 260.
    for (int y = 0; y < 6; ++y)
        std::memcpy(rows.data() + static_cast<size_t>(5 - y) * stride,
                    image.topDown.data() + static_cast<size_t>(y) * rowSize, rowSize);
    host::BitmapInfo bitmap(10, 6, 24);
    host::Options options;
    // A lossless coding, so that the decoded samples can be compared exactly.
    options.text("PDF_COMPRESS", "FLATE");
    const std::string path = dir.file("wide.pdf");
    void* session = plugin().begin_write(path.c_str(), host::posix_io(), "wide.pdf", bitmap.get(),
                                         options.list(), 0);
    ASSERT_NE(session, nullptr);
    ProgressRecord progress{};
    EXPECT_EQ(
        plugin().write_block(session, 6, static_cast<int32_t>(stride), rows.data(), &progress),
        VRXDL_DONE);
    ExportResult result{};
    ASSERT_EQ(plugin().end_write(session, &result), VRXDL_DONE);
    ASSERT_EQ(run_command("pdfimages '" + path + "' '" + dir.file("img") + "'").status, 0);
    PnmImage pnm;
    ASSERT_TRUE(read_pnm(dir.file("img-000.ppm"), pnm));
    EXPECT_TRUE(pnm.samples == image.expectedRgb);
}

// A stride of exactly the bytes a row holds (no padding to 4 bytes) is read at
// that stride on every path: the image stream is the one the padded rows give,
// and no byte past the host's buffer is read (the buffer ends with the top row).
TEST_F(Boundary, TightStridesOnEveryPath) {
    struct StrideCase {
        uint16_t bits;
        int32_t width;
        const char* coding;  // nullptr: the depth's default
    };
    // Each width is chosen so that the tight and the padded stride differ, or the two passes would
    // test the same thing: 15 and 16 bytes for five 24-bit pixels, 2 and 4 for nine 1-bit or three
    // 4-bit pixels, 10 and 12 for ten 8-bit pixels.
    const StrideCase cases[] = {
        {24, 5, nullptr},    {24, 5, "LZWDecode"},      {24, 5, "FLATE"},
        {1, 9, nullptr},     {1, 9, "CCITTFax3Decode"}, {1, 9, "RunLengthDecode"},
        {1, 9, "FLATE"},     {1, 9, "LZWDecode"},       {4, 3, "FLATE"},
        {4, 3, "LZWDecode"}, {8, 10, "FLATE"},          {8, 10, "LZWDecode"},
    };
    constexpr int32_t kHeight = 7;
    for (const StrideCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.bits) + " bpp " + (c.coding ? c.coding : "default"));
        const TempDir caseDir;
        TestImage image =
            random_image(c.width, kHeight, c.bits, c.bits == 24 ? 0 : 1u << c.bits, 4);
        if (c.bits == 1) {
            // Replaces the random colours by plain black and white with the dark entry first, so
            // the table is not swapped. The expected pixels were worked out from the old table and
            // have to be computed again.
            image.colors = {{0, 0, 0, 0}, {255, 255, 255, 0}};
            compute_expected_rgb(image);
        }
        const uint32_t padded = host::row_size(c.width, c.bits);
        const uint32_t tight = (static_cast<uint32_t>(c.width) * c.bits + 7) / 8;
        host::Options options;
        if (c.coding != nullptr) options.text("PDF_COMPRESS", c.coding);
        std::string streams[2];
        for (int pass = 0; pass < 2; ++pass) {
            const uint32_t stride = pass == 0 ? padded : tight;
            std::vector<uint8_t> rows(static_cast<size_t>(stride) * kHeight);
            // The source rows always lie at the padded size; only the destination step changes
            // with the pass. Copying just the tight bytes leaves the padding zero.
            for (int32_t y = 0; y < kHeight; ++y)
                std::memcpy(rows.data() + static_cast<size_t>(kHeight - 1 - y) * stride,
                            image.topDown.data() + static_cast<size_t>(y) * padded, tight);
            host::BitmapInfo bitmap(c.width, kHeight, c.bits, image.colors);
            const std::string path = caseDir.file("stride" + std::to_string(pass) + ".pdf");
            void* session = plugin().begin_write(path.c_str(), host::posix_io(), "stride.pdf",
                                                 bitmap.get(), options.list(), 0);
            ASSERT_NE(session, nullptr);
            ProgressRecord progress{};
            EXPECT_EQ(plugin().write_block(session, kHeight, static_cast<int32_t>(stride),
                                           rows.data(), &progress),
                      VRXDL_DONE);
            ExportResult result{};
            ASSERT_EQ(plugin().end_write(session, &result), VRXDL_DONE);
            EXPECT_TRUE(host::take_errors().empty());
            streams[pass] = stream_with(read_file(path), "/Subtype /Image");
            // Decoding the tight page is enough, because the comparison after the loop ties the
            // padded page to the same stream. Cases with the default coding are compared by stream
            // only.
            if (pass == 1 && c.coding != nullptr) {
                ASSERT_EQ(
                    run_command("pdfimages '" + path + "' '" + caseDir.file("img") + "'").status,
                    0);
                PnmImage pnm;
                ASSERT_TRUE(
                    read_pnm(caseDir.file(c.bits == 1 ? "img-000.pbm" : "img-000.ppm"), pnm));
                EXPECT_TRUE(rgb_samples(pnm) == image.expectedRgb);
            }
        }
        // Two streams that were not found would compare equal, so an empty one must fail first.
        EXPECT_FALSE(streams[0].empty());
        EXPECT_EQ(streams[0], streams[1]) << "the tight rows give another image stream";
    }
}

// Fewer rows than the header promises still give a valid page; extra rows are
// dropped.
TEST_F(Boundary, MissingAndSurplusRows) {
    struct Coding {
        const char* name;
        uint32_t threads;  // "FLATE_THREADS", 0 for none
    };
    for (const Coding coding : {Coding{"FLATE", 0}, Coding{"FLATE", 4}, Coding{"LZWDecode", 0}})
        for (const int32_t sent : {3, 12}) {
            SCOPED_TRACE(std::string(coding.name) + " " + std::to_string(coding.threads) +
                         " threads " + std::to_string(sent));
            host::Options options;
            options.text("PDF_COMPRESS", coding.name);
            if (coding.threads > 0) options.number("FLATE_THREADS", coding.threads);
            // The picture has 12 rows and the header promises 8, so sending 3 leaves five rows
            // missing and sending 12 gives four too many.
            TestImage image = random_image(16, 12, 8, 256, 9);
            host::BitmapInfo bitmap(16, 8, 8, image.colors);  // the header says 8 rows
            const std::string path =
                dir.file(std::string(coding.name) + std::to_string(coding.threads) + "-" +
                         std::to_string(sent) + ".pdf");
            void* session = plugin().begin_write(path.c_str(), host::posix_io(), "rows.pdf",
                                                 bitmap.get(), options.list(), 0);
            ASSERT_NE(session, nullptr);
            // Cuts the top rows out first and turns them over afterwards, so the block still ends
            // with the top of the page. Sixteen 8-bit pixels need no padding, hence a stride of
            // 16.
            std::vector<uint8_t> rows = host::bottom_up(
                std::vector<uint8_t>(image.topDown.begin(), image.topDown.begin() + 16 * sent), 16);
            ProgressRecord progress{};
            EXPECT_EQ(plugin().write_block(session, sent, 16, rows.data(), &progress), VRXDL_DONE);
            ExportResult result{};
            ASSERT_EQ(plugin().end_write(session, &result), VRXDL_DONE);
            const CommandResult check = run_command("qpdf --check '" + path + "'");
            EXPECT_EQ(check.status, 0) << check.output;
            ASSERT_EQ(run_command("pdfimages '" + path + "' '" + dir.file("m") + "'").status, 0);
            PnmImage pnm;
            ASSERT_TRUE(read_pnm(dir.file("m-000.ppm"), pnm));
            ASSERT_EQ(pnm.height, 8);
            // Samples that must match the picture: 16 * 3 * 3 = 144 when three rows were sent, and
            // all 384 of the page when twelve were.
            const size_t kept = static_cast<size_t>(16 * 3 * (sent < 8 ? sent : 8));
            EXPECT_TRUE(std::equal(pnm.samples.begin(),
                                   pnm.samples.begin() + static_cast<long>(kept),
                                   image.expectedRgb.begin()));
            if (sent < 8) {
                // Missing rows are index 0 of the table.
                const RGBQUAD& c = image.colors[0];
                // Looks at the first missing pixel and at the very last sample, the two ends of
                // the filled area.
                EXPECT_EQ(pnm.samples[kept], c.rgbRed);
                EXPECT_EQ(pnm.samples[kept + 1], c.rgbGreen);
                EXPECT_EQ(pnm.samples.back(), c.rgbBlue);
            }
        }
}

// Writes that fail while rows are coded lose image data: each is reported with
// code 3, the blocks are still taken, and the export as a whole fails.
TEST_F(Boundary, FailedImageWritesDuringTheRows) {
    TestImage image = random_image(300, 300, 24, 0, 5);
    host::BitmapInfo bitmap(300, 300, 24);
    host::Options options;
    options.text("PDF_COMPRESS", "FLATE");
    const std::string path = dir.file("lost.pdf");
    void* session = plugin().begin_write(path.c_str(), host::posix_io(), "lost.pdf", bitmap.get(),
                                         options.list(), 0);
    ASSERT_NE(session, nullptr);
    // Armed after begin_write, so the writes that open the file succeed and the fault strikes
    // while the rows are being coded. Random pixels hardly compress, so 270,000 bytes of them
    // force writes before end_write.
    host::inject_fault(host::Operation::Write, 1, host::Fault::Fail);
    std::vector<uint8_t> rows = host::bottom_up(image.topDown, host::row_size(300, 24));
    ProgressRecord progress{};
    EXPECT_EQ(plugin().write_block(session, 300, static_cast<int32_t>(host::row_size(300, 24)),
                                   rows.data(), &progress),
              VRXDL_DONE);
    // Taken before end_write, which shows that the loss is reported while the rows are being sent,
    // although write_block itself still returns success.
    EXPECT_EQ(codes(host::take_errors()), std::vector<int32_t>{VRXDL_ERR_IMAGE_WRITE});
    host::reset_io_counters();
    ExportResult result{{}, 99};
    EXPECT_EQ(plugin().end_write(session, &result), VRXDL_FAILED);
    EXPECT_EQ(result.fileLength, 0u);
    EXPECT_EQ(host::io_counters().closes, 1);
}

// The trailer line is the twelfth write from the end of a new file.
TEST_F(Boundary, FailedTrailerWrite) {
    TestImage image = random_image(20, 20, 8, 256, 6);
    host::reset_io_counters();
    // A trial run of the same export without faults, to learn how many writes a new file takes.
    // The position of the fault is counted back from that total.
    ASSERT_EQ(export_image(plugin(), dir.file("count.pdf"), image).endResult, VRXDL_DONE);
    const long total = host::io_counters().writes;
    // A write that takes only part of its bytes must count as a failure just like one that returns
    // an error.
    for (const host::Fault fault : {host::Fault::Fail, host::Fault::Short}) {
        host::reset_io_counters();
        host::inject_fault(host::Operation::Write, total - 12, fault);
        const host::ExportRun run = export_image(plugin(), dir.file("trailer.pdf"), image);
        EXPECT_EQ(run.endResult, VRXDL_FAILED);
        EXPECT_EQ(run.fileLength, 0u);
        EXPECT_EQ(host::io_counters().closes, 1);
        const auto reports = host::take_errors();
        ASSERT_EQ(codes(reports), std::vector<int32_t>{VRXDL_ERR_WRITE});
        const std::string written = read_file(dir.file("trailer.pdf"));
        // After the trailer write fails, nothing that belongs behind it may be written.
        EXPECT_EQ(written.find("startxref"), std::string::npos);
        // The next fault needs a new file again, since appending would take a different number of
        // writes and shift the one that is hit.
        unlink(dir.file("trailer.pdf").c_str());
    }
}

}  // namespace
