#include <pthread.h>
#include <signal.h>

#include "core/platform.h"
#include "core/threads.h"

namespace {

// The workers run library code that keeps little on the stack; a small one
// keeps many threads cheap in a 32-bit address space.
constexpr size_t kStackSize = 512 * 1024;

void* run_body(void* record);

}  // namespace

struct PlatformThread {
    pthread_t thread;
    void (*body)(void* argument);
    void* argument;
};

struct PlatformMonitor {
    pthread_mutex_t mutex;
    pthread_cond_t condition;
};

namespace {

void* run_body(void* record) {
    const PlatformThread& thread = *static_cast<PlatformThread*>(record);
    thread.body(thread.argument);
    return nullptr;
}

// Signals stay with the host's own threads: a new thread starts with all of
// them blocked.
bool create_thread(PlatformThread& thread) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    pthread_attr_setstacksize(&attributes, kStackSize);
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    const int created = pthread_create(&thread.thread, &attributes, run_body, &thread);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    pthread_attr_destroy(&attributes);
    return created == 0;
}

}  // namespace

PlatformThread* platform_thread_start(void (*body)(void* argument), void* argument) {
    auto* thread = static_cast<PlatformThread*>(platform_alloc(sizeof(PlatformThread)));
    if (thread == nullptr) return nullptr;
    thread->body = body;
    thread->argument = argument;
    if (!create_thread(*thread)) {
        platform_free(thread);
        return nullptr;
    }
    return thread;
}

void platform_thread_join(PlatformThread* thread) {
    if (thread == nullptr) return;
    pthread_join(thread->thread, nullptr);
    platform_free(thread);
}

PlatformMonitor* platform_monitor_create() {
    auto* monitor = static_cast<PlatformMonitor*>(platform_alloc(sizeof(PlatformMonitor)));
    if (monitor == nullptr) return nullptr;
    if (pthread_mutex_init(&monitor->mutex, nullptr) != 0) {
        platform_free(monitor);
        return nullptr;
    }
    if (pthread_cond_init(&monitor->condition, nullptr) != 0) {
        pthread_mutex_destroy(&monitor->mutex);
        platform_free(monitor);
        return nullptr;
    }
    return monitor;
}

void platform_monitor_destroy(PlatformMonitor* monitor) {
    if (monitor == nullptr) return;
    pthread_cond_destroy(&monitor->condition);
    pthread_mutex_destroy(&monitor->mutex);
    platform_free(monitor);
}

void platform_monitor_lock(PlatformMonitor* monitor) {
    pthread_mutex_lock(&monitor->mutex);
}

void platform_monitor_unlock(PlatformMonitor* monitor) {
    pthread_mutex_unlock(&monitor->mutex);
}

void platform_monitor_wait(PlatformMonitor* monitor) {
    pthread_cond_wait(&monitor->condition, &monitor->mutex);
}

void platform_monitor_notify_all(PlatformMonitor* monitor) {
    pthread_cond_broadcast(&monitor->condition);
}

void platform_monitor_notify_one(PlatformMonitor* monitor) {
    pthread_cond_signal(&monitor->condition);
}
