#include "CloudTestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "support/TestSupport.h"

namespace kobu::test {

RequestCallback OutcomeCollector::callback() {
    return [this](const std::string& response, const std::string& responseError, const std::string& curlError,
                  const void* userData) {
        std::lock_guard<std::mutex> lock(mutex_);
        outcomes_.push_back({response, responseError, curlError, userData, std::this_thread::get_id()});
    };
}

bool OutcomeCollector::waitForCount(std::size_t count, std::chrono::milliseconds timeout) {
    return waitFor(
        [&] {
            std::lock_guard<std::mutex> lock(mutex_);
            return outcomes_.size() >= count;
        },
        timeout);
}

std::vector<Outcome> OutcomeCollector::outcomes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return outcomes_;
}

HttpTestServer::HttpTestServer(std::unique_ptr<httplib::Server> server) : server_(std::move(server)) {}

HttpTestServer::~HttpTestServer() {
    if (thread_.joinable()) {
        server_->stop();
        thread_.join();
    }
}

bool HttpTestServer::start() {
    if (!server_->is_valid()) {
        return false;
    }
    // The library listens with a backlog of 5. A transport that opens dozens of
    // connections at once overflows it, and the kernel's retries of the dropped
    // handshakes can outlast the request time-out; so the backlog is widened on the
    // socket the library made.
    server_->set_socket_options([this](socket_t sock) {
        httplib::default_socket_options(sock);
        listenSocket_ = sock;
    });
    port_ = freeLoopbackPort();
    if (!server_->bind_to_port("127.0.0.1", port_) || ::listen(listenSocket_, SOMAXCONN) != 0) {
        return false;
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    return waitFor([this] { return server_->is_running(); }, std::chrono::seconds(5));
}

std::string HttpTestServer::url(const std::string& scheme, const std::string& path) const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
}

RawListener::RawListener() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    port_ = freeLoopbackPort();
    address.sin_port = htons(port_);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    listenFd_ = fd;
}

RawListener::~RawListener() {
    for (const int fd : connections_) {
        ::close(fd);
    }
    if (listenFd_ >= 0) {
        ::close(listenFd_);
    }
}

std::string RawListener::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

bool RawListener::acceptConnection(std::chrono::milliseconds timeout) {
    return waitFor(
        [this] {
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                return false;
            }
            connections_.push_back(fd);
            return true;
        },
        timeout);
}

namespace {

std::size_t contentLength(const std::string& head) {
    std::istringstream lines(head);
    std::string line;
    const std::string name = "content-length:";
    while (std::getline(lines, line)) {
        std::string lower;
        for (const char c : line) {
            lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        }
        if (lower.rfind(name, 0) == 0) {
            return static_cast<std::size_t>(std::strtoul(line.c_str() + name.size(), nullptr, 10));
        }
    }
    return 0;
}

bool requestComplete(const std::string& received) {
    const auto headEnd = received.find("\r\n\r\n");
    if (headEnd == std::string::npos) {
        return false;
    }
    return received.size() >= headEnd + 4 + contentLength(received.substr(0, headEnd));
}

}  // namespace

std::optional<std::string> RawListener::readRequest(std::chrono::milliseconds timeout) {
    if (connections_.empty()) {
        return std::nullopt;
    }
    const int fd = connections_.back();
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!requestComplete(received)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd entry{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
            return std::nullopt;
        }
        char buffer[4096];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            return std::nullopt;
        }
        received.append(buffer, static_cast<std::size_t>(got));
    }
    return received;
}

bool RawListener::send(const std::string& bytes) {
    if (connections_.empty()) {
        return false;
    }
    return ::send(connections_.back(), bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
}

bool RawListener::waitForClose(std::chrono::milliseconds timeout) {
    if (connections_.empty()) {
        return false;
    }
    const int fd = connections_.back();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd entry{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        char buffer[4096];
        if (::recv(fd, buffer, sizeof buffer, 0) <= 0) {
            return true;
        }
    }
}

SilentService::SilentService() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int pipeEnds[2];
    if (fd < 0 || ::pipe2(pipeEnds, O_CLOEXEC) != 0) {
        return;
    }
    stopRead_ = pipeEnds[0];
    stopWrite_ = pipeEnds[1];
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    port_ = freeLoopbackPort();
    address.sin_port = htons(port_);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        ::close(fd);
        return;
    }
    listenFd_ = fd;
    thread_ = std::thread([this] { serve(); });
}

