#include "http/CurlManager.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>
#include <new>
#include <system_error>
#include <utility>

#include "logging/Logger.h"
#include "platform/Memory.h"
#include "platform/Time.h"
#include "platform/Utf8.h"
#include "util/AsciiText.h"
#include "util/AudienceClaim.h"
#include "util/TestTimeLimits.h"

namespace kobu {

namespace {

constexpr const char* contactFailurePrefix = "[KOBU3007]: Failed to reach the cloud service: ";
constexpr long connectTimeoutSeconds = 5;
constexpr std::chrono::milliseconds transferLimit = std::chrono::seconds(8);
constexpr int pollTimeoutMilliseconds = 1000;

constexpr const char* startFailure = "[KOBU3000]: Failed to initialize HTTP transport submodule";

// The decoding table of credentials' claims is process-wide.
std::once_flag decodeTableOnce;

// The clock has 100-ns resolution, so identifiers always end in "00".
std::string requestIdentifier() {
    return std::to_string(platform::systemTimeTicks() * 100);
}

bool appendHeader(HeaderList& headers, const std::string& line) {
    curl_slist* extended = curlLibrary().slistAppend(headers.get(), line.c_str());
    if (extended == nullptr) {
        return false;
    }
    // The first append creates the list; later ones return the head it already has.
    if (!headers) {
        headers.reset(extended);
    }
    return true;
}

// Overwrites a line before it is freed, so that the credential it may hold does not stay
// in freed memory. Through a volatile pointer: a plain store before a free may be dropped.
void wipe(char* bytes, std::size_t length) {
    volatile char* byte = bytes;
    for (std::size_t i = 0; i < length; ++i) {
        byte[i] = '\0';
    }
}

void wipeAndFree(HeaderList& lines) {
    for (curl_slist* line = lines.get(); line != nullptr; line = line->next) {
        wipe(line->data, std::strlen(line->data));
    }
    lines.reset();
}

// Sets options in order and remembers the first one libcurl refused.
class OptionSetter {
public:
    explicit OptionSetter(CURL* easy) : easy_(easy) {}
    template <typename Value>
    void set(CURLoption option, const char* name, Value value) {
        if (failed_ == nullptr && curlLibrary().easySetopt(easy_, option, value) != CURLE_OK) {
            failed_ = name;
        }
    }
    const char* failed() const { return failed_; }

private:
    CURL* easy_;
    const char* failed_ = nullptr;
};

bool isPlainHttp(const std::string& url) {
    return url.size() >= 7 && std::equal(url.begin(), url.begin() + 7, "http://", [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
           });
}

// The options every request of a handle shares, set once when the handle is made. The
// name of the option libcurl refused, or null when all were set.
const char* setSharedOptions(Transfer& transfer, const std::string& caFile, long transferLimitMilliseconds) {
    OptionSetter options(transfer.easy.get());
    if (!caFile.empty()) {
        options.set(CURLOPT_CAINFO, "CURLOPT_CAINFO", caFile.c_str());
    }
    // The daemon ignores SIGPIPE for the whole process; libcurl's guard around every call
    // would only cost.
    options.set(CURLOPT_NOSIGNAL, "CURLOPT_NOSIGNAL", 1L);
    options.set(CURLOPT_CONNECTTIMEOUT, "CURLOPT_CONNECTTIMEOUT", connectTimeoutSeconds);
    options.set(CURLOPT_TIMEOUT_MS, "CURLOPT_TIMEOUT_MS", transferLimitMilliseconds);
    options.set(CURLOPT_HTTPHEADER, "CURLOPT_HTTPHEADER", transfer.headers.list());
    options.set(CURLOPT_WRITEFUNCTION, "CURLOPT_WRITEFUNCTION", &WriteCallback);
    return options.failed();
}

// Every option that may differ from the handle's previous request is set again here, so
// nothing of that request reaches this one. The name of the option libcurl refused, or
// null when all were set.
const char* setRequestOptions(RequestContext& record) {
    OptionSetter options(record.transfer->easy.get());
    options.set(CURLOPT_URL, "CURLOPT_URL", record.url.c_str());
    // Without TLS a proxy would read the credential; only https:// keeps it end to end
    // through a proxy's tunnel. No value: the proxy the environment names, if any.
    options.set(CURLOPT_PROXY, "CURLOPT_PROXY", isPlainHttp(record.url) ? "" : static_cast<const char*>(nullptr));
    // Over TLS the service says in its handshake whether it multiplexes: a request waits for
    // that answer rather than opening a connection of its own, so a burst on a fresh daemon
    // shares one HTTP/2 connection as later requests do. Measured against a local HTTP/2
    // service (64 requests at once on a fresh daemon): 22 connections, and a third more CPU
    // per 100-byte request, without it; 256 KiB requests cost the same either way, and
    // spreading requests over more connections (one each, or 8 streams each) only cost.
    // Plain HTTP never multiplexes, and there a waiting request would wait for the first
    // one's whole answer.
    options.set(CURLOPT_PIPEWAIT, "CURLOPT_PIPEWAIT", isPlainHttp(record.url) ? 0L : 1L);
    const std::string_view body = record.payload->body();
    options.set(CURLOPT_POSTFIELDSIZE_LARGE, "CURLOPT_POSTFIELDSIZE_LARGE", static_cast<curl_off_t>(body.size()));
    options.set(CURLOPT_POSTFIELDS, "CURLOPT_POSTFIELDS", body.data());
    options.set(CURLOPT_WRITEDATA, "CURLOPT_WRITEDATA", &record);
    options.set(CURLOPT_PRIVATE, "CURLOPT_PRIVATE", &record);
    return options.failed();
}

std::string transferErrorDetail(CURLcode code, bool overBudget) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
            return "Could not resolve host";
        case CURLE_COULDNT_CONNECT:
            return "Could not connect to server";
        case CURLE_OPERATION_TIMEDOUT:
            return "Request timed out";
        case CURLE_NO_CONNECTION_AVAILABLE:
            return "No internet connection available";
        case CURLE_WRITE_ERROR:
            return overBudget ? "The daemon has no room for the response now, retry later"
                              : "The response is larger than 16 MiB";
        default: {
            std::string detail = "Error code: " + std::to_string(static_cast<int>(code));
            logMessage(LogLevel::Debug, "workerFunction", -1, detail);
            return detail;
        }
    }
}

