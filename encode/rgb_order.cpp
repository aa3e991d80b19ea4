#include "encode/rgb_order.h"

// A function of its own, out of the functions that hold a recovery point (whose
// locals the compiler must keep in memory), with ranges that do not overlap:
// the loop then keeps everything in registers.
void copy_reversing_pixels(const uint8_t* __restrict source, uint8_t* __restrict destination,
                           uint32_t width) {
    for (uint32_t x = 0; x < width; ++x, source += 3, destination += 3) {
        const uint8_t blue = source[0], green = source[1], red = source[2];
        destination[0] = red;
        destination[1] = green;
        destination[2] = blue;
    }
}
