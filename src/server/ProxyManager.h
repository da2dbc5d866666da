#pragma once
// The daemon's cloud-side component: owns the HTTP transport and the user's login
// credential, and carries tools' "cloudRequest" messages to the cloud service with that
// credential, so that no tool has to handle it.
//
// Settings, read once at construction: "ZEF_KOB_DAEMON_CLOUD_URL" (the service's base
// URL; without it the placeholder "https://cloud-service.invalid", which never resolves;
// a value that is not https://, or http:// to a loopback host, is refused with an error
// line and every request then gets an error reply), "ZEF_KOB_DAEMON_CLOUD_CA_FILE" (the
// certificate authorities for the service, for users behind a TLS-inspecting proxy) and
// "ZEF_KOB_BEARER_TOKEN" (when set and not empty, the credential instead of the login
// storage file). The credential is never logged.
//
// Threads and ownership:
//  - Owned by ProxyServer; constructed and destroyed on the main thread.
//  - cloudRequest runs on the main thread and never waits for the service: it submits
//    and returns. Its reply goes to the ReplyPoster, from the transport's worker thread
//    (or from the main thread for a request refused before it is sent).
//  - connectionClosed runs on the event-loop thread: the connection's requests in flight
//    are cancelled and their slots freed before it returns; they never reply.
//  - cancelCloudRequest runs on the main thread: a tool's own cancellation of a request in
//    flight, which frees its slot before it returns and answers it with KOBU2326.
//  - The bodies of requests in flight, the answers being received and the replies that
//    carry answers, until they are written to their tool, share one budget
//    (cloudMemoryBudget); a request that does not fit is refused at once, unsent, and an
//    answer whose reply does not fit is replaced by the same refusal.
//  - activeClientsCount, counters and settings may be called from any thread.
//  - The credential is the one of the moment of each request (CredentialSource); a 401
//    answer to a request sent with a credential the user has since replaced sends it
//    once more with the new one. Destruction stops the transport (callbacks of requests
//    still in flight are not invoked; their reply tickets are given back).
//  - `countMutex` guards the counts of requests in flight. It is
//    held while a completed request's reply is posted, so the count and the queued reply
//    change together (the transport's connection lock is taken inside it, never the
//    reverse).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "http/CurlManager.h"
#include "server/CloudRequest.h"
#include "transport/ReplyTicket.h"
#include "server/CredentialSource.h"

namespace kobu {

// What the cloud road has done since the manager was made. Counted where each event
// happens, without a lock: a snapshot may be between two events of one request.
struct CloudCounters {
    std::uint64_t requests = 0;          // cloudRequest messages taken
    std::uint64_t ok = 0;                // replies with "status" "ok"
    std::uint64_t errors = 0;            // error replies, refusals before sending included
    std::uint64_t cancelled = 0;         // ended before their answer: cancelled, or their connection went
    std::uint64_t busy = 0;              // refused for want of room in the budget (KOBU2325)
    std::uint64_t bytesToService = 0;    // request bodies sent, each sending counted
    std::uint64_t bytesFromService = 0;  // answer bodies received
};

// How the manager was set up, for whoever runs the daemon. No secret is part of it.
struct CloudSettings {
    std::optional<std::string> url;  // the base URL without any user part; none when refused
    std::string refused;             // why cloud requests are refused (KOBU2314), else empty
    std::string credentialSource;    // "environment", the login file's path, or "none: " + why
    std::optional<std::string> caFile;  // ZEF_KOB_DAEMON_CLOUD_CA_FILE, when it is given
    bool caFileReadable = false;        // whether the daemon can open it now
};

// Sends a finished reply to the client a handle names, from any thread; consumes the handle.
// `hold` keeps the reply's bytes counted against the cloud budget until the reply has been
// written to the client (or its connection has gone); it is empty for small replies.
using ReplyPoster = std::function<void(std::string reply, BudgetHold hold, ReplyTicket ticket)>;

class ProxyManager {
public:
    // Without a poster, replies to cloudRequest are dropped (their handles released).
    explicit ProxyManager(ReplyPoster poster = {});
    ~ProxyManager();

