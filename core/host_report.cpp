#include "core/host_report.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <atomic>

namespace {

std::atomic<ErrorCallback> registeredCallback{nullptr};
void* moduleHandle = nullptr;

#if !defined(_WIN32)
// The load hook: the module handle is the library's base address, which is what
// identifies this module to the host.
__attribute__((constructor)) void keep_module_handle() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&keep_module_handle), &info) != 0)
        moduleHandle = info.dli_fbase;
}
#endif

}  // namespace

#if defined(_WIN32)
// The load hook: the loader hands over the module handle at process attach.
// Thread attach and detach and process detach need nothing.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
    if (reason == DLL_PROCESS_ATTACH) moduleHandle = instance;
    return TRUE;
}
#endif

void set_error_callback(ErrorCallback callback) {
    registeredCallback.store(callback);
}

void* module_handle() {
    return moduleHandle;
}

void notify_host_error(int32_t code, const void* datum) {
    const ErrorCallback callback = registeredCallback.load();
    if (callback == nullptr) return;
    callback(moduleHandle, code, kModuleTag, const_cast<void*>(datum));
}
