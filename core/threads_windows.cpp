// Win32 threads: _beginthreadex (the runtime library's per-thread state is set
// up for them), a slim reader/writer lock and a condition variable.
#include <process.h>
#include <windows.h>

#include "core/platform.h"
#include "core/threads.h"

namespace {

// The workers run library code that keeps little on the stack; a small
// reservation keeps many threads cheap in a 32-bit address space.
constexpr unsigned kStackSize = 512 * 1024;
constexpr DWORD kWaitForever = 0xFFFFFFFFu;

}  // namespace

struct PlatformThread {
    HANDLE handle;
    void (*body)(void* argument);
    void* argument;
};

struct PlatformMonitor {
    SRWLOCK lock;
    CONDITION_VARIABLE condition;
};

namespace {

unsigned __stdcall run_body(void* record) {
    const PlatformThread& thread = *static_cast<PlatformThread*>(record);
    thread.body(thread.argument);
    return 0;
}

}  // namespace

PlatformThread* platform_thread_start(void (*body)(void* argument), void* argument) {
    auto* thread = static_cast<PlatformThread*>(platform_alloc(sizeof(PlatformThread)));
    if (thread == nullptr) return nullptr;
    thread->body = body;
    thread->argument = argument;
    const uintptr_t handle = _beginthreadex(nullptr, kStackSize, run_body, thread,
                                            STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (handle == 0) {
        platform_free(thread);
        return nullptr;
    }
    thread->handle = reinterpret_cast<HANDLE>(handle);
    return thread;
}

void platform_thread_join(PlatformThread* thread) {
    if (thread == nullptr) return;
    WaitForSingleObject(thread->handle, kWaitForever);
    CloseHandle(thread->handle);
    platform_free(thread);
}

PlatformMonitor* platform_monitor_create() {
    auto* monitor = static_cast<PlatformMonitor*>(platform_alloc(sizeof(PlatformMonitor)));
    if (monitor == nullptr) return nullptr;
    InitializeSRWLock(&monitor->lock);
    InitializeConditionVariable(&monitor->condition);
    return monitor;
}

// A slim lock and a condition variable hold no system resources.
void platform_monitor_destroy(PlatformMonitor* monitor) {
    platform_free(monitor);
}

void platform_monitor_lock(PlatformMonitor* monitor) {
    AcquireSRWLockExclusive(&monitor->lock);
}

void platform_monitor_unlock(PlatformMonitor* monitor) {
    ReleaseSRWLockExclusive(&monitor->lock);
}

void platform_monitor_wait(PlatformMonitor* monitor) {
    SleepConditionVariableSRW(&monitor->condition, &monitor->lock, kWaitForever, 0);
}

void platform_monitor_notify_all(PlatformMonitor* monitor) {
    WakeAllConditionVariable(&monitor->condition);
}

void platform_monitor_notify_one(PlatformMonitor* monitor) {
    WakeConditionVariable(&monitor->condition);
}
