#include "encode/png_row_filter.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

#include "pixels/processor_features.h"

// Vector kernels on x86 processors that have them, chosen at run time: the rest
// of the library keeps the baseline instruction set, so each kernel carries its
// own target.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define VR8PDF_FILTER_VECTORS 1
#include <immintrin.h>
// 32-byte values need a 32-byte aligned stack whenever the compiler spills one,
// which GCC cannot promise under the Windows calling conventions.
#if !defined(_WIN32)
#define VR8PDF_WIDE_FILTER_VECTORS 1
#endif
#endif

namespace {

// A filtered byte read as signed, its absolute value.
inline size_t magnitude(uint8_t value) {
    return value < 128 ? value : 256u - value;
}

// A filter that is already worse than the best so far stops early, as libpng's
// do. Checking once per block instead of once per byte only makes the sum of a
// losing filter larger, never changes which one wins.
constexpr size_t kSumBlock = 128;

// The neighbour (left, above, upper left) nearest to left + above - upper left,
// preferring them in that order.
inline int paeth_predictor(int left, int above, int upperLeft) {
    const int towardsAbove = above - upperLeft;
    const int towardsLeft = left - upperLeft;
    const int distanceLeft = towardsAbove < 0 ? -towardsAbove : towardsAbove;
    const int distanceAbove = towardsLeft < 0 ? -towardsLeft : towardsLeft;
    const int both = towardsAbove + towardsLeft;
    const int distanceUpperLeft = both < 0 ? -both : both;
    if (distanceLeft <= distanceAbove && distanceLeft <= distanceUpperLeft) return left;
    return distanceAbove <= distanceUpperLeft ? above : upperLeft;
}

namespace portable {

size_t sum_row(const uint8_t* bytes, size_t count) {
    size_t sum = 0;
    for (size_t i = 0; i < count; ++i) sum += magnitude(bytes[i]);
    return sum;
}

// Each filter writes its bytes to out (after the type byte, which the caller
// sets) and returns their sum, or a sum above `limit` once it has passed it.
// The first pixel has no left neighbour: 0 stands for it, as for the row
// above the first row.

size_t sub_row(const uint8_t* row, const uint8_t* /*above*/, size_t count, size_t left,
               uint8_t* out, size_t limit) {
    size_t sum = 0;
    size_t i = 0;
    for (; i < left && i < count; ++i) {
        out[i] = row[i];
        sum += magnitude(out[i]);
    }
    while (i < count) {
        const size_t end = count - i > kSumBlock ? i + kSumBlock : count;
        for (; i < end; ++i) {
            out[i] = static_cast<uint8_t>(row[i] - row[i - left]);
            sum += magnitude(out[i]);
        }
        if (sum > limit) break;
    }
    return sum;
}

size_t up_row(const uint8_t* row, const uint8_t* above, size_t count, size_t /*left*/, uint8_t* out,
              size_t limit) {
    size_t sum = 0;
    size_t i = 0;
    while (i < count) {
        const size_t end = count - i > kSumBlock ? i + kSumBlock : count;
        for (; i < end; ++i) {
            out[i] = static_cast<uint8_t>(row[i] - above[i]);
            sum += magnitude(out[i]);
        }
        if (sum > limit) break;
    }
    return sum;
}

size_t average_row(const uint8_t* row, const uint8_t* above, size_t count, size_t left,
                   uint8_t* out, size_t limit) {
    size_t sum = 0;
    size_t i = 0;
    for (; i < left && i < count; ++i) {
        out[i] = static_cast<uint8_t>(row[i] - above[i] / 2);
        sum += magnitude(out[i]);
    }
    while (i < count) {
        const size_t end = count - i > kSumBlock ? i + kSumBlock : count;
        for (; i < end; ++i) {
            out[i] = static_cast<uint8_t>(row[i] - (above[i] + row[i - left]) / 2);
            sum += magnitude(out[i]);
        }
        if (sum > limit) break;
    }
    return sum;
}

size_t paeth_row(const uint8_t* row, const uint8_t* above, size_t count, size_t left, uint8_t* out,
                 size_t limit) {
    size_t sum = 0;
    size_t i = 0;
    for (; i < left && i < count; ++i) {
        out[i] = static_cast<uint8_t>(row[i] - above[i]);
        sum += magnitude(out[i]);
    }
    while (i < count) {
        const size_t end = count - i > kSumBlock ? i + kSumBlock : count;
        for (; i < end; ++i) {
            const int predictor = paeth_predictor(row[i - left], above[i], above[i - left]);
            out[i] = static_cast<uint8_t>(row[i] - predictor);
            sum += magnitude(out[i]);
        }
        if (sum > limit) break;
    }
    return sum;
}

}  // namespace portable

#ifdef VR8PDF_FILTER_VECTORS

namespace sse2 {

#define VR8PDF_KERNEL __attribute__((target("sse2")))
using Vector = __m128i;
constexpr size_t kWidth = 16;

VR8PDF_KERNEL inline Vector load(const uint8_t* at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}
VR8PDF_KERNEL inline void store(uint8_t* at, Vector value) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at), value);
}
VR8PDF_KERNEL inline Vector zero() {
    return _mm_setzero_si128();
}
VR8PDF_KERNEL inline Vector subtract_bytes(Vector a, Vector b) {
    return _mm_sub_epi8(a, b);
}

