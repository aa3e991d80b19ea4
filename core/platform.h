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
void* platform_session_alloc(size_t size);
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

// Test controls. They act on the calling thread only, so tests that run side by
// side do not disturb each other.
void platform_fix_tick_count(bool fixed, uint32_t ticks);
void platform_fix_clock(bool fixed, const LocalTime& time, const TimeZoneInfo& zone);
// After `count` more successful allocations (session and heap), every further
// one fails until reset with -1.
void platform_fail_allocations_after(long count);
// Allocations made on this thread since the last reset with -1.
long platform_allocation_count();
