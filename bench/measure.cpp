#include "bench/measure.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

extern char** environ;

namespace bench {
namespace {

double seconds_of(const timespec& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double seconds_of(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

int64_t status_kib(const std::string& line, const char* key) {
    const size_t length = std::strlen(key);
    if (line.compare(0, length, key) != 0) return -1;
    return std::strtoll(line.c_str() + length, nullptr, 10);
}

struct SpawnActions {
    posix_spawn_file_actions_t actions{};
    bool ready = false;
    SpawnActions() { ready = posix_spawn_file_actions_init(&actions) == 0; }
    ~SpawnActions() {
        if (ready) posix_spawn_file_actions_destroy(&actions);
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
};

}  // namespace

double wall_seconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return seconds_of(t);
}

double process_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return seconds_of(t);
}

ResidentMemory resident_memory() {
    ResidentMemory memory;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        const int64_t current = status_kib(line, "VmRSS:");
        if (current >= 0) memory.currentKiB = current;
        const int64_t peak = status_kib(line, "VmHWM:");
        if (peak >= 0) memory.peakKiB = peak;
    }
    return memory;
}

bool restart_peak_memory() {
    const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = ::write(fd, "5", 1) == 1;
    ::close(fd);
    return written;
}

CommandCost run_command(const std::vector<std::string>& argv) {
    CommandCost cost;
    if (argv.empty()) return cost;
    std::vector<char*> words;
    for (const std::string& word : argv) words.push_back(const_cast<char*>(word.c_str()));
    words.push_back(nullptr);
    SpawnActions spawn;
    // Nothing to read: a command that would ask a question gets an end of file.
    if (!spawn.ready ||
        posix_spawn_file_actions_addopen(&spawn.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) !=
            0 ||
        posix_spawn_file_actions_addopen(&spawn.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0) !=
            0)
        return cost;
    const double start = wall_seconds();
    pid_t child = 0;
    if (posix_spawnp(&child, words[0], &spawn.actions, nullptr, words.data(), environ) != 0)
        return cost;
    cost.started = true;
    int status = 0;
    rusage usage{};
    pid_t waited = 0;
    do {
        waited = ::wait4(child, &status, 0, &usage);
    } while (waited < 0 && errno == EINTR);
    cost.wallSeconds = wall_seconds() - start;
    if (waited != child) return cost;
    cost.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    cost.cpuSeconds = seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
    cost.peakKiB = usage.ru_maxrss;
    return cost;
}

}  // namespace bench
