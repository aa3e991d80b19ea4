#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pixels/rgb_order.h"

namespace {

constexpr uint8_t kUntouched = 0xEE;
constexpr size_t kGuard = 40;  // beyond the widest block any copy writes

// Each way of copying against the plain definition, for one width and one
// placement of both rows. The source ends where its allocation ends, so that
// the sanitizer build sees any read past it; the destination is followed by
// guard bytes that must stay as they were.
void check_copy(const PixelReversal& reversal, uint32_t width, size_t sourceOffset,
                size_t destinationOffset) {
    const size_t bytes = 3 * static_cast<size_t>(width);
    std::vector<uint8_t> source(sourceOffset + bytes);
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 37 + 1);
    std::vector<uint8_t> destination(destinationOffset + bytes + kGuard, kUntouched);
    reversal.copy(source.data() + sourceOffset, destination.data() + destinationOffset, width);
    const uint8_t* in = source.data() + sourceOffset;
    const uint8_t* out = destination.data() + destinationOffset;
    for (uint32_t x = 0; x < width; ++x) {
        ASSERT_EQ(out[3 * x], in[3 * x + 2]) << "pixel " << x;
        ASSERT_EQ(out[3 * x + 1], in[3 * x + 1]) << "pixel " << x;
        ASSERT_EQ(out[3 * x + 2], in[3 * x]) << "pixel " << x;
    }
    for (size_t i = 0; i < destinationOffset; ++i)
        ASSERT_EQ(destination[i], kUntouched) << "written before the row";
    for (size_t i = destinationOffset + bytes; i < destination.size(); ++i)
        ASSERT_EQ(destination[i], kUntouched) << "written past the row";
}

std::vector<PixelReversal> reversals_to_check() {
    size_t count = 0;
    const PixelReversal* list = pixel_reversals(&count);
    std::vector<PixelReversal> all(list, list + count);
    // The chosen one through the function every coder calls.
    all.push_back({"chosen", copy_reversing_pixels});
    return all;
}

TEST(CopyReversingPixels, TheProcessorRunsAtLeastThePortableLoop) {
    size_t count = 0;
    const PixelReversal* list = pixel_reversals(&count);
    ASSERT_GE(count, 1u);
    EXPECT_EQ(std::string(list[0].name), "portable");
    std::string names;
    for (size_t i = 0; i < count; ++i) names += std::string(" ") + list[i].name;
    std::printf("pixel reversals this processor runs:%s\n", names.c_str());
}

// Every width up to 100 (each block size and every tail around it) with the
// rows at every offset within 32 bytes, so that no block depends on alignment.
TEST(CopyReversingPixels, EveryWidthAndPlacementLikeThePlainDefinition) {
    for (const PixelReversal& reversal : reversals_to_check()) {
        SCOPED_TRACE(reversal.name);
        for (uint32_t width = 0; width <= 100; ++width) {
            for (size_t sourceOffset = 0; sourceOffset < 32; ++sourceOffset) {
                for (size_t destinationOffset = 0; destinationOffset < 32; ++destinationOffset) {
                    SCOPED_TRACE("width " + std::to_string(width) + ", offsets " +
                                 std::to_string(sourceOffset) + " and " +
                                 std::to_string(destinationOffset));
                    check_copy(reversal, width, sourceOffset, destinationOffset);
                    if (HasFatalFailure()) return;
                }
            }
        }
    }
}

TEST(CopyReversingPixels, WideRows) {
    for (const PixelReversal& reversal : reversals_to_check()) {
        SCOPED_TRACE(reversal.name);
        for (const uint32_t width : {1000u, 4000u, 4099u, 65537u}) {
            for (const size_t offset : {size_t{0}, size_t{1}, size_t{13}, size_t{31}}) {
                SCOPED_TRACE("width " + std::to_string(width) + ", offset " +
                             std::to_string(offset));
                check_copy(reversal, width, offset, 31 - offset);
                if (HasFatalFailure()) return;
            }
        }
    }
}

}  // namespace