// The byte average rounds up; taking the lowest bit of a ^ b back rounds down.
VR8PDF_KERNEL inline Vector floor_average(Vector a, Vector b) {
    const Vector odd = _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1));
    return _mm_sub_epi8(_mm_avg_epu8(a, b), odd);
}

// Read as signed, a byte's absolute value is the smaller of it and its
// negation read as unsigned.
VR8PDF_KERNEL inline Vector add_magnitudes(Vector sums, Vector bytes) {
    const Vector magnitudes = _mm_min_epu8(bytes, _mm_sub_epi8(_mm_setzero_si128(), bytes));
    return _mm_add_epi64(sums, _mm_sad_epu8(magnitudes, _mm_setzero_si128()));
}

VR8PDF_KERNEL inline size_t total(Vector sums) {
    alignas(16) uint64_t lanes[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), sums);
    return static_cast<size_t>(lanes[0] + lanes[1]);
}

VR8PDF_KERNEL inline Vector absolute_words(Vector words) {
    return _mm_max_epi16(words, _mm_sub_epi16(_mm_setzero_si128(), words));
}

// paeth_predictor on eight 16-bit words: without a blend instruction, each
// choice is a mask that keeps one side or the other.
VR8PDF_KERNEL inline Vector paeth_words(Vector left, Vector above, Vector upperLeft) {
    const Vector towardsAbove = _mm_sub_epi16(above, upperLeft);
    const Vector towardsLeft = _mm_sub_epi16(left, upperLeft);
    const Vector distanceLeft = absolute_words(towardsAbove);
    const Vector distanceAbove = absolute_words(towardsLeft);
    const Vector distanceUpperLeft = absolute_words(_mm_add_epi16(towardsAbove, towardsLeft));
    const Vector notLeft = _mm_or_si128(_mm_cmpgt_epi16(distanceLeft, distanceAbove),
                                        _mm_cmpgt_epi16(distanceLeft, distanceUpperLeft));
    const Vector takeUpperLeft = _mm_cmpgt_epi16(distanceAbove, distanceUpperLeft);
    const Vector other = _mm_or_si128(_mm_andnot_si128(takeUpperLeft, above),
                                      _mm_and_si128(takeUpperLeft, upperLeft));
    return _mm_or_si128(_mm_andnot_si128(notLeft, left), _mm_and_si128(notLeft, other));
}

VR8PDF_KERNEL inline Vector paeth_predict(Vector left, Vector above, Vector upperLeft) {
    const Vector none = _mm_setzero_si128();
    const Vector low = paeth_words(_mm_unpacklo_epi8(left, none), _mm_unpacklo_epi8(above, none),
                                   _mm_unpacklo_epi8(upperLeft, none));
    const Vector high = paeth_words(_mm_unpackhi_epi8(left, none), _mm_unpackhi_epi8(above, none),
                                    _mm_unpackhi_epi8(upperLeft, none));
    return _mm_packus_epi16(low, high);
}

#include "encode/png_row_filter.inc"
#undef VR8PDF_KERNEL

}  // namespace sse2

#ifdef VR8PDF_WIDE_FILTER_VECTORS

namespace avx2 {

#define VR8PDF_KERNEL __attribute__((target("avx2")))
using Vector = __m256i;
constexpr size_t kWidth = 32;

VR8PDF_KERNEL inline Vector load(const uint8_t* at) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}
VR8PDF_KERNEL inline void store(uint8_t* at, Vector value) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), value);
}
VR8PDF_KERNEL inline Vector zero() {
    return _mm256_setzero_si256();
}
VR8PDF_KERNEL inline Vector subtract_bytes(Vector a, Vector b) {
    return _mm256_sub_epi8(a, b);
}

