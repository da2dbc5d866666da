# The static libcurl (Schannel) built for Windows by scripts/build-windows.sh, with the
# system libraries it calls.
if(NOT TARGET CURL::libcurl)
  add_library(CURL::libcurl STATIC IMPORTED)
  set_target_properties(CURL::libcurl PROPERTIES
    IMPORTED_LOCATION "${KOBU_WINDOWS_PREFIX}/lib/libcurl.a"
    INTERFACE_INCLUDE_DIRECTORIES "${KOBU_WINDOWS_PREFIX}/include"
    INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
    INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;bcrypt;advapi32")
endif()
set(CURL_FOUND TRUE)
