#include "server/ProxyManager.h"

#include <cjson/cJSON.h>

#include <chrono>
#include <system_error>

#include "logging/Logger.h"
#include "platform/Environment.h"
#include "server/CloudRequest.h"
#include "util/Environment.h"
#include "util/Json.h"

namespace kobu {

namespace {

constexpr const char* defaultServiceUrl = "https://cloud-service.invalid";
constexpr const char* caFileVariable = "ZEF_KOB_DAEMON_CLOUD_CA_FILE";
constexpr const char* tokenVariable = "ZEF_KOB_BEARER_TOKEN";
constexpr std::chrono::hours credentialReloadInterval{24};
// Credentials longer than the ordinary settings' 999 characters are common.
constexpr std::size_t tokenBufferChars = 64 * 1024;

constexpr const char* textTooManyOnConnection =
    "[KOBU2317]: Too many cloud requests in flight on this connection (at most 64)";
constexpr const char* textTooManyInAll = "[KOBU2318]: Too many cloud requests in flight (at most 1024)";
constexpr const char* textBadCredential =
    "[KOBU2319]: The bearer credential holds a control character and cannot be sent";

// The message may hold a file path, so quotes and backslashes must be escaped.
std::string errorBody(const std::string& message) {
    JsonPtr object(cJSON_CreateObject());
    if (!object || cJSON_AddStringToObject(object.get(), "message", message.c_str()) == nullptr) {
        return {};
    }
    return printJsonUnformatted(object.get());
}

std::string configuredServiceUrl() {
    std::string url;
    if (!GetEnvVar(cloudUrlVariable, url, false) || url.empty()) {
        url = defaultServiceUrl;
    }
    return url;
}

// Empty when refused; the error line names the setting.
std::string checkedServiceUrlError(const std::string& url) {
    std::string reason;
    if (checkServiceUrl(url, reason)) {
        return {};
    }
    const std::string text = std::string("[KOBU2314]: The setting ") + cloudUrlVariable +
                             " is not usable, cloud requests are refused: " + reason;
    logMessage(LogLevel::Error, "ProxyManager", -1, text, ":", url);
    return text;
}

std::string configuredCaFile() {
    std::string path;
    if (!GetEnvVar(caFileVariable, path, false) || path.empty()) {
        return {};
    }
    if (!pathExists(path)) {
        logMessage(LogLevel::Error, "ProxyManager", -1, "[KOBU2322]: The file of the setting", caFileVariable,
                   "does not exist:", path);
    }
    return path;
}

// Read quietly: the value is the credential.
std::string environmentCredential() {
    std::string value;
    if (platform::readEnvironmentVariable(tokenVariable, value, tokenBufferChars) != platform::EnvironmentRead::Found) {
        return {};
    }
    if (!value.empty()) {
        logMessage(LogLevel::Info, "ProxyManager", -1, "The bearer credential comes from", tokenVariable);
    }
    return value;
}

const char* cookieOf(const cJSON* request) {
    const cJSON* cookie = cJSON_IsObject(request) ? cJSON_GetObjectItem(request, "cookie") : nullptr;
    return cJSON_IsString(cookie) ? cookie->valuestring : nullptr;
}

}  // namespace

// One request in flight: holds its client's handle and its place in the counts until
// the reply is posted, or until the transport drops the request unanswered.
class ProxyManager::RequestSlot {
public:
    RequestSlot(ProxyManager& owner, ClientHandleHolder client, std::uint64_t connection, const char* cookie)
        : owner_(owner), client_(std::move(client)), connection_(connection), hasCookie_(cookie != nullptr),
          cookie_(cookie != nullptr ? cookie : "") {}
    ~RequestSlot() {
        if (!handedOver_) {
            owner_.releaseSlot(connection_);
        }
    }
    RequestSlot(const RequestSlot&) = delete;
    RequestSlot& operator=(const RequestSlot&) = delete;

