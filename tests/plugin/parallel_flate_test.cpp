// Flate on several threads ("FLATE_THREADS"): the pages every reader decodes,
// the rows libpng would have written, one stream whatever the thread count,
// and failures that end the export the way libpng's do. Run under
// ThreadSanitizer too (see scripts/test.sh).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>

#include "core/platform_test_controls.h"
#include "test_support.h"

using namespace testing_support;

namespace {

// More rows than any block or chunk boundary lines up with, repeated so that
// deflate finds matches across the chunks' starts.
TestImage patterned_image(int32_t width, int32_t height, uint16_t bits, uint32_t seed) {
    TestImage image =
        random_image(width, height, bits, bits == 24 ? 0 : (bits == 1 ? 2 : (1u << bits)), seed);
    const uint32_t rowSize = host::row_size(width, bits);
    for (int32_t y = 1; y < height; ++y) {
        if (y % 4 == 0) continue;
        uint8_t* row = image.topDown.data() + static_cast<size_t>(y) * rowSize;
        std::memcpy(row, row - rowSize, rowSize);
        // A smooth run in 24-bit rows, so that every filter gets its turn.
        if (bits == 24)
            for (uint32_t i = 0; i < rowSize / 2; ++i)
                row[i] = static_cast<uint8_t>(row[i] + y + i / 3);
    }
    compute_expected_rgb(image);
    return image;
}

// The image stream of a new file (an existing one would get another page).
std::string new_file_stream(const std::string& pdf, TestImage& image, const host::Options& options,
                            int32_t blockRows) {
    std::remove(pdf.c_str());
    return export_stream(pdf, image, &options, blockRows);
}

void set_flate(host::Options& options, const char* filter, uint32_t threads) {
    options.text("PDF_COMPRESS", "FLATE");
    if (filter != nullptr) options.text("PNG_FILTER", filter);
    if (threads > 0) options.number("FLATE_THREADS", threads);
}

// The threads of this process, as the kernel counts them. A sanitizer's
// runtime may start a thread of its own with the first one a test starts, so
// tests compare counts from after a first export on threads.
int threads_in_status() {
    const std::string status = read_file("/proc/self/status");
    const size_t at = status.find("\nThreads:");
    return at == std::string::npos ? -1 : std::atoi(status.c_str() + at + 9);
}

// The process's threads once joined ones are gone: pthread_join returns when a
// worker clears its thread id, a moment before the kernel drops it from the
// count, which a loaded machine can show. A thread still running never settles.
int running_threads(int expected = -1) {
    int count = threads_in_status();
    for (int tries = 0; expected >= 0 && count > expected && tries < 200; ++tries) {
        ::usleep(10000);
        count = threads_in_status();
    }
    return count;
}

// ---- What the readers show --------------------------------------------------------

struct DepthCase {
    const char* name;
    uint16_t bits;
    const char* filter;  // PNG_FILTER, null: none
};

void PrintTo(const DepthCase& c, std::ostream* out) {
    *out << c.name;
}

class ParallelFlateReaders : public ::testing::TestWithParam<DepthCase> {};

TEST_P(ParallelFlateReaders, EveryWidthAndThreadCountDecodesToTheSource) {
    const DepthCase c = GetParam();
    struct Shape {
        int32_t width, height;
    };
    // The wide one spans several chunks at every depth.
    const Shape shapes[] = {{1, 40}, {7, 33}, {101, 300}, {6000, c.bits == 1 ? 400 : 60}};
    TempDir dir;
    // The count of threads is taken after an export that starts workers (the
    // small shapes get none).
    int threadsBefore = -1;
    {
        TestImage nineChunks = patterned_image(1500, 280, 24, 17);
        host::Options options;
        set_flate(options, nullptr, 2);
        const std::string pdf = dir.file("first.pdf");
        ASSERT_EQ(export_image(plugin(), pdf, nineChunks, &options, 13).endResult, VRXDL_DONE);
        std::remove(pdf.c_str());
        threadsBefore = running_threads();
    }
    for (const Shape shape : shapes) {
        TestImage image = patterned_image(shape.width, shape.height, c.bits, 17);
        for (const uint32_t threads : {2u, 1u, 3u, 8u}) {
            SCOPED_TRACE(std::to_string(shape.width) + " wide, " + std::to_string(threads) +
                         " threads");
            const std::string pdf = dir.file("page.pdf");
            std::remove(pdf.c_str());
            host::Options options;
            set_flate(options, c.filter, threads);
            host::take_errors();
            const host::ExportRun run = export_image(plugin(), pdf, image, &options, 13);
            ASSERT_EQ(run.endResult, VRXDL_DONE);
            ASSERT_TRUE(host::take_errors().empty());
            EXPECT_EQ(qpdf_check(pdf).status, 0);
            const Decoded decoded[] = {poppler_image(pdf, dir), mupdf_page(pdf, dir),
                                       ghostscript_page(pdf, dir), pdfjs_image(pdf)};
            for (const Decoded& reader : decoded) {
                ASSERT_TRUE(reader.ok) << reader.message;
                EXPECT_TRUE(reader.rgb == image.expectedRgb) << reader.message;
            }
            EXPECT_EQ(running_threads(threadsBefore), threadsBefore)
                << "every worker joined by VRXDLend_write";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Parallel, ParallelFlateReaders,
    ::testing::Values(DepthCase{"Bilevel", 1, nullptr}, DepthCase{"Nibble", 4, nullptr},
                      DepthCase{"Indexed", 8, nullptr}, DepthCase{"Rgb", 24, nullptr},
                      DepthCase{"RgbPaeth", 24, "PAETH"}),
    [](const ::testing::TestParamInfo<DepthCase>& param) { return std::string(param.param.name); });

// ---- The rows in the stream ---------------------------------------------------------

// The rows of a PNG image stream with their filters undone; empty when a
// filter type is not one of the five or the length does not fit.
std::vector<uint8_t> unfiltered_rows(const std::vector<uint8_t>& data, size_t rowBytes,
                                     size_t pixelBytes, std::vector<uint8_t>* types) {
    std::vector<uint8_t> rows;
    if (data.size() % (rowBytes + 1) != 0) return rows;
    std::vector<uint8_t> above(rowBytes, 0), row(rowBytes);
    for (size_t at = 0; at < data.size(); at += rowBytes + 1) {
        const uint8_t type = data[at];
        if (type > 4) return {};
        if (types != nullptr) types->push_back(type);
        for (size_t i = 0; i < rowBytes; ++i) {
            const int left = i >= pixelBytes ? row[i - pixelBytes] : 0;
            const int up = above[i];
            const int upperLeft = i >= pixelBytes ? above[i - pixelBytes] : 0;
            int predictor = 0;
            switch (type) {
                case 1:
                    predictor = left;
                    break;
                case 2:
                    predictor = up;
                    break;
                case 3:
                    predictor = (left + up) / 2;
                    break;
                case 4: {
                    const int p = left + up - upperLeft;
                    const int pa = std::abs(p - left), pb = std::abs(p - up),
                              pc = std::abs(p - upperLeft);
                    predictor = pa <= pb && pa <= pc ? left : (pb <= pc ? up : upperLeft);
                    break;
                }
                default:
                    break;
            }
            row[i] = static_cast<uint8_t>(data[at + 1 + i] + predictor);
        }
        rows.insert(rows.end(), row.begin(), row.end());
        above = row;
    }
    return rows;
}

// The image's rows as PNG holds them: red, green, blue for 24 bits, the
// bitmap's bytes otherwise.
std::vector<uint8_t> png_rows(const TestImage& image) {
    const size_t rowBytes = (static_cast<size_t>(image.width) * image.bits + 7) / 8;
    const uint32_t rowSize = host::row_size(image.width, image.bits);
    std::vector<uint8_t> rows;
    for (int32_t y = 0; y < image.height; ++y) {
        const uint8_t* row = image.topDown.data() + static_cast<size_t>(y) * rowSize;
        if (image.bits != 24) {
            rows.insert(rows.end(), row, row + rowBytes);
            continue;
        }
        for (int32_t x = 0; x < image.width; ++x)
            rows.insert(rows.end(), {row[3 * x + 2], row[3 * x + 1], row[3 * x]});
    }
    return rows;
}

// libpng's stream and the threads' stream inflate to the same bytes: the same
// filter chosen for every row (including libpng's rules for one-row and
// one-pixel-wide images), the same filtered bytes, and they undo to the source.
TEST(Parallel, FlateRowsAreTheOnesLibpngWrites) {
    struct Case {
        uint16_t bits;
        const char* filter;
        int colorType;  // -1: no option
    };
    const Case cases[] = {{24, "PAETH", -1}, {24, nullptr, -1}, {8, "UP", 0},
                          {8, nullptr, -1},  {4, nullptr, -1},  {1, "SUB", -1}};
    struct Shape {
        int32_t width, height;
    };
    const Shape shapes[] = {{1, 1}, {1, 9}, {9, 1}, {2, 2}, {7, 50}, {101, 77}, {3000, 40}};
    TempDir dir;
    for (const Case& c : cases) {
        for (const Shape shape : shapes) {
            SCOPED_TRACE(std::to_string(c.bits) + " bits, " + (c.filter ? c.filter : "no filter") +
                         ", " + std::to_string(shape.width) + "x" + std::to_string(shape.height));
            TestImage image = patterned_image(shape.width, shape.height, c.bits, 5);
            host::Options libpng, threads;
            set_flate(libpng, c.filter, 0);
            set_flate(threads, c.filter, 3);
            if (c.colorType >= 0) {
                libpng.byte("COLORTYPE", static_cast<uint8_t>(c.colorType));
                threads.byte("COLORTYPE", static_cast<uint8_t>(c.colorType));
            }
            const std::vector<uint8_t> expected =
                inflate(new_file_stream(dir.file("libpng.pdf"), image, libpng, 6));
            const std::string stream = new_file_stream(dir.file("threads.pdf"), image, threads, 6);
            const std::vector<uint8_t> rows = inflate(stream);
            ASSERT_FALSE(rows.empty()) << "the stream does not inflate, or its checksum is wrong";
            EXPECT_TRUE(rows == expected);
            const size_t rowBytes = (static_cast<size_t>(shape.width) * c.bits + 7) / 8;
            std::vector<uint8_t> types;
            EXPECT_TRUE(unfiltered_rows(rows, rowBytes, (c.bits + 7u) / 8u, &types) ==
                        png_rows(image));
            EXPECT_EQ(types.size(), static_cast<size_t>(shape.height));
            // The zlib header zlib itself writes for the level, with the full window.
            ASSERT_GE(stream.size(), 2u);
            EXPECT_EQ(static_cast<uint8_t>(stream[0]), 0x78);
            EXPECT_EQ(static_cast<uint8_t>(stream[1]), 0x9C);
        }
    }
}

TEST(Parallel, FlateStreamIsTheSameForAnyThreadCountAndBlocks) {
    TempDir dir;
    TestImage image = patterned_image(2000, 150, 24, 9);  // 900 kB of rows: seven chunks
    host::Options two;
    set_flate(two, "PAETH", 2);
    const std::string reference = new_file_stream(dir.file("two.pdf"), image, two, 0);
    ASSERT_FALSE(inflate(reference).empty());
    struct Run {
        uint32_t threads;
        int32_t blockRows;
    };
    for (const Run run : {Run{1, 1}, Run{1, 0}, Run{2, 1}, Run{3, 7}, Run{8, 0}, Run{8, 64},
                          Run{64, 5}, Run{1000, 0}}) {
        SCOPED_TRACE(std::to_string(run.threads) + " threads, blocks of " +
                     std::to_string(run.blockRows));
        host::Options options;
        set_flate(options, "PAETH", run.threads);
        EXPECT_TRUE(new_file_stream(dir.file("n.pdf"), image, options, run.blockRows) == reference);
    }
    // The level and memory level are "PNG_COMPRESS"'s, as on libpng's path: a
    // different stream, with the level in its header.
    struct Level {
        std::function<void(host::Options&)> set;
        uint8_t flags;  // the header's second byte
    };
    const Level levels[] = {{[](host::Options& o) { o.number("PNG_COMPRESS", 1); }, 0x01},
                            {[](host::Options& o) { o.number("PNG_COMPRESS", 9); }, 0xDA},
                            {[](host::Options& o) { o.text("PNG_COMPRESS", "NONE"); }, 0x01},
                            {[](host::Options& o) { o.number("PNG_COMPRESS", 4); }, 0x5E}};
    for (const Level& level : levels) {
        host::Options options;
        set_flate(options, "PAETH", 4);
        level.set(options);
        const std::string stream = new_file_stream(dir.file("level.pdf"), image, options, 0);
        ASSERT_GE(stream.size(), 2u);
        EXPECT_EQ(static_cast<uint8_t>(stream[1]), level.flags);
        EXPECT_NE(stream, reference);
        EXPECT_EQ(inflate(stream), inflate(reference));
    }
}

// Only a number of 1 or more asks for the plug-in's own coder (1: on the
// calling thread, the same stream); anything else keeps libpng's stream.
TEST(Parallel, FlateThreadsOptionOtherwiseKeepsLibpngsStream) {
    TempDir dir;
    TestImage image = patterned_image(300, 200, 24, 4);
    host::Options none;
    set_flate(none, "PAETH", 0);
    const std::string libpng = new_file_stream(dir.file("libpng.pdf"), image, none, 0);
    host::Options asked;
    set_flate(asked, "PAETH", 2);
    const std::string threaded = new_file_stream(dir.file("threads.pdf"), image, asked, 0);
    EXPECT_NE(threaded, libpng);
    const std::function<void(host::Options&)> keepLibpng[] = {
        [](host::Options& o) { o.number("FLATE_THREADS", 0); },
        [](host::Options& o) { o.word("FLATE_THREADS", 0xFFFFFFFFu); },  // -1
        [](host::Options& o) { o.text("FLATE_THREADS", "4"); },
        [](host::Options& o) { o.flag("FLATE_THREADS", 4); },
        [](host::Options& o) { o.descriptor("FLATE_THREADS", 4); },
        [](host::Options& o) { o.missing_value("FLATE_THREADS"); },
    };
    for (size_t i = 0; i < std::size(keepLibpng); ++i) {
        SCOPED_TRACE(i);
        host::Options options;
        set_flate(options, "PAETH", 0);
        keepLibpng[i](options);
        EXPECT_EQ(new_file_stream(dir.file("kept.pdf"), image, options, 0), libpng);
    }
    // A one-byte number counts as a number.
    host::Options byte;
    set_flate(byte, "PAETH", 0);
    byte.byte("FLATE_THREADS", 2);
    EXPECT_EQ(new_file_stream(dir.file("byte.pdf"), image, byte, 0), threaded);
    host::Options one;
    set_flate(one, "PAETH", 1);
    EXPECT_EQ(new_file_stream(dir.file("one.pdf"), image, one, 0), threaded);
}

// "FLATE_FAST": libdeflate codes each chunk on its own, and the chunks are
// joined into one zlib stream; every reader decodes it to the source, the
// rows are libpng's, the stream is the same for any thread count, and without
// "FLATE_THREADS" the option changes nothing.
TEST(Parallel, FlateFastIsOneStreamThatEveryReaderDecodes) {
    struct Case {
        uint16_t bits;
        const char* filter;
        int32_t width, height;
    };
    // One chunk, several, and a level that stores (no compression).
    const Case cases[] = {{24, "PAETH", 101, 30},
                          {24, "PAETH", 2000, 150},
                          {24, nullptr, 3001, 61},
                          {8, nullptr, 5000, 90},
                          {1, nullptr, 6000, 400}};
    TempDir dir;
    for (const Case& c : cases) {
        for (const int level : {-1, 1, 9, 0}) {
            SCOPED_TRACE(std::to_string(c.bits) + " bits, " + std::to_string(c.width) + "x" +
                         std::to_string(c.height) + ", level " + std::to_string(level));
            TestImage image = patterned_image(c.width, c.height, c.bits, 21);
            auto stream_of = [&](const std::string& file, uint32_t threads, bool fast,
                                 int32_t blockRows) {
                host::Options options;
                set_flate(options, c.filter, threads);
                if (fast) options.number("FLATE_FAST", 1);
                if (level > 0) options.number("PNG_COMPRESS", static_cast<uint32_t>(level));
                if (level == 0) options.text("PNG_COMPRESS", "NONE");
                return new_file_stream(file, image, options, blockRows);
            };
            const std::string zlibChunks = stream_of(dir.file("zlib.pdf"), 2, false, 7);
            const std::string pdf = dir.file("fast.pdf");
            const std::string fast = stream_of(pdf, 1, true, 7);
            ASSERT_FALSE(inflate(fast).empty())
                << "the stream does not inflate, or its checksum is wrong";
            EXPECT_TRUE(inflate(fast) == inflate(zlibChunks));
            EXPECT_EQ(fast.substr(0, 2), zlibChunks.substr(0, 2)) << "the same zlib header";
            for (const uint32_t threads : {2u, 8u})
                EXPECT_TRUE(stream_of(dir.file("n.pdf"), threads, true, 5) == fast);
            if (level != -1 || c.width > 2000) continue;
            EXPECT_EQ(qpdf_check(pdf).status, 0);
            const Decoded decoded[] = {poppler_image(pdf, dir), mupdf_page(pdf, dir),
                                       ghostscript_page(pdf, dir), pdfjs_image(pdf)};
            for (const Decoded& reader : decoded) {
                ASSERT_TRUE(reader.ok) << reader.message;
                EXPECT_TRUE(reader.rgb == image.expectedRgb) << reader.message;
            }
        }
    }
    // Without "FLATE_THREADS" the rows go to libpng, as before.
    TestImage image = patterned_image(300, 200, 24, 4);
    host::Options libpng, asked;
    set_flate(libpng, "PAETH", 0);
    set_flate(asked, "PAETH", 0);
    asked.number("FLATE_FAST", 1);
    EXPECT_EQ(new_file_stream(dir.file("a.pdf"), image, asked, 0),
              new_file_stream(dir.file("b.pdf"), image, libpng, 0));
}

// An 8-bit screenshot: a flat desktop, two windows with a title bar and lines
// of short dark marks.
TestImage screen_image(int32_t width, int32_t height) {
    TestImage image = random_image(width, height, 8, 16, 3);
    const uint32_t rowSize = host::row_size(width, 8);
    std::mt19937 random(5);
    struct Window {
        int32_t left, top, right, bottom;
        uint8_t body;
    };
    const Window windows[] = {{50, 20, 900, 380, 1}, {700, 60, 1650, 300, 13}};
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* row = image.topDown.data() + static_cast<size_t>(y) * rowSize;
        std::memset(row, 2, rowSize);
        for (const Window& w : windows) {
            if (y < w.top || y >= w.bottom) continue;
            const bool bar = y < w.top + 12;
            std::memset(row + w.left, bar ? 6 : w.body, static_cast<size_t>(w.right - w.left));
            if (bar || (y - w.top) % 18 >= 10) continue;
            std::mt19937 line(static_cast<uint32_t>((y / 18) * 1000 + w.left));
            for (int32_t x = w.left + 8; x < w.right - 40;) {
                const int32_t word = 3 + static_cast<int32_t>(line() % 38);
                for (int32_t k = x; k < std::min(x + word, w.right - 8); k += 5)
                    if (line() % 5 != 0 && (y - w.top) % 18 > static_cast<int32_t>(random() % 5))
                        std::memset(row + k, 12, 3);
                x += word + 6;
            }
        }
    }
    compute_expected_rgb(image);
    return image;
}

// Chunks that libdeflate codes as stored blocks (noise), in blocks of few
// codes (one colour), with long codes (a slow gradient with rare steps) and
// as a screenshot's flat colours and short marks: each chunk's last block is
// found and the stream inflates to the rows, the same for any thread count. A
// screenshot's chunks, which libdeflate's default level codes larger than
// zlib's, are coded again at its level 9 and come out no larger.
TEST(Parallel, FlateFastFindsTheLastBlockOfEveryKind) {
    enum class Content { Noise, Flat, Gradient, Screen };
    TempDir dir;
    for (const Content content :
         {Content::Noise, Content::Flat, Content::Gradient, Content::Screen}) {
        SCOPED_TRACE(static_cast<int>(content));
        if (content == Content::Screen) {
            TestImage image = screen_image(1700, 400);
            auto stream_of = [&](uint32_t threads, bool fast) {
                host::Options options;
                set_flate(options, nullptr, threads);
                if (fast) options.number("FLATE_FAST", 1);
                return new_file_stream(dir.file("s.pdf"), image, options, 9);
            };
            const std::string fast = stream_of(1, true);
            const std::string zlib = stream_of(1, false);
            ASSERT_FALSE(inflate(fast).empty());
            EXPECT_TRUE(inflate(fast) == inflate(zlib));
            EXPECT_TRUE(stream_of(4, true) == fast);
            EXPECT_LE(fast.size(), zlib.size()) << "no larger than zlib's chunks";
            continue;
        }
        TestImage image = random_image(1700, 160, 24, 0, 77);
        const uint32_t rowSize = host::row_size(image.width, 24);
        for (int32_t y = 0; y < image.height; ++y) {
            uint8_t* row = image.topDown.data() + static_cast<size_t>(y) * rowSize;
            for (uint32_t i = 0; i < rowSize && content != Content::Noise; ++i) {
                row[i] =
                    content == Content::Flat
                        ? uint8_t{200}
                        : static_cast<uint8_t>((i * 7 + y * 3) / 64 + (image.topDown[i] % 97 == 0));
            }
        }
        compute_expected_rgb(image);
        auto stream_of = [&](uint32_t threads, bool fast) {
            host::Options options;
            set_flate(options, nullptr, threads);
            if (fast) options.number("FLATE_FAST", 1);
            return new_file_stream(dir.file("o.pdf"), image, options, 9);
        };
        const std::string fast = stream_of(1, true);
        const std::string zlib = stream_of(1, false);
        ASSERT_FALSE(inflate(fast).empty());
        EXPECT_TRUE(inflate(fast) == inflate(zlib));
        EXPECT_TRUE(stream_of(3, true) == fast);
    }
}

// ---- FLATE_FAST 2: each chunk coded as suits what it holds ----------------------

// A rendered background: a smooth gradient whose 8-bit steps a dither of one
// level breaks up, so that its rows filter to noise of a level or two.
TestImage dithered_gradient(int32_t width, int32_t height) {
    TestImage image = random_image(width, height, 24, 0, 8);
    const uint32_t rowSize = host::row_size(width, 24);
    std::mt19937 dither(11);
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* row = image.topDown.data() + static_cast<size_t>(y) * rowSize;
        for (int32_t x = 0; x < width; ++x)
            for (int32_t c = 0; c < 3; ++c)
                row[3 * x + c] = static_cast<uint8_t>(40 + (x * (c + 1) + y * (3 - c)) / 24 +
                                                      static_cast<int32_t>(dither() % 2));
    }
    compute_expected_rgb(image);
    return image;
}

struct ContentCase {
    const char* name;
    std::function<TestImage()> make;
    const char* filter;  // PNG_FILTER, null: none
    // Smaller than FLATE_FAST 1's stream (else no larger than zlib's chunks).
    bool smallerThanLibdeflate;
    bool upRows;  // indexed rows: some filtered Up
};

// Chunks of dithered noise (coded as literals), a screenshot's indexed rows
// filtered (None or Up, then libdeflate) and unfiltered (the flat colours
// coded at level 9), noise and indexed rows that repeat: the stream is the same for
// any thread count and undoes to the source's rows, indexed rows that repeat
// those above filtered Up; the dithered render comes out smaller than
// FLATE_FAST 1 codes it, the others no larger than zlib's chunks.
TEST(Parallel, FlateByContentCodesEachChunkAsItsContentSuits) {
    const ContentCase cases[] = {
        {"dithered render", [] { return dithered_gradient(1200, 400); }, "PAETH", true, false},
        {"filtered screenshot", [] { return screen_image(1700, 700); }, "PAETH", false, true},
        {"unfiltered screenshot", [] { return screen_image(1700, 700); }, nullptr, false, false},
        {"noise", [] { return random_image(900, 300, 24, 0, 4); }, "PAETH", false, false},
        {"repeated indexed rows", [] { return patterned_image(900, 300, 8, 4); }, "UP", false,
         true},
    };
    TempDir dir;
    for (const ContentCase& c : cases) {
        SCOPED_TRACE(c.name);
        TestImage image = c.make();
        auto stream_of = [&](uint32_t threads, int fast) {
            host::Options options;
            set_flate(options, c.filter, threads);
            if (fast > 0) options.number("FLATE_FAST", static_cast<uint32_t>(fast));
            return new_file_stream(dir.file("c.pdf"), image, options, 9);
        };
        const std::string byContent = stream_of(1, 2);
        const std::vector<uint8_t> rows = inflate(byContent);
        ASSERT_FALSE(rows.empty()) << "the stream does not inflate, or its checksum is wrong";
        for (const uint32_t threads : {3u, 8u})
            EXPECT_TRUE(stream_of(threads, 2) == byContent) << threads << " threads";
        const size_t rowBytes = (static_cast<size_t>(image.width) * image.bits + 7) / 8;
        std::vector<uint8_t> types;
        EXPECT_TRUE(unfiltered_rows(rows, rowBytes, (image.bits + 7u) / 8u, &types) ==
                    png_rows(image));
        if (image.bits == 8) {
            EXPECT_EQ(std::count(types.begin(), types.end(), 2) > 0, c.upRows);
        }
        if (c.smallerThanLibdeflate)
            EXPECT_LT(byContent.size(), stream_of(1, 1).size());
        else
            EXPECT_LE(byContent.size(), stream_of(2, 0).size()) << "no larger than zlib's chunks";
    }
}

// The pages of FLATE_FAST 2, literals-only chunks and indexed rows with Up
// among them, as every reader draws them; the indexed page's rows name their
// own filters (predictor 15).
TEST(Parallel, FlateByContentPagesDrawTheirSourceInEveryReader) {
    struct Case {
        const char* name;
        TestImage image;
        const char* filter;
        const char* predictor;
    };
    Case cases[] = {{"dithered render", dithered_gradient(1000, 300), "PAETH", "/Predictor 14"},
                    {"screenshot", screen_image(1700, 400), "PAETH", "/Predictor 15"}};
    TempDir dir;
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string pdf = dir.file("page.pdf");
        std::remove(pdf.c_str());
        host::Options options;
        set_flate(options, c.filter, 3);
        options.number("FLATE_FAST", 2);
        ASSERT_EQ(export_image(plugin(), pdf, c.image, &options, 13).endResult, VRXDL_DONE);
        EXPECT_NE(dictionary_with(read_file(pdf), "/Subtype /Image").find(c.predictor),
                  std::string::npos);
        EXPECT_EQ(qpdf_check(pdf).status, 0);
        const Decoded decoded[] = {poppler_image(pdf, dir), mupdf_page(pdf, dir),
                                   ghostscript_page(pdf, dir), pdfjs_image(pdf)};
        for (const Decoded& reader : decoded) {
            ASSERT_TRUE(reader.ok) << reader.message;
            EXPECT_TRUE(reader.rgb == c.image.expectedRgb) << reader.message;
        }
    }
}

