# Cross build for 64-bit Windows (PE32+): the add-in for 64-bit mail clients,
# from the same sources as the 32-bit one.
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(triple x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