    void complete(const std::string& response, const std::string& responseError, const std::string& curlError) {
        owner_.replyAndRelease(cloudOutcomeReply(response, responseError, curlError, cookie()), client_, connection_);
        handedOver_ = true;
    }
    const char* cookie() const { return hasCookie_ ? cookie_.c_str() : nullptr; }

private:
    ProxyManager& owner_;
    ClientHandleHolder client_;
    const std::uint64_t connection_;
    const bool hasCookie_;
    const std::string cookie_;
    bool handedOver_ = false;
};

ProxyManager::ProxyManager(ReplyPoster replyPoster)
    : poster(std::move(replyPoster)), baseUrl(configuredServiceUrl()), baseUrlError(checkedServiceUrlError(baseUrl)),
      environmentToken(environmentCredential()), curl(std::make_unique<CurlManager>(configuredCaFile())) {
    logEntry("ProxyManager");
    try {
        reloadThread = std::thread(&ProxyManager::credentialReloadLoop, this);
    } catch (const std::system_error& error) {
        // The on-demand lookups of postJson still find a new credential.
        logMessage(LogLevel::Error, "ProxyManager", -1, "Credential reload thread not started:", error.what());
    }
}

ProxyManager::~ProxyManager() {
    logEntry("~ProxyManager");
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    reloadWakeup.notify_all();
    if (reloadThread.joinable()) {
        reloadThread.join();
    }
    curl.reset();
}

std::int32_t ProxyManager::activeClientsCount() {
    logEntry("activeClientsCount");
    std::lock_guard<std::mutex> lock(countMutex);
    return requestsInFlight;
}

std::string ProxyManager::serviceUrl(const std::string& route) const {
    logEntry("serviceUrl");
    return baseUrl + route;
}

void ProxyManager::cloudRequest(const std::string& message, std::int64_t clientId, ClientHandleHolder client) {
    logEntry("cloudRequest", clientId);
    const JsonPtr request(cJSON_ParseWithOpts(message.c_str(), nullptr, false));
    const char* cookie = cookieOf(request.get());
    std::string url;
    std::string body;
    std::string errorText;
    std::string token;
    const std::uint64_t connection = TcpConnection::connectionSerialOf(client.get());
    if (!prepareCloudRequest(request.get(), url, body, errorText) || !currentToken(token, errorText) ||
        !reserveSlot(connection, errorText)) {
        logMessage(LogLevel::Debug, "cloudRequest", clientId, "Cloud request refused:", ClientText(errorText));
        reply(cloudErrorReply(errorText, cookie), client);
        return;
    }
    auto slot = std::make_shared<RequestSlot>(*this, std::move(client), connection, cookie);
    logMessage(LogLevel::Debug, "cloudRequest", clientId, "Daemon: daemonMessageHandler: deferred reply for:",
               cloudRequestAction, "connection:", connection);
    curl->addRequest(url, token, clientId, body,
                     [slot](const std::string& response, const std::string& responseError,
                            const std::string& curlError, const void*) {
                         slot->complete(response, responseError, curlError);
                     },
                     nullptr);
}

bool ProxyManager::prepareCloudRequest(const cJSON* request, std::string& url, std::string& body,
                                       std::string& errorText) const {
    if (!baseUrlError.empty()) {
        errorText = baseUrlError;
        return false;
    }
    const cJSON* path = cJSON_GetObjectItem(request, "path");
    if (!checkCloudPath(path, errorText)) {
        return false;
    }
    url = baseUrl + path->valuestring;
    if (!sameService(baseUrl, url)) {
        errorText = "[KOBU2316]: Invalid path in cloudRequest JSON message received from client: it leaves the "
                    "configured service";
        return false;
    }
    const cJSON* bodyMember = cJSON_GetObjectItem(request, "body");
    body = bodyMember != nullptr ? printJsonUnformatted(bodyMember) : "{}";
    return true;
}

void ProxyManager::reply(std::string text, ClientHandleHolder& client) const {
    if (poster) {
        poster(std::move(text), client.release());
    }
}

bool ProxyManager::reserveSlot(std::uint64_t connection, std::string& errorText) {
    std::lock_guard<std::mutex> lock(countMutex);
    std::int32_t& ofConnection = inFlightByConnection[connection];
    if (ofConnection >= maxRequestsPerConnection) {
        errorText = textTooManyOnConnection;
        return false;
    }
    if (requestsInFlight >= maxRequestsInAll) {
        if (ofConnection == 0) {
            inFlightByConnection.erase(connection);
        }
        errorText = textTooManyInAll;
        return false;
    }
    ++ofConnection;
    ++requestsInFlight;
    return true;
}

// The count drops in the same step as the reply is handed over: whoever has seen the
// reply sees the count without it (a tool may send its next request at once), and
// nobody sees the count without it before the reply is queued (the clean end waits for it).
void ProxyManager::replyAndRelease(std::string text, ClientHandleHolder& client, std::uint64_t connection) {
    std::lock_guard<std::mutex> lock(countMutex);
    releaseSlotLocked(connection);
    reply(std::move(text), client);
}

void ProxyManager::releaseSlot(std::uint64_t connection) {
    std::lock_guard<std::mutex> lock(countMutex);
    releaseSlotLocked(connection);
}

void ProxyManager::releaseSlotLocked(std::uint64_t connection) {
    --requestsInFlight;
    const auto found = inFlightByConnection.find(connection);
    if (found != inFlightByConnection.end() && --found->second <= 0) {
        inFlightByConnection.erase(found);
    }
}

void ProxyManager::postJson(const std::string& url, std::int64_t clientId, const std::string& body,
                            RequestCallback callback, const void* userData) {
    logEntry("postJson", clientId);
    std::string token;
    std::string errorText;
    if (!currentToken(token, errorText)) {
        logMessage(LogLevel::Debug, "postJson", clientId, "No credential for the request:", errorText);
        callback({}, {}, errorBody(errorText), userData);
        return;
    }
    curl->addRequest(url, token, clientId, body, std::move(callback), userData);
}

// The login file is read without the lock: a slow read must not hold up the other
// callers, the periodic reload or the manager's end.
bool ProxyManager::currentToken(std::string& token, std::string& errorText) {
    if (!environmentToken.empty()) {
        token = environmentToken;
    } else {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (credential.status() == LoginOk) {
                token = credential.token();
            }
        }
        if (token.empty()) {
            const LoginLookup found = credential.lookup();
            std::lock_guard<std::mutex> lock(mutex);
            if (credential.apply(found) != LoginOk) {
                errorText = credential.statusText();
                return false;
            }
            token = credential.token();
        }
    }
    if (hasControlCharacter(token)) {
        errorText = textBadCredential;
        return false;
    }
    return true;
}

void ProxyManager::credentialReloadLoop() {
    logEntry("credentialReloadLoop");
    std::unique_lock<std::mutex> lock(mutex);
    while (!reloadWakeup.wait_for(lock, credentialReloadInterval, [this] { return stopping; })) {
        lock.unlock();
        const LoginLookup found = credential.lookup();
        lock.lock();
        credential.apply(found);
    }
}

}  // namespace kobu
