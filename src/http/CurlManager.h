#pragma once
// Asynchronous HTTPS client for the cloud service: JSON POST requests performed by one
// worker thread per CurlManager on libcurl's multi interface.
//
// Threads and ownership:
//  - addRequest may be called from any number of threads at once. It returns at once;
//    the request's record is owned by the transport from the moment it is queued.
//  - Every outcome reaches the request's callback exactly once: submission failures on
//    the caller's thread before addRequest returns, everything else on the worker thread.
//    Callbacks of one transport never run at the same time. A callback may call
//    addRequest on its own transport but must not destroy it, and must not throw.
//  - The destructor stops and joins the worker at once; requests still queued or in
//    flight are freed without their callbacks. The multi handle is cleaned up by the
//    destructor after the join, never while another thread may still be inside a
//    curl_multi_wakeup call on it.
//
// The callback gets at most one non-empty text: `response` (HTTP 200 body),
// `responseError` (the service's JSON error body, or a composed error body) or
// `curlError` (transfer or set-up failure, as a composed error body). Composed error
// bodies are JEM(text).

#include <curl/curl.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace kobu {

using RequestCallback = std::function<void(const std::string& response, const std::string& responseError,
                                           const std::string& curlError, const void* userData)>;

// {"message": "<text>"} with the text unchanged; callers pass texts free of quotes and
// backslashes.
std::string JEM(const std::string& text);

struct EasyHandleDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct HeaderListDeleter {
    void operator()(curl_slist* headers) const { curl_slist_free_all(headers); }
};
using EasyHandle = std::unique_ptr<CURL, EasyHandleDeleter>;
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

// One submitted request. The easy handle's private pointer points here. It must be
// detached from the multi handle before it is destroyed.
struct RequestContext {
    EasyHandle easy;
    HeaderList headers;
    RequestCallback callback;
    const void* userData = nullptr;
    std::string responseBody;
    std::string responseHeaders;
};

// libcurl's body and header sinks: append everything to `target`.
std::size_t WriteCallback(const char* data, std::size_t size, std::size_t count, std::string* target);
std::size_t WriteHeaderCallback(const char* data, std::size_t size, std::size_t count, std::string* target);

class CurlManager {
public:
    // Never throws: a failure is kept and reported to every later request.
    CurlManager();
    virtual ~CurlManager();

    CurlManager(const CurlManager&) = delete;
    CurlManager& operator=(const CurlManager&) = delete;

    // `token` is sent as the bearer credential and is never logged; `clientId` tags the
    // request's log line. The callback must not be empty.
    void addRequest(const std::string& url, const std::string& token, std::int64_t clientId,
                    const std::string& body, RequestCallback callback, const void* userData);

private:
    // Worker-thread only: the records attached to the multi handle, by easy handle.
    using InFlight = std::unordered_map<CURL*, std::unique_ptr<RequestContext>>;

    void workerFunction();
    void attachPending(InFlight& inFlight);
    void completeFinishedTransfers(InFlight& inFlight);
    void completeTransfer(CURL* easy, CURLcode result, InFlight& inFlight);
    void abandonRequests(InFlight& inFlight);
    // Takes a queued request back when the worker has not picked it up yet.
    std::unique_ptr<RequestContext> withdrawPending(const RequestContext* record);

    CURLM* multi = nullptr;
    std::mutex mutex;
    std::vector<std::unique_ptr<RequestContext>> pending;  // guarded by mutex
    std::atomic<bool> running{false};
    std::thread worker;
    std::string initError;
    // "ZEF_KOB_DAEMON_CLOUD_CA_FILE", read at construction: a CA bundle that replaces the
    // system's trust store for the service's certificate. Empty: the system's store.
    std::string caFile;
};

}  // namespace kobu
