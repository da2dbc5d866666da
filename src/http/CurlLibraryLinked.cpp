// The library is linked into the program; the table points at its functions directly.
#include <mutex>

#include "http/CurlLibrary.h"

namespace kobu {

namespace {

// Points straight at the linked functions, so the table is valid from program start and
// curlLibrary can return it at any time.
const CurlLibrary table{
    &::curl_easy_init,         &::curl_easy_cleanup,       &::curl_easy_setopt,   &::curl_easy_getinfo,
    &::curl_slist_append,      &::curl_slist_free_all,     &::curl_multi_init,    &::curl_multi_cleanup,
    &::curl_multi_add_handle,  &::curl_multi_remove_handle, &::curl_multi_perform, &::curl_multi_poll,
    &::curl_multi_wakeup,      &::curl_multi_info_read,     &::curl_easy_strerror,
};
// Written only inside call_once, so every caller sees the outcome of the first initialisation.
bool started = false;
std::once_flag startOnce;

}  // namespace

const char* curlLibraryName() { return "libcurl (linked)"; }

const CurlLibrary* openCurlLibrary(std::string& failure) {
    // curl_global_init runs at most once per process; a failure is not retried on later calls.
    std::call_once(startOnce, [] { started = ::curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK; });
    if (!started) {
        failure = "its global initialisation failed";
        return nullptr;
    }
    return &table;
}

const CurlLibrary& curlLibrary() { return table; }

}  // namespace kobu
