// Reading the host's export options.
//
// Every option is read through get_option, which copies a value into a buffer of
// the caller's and reports its kind and size; a reader acts only on result 1 and
// takes its default for anything else.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vrxdl.h"

enum : uint32_t {
    kOptionFound = 1,
    kOptionAbsent = 5,
    kOptionTooSmall = 6,
    kOptionNoList = 29,
    kOptionNotWritable = 36,
    kOptionDescriptor = VRXDL_DESCRIPTOR_MARK
};

constexpr uint32_t kMaxOptionEntries = 65535;

// Looks `key` up. `destination` may be null (size query); `kind` may be null;
// `capacity` holds the destination's size on entry and the value's size on return.
uint32_t get_option(const OptionList* list, const char* key, void* destination, uint32_t* kind,
                    uint32_t* capacity);

// The number a 4-byte fetch holds: the low byte for kind bit 0x04, the whole word
// for 0x08 or 0x10, else 0.
int32_t option_number(uint32_t kind, uint32_t word);

// The number a fetched text value stands for (see the rules in options.cpp).
int32_t option_text_number(const uint8_t* bytes, uint32_t length);

// A text value read with the text bit, into a zero-filled buffer of `capacity`
// bytes. `exactKind` asks for a kind word of exactly 0x100 instead of the bit.
struct TextOption {
    bool found;
    uint32_t length;  // bytes of the value, terminating zero included
};
TextOption read_text_option(const OptionList* list, const char* key, char* buffer,
                            uint32_t capacity, bool exactKind);

// A number or flag read into a zero-filled 4-byte destination.
struct WordOption {
    bool found;     // result 1
    uint32_t kind;  // the value's kind word
    uint32_t word;  // the destination after the fetch, little-endian
    uint32_t length;
    uint8_t bytes[4];
};
WordOption read_word_option(const OptionList* list, const char* key);

// A value's bytes where the host keeps them, for data too large to copy (coded
// image data, colour profiles). Found only when the whole range can be read;
// a descriptor or an empty value is not found.
struct BytesOption {
    bool present;  // the key is in the list, whatever its value
    bool found;
    const uint8_t* bytes;
    uint32_t length;
};
BytesOption read_bytes_option(const OptionList* list, const char* key);

// On: fetched, and a flag whatever its value, or the text "ON" in any case.
bool option_switched_on(const OptionList* list, const char* key);
// Off: fetched, and a non-zero flag, or the text "OFF" in any case.
bool option_switched_off(const OptionList* list, const char* key);

// The text of a fetched value (up to its first zero byte, within `length`)
// equals `expected`, ignoring letter case.
bool option_text_is(const uint8_t* bytes, uint32_t length, const char* expected);
