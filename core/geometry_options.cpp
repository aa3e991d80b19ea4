#include "core/geometry_options.h"

#include "core/options.h"
#include "vr8pdf/geometry_limits.h"

namespace {

bool is_blank(uint8_t c) {
    return c == ' ' || c == '\t';
}
bool is_digit(uint8_t c) {
    return c >= '0' && c <= '9';
}

// What a lookup found under a key: nothing, a value to take, or a value that
// stands for no number at all (too long, a descriptor, a flag).
enum class Found { Absent, Value, Unreadable };

struct FetchedValue {
    Found found;
    uint32_t kind;
    uint32_t length;
    uint8_t bytes[kGeometryTextCapacity];
};

FetchedValue fetch_value(const OptionList* list, const char* key) {
    FetchedValue value{};
    uint32_t capacity = sizeof value.bytes;
    const uint32_t result = get_option(list, key, value.bytes, &value.kind, &capacity);
    value.length = capacity;
    if (result == kOptionAbsent || result == kOptionNoList)
        value.found = Found::Absent;
    else
        value.found = result == kOptionFound ? Found::Value : Found::Unreadable;
    return value;
}

// A length in ten-thousandths of a point, from a text or a whole number.
bool value_units(const FetchedValue& value, int64_t& units) {
    if (value.kind & VRXDL_KIND_TEXT) return parse_geometry_text(value.bytes, value.length, units);
    if (!(value.kind & (VRXDL_KIND_BYTE | VRXDL_KIND_WORD | VRXDL_KIND_LONG))) return false;
    uint32_t word = 0;
    for (uint32_t i = 0; i < value.length && i < 4; ++i)
        word |= static_cast<uint32_t>(value.bytes[i]) << (8 * i);
    const int64_t points = option_number(value.kind, word);
    if (points > kMaxPageSidePoints || points < -kMaxPageSidePoints) return false;
    units = points * kGeometryUnitsPerPoint;
    return true;
}

// A size must be positive; a position may be anywhere within the bound.
bool read_length(const OptionList* list, const char* key, bool size, GeometryLength& length) {
    const FetchedValue value = fetch_value(list, key);
    length = {false, 0};
    if (value.found == Found::Absent) return true;
    if (value.found == Found::Unreadable || !value_units(value, length.units)) return false;
    if (size && length.units <= 0) return false;
    length.given = true;
    return true;
}

bool read_rotation(const OptionList* list, PageGeometry& geometry) {
    const FetchedValue value = fetch_value(list, "PAGE_ROTATE");
    if (value.found == Found::Absent) return true;
    int64_t units = 0;
    if (value.found == Found::Unreadable || !value_units(value, units)) return false;
    if (units % (90 * kGeometryUnitsPerPoint) != 0 || units < 0 ||
        units > 270 * kGeometryUnitsPerPoint)
        return false;
    geometry.rotateGiven = true;
    geometry.rotate = static_cast<int32_t>(units / kGeometryUnitsPerPoint);
    return true;
}

}  // namespace

bool parse_geometry_text(const uint8_t* bytes, uint32_t length, int64_t& units) {
    uint32_t i = 0;
    const auto more = [&] { return i < length && bytes[i] != 0; };
    while (more() && is_blank(bytes[i])) ++i;
    bool negative = false;
    if (more() && (bytes[i] == '+' || bytes[i] == '-')) negative = bytes[i++] == '-';
    // Digits beyond the bound only make the value larger: they are counted, not
    // accumulated, so nothing overflows.
    int64_t whole = 0;
    bool digits = false, tooLarge = false;
    for (; more() && is_digit(bytes[i]); ++i) {
        digits = true;
        whole = whole * 10 + (bytes[i] - '0');
        if (whole > kMaxPageSidePoints) {
            tooLarge = true;
            whole = kMaxPageSidePoints + 1;
        }
    }
    int64_t fraction = 0;
    int fractionDigits = 0;
    bool roundUp = false;
    if (more() && bytes[i] == '.') {
        ++i;
        for (; more() && is_digit(bytes[i]); ++i) {
            digits = true;
            if (fractionDigits < 4)
                fraction = fraction * 10 + (bytes[i] - '0');
            else if (fractionDigits == 4)
                roundUp = bytes[i] >= '5';
            ++fractionDigits;
        }
    }
    for (; fractionDigits < 4; ++fractionDigits) fraction *= 10;
    while (more() && is_blank(bytes[i])) ++i;
    if (!digits || more() || tooLarge) return false;
    int64_t value = whole * kGeometryUnitsPerPoint + fraction + (roundUp ? 1 : 0);
    if (value > kMaxGeometryUnits) return false;
    units = negative ? -value : value;
    return true;
}

bool read_page_geometry(const OptionList* list, PageGeometry& geometry) {
    geometry = {};
    return read_length(list, "PAGE_WIDTH", true, geometry.pageWidth) &&
           read_length(list, "PAGE_HEIGHT", true, geometry.pageHeight) &&
           read_length(list, "IMAGE_X", false, geometry.imageX) &&
           read_length(list, "IMAGE_Y", false, geometry.imageY) &&
           read_length(list, "IMAGE_WIDTH", true, geometry.imageWidth) &&
           read_length(list, "IMAGE_HEIGHT", true, geometry.imageHeight) &&
           read_rotation(list, geometry);
}
