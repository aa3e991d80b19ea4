// Baseline JPEG image data: readers decode it close to the source, the stream is
// a complete baseline interchange stream, the quality and transform options
// change it as they should, its bytes leave in 64 KiB pieces, and the library's
// failures come back as results 3 and 4.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>

#include "core/platform_test_controls.h"
#include "encode/dct_encoder.h"
#include "encode/image_dictionary.h"
#include "test_support.h"

using namespace testing_support;

namespace {

// Smooth colour gradients with a little noise: what photographs look like to a
// DCT coder. Pure noise would measure nothing but the quantiser.
TestImage photo_image(int32_t width, int32_t height, uint32_t seed, int noise = 2) {
    TestImage image = random_image(width, height, 24, 0, seed);
    std::mt19937 random(seed);
    const uint32_t rowSize = host::row_size(width, 24);
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* row = image.topDown.data() + static_cast<size_t>(y) * rowSize;
        for (int32_t x = 0; x < width; ++x) {
            const double fx = width > 1 ? static_cast<double>(x) / (width - 1) : 0.5;
            const double fy = height > 1 ? static_cast<double>(y) / (height - 1) : 0.5;
            const double base[3] = {40 + 160 * fx, 30 + 190 * fy,
                                    120 + 80 * std::sin(x / 11.0 + y / 17.0)};
            for (int channel = 0; channel < 3; ++channel) {
                const int jitter =
                    noise == 0 ? 0 : static_cast<int>(random() % (2 * noise + 1)) - noise;
                const int value = static_cast<int>(base[channel]) + jitter;
                // The bitmap holds blue, green, red.
                row[3 * x + 2 - channel] = static_cast<uint8_t>(std::clamp(value, 0, 255));
            }
        }
    }
    compute_expected_rgb(image);
    return image;
}

TestImage noise_image(int32_t width, int32_t height, uint32_t seed) {
    return random_image(width, height, 24, 0, seed);
}

struct Difference {
    double psnr;
    double meanAbsolute;
};

Difference difference(const std::vector<uint8_t>& decoded, const std::vector<uint8_t>& source) {
    double squares = 0, absolutes = 0;
    for (size_t i = 0; i < source.size(); ++i) {
        const double d = static_cast<double>(decoded[i]) - source[i];
        squares += d * d;
        absolutes += std::fabs(d);
    }
    const double mse = squares / static_cast<double>(source.size());
    return {mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse),
            absolutes / static_cast<double>(source.size())};
}

uint16_t be16(const std::string& bytes, size_t at) {
    return static_cast<uint16_t>((static_cast<uint8_t>(bytes[at]) << 8) |
                                 static_cast<uint8_t>(bytes[at + 1]));
}

// The markers of a JPEG stream up to its scan, and whether the scan runs to an
// end-of-image marker at the last two bytes.
struct JpegLayout {
    std::vector<uint8_t> markers;
    size_t sof = 0;  // offset of the frame header's length field
    bool endsWithEoi = false;
};

JpegLayout layout_of(const std::string& jpeg) {
    JpegLayout layout;
    if (jpeg.size() < 4 || be16(jpeg, 0) != 0xFFD8) return layout;
    size_t at = 2;
    while (at + 4 <= jpeg.size() && static_cast<uint8_t>(jpeg[at]) == 0xFF) {
        const auto marker = static_cast<uint8_t>(jpeg[at + 1]);
        layout.markers.push_back(marker);
        if (marker == 0xC0) layout.sof = at + 2;
        if (marker == 0xDA) break;
        at += 2 + be16(jpeg, at + 2);
    }
    layout.endsWithEoi = be16(jpeg, jpeg.size() - 2) == 0xFFD9;
    return layout;
}

size_t count(const std::vector<uint8_t>& markers, uint8_t marker) {
    return static_cast<size_t>(std::count(markers.begin(), markers.end(), marker));
}

