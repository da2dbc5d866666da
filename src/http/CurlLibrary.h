#pragma once
// The HTTP library's entry points, reached through one table, so that the library can be
// opened by the transport's worker when it first needs it rather than when the program
// starts: tools are answered before it is loaded, and a daemon that never carries a cloud
// request never loads it.

#include <curl/curl.h>

#include <string>

namespace kobu {

struct CurlLibrary {
    decltype(&::curl_easy_init) easyInit;
    decltype(&::curl_easy_cleanup) easyCleanup;
    decltype(&::curl_easy_setopt) easySetopt;
    decltype(&::curl_easy_getinfo) easyGetinfo;
    decltype(&::curl_slist_append) slistAppend;
    decltype(&::curl_slist_free_all) slistFreeAll;
    decltype(&::curl_multi_init) multiInit;
    decltype(&::curl_multi_cleanup) multiCleanup;
    decltype(&::curl_multi_add_handle) multiAddHandle;
    decltype(&::curl_multi_remove_handle) multiRemoveHandle;
    decltype(&::curl_multi_perform) multiPerform;
    decltype(&::curl_multi_poll) multiPoll;
    decltype(&::curl_multi_wakeup) multiWakeup;
    decltype(&::curl_multi_info_read) multiInfoRead;
    decltype(&::curl_easy_strerror) easyStrerror;
};

// The library's file name, searched the system's way.
const char* curlLibraryName();

// Opens the library and starts its global state, once per process; later calls give the
// first call's outcome. Any thread, but the first call may take tens of milliseconds:
// make it from the transport's worker. nullptr when the library cannot be used; `failure`
// then says why. The library is never unloaded.
const CurlLibrary* openCurlLibrary(std::string& failure);

// The table opened above. Only after openCurlLibrary has returned it.
const CurlLibrary& curlLibrary();

}  // namespace kobu
