// Threads for work that an export starts and joins within its own calls, and
// the one kind of lock they share: a monitor, a lock with a condition to wait
// on. Each build links one system file: threads_posix.cpp, or
// threads_windows.cpp in the Windows build.
//
// The records come from platform_alloc on the calling thread, so the test
// builds' allocation faults reach them.
#pragma once

struct PlatformThread;
struct PlatformMonitor;

// Runs body(argument) on a new thread, with every signal blocked and a small
// stack. Null when no thread (or no memory for its record) can be had.
PlatformThread* platform_thread_start(void (*body)(void* argument), void* argument);
// Waits until the thread's body has returned, then releases its record.
void platform_thread_join(PlatformThread* thread);

// Null when out of memory.
PlatformMonitor* platform_monitor_create();
void platform_monitor_destroy(PlatformMonitor* monitor);
void platform_monitor_lock(PlatformMonitor* monitor);
void platform_monitor_unlock(PlatformMonitor* monitor);
// With the lock held: releases it while waiting and holds it again on return.
// May return without a notification; callers wait in a loop on their condition.
void platform_monitor_wait(PlatformMonitor* monitor);
void platform_monitor_notify_all(PlatformMonitor* monitor);
// Wakes one waiting thread, if any.
void platform_monitor_notify_one(PlatformMonitor* monitor);

// Asked by a worker thread before each piece of work: false makes that piece
// fail. Always true in the shipped library; the test builds can refuse it
// (core/platform_test_controls.h), to reach the failure of a worker.
bool platform_worker_step();
