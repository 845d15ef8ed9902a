# Cross build for Windows with Debian's MinGW-w64 compilers, for the target
# `triple` that the including toolchain file sets (i686-w64-mingw32 or
# x86_64-w64-mingw32) with CMAKE_SYSTEM_PROCESSOR.
#
# The "posix" thread model is the one with std::thread and std::mutex. The
# GCC run time and the thread library are linked statically, so each binary
# needs nothing but Windows' own DLLs (check with ${triple}-objdump -p).
set(CMAKE_SYSTEM_NAME Windows)
# The build reads the target from here (the libraries' cache folder, the
# type library's and the installer's architecture).
set(NELVIK_WINDOWS_TRIPLE ${triple})

set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)
set(CMAKE_DLLTOOL ${triple}-dlltool)
set(CMAKE_AR ${triple}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${triple}-gcc-ranlib-posix CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -static takes libgcc, libstdc++ and winpthread from their archives; a DLL
# re-exports none of their symbols (CMake hands our own objects over as an
# archive too, so the libraries are named). Each DLL names its exports in a
# .def file.
#
# With the run time linked into each binary, an exception cannot travel from
# one binary into another (each has its own DWARF unwinder): the libraries our
# DLLs share are static on Windows, and only C and COM calls cross a DLL.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT
  "-static -Wl,--exclude-libs,libgcc.a:libgcc_eh.a:libstdc++.a:libwinpthread.a:libpthread.a")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${CMAKE_SHARED_LINKER_FLAGS_INIT}")