    ProxyManager(const ProxyManager&) = delete;
    ProxyManager& operator=(const ProxyManager&) = delete;

    // The cloud requests in flight (not clients, whatever the name says): the daemon must
    // not end while it owes their replies.
    std::int32_t activeClientsCount();

    // Any thread.
    CloudCounters counters() const;
    CloudSettings settings() const;

    // Bounds on cloud requests in flight.
    static constexpr std::int32_t maxRequestsPerConnection = 64;
    static constexpr std::int32_t maxRequestsInAll = 1024;
    static constexpr std::size_t cloudMemoryBudget = 64u * 1024u * 1024u;

    // Main thread. Carries out one "cloudRequest" message (its envelope already checked):
    // exactly one reply reaches `client` through the poster, at once when the request is
    // refused, otherwise when the service has answered, unless the connection closes first.
    void cloudRequest(CloudCall call, std::int64_t clientId, ReplyTicket client);

    // Event-loop thread: the connection has gone; its requests in flight end unanswered.
    void connectionClosed(std::uint64_t connection);

    // Main thread. Ends every request in flight on `connection` whose cookie is `cookie`:
    // its slot is free before this returns, its transfer is stopped, and its one reply is
    // the KOBU2326 error, queued before this returns (so before any later reply of the
    // handler). Returns how many were ended; a request whose answer came first is not.
    std::size_t cancelCloudRequest(std::uint64_t connection, const std::string& cookie, std::int64_t clientId);

private:
    class RequestSlot;
    using SlotPtr = std::shared_ptr<RequestSlot>;

    // The credential to send, or the text of why there is none.
    bool currentToken(std::string& token, std::string& errorText);
    // After a 401: a credential other than `rejected` that the user holds now.
    bool replacementToken(const std::string& rejected, std::string& token);
    // Counts one more request of the connection; false (and the error text) at a bound.
    bool reserveSlot(const SlotPtr& slot, std::string& errorText);
    // Under countMutex: takes the slot out of the counts; false when it was out already.
    bool releaseSlotLocked(RequestSlot& slot);
    void releaseSlot(RequestSlot& slot);
    void replyAndRelease(std::string text, BudgetHold hold, RequestSlot& slot, CloudReplyKind kind);
    // Checks one request; false and the error text when it must not be sent.
    bool checkCloudCall(const CloudCall& call, std::string& url, std::string& errorText) const;
    void reply(std::string text, BudgetHold hold, ReplyTicket& client) const;
    void submitCall(const SlotPtr& slot, std::shared_ptr<const RequestPayload> payload);
    void completeCall(const SlotPtr& slot, HttpOutcome& outcome);

    CredentialSource credentials;
    const ReplyPoster poster;
    ServiceSetup setup;  // fixed at construction, before the transport exists
    std::string baseUrl;
    std::string baseUrlError;   // set when the configured base URL was refused
    std::uint64_t lastGroup = 0;  // main thread: each request's own group in the transport
    std::mutex countMutex;
    std::int32_t requestsInFlight = 0;                              // guarded by countMutex
    // The slots of requests in flight, by connection; guarded by countMutex.
    std::unordered_map<std::uint64_t, std::vector<RequestSlot*>> inFlightByConnection;
    ByteBudget memoryBudget{cloudMemoryBudget};
    struct AtomicCounters {
        std::atomic<std::uint64_t> requests{0}, ok{0}, errors{0}, cancelled{0}, busy{0}, bytesToService{0},
            bytesFromService{0};
    };
    AtomicCounters counted;
    // Counts a reply by its kind; only replies that reach their tool's connection.
    void countReply(CloudReplyKind kind);
    std::unique_ptr<CurlManager> curl;
};

}  // namespace kobu
