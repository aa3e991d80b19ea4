// Binary PBM, PGM and PPM rows read many at a time: the rows of every kind
// land in the host's blocks as they do one by one, a file cut short names the
// first incomplete row wherever the cut falls, and a bad sample before the cut
// is named first. The reads are counted by the kernel (/proc/self/io).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "readers/image_reader.h"
#include "test_support.h"

using testing_support::TempDir;
using testing_support::write_file;

namespace {

// The read system calls of this process so far.
long read_calls() {
    std::ifstream io("/proc/self/io");
    std::string key;
    long value = 0;
    while (io >> key >> value)
        if (key == "syscr:") return value;
    return -1;
}

struct Kind {
    const char* name;
    char magic;
    uint16_t bits;
    uint32_t maxValue;  // 0: a bitmap, no maximum
    size_t fileRow(uint32_t width) const {
        if (maxValue == 0) return (width + 7) / 8;
        const size_t channels = bits == 24 ? 3 : 1;
        return width * channels * (maxValue > 255 ? 2 : 1);
    }
};

const Kind kKinds[] = {{"P4", '4', 1, 0},
                       {"P5", '5', 8, 255},
                       {"P5 of 16 bits", '5', 8, 65535},
                       {"P6", '6', 24, 255},
                       {"P6 of 16 bits", '6', 24, 65535}};

std::string pnm_file(const Kind& kind, uint32_t width, uint32_t height, const std::string& data) {
    std::string text = std::string("P") + kind.magic + "\n" + std::to_string(width) + " " +
                       std::to_string(height) + "\n";
    if (kind.maxValue != 0) text += std::to_string(kind.maxValue) + "\n";
    return text + data;
}

// The host's rows, top-down and padded, as the reader gives them, read in
// blocks of `blockRows` rows (the last one shorter); the error of the first
// block that fails.
std::string read_in_blocks(const std::string& path, uint32_t blockRows,
                           std::vector<uint8_t>& rows) {
    std::string error;
    auto pages = reader::open_image_pages(path, error);
    if (pages.size() != 1) return "opened: " + error;
    reader::ImageSource& source = *pages[0];
    const BITMAPINFOHEADER& h = source.info().header;
    const uint32_t rowSize = reader::bitmap_row_size(h.biWidth, h.biBitCount);
    std::vector<uint8_t> block;
    rows.clear();
    while (source.rows_left() > 0) {
        const uint32_t count = std::min(blockRows, source.rows_left());
        block.assign(size_t{count} * rowSize, 0xAA);
        if (!reader::read_block(source, block.data(), count, rowSize, error)) return error;
        for (uint32_t i = count; i-- > 0;)  // the top row of a block at its highest address
            rows.insert(rows.end(), block.begin() + static_cast<long>(i * rowSize),
                        block.begin() + static_cast<long>((i + 1) * rowSize));
    }
    return {};
}

std::string random_data(size_t bytes, uint32_t seed) {
    std::mt19937 random(seed);
    std::string data(bytes, '\0');
    for (char& c : data) c = static_cast<char>(random());
    return data;
}

// Rows of more than one read each way (a read takes at most 1 MiB), in blocks
// that do not line up with the reads: the same rows as one row per block, and
// far fewer reads.
TEST(PnmReader, BinaryRowsReadManyAtATime) {
    TempDir dir;
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        const uint32_t width = 1001, height = kind.bits == 1 ? 9000 : 700;
        const std::string path = dir.file("big.pnm");
        write_file(path,
                   pnm_file(kind, width, height, random_data(kind.fileRow(width) * height, 3)));
        std::vector<uint8_t> byRow, byBlock;
        const long before = read_calls();
        ASSERT_EQ(read_in_blocks(path, 1, byRow), "");
        const long rowByRow = read_calls() - before;
        ASSERT_EQ(read_in_blocks(path, 97, byBlock), "");
        const long inBlocks = read_calls() - before - rowByRow;
        EXPECT_TRUE(byBlock == byRow);
        // Rows asked for one at a time are read one at a time; in blocks, a
        // read takes a block or a megabyte.
        EXPECT_GE(rowByRow, static_cast<long>(height));
        EXPECT_LE(inBlocks, static_cast<long>(height / 97 + 20))
            << "reads for " << height << " rows";
    }
}

TEST(PnmReader, FileCutShortNamesTheFirstIncompleteRow) {
    TempDir dir;
    for (const Kind& kind : kKinds) {
        const uint32_t width = 3001, height = kind.bits == 1 ? 4000 : 200;
        const size_t fileRow = kind.fileRow(width);
        const std::string data = random_data(fileRow * height, 5);
        // Within the first read, at a row's end, in a later read, one byte short.
        for (const size_t cut :
             {fileRow / 2, fileRow * 3, fileRow * (height - 40) + 7, fileRow * height - 1}) {
            SCOPED_TRACE(std::string(kind.name) + ", cut at byte " + std::to_string(cut));
            const std::string path = dir.file("cut.pnm");
            write_file(path, pnm_file(kind, width, height, data.substr(0, cut)));
            std::vector<uint8_t> rows;
            const std::string expected = "truncated PNM: row " + std::to_string(cut / fileRow + 1) +
                                         " of " + std::to_string(height) + " is incomplete";
            for (const uint32_t blockRows : {1u, 64u, 5000u})
                EXPECT_EQ(read_in_blocks(path, blockRows, rows), expected)
                    << blockRows << " rows a block";
        }
    }
    // A sample above the maximum in a row that arrived comes before the cut.
    TempDir other;
    const std::string path = other.file("bad.pnm");
    std::string data(2 * 3 * 4, '\x05');
    data[3 * 4 + 2] = '\x0B';
    write_file(path, std::string("P6 4 3 10\n") + data);
    std::vector<uint8_t> rows;
    EXPECT_NE(read_in_blocks(path, 3, rows).find("sample 11 is above the maximum 10"),
              std::string::npos);
}

}  // namespace
