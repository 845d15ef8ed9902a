# The third-party libraries of the Windows builds, all static so that
# each binary imports Windows' own DLLs only:
#   ZLIB::ZLIB            libz-mingw-w64-dev
#   libzip::zip           libzip, built from Debian's sources (zlib only)
#   nelvik_libdeflate     libdeflate, likewise
# The last two are built by `scripts/deps.sh --windows-libs TRIPLE` (which
# scripts/build-win32.sh and build-win64.sh run) into NELVIK_WIN32_LIBS, a
# folder for each target.
if(DEFINED ENV{NELVIK_CACHE})
  set(_cache "$ENV{NELVIK_CACHE}")
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(_cache "$ENV{XDG_CACHE_HOME}/nelvik")
else()
  set(_cache "$ENV{HOME}/.cache/nelvik")
endif()
set(NELVIK_WIN32_LIBS "${_cache}/${NELVIK_WINDOWS_TRIPLE}" CACHE PATH
  "Where scripts/deps.sh --windows-libs installed libzip and libdeflate for the cross target")

set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)

find_package(libzip 1.7.3 CONFIG PATHS "${NELVIK_WIN32_LIBS}" NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
find_path(NELVIK_LIBDEFLATE_INCLUDE libdeflate.h PATHS "${NELVIK_WIN32_LIBS}/libdeflate/include"
  NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
find_library(NELVIK_LIBDEFLATE_LIBRARY libdeflate.a PATHS "${NELVIK_WIN32_LIBS}/libdeflate/lib"
  NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT libzip_FOUND OR NOT NELVIK_LIBDEFLATE_INCLUDE OR NOT NELVIK_LIBDEFLATE_LIBRARY)
  message(FATAL_ERROR "libzip and libdeflate for the cross target are not in ${NELVIK_WIN32_LIBS}: "
    "run scripts/deps.sh --windows-libs ${NELVIK_WINDOWS_TRIPLE} (scripts/build-win32.sh and build-win64.sh do)")
endif()

add_library(nelvik_libdeflate STATIC IMPORTED GLOBAL)
set_target_properties(nelvik_libdeflate PROPERTIES IMPORTED_LOCATION "${NELVIK_LIBDEFLATE_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${NELVIK_LIBDEFLATE_INCLUDE}")
