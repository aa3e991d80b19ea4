#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "host/host.h"

namespace host {
namespace {

// Slot i holds the descriptor of handle i + 1, or -1.
std::mutex tableMutex;
std::vector<int> descriptors;

thread_local IoCounters counters;
thread_local int lastError = 0;

// Keeps the reason of a failed call; `error` 0 (a call that moved nothing but
// set no errno) still counts as an input/output error.
int32_t failed(int error) {
    lastError = error != 0 ? error : EIO;
    return -1;
}

struct PlannedFault {
    long call = 0;  // 0: none
    Fault fault = Fault::None;
};
thread_local PlannedFault writeFault, readFault, seekFault;

int descriptor_of(uint32_t handle) {
    std::lock_guard<std::mutex> lock(tableMutex);
    if (handle == 0 || handle > descriptors.size()) return -1;
    return descriptors[handle - 1];
}

uint32_t add_descriptor(int fd) {
    std::lock_guard<std::mutex> lock(tableMutex);
    for (size_t i = 0; i < descriptors.size(); ++i) {
        if (descriptors[i] < 0) {
            descriptors[i] = fd;
            return static_cast<uint32_t>(i + 1);
        }
    }
    descriptors.push_back(fd);
    return static_cast<uint32_t>(descriptors.size());
}

int remove_descriptor(uint32_t handle) {
    std::lock_guard<std::mutex> lock(tableMutex);
    if (handle == 0 || handle > descriptors.size()) return -1;
    const int fd = descriptors[handle - 1];
    descriptors[handle - 1] = -1;
    return fd;
}

#ifdef VR8PDF_HOST_ENVIRONMENT_FAULTS
// A test build of a whole program (the vr8pdf command) cannot be reached by
// inject_fault: VR8PDF_HOST_FAIL_WRITE=k makes the k-th write of the process fail.
bool environment_write_fault() {
    static const long failingWrite = [] {
        const char* value = std::getenv("VR8PDF_HOST_FAIL_WRITE");
        return value != nullptr ? std::strtol(value, nullptr, 10) : 0L;
    }();
    static std::atomic<long> writes{0};
    return failingWrite > 0 && ++writes == failingWrite;
}

// VR8PDF_HOST_KILL_AT_WRITE=k: the process dies before its k-th write or crash
// point, as a power cut or kill -9 would end it.
void environment_kill_point() {
    static const long killingStep = [] {
        const char* value = std::getenv("VR8PDF_HOST_KILL_AT_WRITE");
        return value != nullptr ? std::strtol(value, nullptr, 10) : 0L;
    }();
    static std::atomic<long> steps{0};
    if (killingStep > 0 && ++steps == killingStep) {
        // Should the signal fail to be sent, the process still ends here, unflushed.
        if (std::raise(SIGKILL) != 0) std::_Exit(EXIT_FAILURE);
    }
}
#else
bool environment_write_fault() {
    return false;
}
void environment_kill_point() {}
#endif

// The fault planned for this call, if its number has come.
Fault due_fault(PlannedFault& plan, long callNumber) {
    if (plan.call == 0 || plan.call != callNumber) return Fault::None;
    return plan.fault;
}

int32_t open_file(const char* name, int32_t mode, uint32_t* handle) {
    ++counters.opens;
    if (name == nullptr || handle == nullptr) return 0;
    if (mode == VRXDL_OPEN_EXISTS) {
        struct stat status {};
        return ::stat(name, &status) == 0 ? 1 : 0;
    }
    if (mode != VRXDL_OPEN_READWRITE) return 0;
    int fd = ::open(name, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    // With a standard descriptor closed, the file would take its number and
    // everything printed to it would land in the document.
    if (fd >= 0 && fd <= STDERR_FILENO) {
        const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        const int failure = errno;
        ::close(fd);
        errno = failure;
        fd = moved;
    }
    if (fd < 0) {
        failed(errno);
        return 0;
    }
    *handle = add_descriptor(fd);
    return 1;
}

int32_t close_file(uint32_t handle) {
    ++counters.closes;
    const int fd = remove_descriptor(handle);
    if (fd < 0) return -1;
    return ::close(fd) == 0 ? 0 : -1;
}

int32_t read_file(uint32_t handle, void* buffer, int32_t count) {
    const long call = ++counters.reads;
    const int fd = descriptor_of(handle);
    if (fd < 0 || count < 0 || (buffer == nullptr && count > 0)) return -1;
    const Fault fault = due_fault(readFault, call);
    if (fault == Fault::Fail) return -1;
    if (fault == Fault::Short && count > 0) --count;
    size_t total = 0;
    auto* bytes = static_cast<char*>(buffer);
    while (total < static_cast<size_t>(count)) {
        const ssize_t got = ::read(fd, bytes + total, static_cast<size_t>(count) - total);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return failed(errno);
        if (got == 0) break;
        total += static_cast<size_t>(got);
    }
    return static_cast<int32_t>(total);
}

int32_t write_file(uint32_t handle, const void* buffer, int32_t count) {
    const long call = ++counters.writes;
    const int fd = descriptor_of(handle);
    if (fd < 0 || count < 0 || (buffer == nullptr && count > 0)) return -1;
    environment_kill_point();
    const Fault fault = due_fault(writeFault, call);
    if (environment_write_fault() || fault == Fault::Fail) return failed(EIO);
    if (fault == Fault::Short && count > 0) --count;
    size_t total = 0;
    const auto* bytes = static_cast<const char*>(buffer);
    while (total < static_cast<size_t>(count)) {
        const ssize_t put = ::write(fd, bytes + total, static_cast<size_t>(count) - total);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            // A write that moved nothing without an error is a full device.
            const int32_t failure = failed(put == 0 ? ENOSPC : errno);
            return total > 0 ? static_cast<int32_t>(total) : failure;
        }
        total += static_cast<size_t>(put);
    }
    return static_cast<int32_t>(total);
}

int32_t seek_file(uint32_t handle, int32_t offset, int32_t origin) {
    const long call = ++counters.seeks;
    const int fd = descriptor_of(handle);
    if (fd < 0) return -1;
    if (due_fault(seekFault, call) == Fault::Fail) return -1;
    const int whence = origin == VRXDL_SEEK_SET   ? SEEK_SET
                       : origin == VRXDL_SEEK_CUR ? SEEK_CUR
                       : origin == VRXDL_SEEK_END ? SEEK_END
                                                  : -1;
    if (whence < 0) return -1;
    const off_t position = ::lseek(fd, offset, whence);
    if (position < 0) return failed(errno);
    // A position the 32-bit interface cannot express is an error, not a wrap.
    if (position > INT32_MAX) return failed(EFBIG);
    return static_cast<int32_t>(position);
}

const HostIo kPosixIo = {open_file, close_file, read_file, write_file, seek_file};

}  // namespace

const HostIo* posix_io() {
    return &kPosixIo;
}

IoCounters io_counters() {
    return counters;
}

void reset_io_counters() {
    counters = IoCounters{};
}

void inject_fault(Operation operation, long call, Fault fault) {
    PlannedFault& plan = operation == Operation::Write  ? writeFault
                         : operation == Operation::Read ? readFault
                                                        : seekFault;
    const IoCounters now = counters;
    const long base = operation == Operation::Write  ? now.writes
                      : operation == Operation::Read ? now.reads
                                                     : now.seeks;
    plan.call = base + call;
    plan.fault = fault;
}

void clear_faults() {
    writeFault = {};
    readFault = {};
    seekFault = {};
}

int take_io_error() {
    const int error = lastError;
    lastError = 0;
    return error;
}

void crash_point() {
    environment_kill_point();
}

size_t open_handle_count() {
    std::lock_guard<std::mutex> lock(tableMutex);
    size_t open = 0;
    for (int fd : descriptors) open += fd >= 0 ? 1 : 0;
    return open;
}

}  // namespace host
