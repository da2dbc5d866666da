/*
 * Carries each tool's cloudRequest to the configured service through a CurlManager and routes one
 * reply back through the ReplyPoster. cloudRequest checks the call and the credential, builds a
 * RequestSlot, reserves it in the per-connection and overall counts, charges the body to the
 * shared byte budget and submits. completeCall runs on the transport's side and either resends
 * once after a 401 or builds the reply and hands it over through replyAndRelease. Under
 * countMutex, requestsInFlight, inFlightByConnection and each slot's counted flag change together,
 * so whichever of reply, connection close, cancellation or slot destruction comes first takes the
 * slot out and the others find it gone.
 */
#include "server/ProxyManager.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <system_error>

#include "logging/Logger.h"
#include "platform/Environment.h"
#include "server/CloudRequest.h"
#include "server/Replies.h"
#include "util/Environment.h"

namespace kobu {

namespace {

constexpr const char* defaultServiceUrl = "https://cloud-service.invalid";
constexpr const char* caFileVariable = cloudCaFileVariable;

constexpr const char* textTooManyOnConnection =
    "[KOBU2317]: Too many cloud requests in flight on this connection (at most 64)";
constexpr const char* textTooManyInAll = "[KOBU2318]: Too many cloud requests in flight (at most 1024)";
constexpr const char* textCancelled =
    "[KOBU2326]: Cloud request cancelled by the client before the service answered";

// configured is true only for a set, non-empty value; otherwise the built-in URL is used, and the
// log shows the URL only through urlForLog.
std::string configuredServiceUrl(bool& configured) {
    std::string url;
    // Read quietly: a user part of the URL may hold a password.
    configured = GetEnvVar(cloudUrlVariable, url, true) && !url.empty();
    if (!configured) {
        url = defaultServiceUrl;
    }
    logMessage(LogLevel::Debug, "ProxyManager", -1, "Environment variable", cloudUrlVariable, "=", urlForLog(url));
    return url;
}

// Empty when refused; the error line names the setting.
std::string checkedServiceUrlError(const std::string& url) {
    // The refusal text is built once and kept in baseUrlError, so every later request gets the
    // same line without a new check.
    std::string reason;
    if (checkServiceUrl(url, reason)) {
        return {};
    }
    const std::string text = std::string("[KOBU2314]: The setting ") + cloudUrlVariable +
                             " is not usable, cloud requests are refused: " + reason;
    logMessage(LogLevel::Error, "ProxyManager", -1, text, ":", urlForLog(url));
    return text;
}

std::string configuredCaFile() {
    std::string path;
    // An empty value counts as unset and yields an empty path, which settings() reads as no CA
    // file.
    if (!GetEnvVar(caFileVariable, path, false) || path.empty()) {
        return {};
    }
    // A missing file is only logged; the path is still returned and given to the transport.
    if (!pathExists(path)) {
        logMessage(LogLevel::Error, "ProxyManager", -1, "[KOBU2322]: The file of the setting", caFileVariable,
                   "does not exist:", path);
    }
    return path;
}

}  // namespace

// One request in flight: holds its client's handle and its place in the counts until the
// reply is posted, the connection closes, or the transport drops the request unanswered.
class ProxyManager::RequestSlot {
    // The destructor calls back into owner_, so a slot kept alive by a transport callback depends
    // on ~ProxyManager stopping the transport first.
    ProxyManager& owner_;

public:
    RequestSlot(ProxyManager& owner, ReplyTicket client, std::uint64_t connection, std::uint64_t group,
                std::optional<std::string> cookie, std::string url, std::int64_t clientId)
        : owner_(owner), client(std::move(client)), connection(connection), group(group), cookie(std::move(cookie)),
          url(std::move(url)), clientId(clientId) {}
    // Covers the paths that never reply: after a refused reservation, counted is false and nothing
    // changes; a request the transport drops unanswered leaves the counts here.
    ~RequestSlot() { owner_.releaseSlot(*this); }
    RequestSlot(const RequestSlot&) = delete;
    RequestSlot& operator=(const RequestSlot&) = delete;

