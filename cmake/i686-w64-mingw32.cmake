# A 32-bit Windows build with Debian's mingw-w64 cross compiler (the win32
# thread model, which needs no threading DLL). The plug-in and its test host
# link the compiler's runtime statically, so that they need only Windows
# system DLLs at run time.
#
#   -DVR8PDF_WINDOWS_PREFIX=DIR   where the cross-built libraries are
#                                 (scripts/windows-libraries.sh)
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-win32)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-win32)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
set(CMAKE_ASM_NASM_COMPILER nasm)

# Floating point in SSE2 arithmetic, which every processor the supported Windows
# versions run on has: the x87 unit's wider intermediates would give libjpeg's
# float transform other coefficients than the Linux builds get, whenever its
# SIMD code is not used. The libraries are built with this file too.
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")

# try_compile projects read this file again; they need the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VR8PDF_WINDOWS_PREFIX)
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32 ${VR8PDF_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
