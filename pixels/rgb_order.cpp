#include "pixels/rgb_order.h"

#include "pixels/processor_features.h"

// Byte shuffles on x86 processors that have them, chosen at run time: the rest
// of the library keeps the baseline instruction set, so each shuffling function
// carries its own target.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define VR8PDF_PIXEL_SHUFFLES 1
#include <immintrin.h>
// 32-byte values need a 32-byte aligned stack whenever the compiler spills one,
// which GCC cannot promise under the Windows calling conventions.
#if !defined(_WIN32)
#define VR8PDF_WIDE_PIXEL_SHUFFLES 1
#endif
#endif

namespace {

// Out of the functions that hold a recovery point (whose locals the compiler
// must keep in memory), with ranges that do not overlap, the loop keeps
// everything in registers. Also the tail of the shuffling copies.
void reverse_portably(const uint8_t* __restrict source, uint8_t* __restrict destination,
                      uint32_t width) {
    for (uint32_t x = 0; x < width; ++x, source += 3, destination += 3) {
        const uint8_t blue = source[0], green = source[1], red = source[2];
        destination[0] = red;
        destination[1] = green;
        destination[2] = blue;
    }
}

#ifdef VR8PDF_PIXEL_SHUFFLES

// One shuffle turns four pixels around. It reads and writes 16 bytes but moves
// on by 12: the last 4 bytes it writes are the source's own, and the next step
// (or the tail) writes them again. So a step stays inside both rows while 6
// pixels (18 bytes) are left.
__attribute__((target("ssse3"))) inline void reverse_four_pixels(const uint8_t* source,
                                                                 uint8_t* destination,
                                                                 __m128i order) {
    const __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(destination), _mm_shuffle_epi8(pixels, order));
}

__attribute__((target("ssse3"))) void reverse_with_ssse3(const uint8_t* __restrict source,
                                                         uint8_t* __restrict destination,
                                                         uint32_t width) {
    const __m128i order = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 12, 13, 14, 15);
    uint32_t left = width;
    // Sixteen pixels a round; its last step reads up to byte 52 of the 54 that
    // 18 pixels hold.
    for (; left >= 18; left -= 16, source += 48, destination += 48) {
        reverse_four_pixels(source, destination, order);
        reverse_four_pixels(source + 12, destination + 12, order);
        reverse_four_pixels(source + 24, destination + 24, order);
        reverse_four_pixels(source + 36, destination + 36, order);
    }
    for (; left >= 6; left -= 4, source += 12, destination += 12)
        reverse_four_pixels(source, destination, order);
    reverse_portably(source, destination, left);
}

#ifdef VR8PDF_WIDE_PIXEL_SHUFFLES

// Eight pixels a step: the first 24 of 32 bytes read are spread over the two
// 16-byte lanes, four pixels each (the byte shuffle never crosses a lane),
// turned around, and put back together. The last 8 bytes written are scrap
// that the next step (or the tail) writes again: a step stays inside both rows
// while 11 pixels (33 bytes) are left.
__attribute__((target("avx2"))) inline void reverse_eight_pixels(const uint8_t* source,
                                                                 uint8_t* destination,
                                                                 __m256i spread, __m256i order,
                                                                 __m256i gather) {
    __m256i pixels = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source));
    pixels = _mm256_permutevar8x32_epi32(pixels, spread);
    pixels = _mm256_shuffle_epi8(pixels, order);
    pixels = _mm256_permutevar8x32_epi32(pixels, gather);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination), pixels);
}

__attribute__((target("avx2"))) void reverse_with_avx2(const uint8_t* __restrict source,
                                                       uint8_t* __restrict destination,
                                                       uint32_t width) {
    const __m256i spread = _mm256_setr_epi32(0, 1, 2, 2, 3, 4, 5, 5);
    const __m256i order = _mm256_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 12, 13, 14, 15, 2,
                                           1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 12, 13, 14, 15);
    const __m256i gather = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
    uint32_t left = width;
    // Sixteen pixels a round; its second step reads up to byte 56 of the 57
    // that 19 pixels hold.
    for (; left >= 19; left -= 16, source += 48, destination += 48) {
        reverse_eight_pixels(source, destination, spread, order, gather);
        reverse_eight_pixels(source + 24, destination + 24, spread, order, gather);
    }
    for (; left >= 11; left -= 8, source += 24, destination += 24)
        reverse_eight_pixels(source, destination, spread, order, gather);
    reverse_with_ssse3(source, destination, left);
}

#endif  // VR8PDF_WIDE_PIXEL_SHUFFLES
#endif  // VR8PDF_PIXEL_SHUFFLES

const PixelReversal kReversals[] = {
    {"portable", reverse_portably},
#ifdef VR8PDF_PIXEL_SHUFFLES
    {"ssse3", reverse_with_ssse3},
#ifdef VR8PDF_WIDE_PIXEL_SHUFFLES
    {"avx2", reverse_with_avx2},
#endif
#endif
};

// How many of kReversals, from the first, this processor runs.
size_t count_usable_reversals() {
#ifdef VR8PDF_PIXEL_SHUFFLES
    if (!processor_has(VectorFeature::Ssse3)) return 1;
#ifdef VR8PDF_WIDE_PIXEL_SHUFFLES
    if (!processor_has(VectorFeature::Avx2)) return 2;
    return 3;
#else
    return 2;
#endif
#else
    return 1;
#endif
}

size_t usable_reversals() {
    static const size_t count = count_usable_reversals();
    return count;
}

}  // namespace

void copy_reversing_pixels(const uint8_t* source, uint8_t* destination, uint32_t width) {
    static const auto copy = kReversals[usable_reversals() - 1].copy;
    copy(source, destination, width);
}

const PixelReversal* pixel_reversals(size_t* count) {
    *count = usable_reversals();
    return kReversals;
}