// A baseline interchange stream with all its tables: JFIF, two quantisation
// tables, the baseline frame header with YCbCr sampled 2x2, 1x1, 1x1, four
// Huffman tables, one scan, no restart interval.
void expect_baseline_stream(const std::string& jpeg, int32_t width, int32_t height) {
    const JpegLayout layout = layout_of(jpeg);
    ASSERT_FALSE(layout.markers.empty()) << "no start-of-image";
    EXPECT_EQ(layout.markers.front(), 0xE0) << "JFIF marker first";
    EXPECT_EQ(count(layout.markers, 0xDB), 2u);
    EXPECT_EQ(count(layout.markers, 0xC4), 4u);
    EXPECT_EQ(count(layout.markers, 0xC0), 1u);
    EXPECT_EQ(layout.markers.back(), 0xDA);
    for (const uint8_t other : {uint8_t{0xC1}, uint8_t{0xC2}, uint8_t{0xC3}, uint8_t{0xDD}})
        EXPECT_EQ(count(layout.markers, other), 0u);
    ASSERT_NE(layout.sof, 0u);
    EXPECT_EQ(static_cast<uint8_t>(jpeg[layout.sof + 2]), 8) << "8-bit samples";
    EXPECT_EQ(be16(jpeg, layout.sof + 3), height);
    EXPECT_EQ(be16(jpeg, layout.sof + 5), width);
    EXPECT_EQ(static_cast<uint8_t>(jpeg[layout.sof + 7]), 3);
    EXPECT_EQ(static_cast<uint8_t>(jpeg[layout.sof + 9]), 0x22);
    EXPECT_EQ(static_cast<uint8_t>(jpeg[layout.sof + 12]), 0x11);
    EXPECT_EQ(static_cast<uint8_t>(jpeg[layout.sof + 15]), 0x11);
    EXPECT_TRUE(layout.endsWithEoi);
}

// At quality 100 libjpeg scales every quantiser step down to 1.
bool quantisers_are_all_one(const std::string& jpeg) {
    size_t tables = 0;
    for (size_t at = jpeg.find("\xFF\xDB"); at != std::string::npos && at + 4 <= jpeg.size();
         at = jpeg.find("\xFF\xDB", at + 2)) {
        const size_t end = at + 2 + be16(jpeg, at + 2);
        for (size_t table = at + 4; table + 65 <= end; table += 65, ++tables) {
            if ((static_cast<uint8_t>(jpeg[table]) >> 4) != 0) return false;  // 8-bit steps
            for (size_t i = 1; i <= 64; ++i)
                if (jpeg[table + i] != 1) return false;
        }
        if (tables >= 2) break;
    }
    return tables == 2;
}

// ---- Readers ---------------------------------------------------------------------------------

struct Bounds {
    double minPsnr;
    double maxMeanAbsolute;
};

struct ReaderCase {
    int32_t width, height;
    int quality;     // 0: no option
    Bounds libjpeg;  // poppler and mupdf
    Bounds pdfjs;
};

