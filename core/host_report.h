// Error reports to the host, through the callback that VRXDLget_ext registered.
#pragma once

#include <cstdint>

#include "vrxdl.h"

inline constexpr const char* kModuleTag = "VRGXTIF.DEL";

// Calls the registered callback with the module handle, `code`, the module tag
// and `datum`; does nothing while none is registered.
void notify_host_error(int32_t code, const void* datum);

void set_error_callback(ErrorCallback callback);
void* module_handle();
