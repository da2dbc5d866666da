#pragma once
// Asynchronous HTTPS client for the cloud service: JSON POST requests performed by one
// worker thread per CurlManager on libcurl's multi interface.
//
// Threads and ownership:
//  - submit, addRequest and cancelGroup may be called from any number of threads at once.
//    They return at once; the request's record is owned by the transport from the moment
//    it is queued.
//  - Every outcome reaches the request's callback exactly once, unless its group is
//    cancelled: submission failures on the caller's thread before submit returns,
//    everything else on the worker thread (including the set-up of a request submitted
//    while the worker was still opening the HTTP library). Callbacks of one transport never run at the
//    same time. A callback may submit on its own transport but must not destroy it, and
//    must not throw.
//  - The worker opens the HTTP library when the first request arrives, so a daemon that
//    never carries one never loads it, and no caller waits for it: that request and those
//    submitted meanwhile wait in the queue. When the library cannot be opened every
//    request gets the start-failure text.
//  - Easy handles are kept between requests (at most maxIdleHandles of them): a request
//    takes an idle one where it is set up, and the worker gives it back when the request
//    ends, before the request's callback runs.
//  - The destructor stops and joins the worker at once; requests still queued or in
//    flight are freed without their callbacks. The multi handle is cleaned up by the
//    destructor after the join, never while another thread may still be inside a
//    curl_multi_wakeup call on it.
//
// Two ways to hear of a request:
//  - submit() hands the callback everything the transport learnt (HttpOutcome): the
//    service's status, content type and body as received, or why no answer came; the body
//    to send is a span of a payload the transport holds once and gives back.
//  - addRequest() keeps the three-text convention: the callback gets at most one non-empty
//    text, `response` (the body of a 2xx answer), `responseError` (the service's JSON error
//    body, or a composed error body) or `curlError` (transfer or set-up failure, as a
//    composed error body). Composed error bodies are JEM(text).

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "http/CurlLibrary.h"
#include "util/ByteBudget.h"

namespace kobu {

using RequestCallback = std::function<void(const std::string& response, const std::string& responseError,
                                           const std::string& curlError, const void* userData)>;

// {"message": "<text>"} with the text unchanged; callers pass texts free of quotes and
// backslashes.
std::string JEM(const std::string& text);

// The bytes a request sends: a span of `text`, which holds them (and perhaps more, such as
// the message they came in). Counted against a budget for as long as it lives.
struct RequestPayload {
    std::string text;
    std::size_t bodyOffset = 0;
    std::size_t bodyLength = 0;
    BudgetHold hold;

    std::string_view body() const { return std::string_view(text).substr(bodyOffset, bodyLength); }
};

struct HttpRequest {
    std::string url;
    std::string token;  // sent as the bearer credential; never logged
    std::int64_t clientId = -1;
    std::shared_ptr<const RequestPayload> payload;
    std::uint64_t group = 0;             // cancelGroup() ends every request of a group; 0: none
    ByteBudget* answerBudget = nullptr;  // bytes of answers being received count against it
};

// Everything one request came to.
struct HttpOutcome {
    std::string failure;      // why no answer came (a "[KOBU...]" text); empty when answered
    int curlCode = 0;         // the transfer's libcurl result when it failed; 0 otherwise
    std::string curlDescription;  // libcurl's own text for curlCode
    bool overBudget = false;  // the answer did not fit in its budget
    long status = 0;          // the service's HTTP status; 0 without an answer
    std::string contentType;  // as the service sent it; empty when it sent none
    std::string body;         // the answer as received
    BudgetHold bodyHold;      // what the body holds of the answer budget
    std::shared_ptr<const RequestPayload> payload;  // given back, so it can be sent again
};
using OutcomeCallback = std::function<void(HttpOutcome& outcome)>;

struct EasyHandleDeleter {
    void operator()(CURL* easy) const { curlLibrary().easyCleanup(easy); }
};
struct HeaderListDeleter {
    void operator()(curl_slist* headers) const { curlLibrary().slistFreeAll(headers); }
};
using EasyHandle = std::unique_ptr<CURL, EasyHandleDeleter>;
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

// The header lines of one easy handle. The lines every request carries are made once; the
// request's own (its identifier, region and credential) hang after them, made for each
// request and overwritten and freed as soon as it ends, so a handle kept for the next
// request keeps no credential.
class HeaderLines {
public:
    HeaderLines() = default;
    ~HeaderLines() { dropRequestLines(); }
    HeaderLines(const HeaderLines&) = delete;
    HeaderLines& operator=(const HeaderLines&) = delete;

    // False when memory ran out.
    bool makeFixedLines();
    // Replaces the request's own lines; false when memory ran out (none are then kept).
    bool setRequestLines(const std::string& token, std::int64_t clientId);
    void dropRequestLines();
    // The whole list; its head never changes once the fixed lines are made.
    curl_slist* list() const { return fixed_.get(); }

private:
    HeaderList fixed_;
    curl_slist* fixedEnd_ = nullptr;  // the last fixed line, which the request's own follow
    HeaderList requestLines_;
};

// An easy handle configured with every option that is the same for all requests, and its
// header lines. Kept between requests: libcurl lets a handle removed from the multi handle
// carry the next transfer.
struct Transfer {
    EasyHandle easy;
    HeaderLines headers;
};

// One submitted request. The easy handle's private pointer points here. It must be
// detached from the multi handle before it is destroyed.
struct RequestContext {
    // What setting the request up needs, kept only until it is set up.
    std::string url;
    std::string token;
    std::int64_t clientId = -1;

