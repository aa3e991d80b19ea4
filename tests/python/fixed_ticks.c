/* Preloaded by the Python tests: the plug-in's clock stands still, so that two
 * runs that write the same pages (the command's and the package's) write the same
 * bytes: the tick count hashed into the file identifier and the date of
 * /CreationDate. Every other caller, Python itself included, gets the real clock. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

enum { kFixedSeconds = 86400, kFixedTicksSeconds = 4242 };

static int called_from_plugin(const void* address) {
    Dl_info info;
    if (dladdr(address, &info) == 0 || info.dli_fname == NULL) return 0;
    const char* slash = strrchr(info.dli_fname, '/');
    return strcmp(slash != NULL ? slash + 1 : info.dli_fname, "VR8PDF.del") == 0;
}

__attribute__((visibility("default"))) int clock_gettime(clockid_t clock, struct timespec* now) {
    if (clock == CLOCK_MONOTONIC && called_from_plugin(__builtin_return_address(0))) {
        now->tv_sec = kFixedTicksSeconds;
        now->tv_nsec = 0;
        return 0;
    }
    /* The kernel's clock itself: no lookup of the library's function, which
     * would allocate before a preloaded sanitizer's allocator is ready. */
    return (int)syscall(SYS_clock_gettime, clock, now);
}

__attribute__((visibility("default"))) time_t time(time_t* out) {
    time_t now;
    if (called_from_plugin(__builtin_return_address(0))) {
        now = kFixedSeconds;
    } else {
        struct timespec real;
        syscall(SYS_clock_gettime, CLOCK_REALTIME, &real);
        now = real.tv_sec;
    }
    if (out != NULL) *out = now;
    return now;
}