void failBeforeSending(const OutcomeCallback& callback, std::string text,
                       std::shared_ptr<const RequestPayload> payload) {
    HttpOutcome outcome;
    outcome.failure = std::move(text);
    outcome.payload = std::move(payload);
    callback(outcome);
}

// The three-text convention of addRequest, from an outcome.
void reportThreeTexts(const RequestCallback& callback, const void* userData, const HttpOutcome& outcome) {
    if (!outcome.failure.empty()) {
        callback({}, {}, JEM(outcome.failure), userData);
    } else if (outcome.status >= 200 && outcome.status <= 299) {
        callback(outcome.body, {}, {}, userData);
    } else if (isJsonContentType(outcome.contentType)) {
        // The service's own JSON error reply reaches the caller unchanged.
        callback({}, outcome.body, {}, userData);
    } else {
        callback({}, JEM(contactFailurePrefix + std::string("HTTP code: ") + std::to_string(outcome.status)), {},
                 userData);
    }
}

}  // namespace

std::string JEM(const std::string& text) {
    logEntry("JEM");
    return "{\"message\": \"" + text + "\"}";
}

namespace {

// The capacity to grow a body to for `needed` bytes: doubling, within the bound.
std::size_t grownCapacity(std::size_t capacity, std::size_t needed) {
    return std::min(std::max(needed, capacity * 2), maxResponseBodyBytes);
}

// Takes budget for the capacity the body is about to have; an exact fit is tried before
// failing, so a nearly full budget still takes an answer that fits.
bool reserveBody(RequestContext& record, std::size_t needed) {
    std::string& body = record.responseBody;
    if (needed <= body.capacity()) {
        return true;
    }
    std::size_t target = grownCapacity(body.capacity(), needed);
    curl_off_t announced = -1;
    if (body.empty() &&
        curlLibrary().easyGetinfo(record.transfer->easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
        announced > 0 && static_cast<std::uint64_t>(announced) <= maxResponseBodyBytes) {
        // The announced length saves the copies of growing.
        target = std::max(needed, static_cast<std::size_t>(announced));
    }
    for (const std::size_t capacity : {target, needed}) {
        const std::size_t held = record.responseHold.bytes();
        if (record.responseHold.grow(capacity - std::min(capacity, held))) {
            body.reserve(capacity);
            return true;
        }
    }
    record.overBudget = true;
    return false;
}

}  // namespace

bool HeaderLines::makeFixedLines() {
    // "Expect:" keeps libcurl from holding a large body back until the service says go on.
    if (!appendHeader(fixed_, "Content-Type: application/json") || !appendHeader(fixed_, "Accept: application/json") ||
        !appendHeader(fixed_, "Expect:")) {
        return false;
    }
    fixedEnd_ = fixed_.get();
    while (fixedEnd_->next != nullptr) {
        fixedEnd_ = fixedEnd_->next;
    }
    return true;
}

bool HeaderLines::setRequestLines(const std::string& token, std::int64_t clientId) {
    dropRequestLines();
    HeaderList lines;
    const std::string requestId = requestIdentifier();
    // A claim holding a line break would add header lines of its own.
    const std::string region = audienceClaim(token);
    if (!appendHeader(lines, "Request-id: " + requestId) ||
        (!region.empty() && !hasControlCharacter(region) && !appendHeader(lines, "x-customer-region: " + region))) {
        wipeAndFree(lines);
        return false;
    }
    constexpr std::string_view scheme = "Authorization: Bearer ";
    std::string authorization;
    authorization.reserve(scheme.size() + token.size());
    authorization.append(scheme).append(token);
    const bool appended = appendHeader(lines, authorization);
    wipe(authorization.data(), authorization.size());
    if (!appended) {
        wipeAndFree(lines);
        return false;
    }
    logMessage(LogLevel::Debug, "addRequest", clientId, "Request-id:", requestId);
    fixedEnd_->next = lines.get();
    requestLines_ = std::move(lines);
    return true;
}

void HeaderLines::dropRequestLines() {
    if (fixedEnd_ != nullptr) {
        fixedEnd_->next = nullptr;
    }
    wipeAndFree(requestLines_);
}

std::size_t WriteCallback(const char* data, std::size_t size, std::size_t count, RequestContext* record) {
    const std::size_t bytes = size * count;
    std::string& body = record->responseBody;
    // Anything short of the full count makes libcurl end the transfer.
    if (bytes > maxResponseBodyBytes - body.size() || !reserveBody(*record, body.size() + bytes)) {
        return 0;
    }
    body.append(data, bytes);
    return bytes;
}

CurlManager::CurlManager(std::string certificateAuthorityFile, LibraryOpener opener)
    : caFile(std::move(certificateAuthorityFile)),
      openLibrary(opener),
      transferLimitMilliseconds(static_cast<long>(limitUnlessTest(testTimeLimits.transferLimit, transferLimit).count())) {
    logEntry("CurlManager");
    std::call_once(decodeTableOnce, fillBase64UrlDecodeTable);
    try {
        worker = std::thread(&CurlManager::workerFunction, this);
    } catch (const std::system_error&) {
        std::lock_guard<std::mutex> lock(mutex);
        state = State::Failed;
        initError = "[KOBU3002]: Failed to spawn HTTP transport worker thread";
    }
}

CurlManager::~CurlManager() {
    logEntry("~CurlManager");
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        wake = state.exchange(State::Stopping) == State::Ready;
    }
    // A worker still opening the library sees the transport stopping before it starts polling.
    if (wake) {
        curlLibrary().multiWakeup(multi);
    }
    firstRequest.notify_all();
    if (worker.joinable()) {
        worker.join();
    }
    idleTransfers.clear();
    // Cleaned up here rather than by the worker: the worker may see the transport stopping
    // and end while the wake-up call above is still using the handle.
    if (multi != nullptr) {
        curlLibrary().multiCleanup(multi);
    }
}