// A picture of few chunks gets fewer workers than asked for (their memory is
// what a worker allocates): one chunk, none beyond the calling thread's; with
// seventeen chunks, three threads get their three.
TEST(Parallel, FlateSmallPicturesGetFewerWorkers) {
    TempDir dir;
    const std::string pdf = dir.file("small.pdf");
    auto allocations = [&](int32_t height, uint32_t threads) {
        host::Options options;
        set_flate(options, "PAETH", threads);
        options.number("FLATE_FAST", 2);
        host::BitmapInfo bitmap(1500, height, 24, {});
        return allocations_of_begin(pdf, bitmap, &options);
    };
    EXPECT_EQ(allocations(20, 8), allocations(20, 1));
    EXPECT_GT(allocations(500, 3), allocations(500, 2));
    EXPECT_GT(allocations(500, 2), allocations(500, 1));
    EXPECT_EQ(allocations(500, 8), allocations(500, 3));
}

// A chunk that libdeflate fails to code ends the export as a failing worker
// does: code 3 once, the end not complete.
TEST(Parallel, FlateFastWorkerFailureEndsTheExport) {
    TempDir dir;
    const std::string pdf = dir.file("worker.pdf");
    // Seventeen chunks: enough for three workers.
    TestImage image = patterned_image(1500, 500, 24, 6);
    for (const uint32_t threads : {1u, 3u}) {
        host::Options options;
        set_flate(options, "PAETH", threads);
        options.number("FLATE_FAST", 1);
        for (long step = 0; step < 4; ++step) {
            SCOPED_TRACE(std::to_string(threads) + " threads, worker step " + std::to_string(step) +
                         " fails");
            std::remove(pdf.c_str());
            host::take_errors();
            platform_fail_worker_steps_after(step);
            const host::ExportRun run = export_image(linked_plugin(), pdf, image, &options, 9);
            platform_fail_worker_steps_after(-1);
            ASSERT_TRUE(run.started);
            EXPECT_EQ(run.endResult, VRXDL_FAILED);
            EXPECT_EQ(codes(host::take_errors()), std::vector<int32_t>{VRXDL_ERR_IMAGE_WRITE});
            EXPECT_EQ(host::open_handle_count(), 0u);
        }
    }
}

