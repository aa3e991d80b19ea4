#include "encode/png_row_filter.h"

#include <cstdint>
#include <utility>

namespace {

// A filtered byte read as signed, its absolute value.
inline size_t magnitude(uint8_t value) { return value < 128 ? value : 256u - value; }

// A filter that is already worse than the best so far stops early, as libpng's
// do. Checking once per block instead of once per byte only makes the sum of a
// losing filter larger, never changes which one wins.
constexpr size_t kSumBlock = 128;

size_t sum_of(const uint8_t* bytes, size_t count) {
    size_t sum = 0;
    for (size_t i = 0; i < count; ++i) sum += magnitude(bytes[i]);
    return sum;
}

// Each filter writes its bytes to out (after the type byte, which the caller
// sets) and returns their sum, or a sum above `limit` once it has passed it.
// The first pixel has no left neighbour: 0 stands for it, as for the row
// above the first row.

size_t sub_row(const uint8_t* row, size_t count, size_t left, uint8_t* out, size_t limit) {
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

size_t up_row(const uint8_t* row, const uint8_t* above, size_t count, uint8_t* out, size_t limit) {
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

size_t paeth_row(const uint8_t* row, const uint8_t* above, size_t count, size_t left,
                 uint8_t* out, size_t limit) {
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

// The filter-type byte in front of a filtered row.
constexpr uint8_t kTypeNone = 0, kTypeSub = 1, kTypeUp = 2, kTypeAverage = 3, kTypePaeth = 4;

size_t run_filter(uint8_t type, const PngRowFilter& filter, const uint8_t* row,
                  const uint8_t* above, uint8_t* out, size_t limit) {
    switch (type) {
        case kTypeSub:
            return sub_row(row, filter.rowBytes, filter.pixelBytes, out, limit);
        case kTypeUp:
            return up_row(row, above, filter.rowBytes, out, limit);
        case kTypeAverage:
            return average_row(row, above, filter.rowBytes, filter.pixelBytes, out, limit);
        default:
            return paeth_row(row, above, filter.rowBytes, filter.pixelBytes, out, limit);
    }
}

}  // namespace

uint8_t png_filters_for(bool adaptive, uint32_t width, uint32_t height) {
    uint8_t filters = adaptive ? kPngAllFilters : kPngFilterNone;
    if (height == 1) filters &= static_cast<uint8_t>(~(kPngFilterUp | kPngFilterAverage | kPngFilterPaeth));
    if (width == 1) filters &= static_cast<uint8_t>(~(kPngFilterSub | kPngFilterAverage | kPngFilterPaeth));
    return filters == 0 ? kPngFilterNone : filters;
}

const uint8_t* filter_png_row(PngRowFilter& filter, uint8_t* line, const uint8_t* previous) {
    line[0] = kTypeNone;
    uint8_t filters = filter.filters;
    // Sums that could overflow: libpng then takes the first filter it was given.
    if (SIZE_MAX / 128 <= filter.rowBytes) filters &= static_cast<uint8_t>(0u - filters);
    if (filters == kPngFilterNone) return line;

    const uint8_t* row = line + 1;
    const uint8_t* above = previous + 1;
    const uint8_t* best = line;
    size_t least = SIZE_MAX - 256;
    if ((filters & kPngFilterNone) != 0) least = sum_of(row, filter.rowBytes);
    static const struct {
        uint8_t bit, type;
    } kOrder[] = {{kPngFilterSub, kTypeSub},
                  {kPngFilterUp, kTypeUp},
                  {kPngFilterAverage, kTypeAverage},
                  {kPngFilterPaeth, kTypePaeth}};
    for (const auto& step : kOrder) {
        if ((filters & step.bit) == 0) continue;
        uint8_t* out = filter.candidate;
        out[0] = step.type;
        const size_t sum = run_filter(step.type, filter, row, above, out + 1, least);
        // A filter given alone is taken without a sum.
        if (filters == step.bit || sum < least) {
            least = sum;
            best = out;
            std::swap(filter.candidate, filter.spare);
        }
    }
    return best;
}