void CurlManager::addRequest(const std::string& url, const std::string& token, std::int64_t clientId,
                             const std::string& body, RequestCallback callback, const void* userData) {
    logEntry("addRequest");
    auto payload = std::make_shared<RequestPayload>();
    payload->text = body;
    payload->bodyLength = body.size();
    HttpRequest request{url, token, clientId, std::move(payload), 0, nullptr};
    submit(std::move(request), [callback = std::move(callback), userData](HttpOutcome& outcome) {
        reportThreeTexts(callback, userData, outcome);
    });
}

void CurlManager::submit(HttpRequest request, OutcomeCallback callback) {
    // The transport owns the record from here; nothrow so that exhaustion is reported
    // through the callback like every other submission failure.
    std::unique_ptr<RequestContext> record(new (std::nothrow) RequestContext());
    if (!record) {
        failBeforeSending(callback, "[KOBU3004]: Failed to allocate memory for HTTP request",
                          std::move(request.payload));
        return;
    }
    record->url = std::move(request.url);
    record->token = std::move(request.token);
    record->clientId = request.clientId;
    record->payload = std::move(request.payload);
    record->group = request.group;
    record->responseHold = BudgetHold(request.answerBudget);
    record->callback = std::move(callback);
    // Once the library is open the caller sets its request up itself, off the worker;
    // until then the worker does it when it starts.
    if (state.load() == State::Ready && !setUp(*record)) {
        return;
    }
    queue(std::move(record));
}

