// The few system services the plug-in needs, behind one small layer: session
// memory, heap blocks, the local clock and zone, a millisecond tick count and a
// test of whether a destination buffer can take a write.
//
// Each build links one system file (platform_posix.cpp or the Windows one)
// that provides the system_ services, and one of two front files that provide
// the platform_ services the plug-in calls: platform_direct.cpp, which passes
// straight through and ships in VR8PDF.del, or the test builds'
// platform_test_controls.cpp, which lets a test fix the clock and the tick
// count and refuse allocations (core/platform_test_controls.h).
#pragma once

#include <cstddef>
#include <cstdint>

struct LocalTime {
    uint32_t year, month, day, hour, minute, second;
};

// Minutes to add to local time to get UTC, split as the zone reports it.
struct TimeZoneInfo {
    int32_t bias;
    int32_t daylightBias;
    bool daylightInForce;
};

// Session memory: one zero-filled block per export, released as a whole.
// Between calls the host holds the block by a handle; each call locks the
// handle to reach the block and unlocks it before it returns. The block keeps
// its address for the whole export (the encoders hold pointers into it).
// Where the system has no movable memory, the handle is the block's address.
//
// A new block, locked; null when there is no memory.
void* platform_session_alloc(size_t size);
// Unlocks a locked block and gives the handle that the host keeps.
void* platform_session_unlock(void* block);
// The block behind a handle, locked; null when the handle is no session's.
void* platform_session_lock(void* handle);
// Releases a locked block.
void platform_session_free(void* block);

// Heap blocks for encoder buffers and held stream data.
void* platform_alloc(size_t size);
void* platform_realloc(void* block, size_t size);
void platform_free(void* block);

void platform_local_time(LocalTime* time, TimeZoneInfo* zone);
uint32_t platform_tick_count();

// `count` bytes from the system's cryptographic generator (keys, salts and
// initialisation vectors); false when it has none to give.
bool platform_random_bytes(void* out, size_t count);

// True when size bytes from destination can be written; never faults and never
// changes the bytes.
bool platform_is_writable(void* destination, size_t size);
// True when size bytes from source can be read; never faults.
bool platform_is_readable(const void* source, size_t size);

#if !defined(_WIN32)
// A system library loaded when a page first needs it, by the name the system's
// loader knows it by; null when it cannot be loaded. Never unloaded: what the
// library made may live as long as the process. (The Windows DLL carries its
// libraries inside.)
void* platform_load_library(const char* name);
// The address of the library's `name`; null when it has none.
void* platform_library_symbol(void* library, const char* name);
#endif

// Zeroes `size` bytes that held secrets (passwords, keys) in a way the compiler
// may not leave out because nothing reads them afterwards.
void platform_wipe(void* block, size_t size);

// ---- What the system file provides ----
void* system_session_alloc(size_t size);
void system_session_free(void* block);
void* system_alloc(size_t size);
void* system_realloc(void* block, size_t size);
void system_local_time(LocalTime* time, TimeZoneInfo* zone);
uint32_t system_tick_count();
bool system_random_bytes(void* out, size_t count);