// The measure is the peak signal-to-noise ratio over all samples, with the mean
// absolute sample error beside it. Measured on these images with libjpeg: 40 dB
// at quality 75 and 45 dB at quality 100 for the wider ones (4:2:0 chroma
// sampling and the noise keep quality 100 from being exact); narrow images lose
// more at their edges. pdf.js repeats each chroma sample over its 2x2 pixels
// where libjpeg interpolates between neighbours, which costs it 2.5 to 6 dB
// here: its pixels stay within 3 levels of libjpeg's own decoding without
// interpolation.
TEST(DctReaders, DecodeCloseToTheSourceWhateverTheBlocks) {
    const ReaderCase cases[] = {
        {1, 9, 0, {29, 7}, {29, 7}},        {7, 16, 0, {32, 4.5}, {28, 7}},
        {101, 50, 0, {37, 2.5}, {34, 3.3}}, {101, 50, 100, {43, 1.3}, {37, 2.3}},
        {7, 16, 100, {35, 3}, {29, 6.5}},   {640, 97, 0, {37, 2.5}, {35, 3}},
    };
    for (const ReaderCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " quality " +
                     std::to_string(c.quality));
        TempDir dir;
        TestImage image = photo_image(c.width, c.height, static_cast<uint32_t>(c.width + c.height));
        host::Options options;
        if (c.quality) options.number("LOSSY_QUALITY", static_cast<uint32_t>(c.quality));
        const std::string pdf = dir.file("whole.pdf");
        const std::string whole = export_stream(pdf, image, &options);
        EXPECT_TRUE(export_stream(dir.file("rows.pdf"), image, &options, 1) == whole);
        EXPECT_TRUE(export_stream(dir.file("five.pdf"), image, &options, 5) == whole);
        EXPECT_NE(dictionary_with(read_file(pdf), "/Subtype /Image")
                      .find("/Filter /DCTDecode\r/Width " + std::to_string(c.width) + "\r"),
                  std::string::npos);
        expect_baseline_stream(whole, c.width, c.height);
        if (c.quality == 100) {
            EXPECT_TRUE(quantisers_are_all_one(whole));
        }

        const CommandResult check = qpdf_check(pdf);
        EXPECT_EQ(check.status, 0) << check.output;
        EXPECT_EQ(check.output.find("WARNING"), std::string::npos) << check.output;
        // pdfimages -j hands the stream over as it is.
        ASSERT_EQ(run_command("pdfimages -j " + quoted(pdf) + " " + quoted(dir.file("j"))).status,
                  0);
        EXPECT_TRUE(read_file(dir.file("j-000.jpg")) == whole);

        const struct {
            const char* reader;
            Decoded decoded;
            Bounds bounds;
        } readers[] = {{"poppler", poppler_image(pdf, dir), c.libjpeg},
                       {"mupdf", mupdf_page(pdf, dir), c.libjpeg},
                       {"pdf.js", pdfjs_image(pdf), c.pdfjs}};
        for (const auto& [reader, decoded, bounds] : readers) {
            SCOPED_TRACE(reader);
            ASSERT_TRUE(decoded.ok) << decoded.message;
            ASSERT_EQ(decoded.width, c.width);
            ASSERT_EQ(decoded.height, c.height);
            const Difference d = difference(decoded.rgb, image.expectedRgb);
            EXPECT_GE(d.psnr, bounds.minPsnr);
            EXPECT_LE(d.meanAbsolute, bounds.maxMeanAbsolute);
        }
    }
}

// Encrypted, the JPEG bytes are held and written encrypted with the stream.
TEST(DctReaders, EncryptedStreamDecodes) {
    TempDir dir;
    TestImage image = photo_image(120, 70, 4);
    host::Options options;
    options.text("ENCRYPT_128", "owner").text("ENCRYPT_USER", "user");
    const std::string pdf = dir.file("secret.pdf");
    export_stream(pdf, image, &options, 16);
    EXPECT_EQ(qpdf_check(pdf, "user").status, 0);
    for (const Decoded& decoded : {poppler_image(pdf, dir, "user"), pdfjs_image(pdf, "user")}) {
        ASSERT_TRUE(decoded.ok) << decoded.message;
        ASSERT_EQ(decoded.rgb.size(), image.expectedRgb.size());
        EXPECT_GE(difference(decoded.rgb, image.expectedRgb).psnr, 33);
    }
}

// ---- Options ---------------------------------------------------------------------------------

using SetOption = std::function<void(host::Options&)>;

struct OptionCase {
    const char* name;
    SetOption set;
    int sameAs;  // index of the case whose stream it equals; -1: a new stream
};

void expect_stream_classes(const std::vector<OptionCase>& cases, const TestImage& source) {
    TempDir dir;
    std::vector<std::string> streams;
    for (const OptionCase& c : cases) {
        SCOPED_TRACE(c.name);
        host::Options options;
        c.set(options);
        TestImage image = source;
        streams.push_back(
            export_stream(dir.file(std::to_string(streams.size()) + ".pdf"), image, &options));
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        for (size_t j = 0; j < i; ++j) {
            const size_t a = cases[i].sameAs < 0 ? i : static_cast<size_t>(cases[i].sameAs);
            const size_t b = cases[j].sameAs < 0 ? j : static_cast<size_t>(cases[j].sameAs);
            EXPECT_EQ(streams[i] == streams[j], a == b)
                << cases[i].name << " against " << cases[j].name;
        }
    }
}

