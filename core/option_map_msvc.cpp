// The option list of a Windows host, built with Microsoft's compiler: its map
// is walked where the host keeps it (layout in msvc_map.h). Every byte is read
// only after the address space says it can be, so a damaged list reads as
// absent options, never as a fault.
#include <cstdint>
#include <cstring>

#include "core/msvc_map.h"
#include "core/option_map.h"
#include "core/options.h"
#include "core/platform.h"

static_assert(sizeof(void*) == 4, "the host's map holds 32-bit addresses");

namespace {

bool read_host_memory(const void* /*context*/, uint32_t address, void* out, uint32_t size) {
    const void* source = reinterpret_cast<const void*>(static_cast<uintptr_t>(address));
    if (!platform_is_readable(source, size)) return false;
    std::memcpy(out, source, size);
    return true;
}

constexpr HostMemory kHostMemory{read_host_memory, nullptr};

uint32_t address_of(const void* pointer) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
}

// The lookup copies from the value and its bytes: both must be readable.
bool value_is_readable(const OptionValue* value) {
    if (!platform_is_readable(value, sizeof *value)) return false;
    return value->length == 0 || platform_is_readable(value->data, value->length);
}

}  // namespace

size_t option_map_size(const OptionList& list) {
    uint32_t size = 0;
    if (!msvc_map_size(kHostMemory, address_of(&list), kMaxOptionEntries, &size)) return SIZE_MAX;
    return size;
}

OptionEntry option_map_find(const OptionList& list, const char* key) {
    const MsvcMapLookup lookup =
        msvc_map_find(kHostMemory, address_of(&list), key, std::strlen(key));
    if (lookup.status != MsvcMapStatus::Found) return {false, nullptr};
    const auto* value = reinterpret_cast<const OptionValue*>(static_cast<uintptr_t>(lookup.value));
    if (value != nullptr && !value_is_readable(value)) return {true, nullptr};
    return {true, value};
}