// ---- Encrypted and appended ---------------------------------------------------------

std::vector<PnmImage> poppler_images(const std::string& pdf, const TempDir& dir, int count) {
    const std::string prefix = dir.file("all");
    std::vector<PnmImage> images;
    if (run_command("pdfimages " + quoted(pdf) + " " + quoted(prefix)).status != 0) return images;
    for (int i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "-%03d.ppm", i);
        PnmImage image;
        if (!read_pnm(prefix + name, image)) break;
        images.push_back(image);
        std::remove((prefix + name).c_str());
    }
    return images;
}

TEST(Parallel, FlateEncryptedPagesAppendedToOneFile) {
    TempDir dir;
    for (const char* strength : {"ENCRYPT_40", "ENCRYPT_128"}) {
        SCOPED_TRACE(strength);
        const std::string pdf = dir.file(std::string(strength) + ".pdf");
        std::vector<TestImage> pages;
        for (int page = 0; page < 3; ++page) {
            pages.push_back(patterned_image(700 + 150 * page, 90, 24, static_cast<uint32_t>(page)));
            host::Options options;
            set_flate(options, page == 1 ? nullptr : "PAETH", static_cast<uint32_t>(2 + 3 * page));
            options.text(strength, "owner");
            host::take_errors();
            ASSERT_EQ(export_image(plugin(), pdf, pages.back(), &options, 11).endResult,
                      VRXDL_DONE);
            ASSERT_TRUE(host::take_errors().empty());
        }
        EXPECT_EQ(qpdf_check(pdf).status, 0);
        const std::vector<PnmImage> poppler = poppler_images(pdf, dir, 3);
        const PdfjsImages pdfjs = pdfjs_images(pdf);
        ASSERT_EQ(poppler.size(), 3u);
        ASSERT_TRUE(pdfjs.ok) << pdfjs.message;
        ASSERT_EQ(pdfjs.images.size(), 3u);
        for (size_t page = 0; page < 3; ++page) {
            EXPECT_TRUE(rgb_samples(poppler[page]) == pages[page].expectedRgb) << "page " << page;
            EXPECT_TRUE(rgb_samples(pdfjs.images[page]) == pages[page].expectedRgb)
                << "page " << page;
        }
    }
}

