#pragma once
// The daemon's cloud-side component: owns the HTTP transport and the user's login
// credential, and sends credentialed JSON requests to the cloud service.
//
// The service's base URL is read once, at construction, from the environment variable
// "ZEF_KOB_DAEMON_CLOUD_URL"; without it the placeholder "https://cloud-service.invalid"
// is used, which never resolves, so requests fail with the "Could not resolve host" text
// until a real endpoint is configured.
//
// Threads and ownership:
//  - Owned by ProxyServer; constructed and destroyed on the main thread.
//  - activeClientsCount and postJson may be called from any thread. Callbacks of postJson
//    run on the transport's worker thread, or on the calling thread when the request
//    fails before it is sent (no credential, submission failure).
//  - The credential is reloaded every 24 hours on a thread of the manager; destruction
//    wakes and joins that thread at once, then stops the transport (callbacks of requests
//    still in flight are not invoked).
//  - `mutex` guards the credential and the reload thread's stop flag; it is never held
//    while calling into the transport or a callback.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "http/CurlManager.h"
#include "util/LoginCredential.h"

namespace kobu {

class ProxyManager {
public:
    ProxyManager();
    virtual ~ProxyManager();

    ProxyManager(const ProxyManager&) = delete;
    ProxyManager& operator=(const ProxyManager&) = delete;

    // The manager keeps no per-client state, so no client counts as active.
    std::int32_t activeClientsCount();

    // POSTs `body` to `url` with the user's bearer credential. When no credential can be
    // found, the callback gets the lookup's message as `curlError`, in a {"message": ...}
    // body, and nothing is sent.
    void postJson(const std::string& url, std::int64_t clientId, const std::string& body, RequestCallback callback,
                  const void* userData);

    // The configured base URL followed by `route` (which should begin with "/").
    std::string serviceUrl(const std::string& route) const;

private:
    // The credential to send, or the text of why there is none.
    bool currentToken(std::string& token, std::string& errorText);
    void credentialReloadLoop();

    std::mutex mutex;
    std::condition_variable reloadWakeup;
    bool stopping = false;  // guarded by mutex
    LoginCredential credential;  // guarded by mutex
    std::string baseUrl;
    std::unique_ptr<CurlManager> curl;
    std::thread reloadThread;
};

}  // namespace kobu