// Reports a set-up failure through the record's callback; false when there was one.
bool CurlManager::setUp(RequestContext& record) {
    const auto fail = [&record](std::string text) {
        failBeforeSending(record.callback, std::move(text), std::move(record.payload));
        return false;
    };
    std::string failure;
    std::unique_ptr<Transfer> transfer = takeTransfer(failure);
    if (!transfer) {
        return fail(std::move(failure));
    }
    if (!transfer->headers.setRequestLines(record.token, record.clientId)) {
        return fail("[KOBU3005]: Failed to allocate memory for HTTP request headers");
    }
    record.transfer = std::move(transfer);
    if (const char* refused = setRequestOptions(record)) {
        logMessage(LogLevel::Error, "addRequest", record.clientId, "[KOBU3008]: Failed to set HTTP request option",
                   refused);
        // Half set up, the handle is not kept for another request.
        record.transfer.reset();
        return fail(std::string("[KOBU3008]: Failed to set HTTP request option ") + refused);
    }
    // The header list holds the credential from here on.
    wipe(record.token.data(), record.token.size());
    record.token.clear();
    record.token.shrink_to_fit();
    return true;
}

std::unique_ptr<Transfer> CurlManager::takeTransfer(std::string& failure) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!idleTransfers.empty()) {
            std::unique_ptr<Transfer> transfer = std::move(idleTransfers.back());
            idleTransfers.pop_back();
            return transfer;
        }
    }
    std::unique_ptr<Transfer> made = makeTransfer(failure);
    if (made) {
        handlesMade.fetch_add(1, std::memory_order_relaxed);
    }
    return made;
}

std::unique_ptr<Transfer> CurlManager::makeTransfer(std::string& failure) const {
    std::unique_ptr<Transfer> transfer(new (std::nothrow) Transfer());
    if (transfer) {
        transfer->easy.reset(curlLibrary().easyInit());
    }
    if (!transfer || !transfer->easy) {
        failure = "[KOBU3003]: Failed to create HTTP request handle";
        return nullptr;
    }
    if (!transfer->headers.makeFixedLines()) {
        failure = "[KOBU3005]: Failed to allocate memory for HTTP request headers";
        return nullptr;
    }
    if (const char* refused = setSharedOptions(*transfer, caFile, transferLimitMilliseconds)) {
        logMessage(LogLevel::Error, "addRequest", -1, "[KOBU3008]: Failed to set HTTP request option", refused);
        failure = std::string("[KOBU3008]: Failed to set HTTP request option ") + refused;
        return nullptr;
    }
    return transfer;
}

