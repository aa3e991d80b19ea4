// The platform layer of the Windows DLL: movable global memory for the session,
// the C runtime's heap, the local clock and zone, the tick count, and memory
// tests made from the address space's own description.
//
// The shipped DLL passes these straight through (platform_direct.cpp): it has
// no settable clock, tick count or allocation faults. Its tests take the place
// of the system calls instead (tests/windows/reference_host.cpp replaces the
// DLL's imports).
#include "core/platform.h"

#include <windows.h>
// After windows.h, which it builds on.
#include <bcrypt.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr DWORD kWritablePages =
    PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
constexpr DWORD kReadablePages = kWritablePages | PAGE_READONLY | PAGE_EXECUTE_READ;

bool region_allows(const MEMORY_BASIC_INFORMATION& region, DWORD accepted) {
    if (region.State != MEM_COMMIT) return false;
    // A guard page faults on first touch (it is how a thread's stack grows),
    // so it counts as not accessible.
    if ((region.Protect & (PAGE_GUARD | PAGE_NOACCESS)) != 0) return false;
    return (region.Protect & accepted) != 0;
}

// Walks the regions that VirtualQuery reports over the range. Unlike
// IsBadWritePtr, nothing is touched: no page is written, no guard page used up,
// and another thread's use of the bytes is not disturbed.
bool range_allows(const void* start, size_t size, DWORD accepted) {
    if (size == 0) return true;
    if (start == nullptr) return false;
    uintptr_t from = reinterpret_cast<uintptr_t>(start);
    const uintptr_t to = from + size;
    if (to < from) return false;
    while (from < to) {
        MEMORY_BASIC_INFORMATION region{};
        if (VirtualQuery(reinterpret_cast<const void*>(from), &region, sizeof region) == 0)
            return false;
        if (!region_allows(region, accepted)) return false;
        const uintptr_t end = reinterpret_cast<uintptr_t>(region.BaseAddress) + region.RegionSize;
        if (end <= from) return false;
        from = end;
    }
    return true;
}

int32_t zone_bias(const TIME_ZONE_INFORMATION& zone, DWORD state) {
    // Outside daylight time the standard bias applies on top of the base bias
    // (it is 0 almost everywhere).
    return static_cast<int32_t>(zone.Bias +
                                (state == TIME_ZONE_ID_STANDARD ? zone.StandardBias : 0));
}

}  // namespace

void* system_session_alloc(size_t size) {
    HGLOBAL handle = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, size);
    if (handle == nullptr) return nullptr;
    void* block = GlobalLock(handle);
    if (block == nullptr) GlobalFree(handle);
    return block;
}

// A movable block does not move while it is unlocked unless it is reallocated,
// which the plug-in never does: the address stays valid for the whole export.
void* platform_session_unlock(void* block) {
    HGLOBAL handle = GlobalHandle(block);
    if (handle != nullptr) GlobalUnlock(handle);
    return handle;
}

void* platform_session_lock(void* handle) {
    return GlobalLock(static_cast<HGLOBAL>(handle));
}

void system_session_free(void* block) {
    HGLOBAL handle = GlobalHandle(block);
    if (handle == nullptr) return;
    GlobalUnlock(handle);
    GlobalFree(handle);
}

void* system_alloc(size_t size) {
    return std::malloc(size == 0 ? 1 : size);
}

void* system_realloc(void* block, size_t size) {
    return std::realloc(block, size == 0 ? 1 : size);
}

void platform_free(void* block) {
    std::free(block);
}

void system_local_time(LocalTime* time, TimeZoneInfo* zone) {
    SYSTEMTIME local{};
    GetLocalTime(&local);
    time->year = local.wYear;
    time->month = local.wMonth;
    time->day = local.wDay;
    time->hour = local.wHour;
    time->minute = local.wMinute;
    time->second = local.wSecond;

    TIME_ZONE_INFORMATION information{};
    const DWORD state = GetTimeZoneInformation(&information);
    if (state == TIME_ZONE_ID_INVALID) {
        *zone = TimeZoneInfo{0, 0, false};
        return;
    }
    zone->bias = zone_bias(information, state);
    zone->daylightBias = static_cast<int32_t>(information.DaylightBias);
    zone->daylightInForce = state == TIME_ZONE_ID_DAYLIGHT;
}

uint32_t system_tick_count() {
    return GetTickCount();
}

// The system's preferred generator, through CNG (bcrypt.dll).
bool system_random_bytes(void* out, size_t count) {
    auto* bytes = static_cast<uint8_t*>(out);
    while (count > 0) {
        const ULONG piece = count < 0x10000 ? static_cast<ULONG>(count) : 0x10000;
        if (!BCRYPT_SUCCESS(
                BCryptGenRandom(nullptr, bytes, piece, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
            return false;
        bytes += piece;
        count -= piece;
    }
    return true;
}

bool platform_is_writable(void* destination, size_t size) {
    return range_allows(destination, size, kWritablePages);
}

bool platform_is_readable(const void* source, size_t size) {
    return range_allows(source, size, kReadablePages);
}

void platform_wipe(void* block, size_t size) {
    if (block != nullptr && size > 0) SecureZeroMemory(block, size);
}