    ReplyTicket client;
    const std::uint64_t connection;
    const std::uint64_t group;  // the transport cancels this request alone by it
    const std::optional<std::string> cookie;
    const std::string url;
    const std::int64_t clientId;
    std::string token;     // the credential the request was last sent with
    // After one resend, a further 401 becomes the reply.
    bool resent = false;   // sent once more after a 401 with a new credential
    bool counted = false;  // in the counts; guarded by the owner's countMutex
};

// Members initialise in declaration order: setup comes before baseUrl, so configuredServiceUrl can
// write setup.urlConfigured, and baseUrlError is computed from the finished baseUrl.
ProxyManager::ProxyManager(ReplyPoster replyPoster)
    : poster(std::move(replyPoster)), baseUrl(configuredServiceUrl(setup.urlConfigured)),
      baseUrlError(checkedServiceUrlError(baseUrl)) {
    logEntry("ProxyManager");
    setup.host = serviceHost(baseUrl);
    setup.caFile = configuredCaFile();
    curl = std::make_unique<CurlManager>(setup.caFile);
}

ProxyManager::~ProxyManager() {
    logEntry("~ProxyManager");
    // Stops the transport's workers while the counts, the map and the budget that their callbacks
    // touch still exist.
    curl.reset();
}

CloudCounters ProxyManager::counters() const {
    CloudCounters now;
    now.requests = counted.requests.load(std::memory_order_relaxed);
    now.ok = counted.ok.load(std::memory_order_relaxed);
    now.errors = counted.errors.load(std::memory_order_relaxed);
    now.cancelled = counted.cancelled.load(std::memory_order_relaxed);
    now.busy = counted.busy.load(std::memory_order_relaxed);
    now.bytesToService = counted.bytesToService.load(std::memory_order_relaxed);
    now.bytesFromService = counted.bytesFromService.load(std::memory_order_relaxed);
    return now;
}

CloudSettings ProxyManager::settings() const {
    CloudSettings now;
    // Only one of url and refused is filled; caFileReadable stays false when no CA file is set.
    if (baseUrlError.empty()) {
        now.url = urlForLog(baseUrl);
    } else {
        now.refused = baseUrlError;
    }
    now.credentialSource = credentials.describeSource();
    if (!setup.caFile.empty()) {
        now.caFile = setup.caFile;
        now.caFileReadable = caFileState(setup.caFile) == CaFileState::Readable;
    }
    return now;
}

// Busy falls through to the error count, and only Ok returns before it: one Ok and one Busy reply
// give ok 1, busy 1, errors 1.
void ProxyManager::countReply(CloudReplyKind kind) {
    switch (kind) {
        case CloudReplyKind::Ok: counted.ok.fetch_add(1, std::memory_order_relaxed); return;
        case CloudReplyKind::Busy: counted.busy.fetch_add(1, std::memory_order_relaxed); break;
        case CloudReplyKind::Error: break;
    }
    counted.errors.fetch_add(1, std::memory_order_relaxed);
}

std::int32_t ProxyManager::activeClientsCount() {
    logEntry("activeClientsCount");
    // Read under countMutex so it agrees with replyAndRelease, which drops the count and queues
    // the reply in one locked step.
    std::lock_guard<std::mutex> lock(countMutex);
    return requestsInFlight;
}

void ProxyManager::cloudRequest(CloudCall call, std::int64_t clientId, ReplyTicket client) {
    logEntry("cloudRequest", clientId);
    // Counted before any check, so refused messages are included.
    counted.requests.fetch_add(1, std::memory_order_relaxed);
    std::string url;
    std::string errorText;
    std::string token;
    // The ticket has not moved yet, so a refusal here replies straight to it.
    if (!checkCloudCall(call, url, errorText) || !currentToken(token, errorText)) {
        logMessage(LogLevel::Debug, "cloudRequest", clientId, "Cloud request refused:", ClientText(errorText));
        countReply(CloudReplyKind::Error);
        reply(errorReply(errorText, call.cookie), {}, client);
        return;
    }
    // The serial is read before the ticket moves into the slot. ++lastGroup gives each request its
    // own transport group, so cancelling one group touches no other request.
    const std::uint64_t connection = client.connectionSerial();
    auto slot = std::make_shared<RequestSlot>(*this, std::move(client), connection, ++lastGroup, call.cookie,
                                              std::move(url), clientId);
    slot->token = std::move(token);
    auto payload = std::make_shared<RequestPayload>();
    // With a body, text keeps the whole message and the offset and length select the body in it;
    // without one, "{}" of length 2 is sent.
    if (call.hasBody) {
        // The message holds the body; keeping all of it saves copying the body out.
        payload->text = std::move(call.message);
        payload->bodyOffset = call.bodyOffset;
        payload->bodyLength = call.bodyLength;
    } else {
        payload->text = "{}";
        payload->bodyLength = payload->text.size();
    }
    // On refusal the slot dies on return with counted still false, so its destructor changes no
    // count; the ticket now lives in slot->client.
    if (!reserveSlot(slot, errorText)) {
        logMessage(LogLevel::Debug, "cloudRequest", clientId, "Cloud request refused:", errorText);
        countReply(CloudReplyKind::Error);
        reply(errorReply(errorText, slot->cookie), {}, slot->client);
        return;
    }
    // The whole text is charged, envelope included, because all of it stays in memory until sent.
    payload->hold = BudgetHold(&memoryBudget);
    if (!payload->hold.grow(payload->text.size())) {
        logMessage(LogLevel::Debug, "cloudRequest", clientId, "Cloud request refused:", cloudBusyText(),
                   "bytes:", payload->text.size(), "held:", memoryBudget.used());
        CloudReply busy = cloudBusyReply(slot->cookie);
        // Frees the slot just reserved and counts the reply as busy, so also as an error.
        replyAndRelease(std::move(busy.text), {}, *slot, busy.kind);
        return;
    }
    logMessage(LogLevel::Debug, "cloudRequest", clientId, "Daemon: daemonMessageHandler: deferred reply for:",
               cloudRequestAction, "connection:", connection);
    submitCall(slot, std::move(payload));
}

void ProxyManager::submitCall(const SlotPtr& slot, std::shared_ptr<const RequestPayload> payload) {
    counted.bytesToService.fetch_add(payload->body().size(), std::memory_order_relaxed);
    HttpRequest request{slot->url, slot->token, slot->clientId, std::move(payload), slot->group, &memoryBudget};
    // The callback holds the shared slot, so the slot lives until the transport has run or dropped
    // it.
    curl->submit(std::move(request), [this, slot](HttpOutcome& outcome) { completeCall(slot, outcome); });
}

// Transport worker (or the caller of submit, for a request that could not be set up).
void ProxyManager::completeCall(const SlotPtr& slot, HttpOutcome& outcome) {
    constexpr long unauthorized = 401;
    std::string replacement;
    // A resend needs a 401, no earlier resend and a credential other than the rejected one;
    // anything else becomes the reply.
    if (outcome.status == unauthorized && !slot->resent && replacementToken(slot->token, replacement)) {
        // The service accepted nothing; the user has logged in again since the request left.
        logMessage(LogLevel::Info, "cloudRequest", slot->clientId,
                   "The credential changed after a 401 answer; the request is sent once more");
        slot->resent = true;
        slot->token = std::move(replacement);
        // The same payload, body and budget hold included, goes out again without copying.
        submitCall(slot, std::move(outcome.payload));
        return;
    }
    // Drops this reference to the request payload, whose hold carries the request's share of the
    // budget.
    outcome.payload.reset();
    counted.bytesFromService.fetch_add(outcome.body.size(), std::memory_order_relaxed);
    BudgetHold replyHold(&memoryBudget);
    CloudReply made = cloudOutcomeReply(outcome, slot->cookie, replyHold, setup);
    // The reply holds what the tool is to get; the answer it was made from is given back
    // before the reply waits for its tool.
    std::string().swap(outcome.body);
    // The swap above frees the body's capacity, which clear() would keep; resetting bodyHold then
    // returns its share to the budget.
    outcome.bodyHold.reset();
    replyAndRelease(std::move(made.text), std::move(replyHold), *slot, made.kind);
}

bool ProxyManager::checkCloudCall(const CloudCall& call, std::string& url, std::string& errorText) const {
    if (!baseUrlError.empty()) {
        errorText = baseUrlError;
        return false;
    }
    if (!checkCloudPath(call.path, errorText)) {
        return false;
    }
    // The path is appended verbatim; sameService then refuses it when the combined URL names
    // another service than the base.
    url = baseUrl + *call.path;
    if (!sameService(baseUrl, url)) {
        errorText = "[KOBU2316]: Invalid path in cloudRequest JSON message received from client: it leaves the "
                    "configured service";
        return false;
    }
    return true;
}

void ProxyManager::reply(std::string text, BudgetHold hold, ReplyTicket& client) const {
    if (poster) {
        poster(std::move(text), std::move(hold), std::move(client));
    }
}

bool ProxyManager::reserveSlot(const SlotPtr& slot, std::string& errorText) {
    std::lock_guard<std::mutex> lock(countMutex);
    // operator[] creates an empty vector for a new connection. At the per-connection bound the
    // vector holds 64 slots, so there is nothing to erase; at the overall bound an empty entry is
    // removed again.
    std::vector<RequestSlot*>& ofConnection = inFlightByConnection[slot->connection];
    if (ofConnection.size() >= static_cast<std::size_t>(maxRequestsPerConnection)) {
        errorText = textTooManyOnConnection;
        return false;
    }
    if (requestsInFlight >= maxRequestsInAll) {
        if (ofConnection.empty()) {
            inFlightByConnection.erase(slot->connection);
        }
        errorText = textTooManyInAll;
        return false;
    }
    ofConnection.push_back(slot.get());
    // Only releaseSlotLocked and connectionClosed clear counted, each under countMutex.
    slot->counted = true;
    ++requestsInFlight;
    return true;
}

// The count drops in the same step as the reply is handed over: whoever has seen the
// reply sees the count without it (a tool may send its next request at once), and
// nobody sees the count without it before the reply is queued (the clean end waits for it).
// A slot taken out already belongs to a closed connection, or was cancelled and answered:
// its reply goes nowhere and is not counted.
void ProxyManager::replyAndRelease(std::string text, BudgetHold hold, RequestSlot& slot, CloudReplyKind kind) {
    std::lock_guard<std::mutex> lock(countMutex);
    if (releaseSlotLocked(slot)) {
        countReply(kind);
        reply(std::move(text), std::move(hold), slot.client);
    }
}

void ProxyManager::releaseSlot(RequestSlot& slot) {
    std::lock_guard<std::mutex> lock(countMutex);
    releaseSlotLocked(slot);
}

bool ProxyManager::releaseSlotLocked(RequestSlot& slot) {
    // The flag makes release idempotent: the first caller gets true, and later callers get false
    // and change nothing.
    if (!slot.counted) {
        return false;
    }
    slot.counted = false;
    --requestsInFlight;
    const auto found = inFlightByConnection.find(slot.connection);
    if (found != inFlightByConnection.end()) {
        // The map holds raw pointers, so this pointer must leave it before the slot can be
        // destroyed.
        std::erase(found->second, &slot);
        if (found->second.empty()) {
            inFlightByConnection.erase(found);
        }
    }
    return true;
}

void ProxyManager::connectionClosed(std::uint64_t connection) {
    std::vector<std::uint64_t> groups;
    {
        std::lock_guard<std::mutex> lock(countMutex);
        const auto found = inFlightByConnection.find(connection);
        if (found == inFlightByConnection.end()) {
            return;
        }
        // Marking each slot uncounted here makes a racing reply find it out and post nothing, and
        // makes its later destructor change no count.
        for (RequestSlot* slot : found->second) {
            slot->counted = false;
            groups.push_back(slot->group);
        }
        // These end unanswered, so they count as cancelled, not as errors.
        counted.cancelled.fetch_add(groups.size(), std::memory_order_relaxed);
        requestsInFlight -= static_cast<std::int32_t>(groups.size());
        inFlightByConnection.erase(found);
    }
    // Outside the lock: a withdrawn request frees its slot, which takes the lock.
    for (const std::uint64_t group : groups) {
        curl->cancelGroup(group);
    }
    logMessage(LogLevel::Debug, "cloudRequest", -1, "Cloud requests cancelled, their connection has gone:",
               groups.size(), "connection:", connection);
}

std::size_t ProxyManager::cancelCloudRequest(std::uint64_t connection, const std::string& cookie,
                                             std::int64_t clientId) {
    logEntry("cancelCloudRequest", clientId);
    std::vector<std::uint64_t> groups;
    {
        std::lock_guard<std::mutex> lock(countMutex);
        const auto found = inFlightByConnection.find(connection);
        if (found != inFlightByConnection.end()) {
            // The matches are copied first because releaseSlotLocked erases from found->second and
            // may erase the map entry, which would break a loop over it.
            std::vector<RequestSlot*> named;
            // cookie is optional, so a request sent without one never matches.
            std::copy_if(found->second.begin(), found->second.end(), std::back_inserter(named),
                         [&cookie](const RequestSlot* slot) { return slot->cookie == cookie; });
            // Answered here, under the lock, so the transport's answer cannot come as well.
            for (RequestSlot* slot : named) {
                releaseSlotLocked(*slot);
                groups.push_back(slot->group);
                reply(errorReply(textCancelled, slot->cookie), {}, slot->client);
            }
        }
        counted.cancelled.fetch_add(groups.size(), std::memory_order_relaxed);
    }
    // Stopped after the lock is released; a callback that still runs finds its slot released and
    // posts nothing.
    for (const std::uint64_t group : groups) {
        curl->cancelGroup(group);
    }
    logMessage(LogLevel::Debug, "cancelCloudRequest", clientId, "Cloud requests cancelled by the client:",
               groups.size(), "connection:", connection);
    // A request whose reply was already handed over has left the map, so it is neither found nor
    // counted.
    return groups.size();
}

bool ProxyManager::currentToken(std::string& token, std::string& errorText) {
    return credentials.current(token, errorText);
}

bool ProxyManager::replacementToken(const std::string& rejected, std::string& token) {
    return credentials.replacementFor(rejected, token);
}

}  // namespace kobu
