#include "core/platform.h"

#include <dlfcn.h>
#include <sys/random.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>

namespace {

enum class Probe { Permitted, Refused, Unavailable };

// Reading the range into a scratch buffer and writing the same bytes back goes
// through the kernel, which answers EFAULT instead of faulting on a page that
// is unmapped or read-only.
Probe probe_writing_with_vm_calls(void* start, size_t size) {
    unsigned char scratch[4096];
    auto* cursor = static_cast<unsigned char*>(start);
    const pid_t self = getpid();
    while (size > 0) {
        const size_t piece = size < sizeof scratch ? size : sizeof scratch;
        // cppcheck-suppress legacyUninitvar ; the kernel writes it, nothing reads it first
        iovec local{scratch, piece};
        iovec remote{cursor, piece};
        if (process_vm_readv(self, &local, 1, &remote, 1, 0) != static_cast<ssize_t>(piece))
            return errno == EFAULT ? Probe::Refused : Probe::Unavailable;
        if (process_vm_writev(self, &local, 1, &remote, 1, 0) != static_cast<ssize_t>(piece))
            return errno == EFAULT ? Probe::Refused : Probe::Unavailable;
        cursor += piece;
        size -= piece;
    }
    return Probe::Permitted;
}

// Where the calls above are not permitted (a sandbox may forbid them), the
// process's own mapping table tells whether the range is mapped with the access
// asked for.
// `access` is the permission letter the range needs: 'r' or 'w'.
bool probe_with_mappings(const void* destination, size_t size, char access) {
    std::FILE* maps = std::fopen("/proc/self/maps", "r");
    if (maps == nullptr) return false;
    uintptr_t from = reinterpret_cast<uintptr_t>(destination);
    const uintptr_t to = from + size;
    if (to < from) {
        (void)std::fclose(maps);  // read only: nothing to lose
        return false;
    }
    char line[512];
    while (from < to && std::fgets(line, sizeof line, maps) != nullptr) {
        unsigned long start = 0, end = 0;
        char perms[5] = {};
        if (std::sscanf(line, "%lx-%lx %4s", &start, &end, perms) != 3) continue;
        // The table is sorted by address, so the range must continue without gaps.
        const bool permitted = access == 'w' ? perms[1] == 'w' : perms[0] == 'r';
        if (start <= from && from < end) from = permitted ? end : from;
        if (start > from) break;
    }
    (void)std::fclose(maps);
    return from >= to;
}

// A read test the same way without the write back, through as many views of
// the one scratch buffer as a call takes: a single call for a few hundred KiB
// of carried data instead of one for every 4 KiB. A call that stops short met
// a page it cannot read.
Probe probe_reading_with_vm_calls(const void* start, size_t size) {
    unsigned char scratch[4096];
    iovec views[64];
    // cppcheck-suppress legacyUninitvar ; the kernel writes it, nothing reads it
    for (iovec& view : views) view = iovec{scratch, sizeof scratch};
    auto* cursor = static_cast<unsigned char*>(const_cast<void*>(start));
    const pid_t self = getpid();
    while (size > 0) {
        const size_t span = std::min(size, sizeof scratch * std::size(views));
        const size_t count = (span + sizeof scratch - 1) / sizeof scratch;
        iovec remote{cursor, span};
        const ssize_t read = process_vm_readv(self, views, count, &remote, 1, 0);
        if (read < 0) return errno == EFAULT ? Probe::Refused : Probe::Unavailable;
        if (static_cast<size_t>(read) != span) return Probe::Refused;
        cursor += span;
        size -= span;
    }
    return Probe::Permitted;
}

bool range_is_readable(const void* source, size_t size) {
    const Probe probe = probe_reading_with_vm_calls(source, size);
    if (probe == Probe::Unavailable) return probe_with_mappings(source, size, 'r');
    return probe == Probe::Permitted;
}

bool range_is_writable(void* destination, size_t size) {
    const Probe probe = probe_writing_with_vm_calls(destination, size);
    if (probe == Probe::Unavailable) return probe_with_mappings(destination, size, 'w');
    return probe == Probe::Permitted;
}

}  // namespace

void* system_session_alloc(size_t size) {
    return std::calloc(1, size);
}

void system_session_free(void* block) {
    std::free(block);
}

// Without movable memory the handle the host keeps is the block's address.
void* platform_session_unlock(void* block) {
    return block;
}

void* platform_session_lock(void* handle) {
    return handle;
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
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    time->year = static_cast<uint32_t>(local.tm_year + 1900);
    time->month = static_cast<uint32_t>(local.tm_mon + 1);
    time->day = static_cast<uint32_t>(local.tm_mday);
    time->hour = static_cast<uint32_t>(local.tm_hour);
    time->minute = static_cast<uint32_t>(local.tm_min);
    time->second = static_cast<uint32_t>(local.tm_sec > 59 ? 59 : local.tm_sec);
    // tm_gmtoff already includes daylight time, so it all goes into the bias.
    zone->bias = static_cast<int32_t>(-local.tm_gmtoff / 60);
    zone->daylightBias = 0;
    zone->daylightInForce = local.tm_isdst > 0;
}

uint32_t system_tick_count() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t ms =
        static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
}

bool system_random_bytes(void* out, size_t count) {
    auto* bytes = static_cast<uint8_t*>(out);
    while (count > 0) {
        const ssize_t got = getrandom(bytes, count, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        bytes += got;
        count -= static_cast<size_t>(got);
    }
    return true;
}

bool platform_is_writable(void* destination, size_t size) {
    if (size == 0) return true;
    if (destination == nullptr) return false;
    return range_is_writable(destination, size);
}

bool platform_is_readable(const void* source, size_t size) {
    if (size == 0) return true;
    if (source == nullptr) return false;
    return range_is_readable(source, size);
}

void* platform_load_library(const char* name) {
    return dlopen(name, RTLD_NOW | RTLD_LOCAL);
}

void* platform_library_symbol(void* library, const char* name) {
    return library != nullptr ? dlsym(library, name) : nullptr;
}

void platform_wipe(void* block, size_t size) {
    if (block != nullptr && size > 0) explicit_bzero(block, size);
}
