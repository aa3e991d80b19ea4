// The platform services as VR8PDF.del ships them: the system's own.
#include "core/platform.h"
#include "core/threads.h"

void* platform_session_alloc(size_t size) {
    return system_session_alloc(size);
}
void platform_session_free(void* block) {
    system_session_free(block);
}
void* platform_alloc(size_t size) {
    return system_alloc(size);
}
void* platform_realloc(void* block, size_t size) {
    return system_realloc(block, size);
}
void platform_local_time(LocalTime* time, TimeZoneInfo* zone) {
    system_local_time(time, zone);
}
uint32_t platform_tick_count() {
    return system_tick_count();
}
bool platform_random_bytes(void* out, size_t count) {
    return system_random_bytes(out, count);
}
bool platform_worker_step() {
    return true;
}
