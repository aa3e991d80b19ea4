#include "core/options.h"

#include <climits>
#include <cstring>

#include "core/option_map.h"
#include "core/platform.h"

namespace {

uint32_t little_endian_word(const uint8_t* bytes, uint32_t length) {
    uint32_t word = 0;
    for (uint32_t i = 0; i < length && i < 4; ++i)
        word |= static_cast<uint32_t>(bytes[i]) << (8 * i);
    return word;
}

bool is_blank(uint8_t c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Decimal conversion of a text that ends at its first zero byte or after `length`
// bytes: leading white space, an optional sign, digits up to the first other
// character. Values beyond 32 bits saturate instead of overflowing.
int32_t read_decimal(const uint8_t* text, uint32_t length) {
    uint32_t i = 0;
    while (i < length && is_blank(text[i])) ++i;
    bool negative = false;
    if (i < length && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    int64_t value = 0;
    for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > static_cast<int64_t>(INT32_MAX) + 1)
            value = static_cast<int64_t>(INT32_MAX) + 1;
    }
    if (negative) value = -value;
    if (value > INT32_MAX) value = INT32_MAX;
    return static_cast<int32_t>(value);
}

bool is_digit_like(uint8_t c) {
    return c >= '*' && c <= '9';
}

}  // namespace

uint32_t get_option(const OptionList* list, const char* key, void* destination, uint32_t* kind,
                    uint32_t* capacity) {
    if (list == nullptr) {
        if (capacity != nullptr) *capacity = 0;
        return kOptionNoList;
    }
    if (capacity == nullptr) return kOptionNoList;
    if (destination != nullptr && !platform_is_writable(destination, *capacity))
        return kOptionNotWritable;
    if (option_map_size(*list) > kMaxOptionEntries) return kOptionAbsent;

    const OptionEntry entry =
        key == nullptr ? OptionEntry{false, nullptr} : option_map_find(*list, key);
    const OptionValue* value = entry.found ? entry.value : nullptr;
    // An entry without a value, or whose bytes are missing, cannot be read.
    if (value == nullptr || (value->data == nullptr && value->length > 0)) {
        *capacity = 0;
        return kOptionAbsent;
    }
    if (kind != nullptr) *kind = value->kind;

    // A descriptor is a 12-byte value that starts with the mark; a shorter value
    // with the same first word is read as ordinary bytes.
    if (value->length >= 12 && little_endian_word(value->data, 4) == VRXDL_DESCRIPTOR_MARK) {
        const uint32_t required = little_endian_word(value->data + 4, 4);
        const uint32_t size = required > 12 ? required : 12;
        const bool fits = destination != nullptr && *capacity >= size;
        if (fits) std::memcpy(destination, value->data, 12);
        *capacity = size;
        return fits ? kOptionDescriptor : kOptionTooSmall;
    }

    const bool fits = destination != nullptr && *capacity >= value->length;
    if (fits && value->length > 0) std::memcpy(destination, value->data, value->length);
    *capacity = value->length;
    return fits ? kOptionFound : kOptionTooSmall;
}

int32_t option_number(uint32_t kind, uint32_t word) {
    if (kind & VRXDL_KIND_BYTE) return static_cast<int32_t>(word & 0xFFu);
    if (kind & (VRXDL_KIND_WORD | VRXDL_KIND_LONG)) return static_cast<int32_t>(word);
    return 0;
}

int32_t option_text_number(const uint8_t* bytes, uint32_t length) {
    if (bytes == nullptr) return 0;
    switch (length) {
        case 1:
            return bytes[0] != 0 ? bytes[0] : read_decimal(bytes, length);
        case 2: {
            if (bytes[1] == 0 && is_digit_like(bytes[0])) return read_decimal(bytes, length);
            const uint32_t value = little_endian_word(bytes, 2);
            return value != 0 ? static_cast<int32_t>(value) : read_decimal(bytes, length);
        }
        case 4: {
            if (bytes[3] == 0 && is_digit_like(bytes[0])) return read_decimal(bytes, length);
            const uint32_t value = little_endian_word(bytes, 4);
            return value != 0 ? static_cast<int32_t>(value) : read_decimal(bytes, length);
        }
        default:
            return read_decimal(bytes, length);
    }
}

TextOption read_text_option(const OptionList* list, const char* key, char* buffer,
                            uint32_t capacity, bool exactKind) {
    std::memset(buffer, 0, capacity);
    uint32_t kind = 0;
    uint32_t size = capacity;
    const uint32_t result = get_option(list, key, buffer, &kind, &size);
    const bool isText = exactKind ? kind == VRXDL_KIND_TEXT : (kind & VRXDL_KIND_TEXT) != 0;
    if (result != kOptionFound || !isText) {
        std::memset(buffer, 0, capacity);
        return {false, 0};
    }
    // The value's own terminating zero may be missing; the buffer keeps one.
    if (size >= capacity) {
        buffer[capacity - 1] = '\0';
    }
    return {true, size};
}

WordOption read_word_option(const OptionList* list, const char* key) {
    WordOption option{};
    uint32_t size = 4;
    const uint32_t result = get_option(list, key, option.bytes, &option.kind, &size);
    option.found = result == kOptionFound;
    if (!option.found) {
        std::memset(option.bytes, 0, sizeof option.bytes);
        return option;
    }
    option.length = size;
    option.word = little_endian_word(option.bytes, 4);
    return option;
}

BytesOption read_bytes_option(const OptionList* list, const char* key) {
    if (list == nullptr || key == nullptr || option_map_size(*list) > kMaxOptionEntries)
        return {false, false, nullptr, 0};
    const OptionEntry entry = option_map_find(*list, key);
    if (!entry.found) return {false, false, nullptr, 0};
    const OptionValue* value = entry.value;
    if (value == nullptr || value->data == nullptr || value->length == 0 ||
        !platform_is_readable(value->data, value->length) ||
        (value->length >= 12 && little_endian_word(value->data, 4) == VRXDL_DESCRIPTOR_MARK))
        return {true, false, nullptr, 0};
    return {true, true, value->data, value->length};
}

bool option_text_is(const uint8_t* bytes, uint32_t length, const char* expected) {
    uint32_t i = 0;
    for (; i < length && bytes[i] != 0; ++i) {
        if (expected[i] == '\0') return false;
        const auto lower = [](uint8_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
        if (lower(bytes[i]) != lower(static_cast<uint8_t>(expected[i]))) return false;
    }
    return expected[i] == '\0';
}

bool option_switched_on(const OptionList* list, const char* key) {
    char buffer[512];
    std::memset(buffer, 0, sizeof buffer);
    uint32_t kind = 0;
    uint32_t size = sizeof buffer;
    if (get_option(list, key, buffer, &kind, &size) != kOptionFound) return false;
    if (kind & VRXDL_KIND_FLAG) return true;
    return (kind & VRXDL_KIND_TEXT) &&
           option_text_is(reinterpret_cast<const uint8_t*>(buffer), size, "ON");
}

bool option_switched_off(const OptionList* list, const char* key) {
    const WordOption option = read_word_option(list, key);
    if (!option.found) return false;
    if ((option.kind & VRXDL_KIND_FLAG) && option.word != 0) return true;
    return (option.kind & VRXDL_KIND_TEXT) && option_text_is(option.bytes, option.length, "OFF");
}
