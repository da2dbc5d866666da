#include "http/CurlManager.h"

#include <algorithm>
#include <new>
#include <system_error>
#include <utility>

#include "logging/Logger.h"
#include "platform/Time.h"
#include "util/AudienceClaim.h"
#include "util/Environment.h"

namespace kobu {

namespace {

constexpr const char* contactFailurePrefix = "[KOBU3007]: Failed to reach the cloud service: ";
constexpr long connectTimeoutSeconds = 5;
constexpr long transferTimeoutSeconds = 8;
constexpr int pollTimeoutMilliseconds = 1000;

// libcurl's global state is shared by every transport in the process.
std::once_flag globalInitOnce;
std::mutex globalInitErrorMutex;
std::string pendingGlobalInitError;  // guarded by globalInitErrorMutex
std::atomic<std::int32_t> transportCount{0};

void initialiseGlobalState() {
    if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) {
        std::lock_guard<std::mutex> lock(globalInitErrorMutex);
        pendingGlobalInitError = "[KOBU3000]: Failed to initialize HTTP transport submodule";
    }
    fillBase64UrlDecodeTable();
}

// Only the first transport constructed after a failed global initialisation reports it.
std::string takePendingGlobalInitError() {
    std::lock_guard<std::mutex> lock(globalInitErrorMutex);
    return std::exchange(pendingGlobalInitError, std::string());
}

void releaseGlobalState() {
    if (transportCount.fetch_sub(1) == 1) {
        curl_global_cleanup();
    }
}

// The clock has 100-ns resolution, so identifiers always end in "00".
std::string requestIdentifier() {
    return std::to_string(platform::systemTimeTicks() * 100);
}

bool appendHeader(HeaderList& headers, const std::string& line) {
    curl_slist* extended = curl_slist_append(headers.get(), line.c_str());
    if (extended == nullptr) {
        return false;
    }
    // The first append creates the list; later ones return the head it already has.
    if (!headers) {
        headers.reset(extended);
    }
    return true;
}

bool buildHeaders(HeaderList& headers, const std::string& token, std::int64_t clientId) {
    if (!appendHeader(headers, "Content-Type: application/json") ||
        !appendHeader(headers, "Accept: application/json")) {
        return false;
    }
    const std::string requestId = requestIdentifier();
    if (!appendHeader(headers, "Request-id: " + requestId)) {
        return false;
    }
    logMessage(LogLevel::Debug, "addRequest", clientId, "Request-id:", requestId);
    const std::string region = audienceClaim(token);
    if (!region.empty() && !appendHeader(headers, "x-customer-region: " + region)) {
        return false;
    }
    return appendHeader(headers, "Authorization: Bearer " + token);
}

void setTransferOptions(RequestContext& record, const std::string& url, const std::string& body,
                        const std::string& caFile) {
    CURL* easy = record.easy.get();
    if (!caFile.empty()) {
        curl_easy_setopt(easy, CURLOPT_CAINFO, caFile.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, connectTimeoutSeconds);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, transferTimeoutSeconds);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, body.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, record.headers.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &WriteCallback);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &record.responseBody);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &WriteHeaderCallback);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &record.responseHeaders);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &record);
}

std::string transferErrorDetail(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
            return "Could not resolve host";
        case CURLE_COULDNT_CONNECT:
            return "Could not connect to server";
        case CURLE_OPERATION_TIMEDOUT:
            return "Request timed out";
        case CURLE_NO_CONNECTION_AVAILABLE:
            return "No internet connection available";
        default: {
            std::string detail = "Error code: " + std::to_string(static_cast<int>(code));
            logMessage(LogLevel::Debug, "workerFunction", -1, detail);
            return detail;
        }
    }
}

void reportTransferError(const RequestContext& record, CURLcode code) {
    const std::string errorText = contactFailurePrefix + transferErrorDetail(code);
    logMessage(LogLevel::Debug, "workerFunction", -1, errorText, "Curl error code: ", static_cast<int>(code));
    record.callback({}, {}, JEM(errorText), record.userData);
}

void reportResponse(const RequestContext& record, std::int32_t status) {
    if (status == 200) {
        record.callback(record.responseBody, {}, {}, record.userData);
        return;
    }
    // The service's own JSON error reply reaches the caller unchanged.
    if (record.responseHeaders.find("application/json") != std::string::npos) {
        record.callback({}, record.responseBody, {}, record.userData);
        return;
    }
    const std::string errorText = contactFailurePrefix + std::string("HTTP code: ") + std::to_string(status);
    record.callback({}, JEM(errorText), {}, record.userData);
    logMessage(LogLevel::Debug, "workerFunction", -1, errorText, "headers:", record.responseHeaders, "body:",
               record.responseBody);
}

}  // namespace

std::string JEM(const std::string& text) {
    logEntry("JEM");
    return "{\"message\": \"" + text + "\"}";
}

std::size_t WriteCallback(const char* data, std::size_t size, std::size_t count, std::string* target) {
    logEntry("WriteCallback");
    target->append(data, size * count);
    return size * count;
}

std::size_t WriteHeaderCallback(const char* data, std::size_t size, std::size_t count, std::string* target) {
    logEntry("WriteHeaderCallback");
    target->append(data, size * count);
    return size * count;
}