// ---- Failures ---------------------------------------------------------------------

// Every write of the image data fails in turn: each is reported with code 3,
// as on libpng's path, and the damaged file is never reported complete.
TEST(Parallel, FlateFailingWriteEndsTheExportLikeLibpngsPath) {
    TempDir dir;
    const std::string pdf = dir.file("fail.pdf");
    // Nine chunks: two workers even when more threads are asked for.
    TestImage image = patterned_image(1500, 280, 24, 3);
    for (const uint32_t threads : {1u, 2u, 8u}) {
        host::Options options;
        set_flate(options, "PAETH", threads);
        std::remove(pdf.c_str());
        host::reset_io_counters();
        host::take_errors();
        const host::ExportRun clean = export_image(plugin(), pdf, image, &options, 9);
        ASSERT_EQ(clean.endResult, VRXDL_DONE);
        const long writes = host::io_counters().writes;
        for (long k = 1; k <= writes; ++k) {
            SCOPED_TRACE(std::to_string(threads) + " threads, write " + std::to_string(k) +
                         " fails");
            std::remove(pdf.c_str());
            host::reset_io_counters();
            host::take_errors();
            host::inject_fault(host::Operation::Write, k, host::Fault::Fail);
            const host::ExportRun run = export_image(plugin(), pdf, image, &options, 9);
            host::clear_faults();
            const auto reports = host::take_errors();
            EXPECT_EQ(host::io_counters().closes, 1);
            EXPECT_EQ(host::open_handle_count(), 0u);
            if (!run.started) continue;
            EXPECT_NE(run.endResult, VRXDL_DONE);
            if (k <= clean.writesBeforeEnd && k > 12) {
                // A write of image data: one report of code 3.
                const std::vector<int32_t> found = codes(reports);
                EXPECT_TRUE(found == std::vector<int32_t>{VRXDL_ERR_IMAGE_WRITE} ||
                            found == std::vector<int32_t>{VRXDL_ERR_WRITE})
                    << ::testing::PrintToString(found);
            }
            if (HasFailure()) return;
        }
    }
}

