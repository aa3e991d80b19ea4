#include <gtest/gtest.h>

#include <vector>

#include "encode/rgb_order.h"

namespace {

// Every width around the four-pixel steps, against the plain definition.
TEST(CopyReversingPixels, ReversesEveryPixelWhateverTheWidth) {
    for (uint32_t width = 0; width <= 13; ++width) {
        std::vector<uint8_t> source(3 * width + 1), copy(3 * width + 1, 0xEE);
        for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 37 + 1);
        copy_reversing_pixels(source.data(), copy.data(), width);
        for (uint32_t x = 0; x < width; ++x) {
            EXPECT_EQ(copy[3 * x], source[3 * x + 2]) << width;
            EXPECT_EQ(copy[3 * x + 1], source[3 * x + 1]) << width;
            EXPECT_EQ(copy[3 * x + 2], source[3 * x]) << width;
        }
        EXPECT_EQ(copy[3 * width], 0xEE) << "nothing written past the row";
    }
}

}  // namespace
