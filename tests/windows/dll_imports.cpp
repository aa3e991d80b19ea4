#include "dll_imports.h"

#include <cstring>

namespace {

template <typename T>
T* at_rva(HMODULE module, DWORD rva) {
    return reinterpret_cast<T*>(reinterpret_cast<BYTE*>(module) + rva);
}

const IMAGE_IMPORT_DESCRIPTOR* import_descriptors(HMODULE module) {
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(module);
    if (dos->e_magic != IMAGE_DOS_SIGNATURE) return nullptr;
    const auto* nt = at_rva<const IMAGE_NT_HEADERS32>(module, static_cast<DWORD>(dos->e_lfanew));
    if (nt->Signature != IMAGE_NT_SIGNATURE ||
        nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR32_MAGIC)
        return nullptr;
    const IMAGE_DATA_DIRECTORY& imports =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (imports.VirtualAddress == 0) return nullptr;
    return at_rva<const IMAGE_IMPORT_DESCRIPTOR>(module, imports.VirtualAddress);
}

bool write_slot(DWORD* slot, DWORD value) {
    DWORD protection = 0;
    if (!VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &protection)) return false;
    *slot = value;
    VirtualProtect(slot, sizeof *slot, protection, &protection);
    return true;
}

}  // namespace

bool replace_import(HMODULE module, const char* library, const char* function,
                    const void* replacement, void** original) {
    const IMAGE_IMPORT_DESCRIPTOR* descriptor = import_descriptors(module);
    if (descriptor == nullptr) return false;
    for (; descriptor->Name != 0; ++descriptor) {
        if (_stricmp(at_rva<const char>(module, descriptor->Name), library) != 0) continue;
        // The name table says what each slot of the address table was bound to.
        const DWORD names = descriptor->OriginalFirstThunk != 0 ? descriptor->OriginalFirstThunk
                                                                : descriptor->FirstThunk;
        const auto* name = at_rva<const IMAGE_THUNK_DATA32>(module, names);
        auto* slot = at_rva<IMAGE_THUNK_DATA32>(module, descriptor->FirstThunk);
        for (; name->u1.AddressOfData != 0; ++name, ++slot) {
            if (IMAGE_SNAP_BY_ORDINAL32(name->u1.Ordinal)) continue;
            const auto* byName = at_rva<const IMAGE_IMPORT_BY_NAME>(module, name->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char*>(byName->Name), function) != 0) continue;
            if (original != nullptr) *original = reinterpret_cast<void*>(slot->u1.Function);
            return write_slot(&slot->u1.Function,
                              static_cast<DWORD>(reinterpret_cast<uintptr_t>(replacement)));
        }
    }
    return false;
}
