#include "win32_io.h"

#include <windows.h>

namespace {

long openFiles = 0;

HANDLE file_of(uint32_t handle) {
    return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(handle));
}

int32_t VRXDL_CALL open_file(const char* name, int32_t mode, uint32_t* handle) {
    if (name == nullptr || handle == nullptr) return 0;
    if (mode == VRXDL_OPEN_EXISTS)
        return GetFileAttributesA(name) != INVALID_FILE_ATTRIBUTES ? 1 : 0;
    if (mode != VRXDL_OPEN_READWRITE) return 0;
    HANDLE file = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 0;
    *handle = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(file));
    ++openFiles;
    return 1;
}

int32_t VRXDL_CALL close_file(uint32_t handle) {
    if (!CloseHandle(file_of(handle))) return -1;
    --openFiles;
    return 0;
}

int32_t VRXDL_CALL read_file(uint32_t handle, void* buffer, int32_t count) {
    if (count < 0) return -1;
    DWORD got = 0;
    if (!ReadFile(file_of(handle), buffer, static_cast<DWORD>(count), &got, nullptr)) return -1;
    return static_cast<int32_t>(got);
}

int32_t VRXDL_CALL write_file(uint32_t handle, const void* buffer, int32_t count) {
    if (count < 0) return -1;
    DWORD put = 0;
    if (!WriteFile(file_of(handle), buffer, static_cast<DWORD>(count), &put, nullptr)) return -1;
    return static_cast<int32_t>(put);
}

int32_t VRXDL_CALL seek_file(uint32_t handle, int32_t offset, int32_t origin) {
    const DWORD method = origin == VRXDL_SEEK_SET   ? FILE_BEGIN
                         : origin == VRXDL_SEEK_CUR ? FILE_CURRENT
                         : origin == VRXDL_SEEK_END ? FILE_END
                                                    : MAXDWORD;
    if (method == MAXDWORD) return -1;
    const DWORD position = SetFilePointer(file_of(handle), offset, nullptr, method);
    // Positions beyond 2 GiB cannot be told through the 32-bit interface.
    if (position == INVALID_SET_FILE_POINTER || position > 0x7FFFFFFFu) return -1;
    return static_cast<int32_t>(position);
}

const HostIo kWin32Io = {open_file, close_file, read_file, write_file, seek_file};

}  // namespace

const HostIo* win32_io() {
    return &kWin32Io;
}

long open_file_count() {
    return openFiles;
}