CurlManager::CurlManager() {
    logEntry("CurlManager");
    GetEnvVar("ZEF_KOB_DAEMON_CLOUD_CA_FILE", caFile, true);
    std::call_once(globalInitOnce, initialiseGlobalState);
    initError = takePendingGlobalInitError();
    if (!initError.empty()) {
        return;
    }
    transportCount.fetch_add(1);
    multi = curl_multi_init();
    if (multi == nullptr) {
        initError = "[KOBU3001]: Failed to initialize HTTP transport handles";
        releaseGlobalState();
        return;
    }
    running = true;
    try {
        worker = std::thread(&CurlManager::workerFunction, this);
    } catch (const std::system_error&) {
        running = false;
        initError = "[KOBU3002]: Failed to spawn HTTP transport worker thread";
        curl_multi_cleanup(multi);
        multi = nullptr;
        releaseGlobalState();
    }
}

CurlManager::~CurlManager() {
    logEntry("~CurlManager");
    if (!initError.empty()) {
        return;  // the constructor gave back whatever it had taken
    }
    running = false;
    curl_multi_wakeup(multi);
    worker.join();
    // Cleaned up here rather than by the worker: the worker may see `running` cleared
    // and end while the wake-up call above is still using the handle.
    curl_multi_cleanup(multi);
    multi = nullptr;
    releaseGlobalState();
}

void CurlManager::addRequest(const std::string& url, const std::string& token, std::int64_t clientId,
                             const std::string& body, RequestCallback callback, const void* userData) {
    logEntry("addRequest");
    if (!initError.empty()) {
        callback({}, {}, JEM(initError), userData);
        return;
    }
    EasyHandle easy(curl_easy_init());
    if (!easy) {
        callback({}, {}, JEM("[KOBU3003]: Failed to create HTTP request handle"), userData);
        return;
    }
    HeaderList headers;
    if (!buildHeaders(headers, token, clientId)) {
        callback({}, JEM("[KOBU3005]: Failed to allocate memory for HTTP request headers"), {}, userData);
        return;
    }
    // The transport owns the record from here; nothrow so that exhaustion is reported
    // through the callback like every other submission failure.
    std::unique_ptr<RequestContext> record(new (std::nothrow) RequestContext());
    if (!record) {
        callback({}, JEM("[KOBU3004]: Failed to allocate memory for HTTP request"), {}, userData);
        return;
    }
    record->easy = std::move(easy);
    record->headers = std::move(headers);
    record->callback = callback;
    record->userData = userData;
    setTransferOptions(*record, url, body, caFile);

    const RequestContext* queued = record.get();
    {
        std::lock_guard<std::mutex> lock(mutex);
        pending.push_back(std::move(record));
    }
    if (curl_multi_wakeup(multi) != CURLM_OK) {
        // Once the worker has taken the request it goes on and reports as usual.
        if (withdrawPending(queued) != nullptr) {
            callback({}, {}, JEM("[KOBU3006]: Failed to signal HTTP transport worker thread"), userData);
        }
    }
}

std::unique_ptr<RequestContext> CurlManager::withdrawPending(const RequestContext* record) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = std::find_if(pending.begin(), pending.end(),
                                    [record](const std::unique_ptr<RequestContext>& p) { return p.get() == record; });
    if (found == pending.end()) {
        return nullptr;
    }
    std::unique_ptr<RequestContext> withdrawn = std::move(*found);
    pending.erase(found);
    return withdrawn;
}

void CurlManager::workerFunction() {
    logEntry("workerFunction");
    InFlight inFlight;
    while (running) {
        int numfds = 0;
        const CURLMcode polled = curl_multi_poll(multi, nullptr, 0, pollTimeoutMilliseconds, &numfds);
        if (polled != CURLM_OK) {
            logMessage(LogLevel::Debug, "workerFunction", -1, "curl_multi_poll return code: ",
                       static_cast<int>(polled), " numfds: ", numfds);
        }
        if (!running) {
            break;
        }
        attachPending(inFlight);
        int stillRunning = 0;
        curl_multi_perform(multi, &stillRunning);
        completeFinishedTransfers(inFlight);
    }
    abandonRequests(inFlight);
}

void CurlManager::attachPending(InFlight& inFlight) {
    std::vector<std::unique_ptr<RequestContext>> submitted;
    {
        std::lock_guard<std::mutex> lock(mutex);
        submitted.swap(pending);
    }
    for (auto& record : submitted) {
        CURL* easy = record->easy.get();
        curl_multi_add_handle(multi, easy);
        inFlight.emplace(easy, std::move(record));
    }
}

void CurlManager::completeFinishedTransfers(InFlight& inFlight) {
    int queuedMessages = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queuedMessages)) {
        if (message->msg == CURLMSG_DONE) {
            completeTransfer(message->easy_handle, message->data.result, inFlight);
        }
    }
}

void CurlManager::completeTransfer(CURL* easy, CURLcode result, InFlight& inFlight) {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    char* privatePointer = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &privatePointer);
    const auto* record = reinterpret_cast<const RequestContext*>(privatePointer);
    if (record == nullptr) {
        logMessage(LogLevel::Warn, "workerFunction", -1,
                   "Warning: CURLINFO_PRIVATE not set. POST headers curl_slist may be unfreed.");
    } else if (result != CURLE_OK) {
        reportTransferError(*record, result);
    } else {
        reportResponse(*record, static_cast<std::int32_t>(status));
    }
    curl_multi_remove_handle(multi, easy);
    // Frees the record with its header list and easy handle, even when its private
    // pointer was lost.
    inFlight.erase(easy);
}

void CurlManager::abandonRequests(InFlight& inFlight) {
    for (auto& entry : inFlight) {
        curl_multi_remove_handle(multi, entry.first);
    }
    inFlight.clear();
    std::vector<std::unique_ptr<RequestContext>> queued;
    {
        std::lock_guard<std::mutex> lock(mutex);
        queued.swap(pending);
    }
}

}  // namespace kobu
