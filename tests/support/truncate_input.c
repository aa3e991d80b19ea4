/* Preloaded by tests of inputs that another program cuts short while they are
 * read: before the process's k-th write to the file named by
 * VR8PDF_TRUNCATE_WRITING (a name; the file written is the one whose path ends
 * in "/NAME"), the file VR8PDF_TRUNCATE_INPUT is cut to VR8PDF_TRUNCATE_TO
 * bytes, once, as a copy over it or a scanner saving again would cut it.
 * VR8PDF_TRUNCATE_AT_WRITE is k (1 when not set). With VR8PDF_TRUNCATE_FLIP_AT
 * set to an offset instead, the byte there is inverted in place and the file's
 * times are set back as they were: its size and modification time say nothing
 * changed, as after a program that rewrites a file in place and keeps its times
 * (only its change time, which no program can set, tells).
 * With VR8PDF_TRUNCATE_PAUSE=PATH instead of an input, the process makes the file
 * PATH.ready at that write and waits until PATH.go exists, for a test to act on
 * the files while the run stands still at a known step.
 * With VR8PDF_TRUNCATE_LOOKING=NAME as well, the pause comes right after the
 * process's first lstat of a path ending in "/NAME" instead, once the answer is
 * taken and before the caller acts on it: what a test changes then is what a
 * check by name misses.
 * Every other write goes by. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static atomic_long writes;
static atomic_int looked;

static int ends_in_name(const char* path, const char* name) {
    const size_t length = strlen(path), nameLength = strlen(name);
    return length > nameLength && path[length - nameLength - 1] == '/' &&
           strcmp(path + length - nameLength, name) == 0;
}

static int writes_the_watched_file(int fd, const char* name) {
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    /* The kernel's own calls: no library function that a sanitizer wraps. */
    const long length = syscall(SYS_readlink, link, path, sizeof path - 1);
    if (length <= 0) return 0;
    path[length] = '\0';
    return ends_in_name(path, name);
}

/* The kernel's own calls, as above, in forms that take the same arguments in
 * 32-bit processes (statx, lseek and read rather than fstat and pread64). */
static void flip_in_place(const char* input, long offset) {
    struct statx before;
    if (syscall(SYS_statx, AT_FDCWD, input, 0, STATX_ATIME | STATX_MTIME, &before) != 0) return;
    const int fd = (int)syscall(SYS_openat, AT_FDCWD, input, O_RDWR);
    if (fd < 0) return;
    unsigned char byte;
    if (syscall(SYS_lseek, fd, offset, SEEK_SET) == offset &&
        syscall(SYS_read, fd, &byte, 1) == 1 &&
        syscall(SYS_lseek, fd, offset, SEEK_SET) == offset) {
        byte = (unsigned char)~byte;
        if (syscall(SYS_write, fd, &byte, 1) == 1) {
            const struct timespec times[2] = {
                {(time_t)before.stx_atime.tv_sec, (long)before.stx_atime.tv_nsec},
                {(time_t)before.stx_mtime.tv_sec, (long)before.stx_mtime.tv_nsec}};
            syscall(SYS_utimensat, fd, NULL, times, 0);
        }
    }
    syscall(SYS_close, fd);
}

static void pause_until_told(const char* path) {
    char ready[4096], go[4096];
    if ((size_t)snprintf(ready, sizeof ready, "%s.ready", path) >= sizeof ready ||
        (size_t)snprintf(go, sizeof go, "%s.go", path) >= sizeof go)
        return;
    const int made = (int)syscall(SYS_openat, AT_FDCWD, ready, O_WRONLY | O_CREAT, 0666);
    if (made < 0) return;
    syscall(SYS_close, made);
    const struct timespec step = {0, 1000000};
    while (syscall(SYS_faccessat, AT_FDCWD, go, F_OK) != 0) syscall(SYS_nanosleep, &step, NULL);
}

static void truncate_when_due(int fd) {
    const char* name = getenv("VR8PDF_TRUNCATE_WRITING");
    const char* input = getenv("VR8PDF_TRUNCATE_INPUT");
    const char* pause = getenv("VR8PDF_TRUNCATE_PAUSE");
    if (getenv("VR8PDF_TRUNCATE_LOOKING") != NULL) pause = NULL;
    if (name == NULL || (input == NULL && pause == NULL) || fd <= 2 ||
        !writes_the_watched_file(fd, name))
        return;
    const char* at = getenv("VR8PDF_TRUNCATE_AT_WRITE");
    const char* to = getenv("VR8PDF_TRUNCATE_TO");
    if (atomic_fetch_add(&writes, 1) + 1 != (at != NULL ? atol(at) : 1)) return;
    const char* flip = getenv("VR8PDF_TRUNCATE_FLIP_AT");
    if (pause != NULL)
        pause_until_told(pause);
    else if (flip != NULL)
        flip_in_place(input, atol(flip));
    else
        syscall(SYS_truncate, input, (long)(to != NULL ? atol(to) : 0));
}

/* The pause after a look, in every build: the library's own lstat64 and lstat
 * answer, found behind this preload. */
static void pause_after_look(const char* path) {
    const char* name = getenv("VR8PDF_TRUNCATE_LOOKING");
    const char* pause = getenv("VR8PDF_TRUNCATE_PAUSE");
    if (name != NULL && pause != NULL && ends_in_name(path, name) &&
        atomic_fetch_add(&looked, 1) == 0) {
        const int failure = errno;
        pause_until_told(pause);
        errno = failure;
    }
}

typedef int (*lstat64_call)(const char*, struct stat64*);
typedef int (*lstat_call)(const char*, struct stat*);

/* The library's own call of that name, behind this preload; null (errno ENOSYS)
 * when there is none. */
static void* library_call(const char* name) {
    void* call = dlsym(RTLD_NEXT, name);
    if (call == NULL) errno = ENOSYS;
    return call;
}

__attribute__((visibility("default"))) int lstat64(const char* path, struct stat64* status) {
    const lstat64_call next = (lstat64_call)library_call("lstat64");
    const int result = next != NULL ? next(path, status) : -1;
    pause_after_look(path);
    return result;
}

__attribute__((visibility("default"))) int lstat(const char* path, struct stat* status) {
    const lstat_call next = (lstat_call)library_call("lstat");
    const int result = next != NULL ? next(path, status) : -1;
    pause_after_look(path);
    return result;
}

__attribute__((visibility("default"))) ssize_t write(int fd, const void* bytes, size_t count) {
    truncate_when_due(fd);
    return (ssize_t)syscall(SYS_write, fd, bytes, count);
}