// A worker that fails, at any chunk, or an allocation of the coder refused:
// code 3 once, the blocks still taken, the end not complete, nothing left
// running or allocated.
TEST(Parallel, FlateWorkerOrAllocationFailureEndsTheExport) {
    TempDir dir;
    const std::string pdf = dir.file("worker.pdf");
    // Seventeen chunks: enough for three workers.
    TestImage image = patterned_image(1500, 500, 24, 6);
    struct Case {
        uint32_t threads;
        // At least the coder's record and monitor, three rows, two buffers per
        // chunk (one per thread and one more) and the threads, besides the
        // deflate states; one thread is the calling one.
        long coderAllocations;
    };
    for (const Case c : {Case{3, 16}, Case{1, 9}}) {
        host::Options options;
        set_flate(options, "PAETH", c.threads);
        std::remove(pdf.c_str());
        ASSERT_EQ(export_image(linked_plugin(), pdf, image, &options, 9).endResult, VRXDL_DONE);
        const int threadsBefore = running_threads();
        ASSERT_GT(threadsBefore, 0);
        for (long step = 0; step < 4; ++step) {
            SCOPED_TRACE(std::to_string(c.threads) + " threads, worker step " +
                         std::to_string(step) + " fails");
            std::remove(pdf.c_str());
            host::take_errors();
            platform_fail_worker_steps_after(step);
            const host::ExportRun run = export_image(linked_plugin(), pdf, image, &options, 9);
            platform_fail_worker_steps_after(-1);
            ASSERT_TRUE(run.started);
            for (const int32_t result : run.blockResults) EXPECT_EQ(result, VRXDL_DONE);
            EXPECT_EQ(run.endResult, VRXDL_FAILED);
            EXPECT_EQ(codes(host::take_errors()), std::vector<int32_t>{VRXDL_ERR_IMAGE_WRITE});
            EXPECT_EQ(host::open_handle_count(), 0u);
            EXPECT_EQ(running_threads(threadsBefore), threadsBefore)
                << "every worker joined by VRXDLend_write";
        }

        // Every allocation after the session's refused in turn: those of the coder
        // fail the image data alone.
        host::BitmapInfo bitmap(image.width, image.height, image.bits, image.colors);
        const long allocations = allocations_of_begin(pdf, bitmap, &options);
        ASSERT_GT(allocations, 10);
        std::printf("%ld allocations in VRXDLbegin_write, each refused\n", allocations);
        long coderFailures = 0;
        for (long k = 1; k < allocations; ++k) {
            SCOPED_TRACE(std::to_string(c.threads) + " threads, allocation " + std::to_string(k) +
                         " refused");
            std::remove(pdf.c_str());
            host::take_errors();
            platform_fail_allocations_after(-1);
            platform_fail_allocations_after(k);
            const host::ExportRun run = export_image(linked_plugin(), pdf, image, &options, 9);
            platform_fail_allocations_after(-1);
            const auto reports = host::take_errors();
            EXPECT_EQ(host::open_handle_count(), 0u);
            EXPECT_NE(run.endResult, VRXDL_DONE);
            // The coder's own allocations: code 3 once for the image data; what
            // fails after it (every later allocation is refused too) may report
            // on its own.
            const std::vector<int32_t> found = codes(reports);
            if (!run.started || found.empty() || found[0] != VRXDL_ERR_IMAGE_WRITE) continue;
            ++coderFailures;
            EXPECT_EQ(run.endResult, VRXDL_FAILED);
            EXPECT_EQ(running_threads(threadsBefore), threadsBefore);
            EXPECT_EQ(std::count(found.begin(), found.end(), VRXDL_ERR_IMAGE_WRITE), 1);
        }
        EXPECT_GE(coderFailures, c.coderAllocations);
    }
}

}  // namespace