void CurlManager::recycle(std::vector<std::unique_ptr<Transfer>>& ended) {
    for (auto& transfer : ended) {
        transfer->headers.dropRequestLines();
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        while (!ended.empty() && idleTransfers.size() < maxIdleHandles) {
            idleTransfers.push_back(std::move(ended.back()));
            ended.pop_back();
        }
    }
    // Those beyond the bound are freed outside the lock.
    ended.clear();
}

CurlManager::HandleCounts CurlManager::handleCounts() {
    HandleCounts counts;
    counts.made = handlesMade.load(std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(mutex);
    counts.idle = idleTransfers.size();
    return counts;
}

void CurlManager::queue(std::unique_ptr<RequestContext> record) {
    const RequestContext* queued = record.get();
    bool wake = false;
    bool opening = false;
    std::string refusal;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (state == State::Failed) {
            refusal = initError;
        } else {
            // The worker takes the whole queue at once: one wake-up serves every request
            // that joins the queue before it looks. While it is still opening the library
            // it looks at the queue as soon as it is done.
            wake = state == State::Ready && pending.empty();
            opening = state == State::Opening;
            pending.push_back(std::move(record));
        }
    }
    if (!refusal.empty()) {
        failBeforeSending(record->callback, std::move(refusal), std::move(record->payload));
        return;
    }
    if (opening) {
        firstRequest.notify_one();
    }
    if (wake && curlLibrary().multiWakeup(multi) != CURLM_OK) {
        // Once the worker has taken the request it goes on and reports as usual.
        if (auto withdrawn = withdrawPending(queued)) {
            failBeforeSending(withdrawn->callback, "[KOBU3006]: Failed to signal HTTP transport worker thread",
                              std::move(withdrawn->payload));
        }
    }
}

void CurlManager::wakeWorker() {
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        wake = state == State::Ready;
    }
    if (wake) {
        curlLibrary().multiWakeup(multi);
    }
}

void CurlManager::cancelGroup(std::uint64_t group) {
    std::vector<std::unique_ptr<RequestContext>> withdrawn;
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto kept = std::stable_partition(pending.begin(), pending.end(),
                                                [group](const auto& record) { return record->group != group; });
        std::move(kept, pending.end(), std::back_inserter(withdrawn));
        pending.erase(kept, pending.end());
        cancelledGroups.push_back(group);
    }
    wakeWorker();
    // `withdrawn` ends here, outside the lock: a record's callback may hold what takes locks of its own.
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
    {
        std::unique_lock<std::mutex> lock(mutex);
        firstRequest.wait(lock, [this] { return !pending.empty() || state.load() == State::Stopping; });
    }
    if (state.load() == State::Stopping) {
        return;  // the queue is freed with the transport, without callbacks
    }
    if (!startTransfers()) {
        if (state.load() == State::Failed) {
            refuseQueued();
        }
        return;  // or stopping: the queue is freed with the transport, as above
    }
    InFlight inFlight;
    while (state.load() != State::Stopping) {
        attachPending(inFlight);
        cancelRequested(inFlight);
        int stillRunning = 0;
        curlLibrary().multiPerform(multi, &stillRunning);
        completeFinishedTransfers(inFlight);
        if (largeRecordFreed) {
            // After a burst of large bodies the heap would keep their pages.
            largeRecordFreed = false;
            platform::releaseFreedMemory();
        }
        int numfds = 0;
        const CURLMcode polled = curlLibrary().multiPoll(multi, nullptr, 0, pollTimeoutMilliseconds, &numfds);
        if (polled != CURLM_OK) {
            logMessage(LogLevel::Debug, "workerFunction", -1, "curl_multi_poll return code: ",
                       static_cast<int>(polled), " numfds: ", numfds);
        }
    }
    abandonRequests(inFlight);
}