VR8PDF_KERNEL inline Vector floor_average(Vector a, Vector b) {
    const Vector odd = _mm256_and_si256(_mm256_xor_si256(a, b), _mm256_set1_epi8(1));
    return _mm256_sub_epi8(_mm256_avg_epu8(a, b), odd);
}

VR8PDF_KERNEL inline Vector add_magnitudes(Vector sums, Vector bytes) {
    const Vector magnitudes =
        _mm256_min_epu8(bytes, _mm256_sub_epi8(_mm256_setzero_si256(), bytes));
    return _mm256_add_epi64(sums, _mm256_sad_epu8(magnitudes, _mm256_setzero_si256()));
}

VR8PDF_KERNEL inline size_t total(Vector sums) {
    alignas(32) uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), sums);
    return static_cast<size_t>(lanes[0] + lanes[1] + lanes[2] + lanes[3]);
}

VR8PDF_KERNEL inline Vector paeth_words(Vector left, Vector above, Vector upperLeft) {
    const Vector towardsAbove = _mm256_sub_epi16(above, upperLeft);
    const Vector towardsLeft = _mm256_sub_epi16(left, upperLeft);
    const Vector distanceLeft = _mm256_abs_epi16(towardsAbove);
    const Vector distanceAbove = _mm256_abs_epi16(towardsLeft);
    const Vector distanceUpperLeft = _mm256_abs_epi16(_mm256_add_epi16(towardsAbove, towardsLeft));
    const Vector notLeft = _mm256_or_si256(_mm256_cmpgt_epi16(distanceLeft, distanceAbove),
                                           _mm256_cmpgt_epi16(distanceLeft, distanceUpperLeft));
    const Vector takeUpperLeft = _mm256_cmpgt_epi16(distanceAbove, distanceUpperLeft);
    const Vector other = _mm256_blendv_epi8(above, upperLeft, takeUpperLeft);
    return _mm256_blendv_epi8(left, other, notLeft);
}

// Unpacking and packing both work within each 16-byte lane, so the bytes come
// back in their order.
VR8PDF_KERNEL inline Vector paeth_predict(Vector left, Vector above, Vector upperLeft) {
    const Vector none = _mm256_setzero_si256();
    const Vector low =
        paeth_words(_mm256_unpacklo_epi8(left, none), _mm256_unpacklo_epi8(above, none),
                    _mm256_unpacklo_epi8(upperLeft, none));
    const Vector high =
        paeth_words(_mm256_unpackhi_epi8(left, none), _mm256_unpackhi_epi8(above, none),
                    _mm256_unpackhi_epi8(upperLeft, none));
    return _mm256_packus_epi16(low, high);
}

#include "encode/png_row_filter.inc"
#undef VR8PDF_KERNEL

}  // namespace avx2

#endif  // VR8PDF_WIDE_FILTER_VECTORS
#endif  // VR8PDF_FILTER_VECTORS

#define VR8PDF_FILTER_SET(name) \
    { #name, name::sum_row, name::sub_row, name::up_row, name::average_row, name::paeth_row }

const PngFilterKernels kKernelSets[] = {
    VR8PDF_FILTER_SET(portable),
#ifdef VR8PDF_FILTER_VECTORS
    VR8PDF_FILTER_SET(sse2),
#ifdef VR8PDF_WIDE_FILTER_VECTORS
    VR8PDF_FILTER_SET(avx2),
#endif
#endif
};

// How many of kKernelSets, from the first, this processor runs.
size_t count_usable_kernel_sets() {
#ifdef VR8PDF_FILTER_VECTORS
    if (!processor_has(VectorFeature::Sse2)) return 1;
#ifdef VR8PDF_WIDE_FILTER_VECTORS
    return processor_has(VectorFeature::Avx2) ? 3 : 2;
#else
    return 2;
#endif
#else
    return 1;
#endif
}

size_t usable_kernel_sets() {
    static const size_t count = count_usable_kernel_sets();
    return count;
}

// The filter-type byte in front of a filtered row.
constexpr uint8_t kTypeNone = 0, kTypeSub = 1, kTypeUp = 2, kTypeAverage = 3, kTypePaeth = 4;

}  // namespace

uint8_t png_filters_for(bool adaptive, uint32_t width, uint32_t height) {
    uint8_t filters = adaptive ? kPngAllFilters : kPngFilterNone;
    if (height == 1)
        filters &= static_cast<uint8_t>(~(kPngFilterUp | kPngFilterAverage | kPngFilterPaeth));
    if (width == 1)
        filters &= static_cast<uint8_t>(~(kPngFilterSub | kPngFilterAverage | kPngFilterPaeth));
    return filters == 0 ? kPngFilterNone : filters;
}

