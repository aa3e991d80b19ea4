// Test controls of the platform layer, linked into the test builds only. They
// act on the calling thread, so tests that run side by side do not disturb
// each other; only the worker steps, which other threads take, count for the
// whole process.
#pragma once

#include "core/platform.h"
#include "core/threads.h"

void platform_fix_tick_count(bool fixed, uint32_t ticks);
void platform_fix_clock(bool fixed, const LocalTime& time, const TimeZoneInfo& zone);
// While fixed, the random bytes are a reproducible sequence that starts anew
// from `seed` with this call; `failing` makes the generator give nothing.
void platform_fix_random(bool fixed, uint32_t seed);
void platform_fail_random(bool failing);
// After `count` more successful allocations (session and heap), every further
// one fails until reset with -1.
void platform_fail_allocations_after(long count);
// Allocations made on this thread since the last reset with -1.
long platform_allocation_count();

// Session blocks freed on this thread since the last reset, and how many of them
// were all zero bytes when they were given back (secrets wiped).
struct FreedSessions {
    long freed;
    long wiped;
};
FreedSessions platform_freed_sessions(bool reset);

// After `count` more worker steps (core/threads.h), on any thread, every further
// one fails until reset with -1.
void platform_fail_worker_steps_after(long count);
