// The row filters' vector kernels against the portable loops: the same bytes,
// the same sums and the same choice, at every width, distance to the left and
// placement of the rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "encode/png_row_filter.h"
#include "png_filter_checks.h"

namespace {

using filter_checks::kernels_to_check;
using filter_checks::test_bytes;

TEST(PngRowFilter, TheProcessorRunsAtLeastThePortableLoops) {
    const std::vector<PngFilterKernels> all = kernels_to_check();
    ASSERT_GE(all.size(), 1u);
    EXPECT_EQ(std::string(all[0].name), "portable");
    std::string names;
    for (const PngFilterKernels& kernels : all) names += std::string(" ") + kernels.name;
    std::printf("row filter kernels this processor runs:%s\n", names.c_str());
}

// Every width up to 160 bytes, for one- and three-byte pixels, with the rows
// at every offset within 32 bytes of each other.
TEST(PngRowFilter, EveryWidthAndPlacementLikeThePortableLoops) {
    const std::vector<PngFilterKernels> all = kernels_to_check();
    for (const PngFilterKernels& kernels : all)
        EXPECT_EQ(filter_checks::check_every_width_and_placement(kernels, all[0]), "");
}

TEST(PngRowFilter, WideRows) {
    const std::vector<PngFilterKernels> all = kernels_to_check();
    for (const PngFilterKernels& kernels : all)
        EXPECT_EQ(filter_checks::check_wide_rows(kernels, all[0]), "");
}

// Rows where different filters win: random stretches between flat ones, then
// one built from Paeth's predictor, one from Average's, one a little off the
// row above (Up), a ramp (Sub) and one of zeros (None).
std::vector<uint8_t> rows_for_every_filter(size_t rowBytes, size_t left, size_t rows) {
    std::mt19937 random(7);
    std::vector<uint8_t> image(rowBytes * rows);
    std::vector<uint8_t> zeros(rowBytes, 0);
    for (size_t y = 0; y < rows; ++y) {
        uint8_t* row = image.data() + y * rowBytes;
        const uint8_t* above = y == 0 ? zeros.data() : row - rowBytes;
        for (size_t i = 0; i < rowBytes; ++i) {
            const int l = i >= left ? row[i - left] : 0, u = above[i],
                      ul = i >= left ? above[i - left] : 0;
            int value = 0;
            switch (y % 6) {
                case 0:
                    value = (i / 24) % 2 == 0 ? static_cast<int>(random()) : 40;
                    break;
                case 2:
                    value = (l + u) / 2;
                    break;
                case 1: {
                    const int p = l + u - ul, pa = std::abs(p - l), pb = std::abs(p - u),
                              pc = std::abs(p - ul);
                    value = pa <= pb && pa <= pc ? l : (pb <= pc ? u : ul);
                    break;
                }
                case 3:
                    value = u + static_cast<int>(random() % 3) - 1;
                    break;
                case 4:
                    value = static_cast<int>(i * 5 + y);
                    break;
                default:
                    break;
            }
            row[i] = static_cast<uint8_t>(value);
        }
    }
    return image;
}

// Whole images row after row through filter_png_row_with and filter_png_row:
// the same filter type and bytes for every row, whichever kernels run, with
// every set of filters libpng may be given.
TEST(PngRowFilter, EveryRowChosenAsThePortableLoopsChoose) {
    const std::vector<PngFilterKernels> all = kernels_to_check();
    struct Shape {
        size_t rowBytes, pixelBytes;
    };
    const Shape shapes[] = {{1, 1}, {31, 1}, {33, 3}, {300, 3}, {3001, 1}, {12000, 3}};
    const uint8_t filterSets[] = {kPngAllFilters, kPngFilterNone | kPngFilterPaeth, kPngFilterSub,
                                  kPngFilterUp | kPngFilterAverage, kPngFilterPaeth};
    for (const Shape shape : shapes) {
        for (const uint8_t filters : filterSets) {
            SCOPED_TRACE(std::to_string(shape.rowBytes) + " bytes, filters " +
                         std::to_string(filters));
            constexpr size_t kRows = 24;
            const std::vector<uint8_t> image =
                rows_for_every_filter(shape.rowBytes, shape.pixelBytes, kRows);
            const size_t lineSize = shape.rowBytes + 1;
            std::vector<std::vector<uint8_t>> chosen;  // per kernel set, every row's output
            std::vector<PngFilterKernels> ways = all;
            ways.push_back({"chosen", nullptr, nullptr, nullptr, nullptr, nullptr});
            for (const PngFilterKernels& kernels : ways) {
                std::vector<uint8_t> line(lineSize), previous(lineSize, 0), rows(2 * lineSize),
                    output;
                PngRowFilter filter{shape.rowBytes, shape.pixelBytes, filters, rows.data(),
                                    rows.data() + lineSize};
                for (size_t y = 0; y < kRows; ++y) {
                    std::copy_n(image.begin() + static_cast<long>(y * shape.rowBytes),
                                shape.rowBytes, line.begin() + 1);
                    const uint8_t* filtered =
                        kernels.sum == nullptr
                            ? filter_png_row(filter, line.data(), previous.data())
                            : filter_png_row_with(kernels, filter, line.data(), previous.data());
                    output.insert(output.end(), filtered, filtered + lineSize);
                    std::swap(line, previous);
                }
                chosen.push_back(output);
            }
            for (size_t i = 1; i < chosen.size(); ++i)
                EXPECT_TRUE(chosen[i] == chosen[0]) << ways[i].name;
            // Most filters win some rows (Paeth's own bytes are checked as the
            // only filter given).
            if (filters == kPngAllFilters && shape.rowBytes >= 300) {
                std::vector<bool> seen(5, false);
                for (size_t y = 0; y < kRows; ++y) seen[chosen[0][y * lineSize]] = true;
                EXPECT_GE(std::count(seen.begin(), seen.end(), true), 4) << "filters chosen";
            }
        }
    }
}

}  // namespace

