# Cross build for 64-bit Windows with MinGW-w64 (the POSIX thread model, which
# std::thread needs). The programs link statically, so they need no DLL beyond those of
# Windows itself, and run from Linux under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# cJSON, libcurl and GoogleTest built for Windows by scripts/build-windows.sh.
if(NOT KOBU_WINDOWS_PREFIX)
  set(KOBU_WINDOWS_PREFIX "${CMAKE_CURRENT_LIST_DIR}/../../build-windows/third-party/prefix")
endif()
get_filename_component(KOBU_WINDOWS_PREFIX "${KOBU_WINDOWS_PREFIX}" ABSOLUTE)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 "${KOBU_WINDOWS_PREFIX}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The package files for cJSON and libcurl live beside this file.
list(APPEND CMAKE_PREFIX_PATH "${CMAKE_CURRENT_LIST_DIR}")
set(cJSON_DIR "${CMAKE_CURRENT_LIST_DIR}" CACHE PATH "")
set(CURL_DIR "${CMAKE_CURRENT_LIST_DIR}" CACHE PATH "")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
