// The library is opened at run time from the system's copy.
#include <mutex>

#include "http/CurlLibrary.h"
#include "platform/SharedLibrary.h"

namespace kobu {

namespace {

// Filled in place by findAll; openCurlLibrary hands it out only through `opened`.
CurlLibrary table;
// Stays null unless every step of openOnceForAll succeeded.
const CurlLibrary* opened = nullptr;
// Holds the first failure reason, which is copied into each caller's `failure`.
std::string openFailure;
std::once_flag openOnce;

template <typename Function>
bool find(const platform::OpenedLibrary& library, const char* name, Function& function) {
    // Casts the looked-up address to the type of the table entry it fills; a missing name records
    // itself in openFailure.
    function = reinterpret_cast<Function>(platform::libraryFunction(library, name));
    if (function == nullptr) {
        openFailure = std::string(curlLibraryName()) + " has no " + name;
    }
    return function != nullptr;
}

bool findAll(const platform::OpenedLibrary& library) {
    // The && chain stops at the first missing function, so openFailure names that one.
    return find(library, "curl_easy_init", table.easyInit) && find(library, "curl_easy_cleanup", table.easyCleanup) &&
           find(library, "curl_easy_setopt", table.easySetopt) &&
           find(library, "curl_easy_getinfo", table.easyGetinfo) &&
           find(library, "curl_slist_append", table.slistAppend) &&
           find(library, "curl_slist_free_all", table.slistFreeAll) &&
           find(library, "curl_multi_init", table.multiInit) &&
           find(library, "curl_multi_cleanup", table.multiCleanup) &&
           find(library, "curl_multi_add_handle", table.multiAddHandle) &&
           find(library, "curl_multi_remove_handle", table.multiRemoveHandle) &&
           find(library, "curl_multi_perform", table.multiPerform) &&
           find(library, "curl_multi_poll", table.multiPoll) &&
           find(library, "curl_multi_wakeup", table.multiWakeup) &&
           find(library, "curl_multi_info_read", table.multiInfoRead) &&
           find(library, "curl_easy_strerror", table.easyStrerror);
}

// Steps run in order: open the library, find every table entry, find curl_global_init, then call
// it. Any failure returns early and leaves `opened` null.
void openOnceForAll() {
    platform::OpenedLibrary library;
    if (!platform::openLibrary(curlLibraryName(), library, openFailure) || !findAll(library)) {
        return;
    }
    // curl_global_init is not kept in the table because it is called only here.
    decltype(&::curl_global_init) globalInit = nullptr;
    if (!find(library, "curl_global_init", globalInit)) {
        return;
    }
    if (globalInit(CURL_GLOBAL_ALL) != CURLE_OK) {
        openFailure = "its global initialisation failed";
        return;
    }
    opened = &table;
}

}  // namespace

// The file name is fixed when the program is built, through KOBU_CURL_LIBRARY_NAME.
const char* curlLibraryName() { return KOBU_CURL_LIBRARY_NAME; }

const CurlLibrary* openCurlLibrary(std::string& failure) {
    // Concurrent first callers block until the single attempt ends, then all read the same
    // `opened` and `openFailure`.
    std::call_once(openOnce, openOnceForAll);
    if (opened == nullptr) {
        failure = openFailure;
    }
    return opened;
}

const CurlLibrary& curlLibrary() { return table; }

}  // namespace kobu