namespace {

// An indexed row's choice made a byte at a time: Up when its bytes change less
// often along the row than the indices do, None on a tie.
std::vector<uint8_t> expected_indexed_row(const std::vector<uint8_t>& row,
                                          const std::vector<uint8_t>& above) {
    std::vector<uint8_t> up(row.size());
    for (size_t i = 0; i < row.size(); ++i) up[i] = static_cast<uint8_t>(row[i] - above[i]);
    size_t noneBreaks = 0, upBreaks = 0;
    for (size_t i = 1; i < row.size(); ++i) {
        noneBreaks += row[i] != row[i - 1];
        upBreaks += up[i] != up[i - 1];
    }
    const bool takeUp = upBreaks < noneBreaks;
    std::vector<uint8_t> filtered(row.size() + 1, takeUp ? 2 : 0);
    const std::vector<uint8_t>& bytes = takeUp ? up : row;
    std::copy(bytes.begin(), bytes.end(), filtered.begin() + 1);
    return filtered;
}

}  // namespace

// Rows of every width up to 40 bytes and a wide one: the same as the row
// above but for a few bytes (Up), runs of indices (None), dithered indices
// (None), a tie, and differences that borrow across every byte.
TEST(PngRowFilter, IndexedRowsTakeUpWhereItBreaksTheRowLess) {
    std::mt19937 random(9);
    enum class Kind { AboveButAFew, Runs, Dithered, Borrows };
    for (const Kind kind : {Kind::AboveButAFew, Kind::Runs, Kind::Dithered, Kind::Borrows}) {
        for (size_t width = 1; width <= 41; ++width) {
            const size_t count = width == 41 ? 5000 : width;
            SCOPED_TRACE(std::to_string(static_cast<int>(kind)) + ", " + std::to_string(count));
            std::vector<uint8_t> above(count), row(count);
            for (size_t i = 0; i < count; ++i) {
                above[i] = static_cast<uint8_t>(random() % 4 == 0 ? random() : i / 7);
                switch (kind) {
                    case Kind::AboveButAFew:
                        row[i] = random() % 9 == 0 ? static_cast<uint8_t>(random()) : above[i];
                        break;
                    case Kind::Runs:
                        row[i] = static_cast<uint8_t>(i / 5);
                        break;
                    case Kind::Dithered:
                        row[i] = static_cast<uint8_t>(random() % 3);
                        break;
                    case Kind::Borrows:
                        row[i] = static_cast<uint8_t>(i % 2);
                        above[i] = static_cast<uint8_t>(255 - i % 3);
                        break;
                }
            }
            std::vector<uint8_t> line(count + 1), previous(count + 1), rows(2 * (count + 1));
            std::copy(row.begin(), row.end(), line.begin() + 1);
            std::copy(above.begin(), above.end(), previous.begin() + 1);
            PngRowFilter filter{count, 1, kPngFilterNone, rows.data(), rows.data() + count + 1};
            const uint8_t* filtered = filter_indexed_row(filter, line.data(), previous.data());
            EXPECT_TRUE(std::vector<uint8_t>(filtered, filtered + count + 1) ==
                        expected_indexed_row(row, above));
        }
    }
}