SilentService::~SilentService() {
    if (thread_.joinable()) {
        (void)!::write(stopWrite_, "x", 1);
        thread_.join();
    }
    for (const int fd : {listenFd_, stopRead_, stopWrite_}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

std::string SilentService::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::size_t SilentService::requestsSeen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::size_t SilentService::connectionsEnded() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_;
}

void SilentService::serve() {
    std::vector<pollfd> entries{{stopRead_, POLLIN, 0}, {listenFd_, POLLIN, 0}};
    while (::poll(entries.data(), entries.size(), -1) >= 0) {
        if (entries[0].revents != 0) {
            break;
        }
        if (entries[1].revents & POLLIN) {
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                entries.push_back({fd, POLLIN, 0});
            }
        }
        for (std::size_t i = 2; i < entries.size();) {
            if (entries[i].revents == 0) {
                ++i;
                continue;
            }
            char buffer[65536];
            const ssize_t got = ::recv(entries[i].fd, buffer, sizeof buffer, 0);
            std::lock_guard<std::mutex> lock(mutex_);
            if (got <= 0) {
                ++ended_;
                ::close(entries[i].fd);
                entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
                continue;
            }
            // A request line starts every request; bodies here never hold these bytes.
            for (std::string_view seen(buffer, static_cast<std::size_t>(got));
                 seen.find("POST /") != std::string_view::npos;) {
                ++requests_;
                seen.remove_prefix(seen.find("POST /") + 6);
            }
            ++i;
        }
    }
    for (std::size_t i = 2; i < entries.size(); ++i) {
        ::close(entries[i].fd);
    }
}

namespace {

std::optional<std::string> findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream directories(path != nullptr ? path : "/usr/bin:/bin");
    std::string directory;
    while (std::getline(directories, directory, ':')) {
        const std::string candidate = directory + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

}  // namespace

bool makeSelfSignedCertificate(const std::string& directory, std::string& certPath, std::string& keyPath) {
    const auto openssl = findProgram("openssl");
    if (!openssl) {
        return false;
    }
    certPath = directory + "/cert.pem";
    keyPath = directory + "/key.pem";
    const ProcessOutput made = runProcess(*openssl, {"req", "-x509", "-newkey", "ec", "-pkeyopt",
                                                     "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", keyPath,
                                                     "-out", certPath, "-days", "1", "-subj", "/CN=127.0.0.1",
                                                     "-addext", "subjectAltName=IP:127.0.0.1"});
    return made.exitCode == 0;
}

bool makeCertificateAuthority(const std::string& directory, TestCertificates& made) {
    const auto openssl = findProgram("openssl");
    if (!openssl) {
        return false;
    }
    made.caPath = directory + "/ca.pem";
    made.certPath = directory + "/server.pem";
    made.keyPath = directory + "/server-key.pem";
    const std::string caKey = directory + "/ca-key.pem";
    const std::string request = directory + "/server.csr";
    const std::string extensions = directory + "/server.ext";
    writeFile(extensions, "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
    const std::vector<std::vector<std::string>> steps = {
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", caKey,
         "-out", made.caPath, "-days", "1", "-subj", "/CN=kobu test authority"},
        {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", made.keyPath,
         "-out", request, "-subj", "/CN=127.0.0.1"},
        {"x509", "-req", "-in", request, "-CA", made.caPath, "-CAkey", caKey, "-CAcreateserial", "-out",
         made.certPath, "-days", "1", "-extfile", extensions},
    };
    for (const auto& step : steps) {
        if (runProcess(*openssl, step).exitCode != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace kobu::test