TEST(DctOptions, LossyQualityTextIsClampedNumberIsNot) {
    // libjpeg raises a quality of 0 or less to 1 and lowers one above 100 to 100,
    // so a clamped text and an unclamped number meet at the same tables.
    const std::vector<OptionCase> cases = {
        {"absent", [](host::Options&) {}, -1},
        {"number 75", [](host::Options& o) { o.number("LOSSY_QUALITY", 75); }, 0},
        {"text 75", [](host::Options& o) { o.text("LOSSY_QUALITY", "75"); }, 0},
        {"text too long for 4 bytes", [](host::Options& o) { o.text("LOSSY_QUALITY", "0050"); }, 0},
        {"flag", [](host::Options& o) { o.flag("LOSSY_QUALITY", 50); }, 0},
        {"number 1", [](host::Options& o) { o.number("LOSSY_QUALITY", 1); }, -1},
        {"text 0", [](host::Options& o) { o.text("LOSSY_QUALITY", "0"); }, 5},
        {"text -7", [](host::Options& o) { o.text("LOSSY_QUALITY", "-7"); }, 5},
        {"number -7",
         [](host::Options& o) { o.number("LOSSY_QUALITY", static_cast<uint32_t>(-7)); }, 5},
        {"number 100", [](host::Options& o) { o.number("LOSSY_QUALITY", 100); }, -1},
        {"text 250", [](host::Options& o) { o.text("LOSSY_QUALITY", "250"); }, 9},
        {"number 250", [](host::Options& o) { o.number("LOSSY_QUALITY", 250); }, 9},
        {"word 50", [](host::Options& o) { o.word("LOSSY_QUALITY", 50); }, -1},
        {"byte 50", [](host::Options& o) { o.byte("LOSSY_QUALITY", 50); }, 12},
        {"text 50", [](host::Options& o) { o.text("LOSSY_QUALITY", "50"); }, 12},
    };
    expect_stream_classes(cases, photo_image(64, 48, 7));
}

TEST(DctOptions, DctMethodNamesAreExact) {
    const std::vector<OptionCase> cases = {
        {"absent", [](host::Options&) {}, -1},
        {"DCT_ISLOW", [](host::Options& o) { o.text("JPEG_DCT_METHOD", "DCT_ISLOW"); }, 0},
        {"DCT_IFAST without its blank",
         [](host::Options& o) { o.text("JPEG_DCT_METHOD", "DCT_IFAST"); }, 0},
        {"DCT_FLOAT with a blank",
         [](host::Options& o) { o.text("JPEG_DCT_METHOD", "DCT_FLOAT "); }, 0},
        {"dct_ifast in small letters",
         [](host::Options& o) { o.text("JPEG_DCT_METHOD", "dct_ifast "); }, 0},
        {"text kind with another bit",
         [](host::Options& o) {
             o.raw("JPEG_DCT_METHOD", VRXDL_KIND_TEXT | VRXDL_KIND_FLAG,
                   {'D', 'C', 'T', '_', 'I', 'F', 'A', 'S', 'T', ' ', 0});
         },
         0},
        {"DCT_IFAST ", [](host::Options& o) { o.text("JPEG_DCT_METHOD", "DCT_IFAST "); }, -1},
        {"DCT_IFAST  two blanks",
         [](host::Options& o) { o.text("JPEG_DCT_METHOD", "DCT_IFAST  "); }, 0},
        {"DCT_FLOAT", [](host::Options& o) { o.text("JPEG_DCT_METHOD", "DCT_FLOAT"); }, -1},
    };
    // Noise: the three transforms round differently on it.
    expect_stream_classes(cases, noise_image(64, 48, 8));
}

// ---- The destination manager -------------------------------------------------------------------

