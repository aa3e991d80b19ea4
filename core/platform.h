// The few system services the plug-in needs, behind one small layer: session
// memory, heap blocks, the local clock and zone, a millisecond tick count and a
// test of whether a destination buffer can take a write.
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

// True when size bytes from destination can be written; never faults and never
// changes the bytes.
bool platform_is_writable(void* destination, size_t size);
// True when size bytes from source can be read; never faults.
bool platform_is_readable(const void* source, size_t size);

// Test controls. They act on the calling thread only, so tests that run side by
// side do not disturb each other.
void platform_fix_tick_count(bool fixed, uint32_t ticks);
void platform_fix_clock(bool fixed, const LocalTime& time, const TimeZoneInfo& zone);
// After `count` more successful allocations (session and heap), every further
// one fails until reset with -1.
void platform_fail_allocations_after(long count);
// Allocations made on this thread since the last reset with -1.
long platform_allocation_count();
