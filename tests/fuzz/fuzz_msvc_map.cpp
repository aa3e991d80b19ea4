// The walker of a Windows host's option map on arbitrary bytes: whatever the
// links, counts and strings say, it must end, read nothing outside the bytes it
// was given and tell every key it finds consistently.
//
// Input: the map object's address (4 bytes, little-endian), then the bytes of
// the host's memory from kBase on.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/msvc_map.h"

namespace {

constexpr uint32_t kBase = 0x00010000;

struct Arena {
    const uint8_t* bytes;
    size_t size;
};

bool read_arena(const void* context, uint32_t address, void* out, uint32_t size) {
    const auto* arena = static_cast<const Arena*>(context);
    if (address < kBase || address - kBase > arena->size || size > arena->size - (address - kBase))
        return false;
    std::memcpy(out, arena->bytes + (address - kBase), size);
    return true;
}

const char* const kKeys[] = {
    "", "A", "TITLE", "PDF_COMPRESS", "PDF_FORM_FIELDS", "PDF_FORM_FIELDS_", "ENCRYPT_128", "\xFF"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const uint32_t map = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                         static_cast<uint32_t>(data[2]) << 16 |
                         static_cast<uint32_t>(data[3]) << 24;
    const Arena arena{data + 4, size - 4};
    const HostMemory memory{read_arena, &arena};
    uint32_t count = 0;
    const bool counted = msvc_map_size(memory, map, 65535, &count);
    for (const char* key : kKeys) {
        const std::string text(key);
        const MsvcMapLookup first = msvc_map_find(memory, map, text.data(), text.size());
        const MsvcMapLookup again = msvc_map_find(memory, map, text.data(), text.size());
        if (first.status != again.status || first.value != again.value) __builtin_trap();
        // An empty map that checks out holds nothing.
        if (counted && count == 0 && first.status == MsvcMapStatus::Found) __builtin_trap();
    }
    return 0;
}