// Host writes of stream data: every full buffer in one write of 65,536 bytes,
// the remainder in one more, and nothing more when the data ends exactly at a
// buffer's end.
TEST(DctDestination, WritesWholeBuffersAndTheRemainder) {
    TestImage image = noise_image(301, 400, 2);
    const auto stride = static_cast<int32_t>(host::row_size(image.width, 24));
    const std::vector<uint8_t> rows = host::bottom_up(image.topDown, static_cast<uint32_t>(stride));
    host::Options options;
    options.number("LOSSY_QUALITY", 100);
    auto session = memory_session(header_of(image.width, image.height, 24), options.list());
    session->coding.compression = kCompressionDct;
    ASSERT_TRUE(kDctEncoder.start(*session, "memory"));
    ASSERT_FALSE(dct_state(*session).jpegFailed);
    EXPECT_EQ(memory_file().writes, 0) << "the markers wait in the buffer";
    ASSERT_EQ(kDctEncoder.rows(*session, image.height, stride, rows.data(), nullptr), VRXDL_DONE);
    const long fullBuffers = memory_file().writes;
    EXPECT_GE(fullBuffers, 2);
    EXPECT_EQ(memory_file().bytes.size(), static_cast<size_t>(fullBuffers) * 65536u);
    ASSERT_EQ(kDctEncoder.finish(*session), EncoderEnd::Complete);
    EXPECT_EQ(memory_file().writes, fullBuffers + 1);
    const std::string jpeg = memory_file().bytes;
    EXPECT_GT(jpeg.size(), static_cast<size_t>(fullBuffers) * 65536u);
    expect_baseline_stream(jpeg, image.width, image.height);
    kDctEncoder.release(*session);
    kDctEncoder.release(*session);  // idempotent

    // Data that ends at a buffer's end: term_destination finds it empty.
    auto exact = memory_session(header_of(8, 8, 24));
    ASSERT_TRUE(kDctEncoder.start(*exact, "memory"));
    DctState& coder = dct_state(*exact);
    jpeg_destination_mgr& destination = *coder.compressor.dest;
    std::memset(coder.destinationManager.outputBuffer, 0xA5, 65536);
    destination.free_in_buffer = 0;
    ASSERT_TRUE(destination.empty_output_buffer(&coder.compressor));
    EXPECT_EQ(memory_file().writes, 1);
    EXPECT_EQ(memory_file().bytes.size(), 65536u);
    EXPECT_EQ(destination.free_in_buffer, 65536u);
    destination.term_destination(&coder.compressor);
    EXPECT_EQ(memory_file().writes, 1);
    kDctEncoder.release(*exact);
}

// ---- Failures
// ------------------------------------------------------------------------------------

struct ExportSteps {
    void* session = nullptr;
    std::vector<int32_t> blocks;
    int32_t end = -1;
    uint32_t fileLength = 0;
    std::string file;
};

// An export through the linked entry points, `before` running ahead of every
// call after VRXDLbegin_write (to plant faults).
ExportSteps run_steps(const std::string& pdf, TestImage& image, const host::Options& options,
                      const std::vector<int32_t>& blocks,
                      const std::function<void(size_t call)>& before = {}) {
    linked_plugin();
    host::take_errors();
    ExportSteps steps;
    host::BitmapInfo bitmap(image.width, image.height, 24);
    std::vector<uint8_t> rows = host::bottom_up(image.topDown, host::row_size(image.width, 24));
    const auto stride = static_cast<int32_t>(host::row_size(image.width, 24));
    steps.session =
        VRXDLbegin_write(pdf.c_str(), host::posix_io(), "dct.pdf", bitmap.get(), options.list(), 0);
    if (steps.session == nullptr) return steps;
    int32_t top = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
        if (before) before(i);
        ProgressRecord progress{};
        progress.step = 0x7FFFFFFF;
        uint8_t* block = rows.data() + static_cast<size_t>(image.height - top - blocks[i]) * stride;
        steps.blocks.push_back(
            VRXDLwrite_block(steps.session, blocks[i], stride, block, &progress));
        top += blocks[i];
    }
    if (before) before(blocks.size());
    ExportResult result{};
    steps.end = VRXDLend_write(steps.session, &result);
    platform_fail_allocations_after(-1);
    host::clear_faults();
    steps.fileLength = result.fileLength;
    steps.file = read_file(pdf);
    return steps;
}

