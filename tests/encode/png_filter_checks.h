// The row filters' vector kernels against the portable loops, with the
// standard library only, so that the Linux suite and the Windows check program
// (tests/windows/filter_kernels_check.cpp) run the same comparisons. Each
// check returns the first difference as text, empty when there is none.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "encode/png_row_filter.h"

namespace filter_checks {

constexpr uint8_t kUntouched = 0xEE;
constexpr size_t kGuard = 64;  // beyond the widest vector any kernel writes

struct KernelChoice {
    const char* name;
    PngFilterKernel PngFilterKernels::*kernel;
};
inline const KernelChoice kFilters[] = {{"sub", &PngFilterKernels::sub},
                                        {"up", &PngFilterKernels::up},
                                        {"average", &PngFilterKernels::average},
                                        {"paeth", &PngFilterKernels::paeth}};

inline std::vector<PngFilterKernels> kernels_to_check() {
    size_t count = 0;
    const PngFilterKernels* list = png_filter_kernels(&count);
    return std::vector<PngFilterKernels>(list, list + count);
}

// Bytes of every value, runs of extremes and values around 128, so that the
// Paeth predictor meets its ties and the filters their extremes.
inline std::vector<uint8_t> test_bytes(size_t count, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i) {
        switch ((i / 40 + seed) % 3) {
            case 0:
                bytes[i] = static_cast<uint8_t>(random());
                break;
            case 1:
                bytes[i] = static_cast<uint8_t>((i / 7) * 255 % 3 == 0 ? 0 : 255);
                break;
            default:
                bytes[i] = static_cast<uint8_t>(128 + i % 5 - seed % 3);
                break;
        }
    }
    return bytes;
}

// A row and the one above, each ending where its allocation ends (so that the
// sanitizer build sees any read past it), and an output followed by guard
// bytes that must stay as they were.
struct Placement {
    size_t rowOffset, aboveOffset, outOffset;
};

inline std::string check_kernels(const PngFilterKernels& kernels, const PngFilterKernels& portable,
                                 size_t count, size_t left, Placement at) {
    const std::string where = std::string(kernels.name) + ", " + std::to_string(count) +
                              " bytes, left " + std::to_string(left) + ", offsets " +
                              std::to_string(at.rowOffset) + " " + std::to_string(at.aboveOffset) +
                              " " + std::to_string(at.outOffset) + ": ";
    const std::vector<uint8_t> rowBytes = test_bytes(count, 1), aboveBytes = test_bytes(count, 2);
    std::vector<uint8_t> row(at.rowOffset + count), above(at.aboveOffset + count);
    std::copy(rowBytes.begin(), rowBytes.end(), row.begin() + static_cast<long>(at.rowOffset));
    std::copy(aboveBytes.begin(), aboveBytes.end(),
              above.begin() + static_cast<long>(at.aboveOffset));
    const uint8_t* rowStart = row.data() + at.rowOffset;
    const uint8_t* aboveStart = above.data() + at.aboveOffset;

    if (kernels.sum(rowStart, count) != portable.sum(rowStart, count)) return where + "none's sum";
    for (const KernelChoice& filter : kFilters) {
        const std::string which = where + filter.name + ": ";
        std::vector<uint8_t> expected(count);
        const size_t exact =
            (portable.*filter.kernel)(rowStart, aboveStart, count, left, expected.data(), SIZE_MAX);
        std::vector<uint8_t> out(at.outOffset + count + kGuard, kUntouched);
        uint8_t* outStart = out.data() + at.outOffset;
        if ((kernels.*filter.kernel)(rowStart, aboveStart, count, left, outStart, SIZE_MAX) !=
            exact)
            return which + "the sum";
        if (!std::equal(expected.begin(), expected.end(), outStart))
            return which + "the filtered bytes";
        for (size_t i = 0; i < at.outOffset; ++i)
            if (out[i] != kUntouched) return which + "written before the row";
        for (size_t i = at.outOffset + count; i < out.size(); ++i)
            if (out[i] != kUntouched) return which + "written past the row";
        // An early stop: a sum within the limit is exact, one above it stays above.
        for (const size_t limit : {exact, exact == 0 ? 0 : exact - 1, exact / 2, size_t{0}}) {
            const size_t sum =
                (kernels.*filter.kernel)(rowStart, aboveStart, count, left, outStart, limit);
            if (exact <= limit ? sum != exact : sum <= limit)
                return which + "the sum with limit " + std::to_string(limit);
        }
    }
    return {};
}

// Every width up to 160 bytes (each vector and sum block and every tail around
// them), for one- and three-byte pixels, with the rows at every offset within
// 32 bytes of each other, so that no kernel depends on alignment.
inline std::string check_every_width_and_placement(const PngFilterKernels& kernels,
                                                   const PngFilterKernels& portable) {
    for (size_t count = 0; count <= 160; ++count)
        for (const size_t left : {size_t{1}, size_t{3}})
            for (size_t offset = 0; offset < 32; ++offset)
                for (const size_t outOffset : {size_t{0}, size_t{1}, size_t{15}, size_t{31}}) {
                    const std::string failure =
                        check_kernels(kernels, portable, count, left,
                                      Placement{offset, (offset * 7 + 3) % 32, outOffset});
                    if (!failure.empty()) return failure;
                }
    return {};
}

inline std::string check_wide_rows(const PngFilterKernels& kernels,
                                   const PngFilterKernels& portable) {
    for (const size_t count : {size_t{1000}, size_t{12000}, size_t{12003}, size_t{196611}})
        for (const size_t left : {size_t{1}, size_t{3}}) {
            const std::string failure =
                check_kernels(kernels, portable, count, left, Placement{5, 30, 17});
            if (!failure.empty()) return failure;
        }
    return {};
}

}  // namespace filter_checks