const PngFilterKernels* png_filter_kernels(size_t* count) {
    *count = usable_kernel_sets();
    return kKernelSets;
}

const uint8_t* filter_png_row(PngRowFilter& filter, uint8_t* line, const uint8_t* previous) {
    static const PngFilterKernels& kernels = kKernelSets[usable_kernel_sets() - 1];
    return filter_png_row_with(kernels, filter, line, previous);
}

const uint8_t* filter_png_row_with(const PngFilterKernels& kernels, PngRowFilter& filter,
                                   uint8_t* line, const uint8_t* previous) {
    line[0] = kTypeNone;
    uint8_t filters = filter.filters;
    // Sums that could overflow: libpng then takes the first filter it was given.
    if (SIZE_MAX / 128 <= filter.rowBytes) filters &= static_cast<uint8_t>(0u - filters);
    if (filters == kPngFilterNone) return line;

    const uint8_t* row = line + 1;
    const uint8_t* above = previous + 1;
    const uint8_t* best = line;
    size_t least = SIZE_MAX - 256;
    if ((filters & kPngFilterNone) != 0) least = kernels.sum(row, filter.rowBytes);
    using Kernel = PngFilterKernel PngFilterKernels::*;
    static const struct {
        uint8_t bit, type;
        Kernel kernel;
    } kOrder[] = {{kPngFilterSub, kTypeSub, &PngFilterKernels::sub},
                  {kPngFilterUp, kTypeUp, &PngFilterKernels::up},
                  {kPngFilterAverage, kTypeAverage, &PngFilterKernels::average},
                  {kPngFilterPaeth, kTypePaeth, &PngFilterKernels::paeth}};
    for (const auto& step : kOrder) {
        if ((filters & step.bit) == 0) continue;
        uint8_t* out = filter.candidate;
        out[0] = step.type;
        const size_t sum =
            (kernels.*step.kernel)(row, above, filter.rowBytes, filter.pixelBytes, out + 1, least);
        // A filter given alone is taken without a sum.
        if (filters == step.bit || sum < least) {
            least = sum;
            best = out;
            std::swap(filter.candidate, filter.spare);
        }
    }
    return best;
}

namespace {

// Eight bytes at a time in a plain 64-bit word: each byte on its own, whatever
// the processor's byte order.
constexpr uint64_t kHighBits = 0x8080808080808080u;

uint64_t word_at(const uint8_t* bytes) {
    uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    return word;
}

// a - b in every byte, no borrow reaching the next one.
uint64_t bytes_minus(uint64_t a, uint64_t b) {
    return ((a | kHighBits) - (b & ~kHighBits)) ^ ((a ^ ~b) & kHighBits);
}

// Each byte's low seven bits plus 0x7F carry into its high bit (and no further)
// unless they are all zero.
unsigned nonzero_bytes(uint64_t word) {
    return static_cast<unsigned>(
        std::popcount((((word & ~kHighBits) + ~kHighBits) | word) & kHighBits));
}

// The places from `bytes[1]` on where a byte differs from the one before it.
size_t breaks(const uint8_t* bytes, size_t count) {
    size_t found = 0;
    size_t i = 1;
    for (; i + 8 <= count; i += 8)
        found += nonzero_bytes(word_at(bytes + i) ^ word_at(bytes + i - 1));
    for (; i < count; ++i) found += bytes[i] != bytes[i - 1] ? 1u : 0u;
    return found;
}

void up_bytes(const uint8_t* row, const uint8_t* above, size_t count, uint8_t* out) {
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const uint64_t difference = bytes_minus(word_at(row + i), word_at(above + i));
        std::memcpy(out + i, &difference, sizeof difference);
    }
    for (; i < count; ++i) out[i] = static_cast<uint8_t>(row[i] - above[i]);
}

}  // namespace

const uint8_t* filter_indexed_row(PngRowFilter& filter, uint8_t* line, const uint8_t* previous) {
    line[0] = kTypeNone;
    const size_t count = filter.rowBytes;
    const uint8_t* row = line + 1;
    uint8_t* up = filter.candidate;
    up[0] = kTypeUp;
    up_bytes(row, previous + 1, count, up + 1);
    if (breaks(up + 1, count) >= breaks(row, count)) return line;
    std::swap(filter.candidate, filter.spare);
    return up;
}