// Result 3 with the file's length: the image data stops where the coder
// failed, but the stream, the page's objects and the file are ended, so that a
// reader opens the file and the next export appends to it.
void expect_ended_after_coder_failure(const ExportSteps& steps, const std::string& pdf) {
    EXPECT_EQ(steps.end, VRXDL_DCT_FAILED);
    EXPECT_EQ(steps.fileLength, steps.file.size());
    const size_t image = steps.file.find("/Subtype /Image");
    ASSERT_NE(image, std::string::npos);
    EXPECT_NE(steps.file.find("\rendstream\rendobj\r", image), std::string::npos);
    ASSERT_GE(steps.file.size(), 6u);
    EXPECT_EQ(steps.file.substr(steps.file.size() - 6), "%%EOF\r");
    EXPECT_EQ(host::open_handle_count(), 0u);
    EXPECT_TRUE(host::take_errors().empty()) << "the DCT path reports nothing";
    // qpdf may say the JPEG data stops short; the file itself must be sound.
    const CommandResult check = qpdf_check(pdf);
    EXPECT_TRUE(check.status == 0 || check.status == 3) << check.output;
    EXPECT_EQ(check.output.find("damaged"), std::string::npos) << check.output;
    EXPECT_EQ(check.output.find("reconstruct"), std::string::npos) << check.output;

    TestImage next = photo_image(16, 8, 9);
    const ExportSteps appended = run_steps(pdf, next, host::Options(), {8});
    EXPECT_EQ(appended.end, VRXDL_DONE) << "a later append is refused";
    EXPECT_EQ(run_command("qpdf --show-npages " + quoted(pdf)).output, "2\n");
}

TEST(DctFailures, MissingRowsFailTheFinish) {
    TempDir dir;
    TestImage image = photo_image(40, 30, 1);
    host::Options options;
    for (const std::vector<int32_t>& blocks :
         {std::vector<int32_t>{}, std::vector<int32_t>{10, 19}}) {
        SCOPED_TRACE(blocks.size());
        const ExportSteps steps = run_steps(dir.file("few.pdf"), image, options, blocks);
        ASSERT_NE(steps.session, nullptr);
        for (const int32_t result : steps.blocks) EXPECT_EQ(result, VRXDL_DONE);
        expect_ended_after_coder_failure(steps, dir.file("few.pdf"));
        unlink(dir.file("few.pdf").c_str());
    }
}

// A failed start (here an image wider than JPEG allows) is not reported and
// still gives the host its session; every block and the finish then fail.
TEST(DctFailures, StartFailureFailsEveryLaterCall) {
    TempDir dir;
    TestImage image = photo_image(70000, 2, 1, 0);
    host::Options options;
    StderrWatch watch;
    const ExportSteps steps = run_steps(dir.file("wide.pdf"), image, options, {1, 1});
    EXPECT_EQ(watch.text(), "") << "libjpeg's messages are not printed";
    ASSERT_NE(steps.session, nullptr);
    EXPECT_EQ(steps.blocks, (std::vector<int32_t>{VRXDL_DCT_FAILED, VRXDL_DCT_FAILED}));
    expect_ended_after_coder_failure(steps, dir.file("wide.pdf"));
}