// Opens the library and the multi handle; false, with the state Failed, when either fails,
// and false when the transport began to stop meanwhile.
bool CurlManager::startTransfers() {
    std::string failure;
    const CurlLibrary* library = openLibrary(failure);
    CURLM* created = library != nullptr ? library->multiInit() : nullptr;
    std::lock_guard<std::mutex> lock(mutex);
    if (library == nullptr) {
        logMessage(LogLevel::Error, "workerFunction", -1, startFailure, ":", curlLibraryName(), ":", failure);
        initError = startFailure;
    } else if (created == nullptr) {
        initError = "[KOBU3001]: Failed to initialize HTTP transport handles";
    }
    if (state.load() == State::Stopping) {
        // Ended while the library was opening: the worker stops before it polls.
        if (created != nullptr) {
            multi = created;
        }
        return false;
    }
    if (!initError.empty()) {
        state = State::Failed;
        return false;
    }
    multi = created;
    state = State::Ready;
    return true;
}

// Requests that arrived while the library was being opened get the start failure.
void CurlManager::refuseQueued() {
    std::vector<std::unique_ptr<RequestContext>> refused;
    std::string text;
    {
        std::lock_guard<std::mutex> lock(mutex);
        refused.swap(pending);
        text = initError;
    }
    for (auto& record : refused) {
        failBeforeSending(record->callback, text, std::move(record->payload));
    }
}

void CurlManager::attachPending(InFlight& inFlight) {
    std::vector<std::unique_ptr<RequestContext>> submitted;
    {
        std::lock_guard<std::mutex> lock(mutex);
        submitted.swap(pending);
    }
    for (auto& record : submitted) {
        if (!record->transfer && !setUp(*record)) {
            continue;
        }
        CURL* easy = record->transfer->easy.get();
        if (curlLibrary().multiAddHandle(multi, easy) != CURLM_OK) {
            failBeforeSending(record->callback, "[KOBU3008]: Failed to set HTTP request option CURLMOPT_ADD_HANDLE",
                              std::move(record->payload));
            continue;
        }
        inFlight.emplace(easy, std::move(record));
    }
}

void CurlManager::cancelRequested(InFlight& inFlight) {
    std::vector<std::uint64_t> groups;
    {
        std::lock_guard<std::mutex> lock(mutex);
        groups.swap(cancelledGroups);
    }
    std::vector<std::unique_ptr<Transfer>> ended;
    for (const std::uint64_t group : groups) {
        std::size_t removed = 0;
        for (auto entry = inFlight.begin(); entry != inFlight.end();) {
            if (entry->second->group != group) {
                ++entry;
                continue;
            }
            curlLibrary().multiRemoveHandle(multi, entry->first);
            noteFreed(*entry->second);
            ended.push_back(std::move(entry->second->transfer));
            entry = inFlight.erase(entry);
            ++removed;
        }
        if (removed > 0) {
            logMessage(LogLevel::Debug, "workerFunction", -1, "Transfers ended, their requests cancelled:", removed);
        }
    }
    recycle(ended);
}

// Every transfer libcurl has finished is detached and its handle made ready for the next
// request before any callback runs, so a callback that submits at once finds it idle.
void CurlManager::completeFinishedTransfers(InFlight& inFlight) {
    struct Finished {
        std::unique_ptr<RequestContext> record;
        HttpOutcome outcome;
    };
    std::vector<Finished> finished;
    std::vector<std::unique_ptr<Transfer>> ended;
    int queuedMessages = 0;
    while (CURLMsg* message = curlLibrary().multiInfoRead(multi, &queuedMessages)) {
        if (message->msg != CURLMSG_DONE) {
            continue;
        }
        HttpOutcome outcome;
        auto record = finishTransfer(message->easy_handle, message->data.result, inFlight, ended, outcome);
        if (record) {
            finished.push_back({std::move(record), std::move(outcome)});
        }
    }
    recycle(ended);
    for (Finished& done : finished) {
        done.record->callback(done.outcome);
        noteFreed(*done.record);
    }
}

