// The platform services of the test builds: the system's own, unless a test has
// fixed the clock or the tick count, or limits the allocations.
#include "core/platform_test_controls.h"

#include <atomic>
#include <map>

namespace {

thread_local bool fixedTicks = false;
thread_local uint32_t fixedTickValue = 0;
thread_local bool fixedClock = false;
thread_local LocalTime fixedTime{};
thread_local TimeZoneInfo fixedZone{};
thread_local bool fixedRandom = false;
thread_local uint32_t randomState = 0;
thread_local bool failingRandom = false;
thread_local long allocationsLeft = -1;
thread_local long allocationsMade = 0;
thread_local std::map<void*, size_t> sessionSizes;
thread_local FreedSessions freedSessions{};
std::atomic<long> workerStepsLeft{-1};

bool allocation_allowed() {
    if (allocationsLeft == 0) return false;
    if (allocationsLeft > 0) --allocationsLeft;
    ++allocationsMade;
    return true;
}

}  // namespace

void* platform_session_alloc(size_t size) {
    void* block = allocation_allowed() ? system_session_alloc(size) : nullptr;
    if (block != nullptr) sessionSizes[block] = size;
    return block;
}

void platform_session_free(void* block) {
    const auto entry = sessionSizes.find(block);
    if (entry != sessionSizes.end()) {
        const auto* bytes = static_cast<const unsigned char*>(block);
        bool zero = true;
        for (size_t i = 0; i < entry->second && zero; ++i) zero = bytes[i] == 0;
        ++freedSessions.freed;
        if (zero) ++freedSessions.wiped;
        sessionSizes.erase(entry);
    }
    system_session_free(block);
}

void* platform_alloc(size_t size) {
    return allocation_allowed() ? system_alloc(size) : nullptr;
}

void* platform_realloc(void* block, size_t size) {
    return allocation_allowed() ? system_realloc(block, size) : nullptr;
}

void platform_local_time(LocalTime* time, TimeZoneInfo* zone) {
    if (!fixedClock) {
        system_local_time(time, zone);
        return;
    }
    *time = fixedTime;
    *zone = fixedZone;
}

uint32_t platform_tick_count() {
    return fixedTicks ? fixedTickValue : system_tick_count();
}

// A 32-bit xorshift: the same bytes on every build, nothing more is asked of it.
uint8_t next_fixed_random_byte() {
    randomState ^= randomState << 13;
    randomState ^= randomState >> 17;
    randomState ^= randomState << 5;
    return static_cast<uint8_t>(randomState >> 24);
}

bool platform_random_bytes(void* out, size_t count) {
    if (failingRandom) return false;
    if (!fixedRandom) return system_random_bytes(out, count);
    auto* bytes = static_cast<uint8_t*>(out);
    for (size_t i = 0; i < count; ++i) bytes[i] = next_fixed_random_byte();
    return true;
}

void platform_fix_random(bool fixed, uint32_t seed) {
    fixedRandom = fixed;
    randomState = seed != 0 ? seed : 0x9E3779B9u;
}

void platform_fail_random(bool failing) {
    failingRandom = failing;
}

void platform_fix_tick_count(bool fixed, uint32_t ticks) {
    fixedTicks = fixed;
    fixedTickValue = ticks;
}

void platform_fix_clock(bool fixed, const LocalTime& time, const TimeZoneInfo& zone) {
    fixedClock = fixed;
    fixedTime = time;
    fixedZone = zone;
}

void platform_fail_allocations_after(long count) {
    allocationsLeft = count;
    if (count < 0) allocationsMade = 0;
}

long platform_allocation_count() {
    return allocationsMade;
}

FreedSessions platform_freed_sessions(bool reset) {
    const FreedSessions seen = freedSessions;
    if (reset) freedSessions = {};
    return seen;
}

bool platform_worker_step() {
    long left = workerStepsLeft.load();
    while (left > 0 && !workerStepsLeft.compare_exchange_weak(left, left - 1)) {
    }
    return left != 0;
}

void platform_fail_worker_steps_after(long count) {
    workerStepsLeft = count;
}
