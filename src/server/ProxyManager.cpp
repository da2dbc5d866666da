#include "server/ProxyManager.h"

#include <cjson/cJSON.h>

#include <chrono>
#include <system_error>

#include "logging/Logger.h"
#include "util/Json.h"
#include "util/Environment.h"

namespace kobu {

namespace {

constexpr const char* serviceUrlVariable = "ZEF_KOB_DAEMON_CLOUD_URL";
constexpr const char* defaultServiceUrl = "https://cloud-service.invalid";
constexpr std::chrono::hours credentialReloadInterval{24};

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
    if (!GetEnvVar(serviceUrlVariable, url, false) || url.empty()) {
        url = defaultServiceUrl;
    }
    return url;
}

}  // namespace

ProxyManager::ProxyManager() : baseUrl(configuredServiceUrl()), curl(std::make_unique<CurlManager>()) {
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
    std::lock_guard<std::mutex> lock(mutex);
    return 0;
}

std::string ProxyManager::serviceUrl(const std::string& route) const {
    logEntry("serviceUrl");
    return baseUrl + route;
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

bool ProxyManager::currentToken(std::string& token, std::string& errorText) {
    std::lock_guard<std::mutex> lock(mutex);
    if (credential.status() != LoginOk) {
        credential.reload();
    }
    if (credential.status() == LoginOk) {
        token = credential.token();
        return true;
    }
    errorText = credential.statusText();
    return false;
}

void ProxyManager::credentialReloadLoop() {
    logEntry("credentialReloadLoop");
    std::unique_lock<std::mutex> lock(mutex);
    while (!reloadWakeup.wait_for(lock, credentialReloadInterval, [this] { return stopping; })) {
        credential.reload();
    }
}

}  // namespace kobu
