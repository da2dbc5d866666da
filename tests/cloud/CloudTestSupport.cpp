#include "CloudTestSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "support/TestSupport.h"

namespace kobu::test {

std::string loopbackUrl(const std::string& scheme, std::uint16_t port, const std::string& path) {
    return scheme + "://127.0.0.1:" + std::to_string(port) + path;
}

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

}  // namespace

bool HandAnsweredService::acceptConnection(std::chrono::milliseconds timeout) {
    LoopbackSocket connection = listener_.accept(timeout);
    if (!connection.connected()) {
        return false;
    }
    connections_.push_back(std::move(connection));
    return true;
}

std::optional<std::string> HandAnsweredService::readRequest(std::chrono::milliseconds timeout) {
    if (connections_.empty()) {
        return std::nullopt;
    }
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + timeout;
    const auto head = connections_.back().readThrough("\r\n\r\n", timeout);
    const auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
    const auto body = head ? connections_.back().readExactly(contentLength(*head), left) : std::nullopt;
    return body ? std::optional<std::string>(*head + *body) : std::nullopt;
}

bool HandAnsweredService::send(const std::string& bytes) {
    return !connections_.empty() && connections_.back().sendRaw(bytes);
}

bool HandAnsweredService::waitForClose(std::chrono::milliseconds timeout) {
    return !connections_.empty() && connections_.back().readUntilEnd(timeout).has_value();
}

SilentService::SilentService() {
    int pipeEnds[2];
    if (!listener_.listening() || ::pipe2(pipeEnds, O_CLOEXEC) != 0) {
        return;
    }
    stopRead_ = pipeEnds[0];
    stopWrite_ = pipeEnds[1];
    thread_ = std::thread([this] { serve(); });
}

SilentService::~SilentService() {
    if (thread_.joinable()) {
        (void)!::write(stopWrite_, "x", 1);
        thread_.join();
    }
    for (const int fd : {stopRead_, stopWrite_}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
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
    std::vector<LoopbackSocket> connections;
    std::vector<pollfd> entries;
    for (;;) {
        entries = {{stopRead_, POLLIN, 0}, {listener_.fd(), POLLIN, 0}};
        for (const LoopbackSocket& connection : connections) {
            entries.push_back({connection.fd(), POLLIN, 0});
        }
        if (::poll(entries.data(), entries.size(), -1) < 0 || entries[0].revents != 0) {
            return;
        }
        for (std::size_t i = connections.size(); i-- > 0;) {
            if (entries[i + 2].revents != 0) {
                countRequests(connections, i);
            }
        }
        LoopbackSocket accepted = entries[1].revents != 0 ? listener_.accept(std::chrono::milliseconds(0))
                                                           : LoopbackSocket();
        if (accepted.connected()) {
            connections.push_back(std::move(accepted));
        }
    }
}

// Reads what the connection at `index` sent; one that has ended is counted and dropped.
void SilentService::countRequests(std::vector<LoopbackSocket>& connections, std::size_t index) {
    const std::optional<std::string> bytes = connections[index].readSome(std::chrono::milliseconds(0));
    std::lock_guard<std::mutex> lock(mutex_);
    if (!bytes) {
        if (connections[index].ended()) {
            ++ended_;
            connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(index));
        }
        return;
    }
    // A request line starts every request; bodies here never hold these bytes.
    for (std::string_view seen(*bytes); seen.find("POST /") != std::string_view::npos;) {
        ++requests_;
        seen.remove_prefix(seen.find("POST /") + 6);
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