    std::unique_ptr<Transfer> transfer;  // from set-up until the request ends
    OutcomeCallback callback;
    std::shared_ptr<const RequestPayload> payload;
    std::uint64_t group = 0;
    std::string responseBody;
    BudgetHold responseHold;
    bool overBudget = false;
    bool large = false;  // it held a megabyte or more when its outcome was made
};

// The most a response may bring: a body as large as one reply frame to a tool. The write
// callback refuses the bytes beyond its bound (libcurl then ends the transfer with
// CURLE_WRITE_ERROR), so memory stays bounded whatever the server sends.
inline constexpr std::size_t maxResponseBodyBytes = 16u * 1024u * 1024u;

// libcurl's body sink: appends to the record's body, within the bound above and the
// record's budget.
std::size_t WriteCallback(const char* data, std::size_t size, std::size_t count, RequestContext* record);

class CurlManager {
public:
    // Never throws: a failure is kept and reported to every later request.
    // `certificateAuthorityFile`: a PEM file of the authorities that may sign the
    // service's certificate instead of the system's set; verification stays on.
    // `openLibrary` is how the worker reaches the HTTP library (tests replace it).
    using LibraryOpener = const CurlLibrary* (*)(std::string& failure);
    explicit CurlManager(std::string certificateAuthorityFile = {}, LibraryOpener openLibrary = openCurlLibrary);
    ~CurlManager();

    CurlManager(const CurlManager&) = delete;
    CurlManager& operator=(const CurlManager&) = delete;

    // The callback must not be empty. A request that cannot be set up is reported before
    // submit returns (HttpOutcome::failure), and nothing is sent.
    void submit(HttpRequest request, OutcomeCallback callback);

    // `token` is sent as the bearer credential and is never logged; `clientId` tags the
    // request's log line. The callback must not be empty.
    void addRequest(const std::string& url, const std::string& token, std::int64_t clientId,
                    const std::string& body, RequestCallback callback, const void* userData);

    // Any thread. Ends every request of `group` still queued or in flight: its transfer is
    // removed (the service sees it end), nothing more is read, and its callback is never
    // called.
    void cancelGroup(std::uint64_t group);

    // Any thread. Easy handles made so far, and those kept for the next requests.
    struct HandleCounts {
        std::size_t made = 0;
        std::size_t idle = 0;
    };
    HandleCounts handleCounts();

    // The most easy handles kept between requests: as many as one tool connection may
    // have in flight. Beyond it, a handle is freed when its request ends.
    static constexpr std::size_t maxIdleHandles = 64;

private:
    // Worker-thread only: the records attached to the multi handle, by easy handle.
    using InFlight = std::unordered_map<CURL*, std::unique_ptr<RequestContext>>;

    // Forward only: Opening, then Ready or Failed, then Stopping when the transport ends.
    enum class State { Opening, Ready, Failed, Stopping };

    void workerFunction();
    bool startTransfers();
    void refuseQueued();
    bool setUp(RequestContext& record);
    // An idle handle, or a new one configured with the options all requests share.
    std::unique_ptr<Transfer> takeTransfer(std::string& failure);
    std::unique_ptr<Transfer> makeTransfer(std::string& failure) const;
    // Worker thread, after the handle has left the multi handle: keeps it for the next request.
    void recycle(std::vector<std::unique_ptr<Transfer>>& ended);
    void queue(std::unique_ptr<RequestContext> record);
    void wakeWorker();
    void attachPending(InFlight& inFlight);
    void completeFinishedTransfers(InFlight& inFlight);
    // Detaches a finished request and makes its outcome; its handle joins `ended`.
    std::unique_ptr<RequestContext> finishTransfer(CURL* easy, CURLcode result, InFlight& inFlight,
                                                   std::vector<std::unique_ptr<Transfer>>& ended, HttpOutcome& outcome);
    void abandonRequests(InFlight& inFlight);
    void cancelRequested(InFlight& inFlight);
    void noteFreed(const RequestContext& record);
    // Takes a queued request back when the worker has not picked it up yet.
    std::unique_ptr<RequestContext> withdrawPending(const RequestContext* record);

    const std::string caFile;
    const LibraryOpener openLibrary;
    const long transferLimitMilliseconds;
    CURLM* multi = nullptr;  // set by the worker before the state becomes Ready
    std::mutex mutex;
    std::condition_variable firstRequest;  // the worker waits on it until there is work
    // Changed only under `mutex`, so that a waiter on `firstRequest` cannot miss it; read
    // without it where the value alone decides (callers set a request up themselves once
    // Ready, the worker runs until Stopping).
    std::atomic<State> state{State::Opening};
    std::string initError;                                 // guarded by mutex; fixed once Failed
    std::vector<std::unique_ptr<RequestContext>> pending;  // guarded by mutex
    std::vector<std::uint64_t> cancelledGroups;            // guarded by mutex
    std::vector<std::unique_ptr<Transfer>> idleTransfers;  // guarded by mutex
    std::atomic<std::size_t> handlesMade{0};
    bool largeRecordFreed = false;  // worker only
    std::thread worker;
};

}  // namespace kobu