// The output buffer is VRXDLbegin_write's last allocation; without it the
// compressor cannot start.
TEST(DctFailures, OutputBufferThatCannotBeHad) {
    TempDir dir;
    const std::string pdf = dir.file("buffer.pdf");
    TestImage image = photo_image(30, 20, 2);
    host::BitmapInfo bitmap(image.width, image.height, 24);
    host::Options options;
    linked_plugin();
    const long all = allocations_of_begin(pdf, bitmap, &options);
    const ExportSteps steps = run_steps(pdf, image, options, {20});
    ASSERT_EQ(steps.end, VRXDL_DONE);
    unlink(pdf.c_str());
    platform_fail_allocations_after(all - 1);
    const ExportSteps failed = run_steps(pdf, image, options, {20}, [](size_t call) {
        if (call == 0) platform_fail_allocations_after(-1);
    });
    ASSERT_NE(failed.session, nullptr);
    EXPECT_EQ(failed.blocks, std::vector<int32_t>{VRXDL_DCT_FAILED});
    expect_ended_after_coder_failure(failed, pdf);
}

// Without a row buffer a block hands no row over: result 4, and the same block
// sent again completes the image.
TEST(DctFailures, RowBufferThatCannotBeHad) {
    TempDir dir;
    const std::string pdf = dir.file("rows.pdf");
    TestImage image = photo_image(30, 20, 3);
    host::Options options;
    const std::string reference = [&] {
        TestImage copy = image;
        return export_stream(dir.file("reference.pdf"), copy, &options);
    }();
    linked_plugin();
    host::BitmapInfo bitmap(image.width, image.height, 24);
    std::vector<uint8_t> rows = host::bottom_up(image.topDown, host::row_size(image.width, 24));
    const auto stride = static_cast<int32_t>(host::row_size(image.width, 24));
    void* session = VRXDLbegin_write(pdf.c_str(), host::posix_io(), "rows.pdf", bitmap.get(),
                                     options.list(), 0);
    ASSERT_NE(session, nullptr);
    ProgressRecord progress{};
    progress.step = 0x7FFFFFFF;
    platform_fail_allocations_after(0);
    EXPECT_EQ(VRXDLwrite_block(session, 20, stride, rows.data(), &progress), VRXDL_NO_ROW_BUFFER);
    platform_fail_allocations_after(-1);
    EXPECT_EQ(VRXDLwrite_block(session, 20, stride, rows.data(), &progress), VRXDL_DONE);
    ExportResult result{};
    EXPECT_EQ(VRXDLend_write(session, &result), VRXDL_DONE);
    EXPECT_TRUE(stream_with(read_file(pdf), "/Subtype /Image") == reference);
    EXPECT_TRUE(host::take_errors().empty());
}

// A short write inside empty_output_buffer fails the block in progress and every
// later one; inside term_destination it fails the finish. Message code 37 is
// libjpeg's write error; either way the host sees result 3.
TEST(DctFailures, ShortWritesOfJpegData) {
    struct Case {
        const char* name;
        size_t faultBefore;  // the call ahead of which the next write fails
        std::vector<int32_t> blocks;
        std::vector<int32_t> results;
    };
    const Case cases[] = {
        {"full buffer, first block", 0, {200, 100}, {VRXDL_DCT_FAILED, VRXDL_DCT_FAILED}},
        {"full buffer, second block", 1, {20, 280}, {VRXDL_DONE, VRXDL_DCT_FAILED}},
        {"last buffer", 2, {150, 150}, {VRXDL_DONE, VRXDL_DONE}},
    };
    for (const Case& c : cases) {
        for (const host::Fault fault : {host::Fault::Fail, host::Fault::Short}) {
            SCOPED_TRACE(std::string(c.name) +
                         (fault == host::Fault::Fail ? ", fails" : ", short"));
            TempDir dir;
            TestImage image = noise_image(301, 300, 6);
            host::Options options;
            options.number("LOSSY_QUALITY", 100);
            const ExportSteps steps =
                run_steps(dir.file("short.pdf"), image, options, c.blocks, [&](size_t call) {
                    if (call == c.faultBefore) host::inject_fault(host::Operation::Write, 1, fault);
                });
            ASSERT_NE(steps.session, nullptr);
            EXPECT_EQ(steps.blocks, c.results);
            expect_ended_after_coder_failure(steps, dir.file("short.pdf"));
        }
    }
}

}  // namespace
