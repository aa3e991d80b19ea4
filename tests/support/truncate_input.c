/* Preloaded by tests of inputs that another program cuts short while they are
 * read: before the process's k-th write to the file named by
 * VR8PDF_TRUNCATE_WRITING (a name; the file written is the one whose path ends
 * in "/NAME"), the file VR8PDF_TRUNCATE_INPUT is cut to VR8PDF_TRUNCATE_TO
 * bytes, once, as a copy over it or a scanner saving again would cut it.
 * VR8PDF_TRUNCATE_AT_WRITE is k (1 when not set). Every other write goes by. */
#define _GNU_SOURCE
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

static atomic_long writes;

static int writes_the_watched_file(int fd, const char* name) {
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    /* The kernel's own calls: no library function that a sanitizer wraps. */
    const long length = syscall(SYS_readlink, link, path, sizeof path - 1);
    if (length <= 0) return 0;
    path[length] = '\0';
    const size_t nameLength = strlen(name);
    return (size_t)length > nameLength && path[length - nameLength - 1] == '/' &&
           strcmp(path + length - nameLength, name) == 0;
}

static void truncate_when_due(int fd) {
    const char* name = getenv("VR8PDF_TRUNCATE_WRITING");
    const char* input = getenv("VR8PDF_TRUNCATE_INPUT");
    if (name == NULL || input == NULL || fd <= 2 || !writes_the_watched_file(fd, name)) return;
    const char* at = getenv("VR8PDF_TRUNCATE_AT_WRITE");
    const char* to = getenv("VR8PDF_TRUNCATE_TO");
    if (atomic_fetch_add(&writes, 1) + 1 != (at != NULL ? atol(at) : 1)) return;
    syscall(SYS_truncate, input, (long)(to != NULL ? atol(to) : 0));
}

__attribute__((visibility("default"))) ssize_t write(int fd, const void* bytes, size_t count) {
    truncate_when_due(fd);
    return (ssize_t)syscall(SYS_write, fd, bytes, count);
}
