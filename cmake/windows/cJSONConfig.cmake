# cJSON compiled for Windows by scripts/build-windows.sh. CJSON_HIDE_SYMBOLS must be seen
# by every user of the header too; without it each function is declared for a DLL.
if(NOT TARGET cjson)
  add_library(cjson STATIC IMPORTED)
  set_target_properties(cjson PROPERTIES
    IMPORTED_LOCATION "${KOBU_WINDOWS_PREFIX}/lib/libcjson.a"
    INTERFACE_INCLUDE_DIRECTORIES "${KOBU_WINDOWS_PREFIX}/include"
    INTERFACE_COMPILE_DEFINITIONS CJSON_HIDE_SYMBOLS)
endif()
set(cJSON_FOUND TRUE)