namespace {

constexpr std::size_t largeRecordBytes = 1024u * 1024u;

HttpOutcome outcomeOf(RequestContext& record, CURLcode result) {
    record.large = record.responseBody.capacity() >= largeRecordBytes ||
                   (record.payload && record.payload->text.size() >= largeRecordBytes);
    HttpOutcome outcome;
    outcome.payload = std::move(record.payload);
    if (result != CURLE_OK) {
        outcome.overBudget = record.overBudget;
        outcome.failure = contactFailurePrefix + transferErrorDetail(result, record.overBudget);
        outcome.curlCode = static_cast<int>(result);
        outcome.curlDescription = curlLibrary().easyStrerror(result);
        logMessage(LogLevel::Debug, "workerFunction", -1, outcome.failure, "Curl error code: ", static_cast<int>(result));
        return outcome;
    }
    CURL* easy = record.transfer->easy.get();
    curlLibrary().easyGetinfo(easy, CURLINFO_RESPONSE_CODE, &outcome.status);
    char* contentType = nullptr;
    if (curlLibrary().easyGetinfo(easy, CURLINFO_CONTENT_TYPE, &contentType) == CURLE_OK &&
        contentType != nullptr) {
        outcome.contentType = contentType;
    }
    outcome.body = std::move(record.responseBody);
    outcome.bodyHold = std::move(record.responseHold);
    if (outcome.status < 200 || outcome.status > 299) {
        // The service's answer may be megabytes long; the log keeps its start.
        logMessage(LogLevel::Debug, "workerFunction", -1,
                   contactFailurePrefix + std::string("HTTP code: ") + std::to_string(outcome.status),
                   "content type:", ClientText(outcome.contentType), "body:", ClientText(outcome.body));
    }
    return outcome;
}

}  // namespace

std::unique_ptr<RequestContext> CurlManager::finishTransfer(CURL* easy, CURLcode result, InFlight& inFlight,
                                                            std::vector<std::unique_ptr<Transfer>>& ended,
                                                            HttpOutcome& outcome) {
    char* privatePointer = nullptr;
    curlLibrary().easyGetinfo(easy, CURLINFO_PRIVATE, &privatePointer);
    auto* record = reinterpret_cast<RequestContext*>(privatePointer);
    if (record != nullptr) {
        outcome = outcomeOf(*record, result);
    }
    curlLibrary().multiRemoveHandle(multi, easy);
    auto found = inFlight.find(easy);
    if (found == inFlight.end()) {
        return nullptr;
    }
    std::unique_ptr<RequestContext> detached = std::move(found->second);
    inFlight.erase(found);
    if (record == nullptr) {
        // The record goes with its header list and easy handle, which are not kept: what
        // the handle last carried is not known.
        logMessage(LogLevel::Warn, "workerFunction", -1,
                   "Warning: CURLINFO_PRIVATE not set. POST headers curl_slist may be unfreed.");
        return nullptr;
    }
    ended.push_back(std::move(detached->transfer));
    return detached;
}

void CurlManager::noteFreed(const RequestContext& record) {
    const std::size_t payloadBytes = record.payload ? record.payload->text.size() : 0;
    if (record.large || payloadBytes >= largeRecordBytes || record.responseBody.capacity() >= largeRecordBytes) {
        largeRecordFreed = true;
    }
}

void CurlManager::abandonRequests(InFlight& inFlight) {
    for (auto& entry : inFlight) {
        curlLibrary().multiRemoveHandle(multi, entry.first);
    }
    inFlight.clear();
    std::vector<std::unique_ptr<RequestContext>> queued;
    {
        std::lock_guard<std::mutex> lock(mutex);
        queued.swap(pending);
    }
}

}  // namespace kobu
