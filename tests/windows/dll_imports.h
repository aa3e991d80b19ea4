// Replacing what a loaded DLL imports: the test host puts its own functions in
// the DLL's import address table, so that the shipped DLL itself runs with a
// fixed clock or failing allocations, and carries no test controls.
#pragma once

#include <windows.h>

// Points `module`'s import of `function` from `library` at `replacement`; the
// former address goes to `original` when given. False when the module does not
// import the function by name.
bool replace_import(HMODULE module, const char* library, const char* function,
                    const void* replacement, void** original = nullptr);
