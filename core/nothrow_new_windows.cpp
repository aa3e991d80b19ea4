// The DLL's own nothrow allocation functions. libstdc++ makes them by calling
// the throwing ones and catching std::bad_alloc. On Windows a throw needs the
// thread's exception globals, which GCC keeps in emulated thread-local storage
// allocated on first use: out of memory, that allocation fails too and the
// runtime aborts the host's process. Asking the heap directly keeps "no memory"
// what the callers expect, a null pointer. The default operator delete frees
// with free(), so the pairs still match.
#include <cstdlib>
#include <new>

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size == 0 ? 1 : size);
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size == 0 ? 1 : size);
}
