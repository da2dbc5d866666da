// kobu-bench-cloud: the same cloud requests sent straight to the service with libcurl
// (the floor) and through the daemon as cloudRequest messages, for bench/cloud.sh.
//
//   kobu-bench-cloud check  --url URL --ca FILE --body-size B [--timeout-ms T]
//       retries one POST until the service answers 200 over HTTP/2 with the whole body
//       sent (exit 0) or T ms pass (exit 1); every attempt is bounded by 5 s, so a service
//       that stops reading the body shows as a failure, not as a hang
//   kobu-bench-cloud direct --url URL --ca FILE --token T --concurrency C --body-size B
//                           [--seconds S] [--warmup-ms W] [--service-pid P] [--fresh-handles on]
//       one thread, one multi handle, C easy handles that are set up once and re-added
//       after every transfer; the request carries the headers the daemon sends.
//       --fresh-handles on: a new easy handle for every request instead, to show what
//       making handles costs (the daemon keeps its handles between requests)
//   kobu-bench-cloud daemon --port P --daemon-pid PID --concurrency C --body-size B
//                           [--per-connection K] [--seconds S] [--warmup-ms W] [--service-pid P]
//                           [--service-port P]
//       C cloudRequest messages kept in flight over ceil(C/K) connections (K in flight on
//       each, default 16), each with a cookie unique in the run; every reply must be ok,
//       carry httpStatus 200 and the service's answer, and name a cookie still owed on
//       its connection
//
// Both load modes run W ms unmeasured (default 500), then S seconds measured (default 3),
// then collect what is still in flight (unmeasured). They print one line of key=value
// pairs; cpu_ms is utime+stime from /proc over the measured seconds: of this process for
// direct, of the daemon process (all its threads) for daemon. service_cpu_ms is the same
// for the service's process, client_cpu_ms for this process in both modes, and
// thread_us_per_request splits the daemon's figure by thread (thread id:microseconds, in
// the order the threads were started). connections= counts the measured process's
// established TCP connections to the service at the end (--service-port for the daemon).
// Exit status 0 only when every answer was right.

#include "BenchSupport.h"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

using bench::Clock;
using bench::processCpuMs;

constexpr const char* serviceAnswer = "{\"ok\":true}";
constexpr const char* requestPath = "/v1/bench";
constexpr int stallLimitMs = 10000;

struct Options {
    std::string mode;
    std::string url;
    std::string caFile;
    std::string token;
    int port = 0;
    int daemonPid = 0;
    int servicePid = 0;
    int servicePort = 0;
    std::uint32_t concurrency = 1;
    std::uint32_t perConnection = 16;
    std::size_t bodySize = 100;
    double seconds = 3;
    int warmupMs = 500;
    int timeoutMs = 10000;
    bool freshHandles = false;
};

[[noreturn]] void usage(const char* program) {
    std::fprintf(stderr,
                 "usage: %s check --url URL --ca FILE --body-size B [--timeout-ms T]\n"
                 "       %s direct --url URL --ca FILE --token T --concurrency C --body-size B\n"
                 "                 [--seconds S] [--warmup-ms W] [--service-pid P] [--fresh-handles on]\n"
                 "       %s daemon --port P --daemon-pid PID --concurrency C --body-size B\n"
                 "                 [--per-connection K] [--seconds S] [--warmup-ms W] [--service-pid P]\n"
                 "                 [--service-port P]\n",
                 program, program, program);
    std::exit(2);
}

// A JSON object of exactly `size` bytes (at least 12): {"data":"xxx..."}.
std::string makeBody(std::size_t size) {
    std::string body = "{\"data\":\"";
    const std::size_t fixed = body.size() + 2;
    body.append(size > fixed ? size - fixed : 0, 'x');
    body += "\"}";
    return body;
}

// utime+stime in milliseconds of each thread of a process, by thread id.
std::map<int, double> threadCpuMs(int pid) {
    std::map<int, double> threads;
    const std::string folder = "/proc/" + std::to_string(pid) + "/task";
    DIR* directory = ::opendir(folder.c_str());
    if (directory == nullptr) {
        return threads;
    }
    while (const dirent* entry = ::readdir(directory)) {
        const int tid = std::atoi(entry->d_name);
        if (tid > 0) {
            threads[tid] = processCpuMs(pid, tid);
        }
    }
    ::closedir(directory);
    return threads;
}

// Socket inodes the process holds open.
std::set<unsigned long> socketInodes(int pid) {
    std::set<unsigned long> inodes;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* directory = ::opendir(folder.c_str());
    if (directory == nullptr) {
        return inodes;
    }
    while (const dirent* entry = ::readdir(directory)) {
        char target[64] = {};
        const std::string link = folder + "/" + entry->d_name;
        if (::readlink(link.c_str(), target, sizeof target - 1) > 0 && std::strncmp(target, "socket:[", 8) == 0) {
            inodes.insert(std::strtoul(target + 8, nullptr, 10));
        }
    }
    ::closedir(directory);
    return inodes;
}

// Established TCP connections of process `pid` to 127.0.0.1:remotePort.
int connectionsTo(int pid, int remotePort) {
    const std::set<unsigned long> inodes = socketInodes(pid);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    int count = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        const auto colon = remote.find(':');
        if (colon == std::string::npos || state != "01") {
            continue;
        }
        if (std::strtol(remote.c_str() + colon + 1, nullptr, 16) == remotePort && inodes.count(inode) != 0) {
            ++count;
        }
    }
    return count;
}

int portOfUrl(const std::string& url) {
    const auto hostStart = url.find("://");
    const auto colon = url.find(':', hostStart == std::string::npos ? 0 : hostStart + 3);
    return colon == std::string::npos ? 443 : std::atoi(url.c_str() + colon + 1);
}

// The measured window and what happened in it, shared by both load modes.
class Window {
public:
    Window(const Options& options, int measuredPid)
        : options_(options), measuredPid_(measuredPid), start_(Clock::now()) {}

    // Called on every pass; takes the CPU readings when the window opens and closes.
    void advance() {
        const double elapsedMs = static_cast<double>(bench::nanosSince(start_)) / 1e6;
        if (!open_ && !closed_ && elapsedMs >= options_.warmupMs) {
            open_ = true;
            opened_ = Clock::now();
            cpuAtOpen_ = processCpuMs(measuredPid_);
            serviceAtOpen_ = options_.servicePid > 0 ? processCpuMs(options_.servicePid) : -1;
            selfAtOpen_ = processCpuMs(static_cast<int>(::getpid()));
            threadsAtOpen_ = threadCpuMs(measuredPid_);
        }
        if (open_ && elapsedMs >= options_.warmupMs + options_.seconds * 1000.0) {
            open_ = false;
            closed_ = true;
            measuredSeconds_ = static_cast<double>(bench::nanosSince(opened_)) / 1e9;
            cpuMs_ = processCpuMs(measuredPid_) - cpuAtOpen_;
            serviceCpuMs_ = options_.servicePid > 0 ? processCpuMs(options_.servicePid) - serviceAtOpen_ : -1;
            selfCpuMs_ = processCpuMs(static_cast<int>(::getpid())) - selfAtOpen_;
            threadsAtClose_ = threadCpuMs(measuredPid_);
        }
    }
    bool sending() const { return !closed_; }
    void completed() {
        if (open_) ++requests_;
        lastProgress_ = Clock::now();
    }
    void failed() { ++errors_; }
    bool stalled() const { return bench::nanosSince(lastProgress_) > std::int64_t{stallLimitMs} * 1'000'000; }
    std::uint64_t errors() const { return errors_; }

    void print(const char* mode, const char* cpuOf, int connections) const {
        const double rps = measuredSeconds_ > 0 ? static_cast<double>(requests_) / measuredSeconds_ : 0;
        const double per1000 = requests_ > 0 ? cpuMs_ * 1000.0 / static_cast<double>(requests_) : 0;
        const double servicePer1000 = requests_ > 0 && serviceCpuMs_ >= 0
                                          ? serviceCpuMs_ * 1000.0 / static_cast<double>(requests_)
                                          : -1;
        const double serviceShare = measuredSeconds_ > 0 && serviceCpuMs_ >= 0
                                        ? serviceCpuMs_ / (measuredSeconds_ * 1000.0)
                                        : -1;
        const double clientPer1000 = requests_ > 0 ? selfCpuMs_ * 1000.0 / static_cast<double>(requests_) : 0;
        std::printf("mode=%s concurrency=%u body_bytes=%zu seconds=%.3f requests=%llu rps=%.1f cpu_of=%s cpu_ms=%.0f "
                    "cpu_ms_per_1000=%.1f client_cpu_ms_per_1000=%.1f service_cpu_ms_per_1000=%.1f "
                    "service_cpu_share=%.2f connections=%d errors=%llu thread_us_per_request=%s\n",
                    mode, options_.concurrency, options_.bodySize, measuredSeconds_,
                    static_cast<unsigned long long>(requests_), rps, cpuOf, cpuMs_, per1000, clientPer1000,
                    servicePer1000, serviceShare, connections, static_cast<unsigned long long>(errors_),
                    threadShares().c_str());
    }

    std::string threadShares() const {
        std::string text;
        for (const auto& [tid, closing] : threadsAtClose_) {
            const auto opening = threadsAtOpen_.find(tid);
            const double spent = closing - (opening == threadsAtOpen_.end() ? 0 : opening->second);
            const double perRequest = requests_ > 0 ? spent * 1000.0 / static_cast<double>(requests_) : 0;
            if (!text.empty()) text += ',';
            text += std::to_string(tid);
            text += ':';
            text += std::to_string(std::lround(perRequest));
        }
        return text.empty() ? "-" : text;
    }

private:
    const Options& options_;
    int measuredPid_;
    Clock::time_point start_;
    Clock::time_point opened_;
    Clock::time_point lastProgress_ = Clock::now();
    bool open_ = false;
    bool closed_ = false;
    double cpuAtOpen_ = 0;
    double serviceAtOpen_ = 0;
    double measuredSeconds_ = 0;
    double cpuMs_ = 0;
    double serviceCpuMs_ = 0;
    double selfAtOpen_ = 0;
    double selfCpuMs_ = 0;
    std::map<int, double> threadsAtOpen_;
    std::map<int, double> threadsAtClose_;
    std::uint64_t requests_ = 0;
    std::uint64_t errors_ = 0;
};

// ---- the direct libcurl client ---------------------------------------------------------

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Multi = std::unique_ptr<CURLM, MultiDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

std::size_t collect(const char* data, std::size_t size, std::size_t count, std::string* into) {
    into->append(data, size * count);
    return size * count;
}

// One transfer slot: its easy handle lives for the whole run.
struct Transfer {
    Easy easy;
    HeaderList headers;
    std::string answer;
};

// The header lines the daemon puts on every request, with a fresh Request-id as it does.
HeaderList requestHeaders(const std::string& token, std::uint64_t sequence) {
    HeaderList headers;
    for (const std::string& line : {std::string("Content-Type: application/json"),
                                    std::string("Accept: application/json"), std::string("Expect:"),
                                    "Request-id: " + std::to_string(sequence * 100),
                                    "Authorization: Bearer " + token}) {
        curl_slist* extended = curl_slist_append(headers.get(), line.c_str());
        if (extended == nullptr) {
            return nullptr;
        }
        if (!headers) headers.reset(extended);
    }
    return headers;
}

// The options the daemon sets on its easy handles, and nothing more, so that both clients
// use libcurl the same way (HTTP/2 over TLS and multiplexing are libcurl's defaults).
bool configure(Transfer& transfer, const Options& options, const std::string& body) {
    CURL* easy = transfer.easy.get();
    bool ok = curl_easy_setopt(easy, CURLOPT_CAINFO, options.caFile.c_str()) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 5L) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_TIMEOUT, 8L) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_URL, options.url.c_str()) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data()) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer.answer) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer) == CURLE_OK;
    return ok;
}

bool start(CURLM* multi, Transfer& transfer, const Options& options, const std::string& body,
           std::uint64_t& sequence) {
    if (options.freshHandles) {
        transfer.easy.reset(curl_easy_init());
        if (!transfer.easy || !configure(transfer, options, body)) return false;
    }
    transfer.headers = requestHeaders(options.token, ++sequence);
    transfer.answer.clear();
    return transfer.headers && curl_easy_setopt(transfer.easy.get(), CURLOPT_HTTPHEADER, transfer.headers.get()) ==
                                   CURLE_OK &&
           curl_multi_add_handle(multi, transfer.easy.get()) == CURLM_OK;
}

bool answeredRight(const Transfer& transfer, CURLcode result) {
    long status = 0;
    curl_easy_getinfo(transfer.easy.get(), CURLINFO_RESPONSE_CODE, &status);
    if (result != CURLE_OK || status != 200 || transfer.answer != serviceAnswer) {
        std::fprintf(stderr, "direct: result %d (%s), HTTP %ld, answer %.200s\n", static_cast<int>(result),
                     curl_easy_strerror(result), status, transfer.answer.c_str());
        return false;
    }
    return true;
}

int runDirect(const Options& options) {
    const std::string body = makeBody(options.bodySize);
    Multi multi(curl_multi_init());
    std::vector<std::unique_ptr<Transfer>> transfers;
    for (std::uint32_t i = 0; i < options.concurrency; ++i) {
        auto transfer = std::make_unique<Transfer>();
        transfer->easy.reset(curl_easy_init());
        if (!multi || !transfer->easy || !configure(*transfer, options, body)) {
            std::fprintf(stderr, "direct: could not set up libcurl\n");
            return 1;
        }
        transfers.push_back(std::move(transfer));
    }
    Window window(options, static_cast<int>(::getpid()));
    std::uint64_t sequence = 0;
    // One transfer alone first: once its connection is up and known to speak HTTP/2 the
    // others share it, as they do in a daemon that has been talking to the service. Started
    // together on a fresh multi handle, each would open a connection of its own.
    if (!start(multi.get(), *transfers.front(), options, body, sequence)) return 1;
    std::uint32_t inFlight = 1;
    bool othersStarted = false;
    while (inFlight > 0) {
        curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr);
        int running = 0;
        curl_multi_perform(multi.get(), &running);
        window.advance();
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            Transfer* transfer = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
            const CURLcode result = message->data.result;
            curl_multi_remove_handle(multi.get(), message->easy_handle);
            --inFlight;
            if (answeredRight(*transfer, result)) {
                window.completed();
            } else {
                window.failed();
            }
            if (window.sending()) {
                if (!start(multi.get(), *transfer, options, body, sequence)) return 1;
                ++inFlight;
            }
            if (!othersStarted && window.sending()) {
                othersStarted = true;
                for (std::size_t i = 1; i < transfers.size(); ++i) {
                    if (!start(multi.get(), *transfers[i], options, body, sequence)) return 1;
                    ++inFlight;
                }
            }
        }
        if (window.stalled()) {
            std::fprintf(stderr, "direct: no answer for %d ms\n", stallLimitMs);
            return 1;
        }
    }
    window.print("direct", "self", connectionsTo(static_cast<int>(::getpid()), portOfUrl(options.url)));
    return window.errors() == 0 ? 0 : 1;
}

// ---- one POST, to see that the service is up and reads whole bodies --------------------

int runCheck(const Options& options) {
    const std::string body = makeBody(options.bodySize);
    const auto start = Clock::now();
    std::string lastError;
    while (bench::nanosSince(start) < std::int64_t{options.timeoutMs} * 1'000'000) {
        Transfer transfer;
        transfer.easy.reset(curl_easy_init());
        std::uint64_t sequence = 0;
        transfer.headers = requestHeaders("check", ++sequence);
        if (!transfer.easy || !transfer.headers || !configure(transfer, options, body)) return 1;
        curl_easy_setopt(transfer.easy.get(), CURLOPT_HTTPHEADER, transfer.headers.get());
        curl_easy_setopt(transfer.easy.get(), CURLOPT_TIMEOUT, 5L);
        const CURLcode result = curl_easy_perform(transfer.easy.get());
        long status = 0;
        long version = 0;
        curl_off_t uploaded = 0;
        curl_easy_getinfo(transfer.easy.get(), CURLINFO_RESPONSE_CODE, &status);
        curl_easy_getinfo(transfer.easy.get(), CURLINFO_HTTP_VERSION, &version);
        curl_easy_getinfo(transfer.easy.get(), CURLINFO_SIZE_UPLOAD_T, &uploaded);
        if (result == CURLE_OK && status == 200 && transfer.answer == serviceAnswer && version == CURL_HTTP_VERSION_2_0 &&
            static_cast<std::size_t>(uploaded) == body.size()) {
            std::printf("check body_bytes=%zu uploaded=%lld http_version=2 status=200 ms=%.1f\n", body.size(),
                        static_cast<long long>(uploaded), static_cast<double>(bench::nanosSince(start)) / 1e6);
            return 0;
        }
        lastError = std::string(curl_easy_strerror(result)) + ", HTTP " + std::to_string(status) + ", version code " +
                    std::to_string(version) + ", uploaded " + std::to_string(uploaded) + " of " +
                    std::to_string(body.size());
        if (result == CURLE_OPERATION_TIMEDOUT) break;  // the service stalled: retrying will not help
        ::usleep(50'000);
    }
    std::fprintf(stderr, "check: %s\n", lastError.c_str());
    return 1;
}

// ---- the client that goes through the daemon ---------------------------------------------

// One connection to the daemon and the cookies it is still owed.
struct DaemonConnection {
    int fd = -1;
    std::uint32_t index = 0;
    std::uint32_t inFlightTarget = 0;
    std::string out;
    std::size_t outOffset = 0;
    std::string in;
    std::size_t inOffset = 0;
    std::unordered_set<std::string> owed;

    DaemonConnection() = default;
    DaemonConnection(const DaemonConnection&) = delete;
    DaemonConnection& operator=(const DaemonConnection&) = delete;
    ~DaemonConnection() {
        if (fd >= 0) ::close(fd);
    }
};

class DaemonClient {
public:
    explicit DaemonClient(const Options& options)
        : options_(options), body_(makeBody(options.bodySize)), window_(options, options.daemonPid) {}

    int run() {
        if (!connectAll()) return 1;
        for (auto& connection : connections_) {
            for (std::uint32_t i = 0; i < connection->inFlightTarget; ++i) send(*connection);
        }
        while (owedInAll() > 0) {
            if (!pollOnce()) return 1;
            window_.advance();
            if (window_.stalled()) {
                std::fprintf(stderr, "daemon: no reply for %d ms\n", stallLimitMs);
                return 1;
            }
        }
        window_.print("daemon", "daemon", connectionsToService());
        return window_.errors() == 0 ? 0 : 1;
    }

private:
    bool connectAll() {
        const std::uint32_t count = (options_.concurrency + options_.perConnection - 1) / options_.perConnection;
        for (std::uint32_t i = 0; i < count; ++i) {
            auto connection = std::make_unique<DaemonConnection>();
            connection->index = i;
            connection->inFlightTarget = options_.concurrency / count + (i < options_.concurrency % count ? 1 : 0);
            connection->fd = bench::connectLoopback(options_.port);
            if (connection->fd < 0) {
                std::perror("daemon: connect");
                return false;
            }
            ::fcntl(connection->fd, F_SETFL, ::fcntl(connection->fd, F_GETFL) | O_NONBLOCK);
            connections_.push_back(std::move(connection));
        }
        return true;
    }

    void send(DaemonConnection& connection) {
        std::string cookie = bench::makeCookie(connection.index, ++sequence_, 0);
        // Written straight into the output buffer: the client's own copies share the CPU
        // with the daemon.
        const std::string head = std::string("{\"action\":\"cloudRequest\",\"path\":\"") + requestPath +
                                 "\",\"cookie\":\"" + cookie + "\",\"body\":";
        connection.out += bench::lengthPrefix(static_cast<std::uint32_t>(head.size() + body_.size() + 1));
        connection.out += head;
        connection.out += body_;
        connection.out += '}';
        connection.owed.insert(std::move(cookie));
        flush(connection);
    }

    bool flush(DaemonConnection& connection) {
        while (connection.outOffset < connection.out.size()) {
            const ssize_t n = ::send(connection.fd, connection.out.data() + connection.outOffset,
                                     connection.out.size() - connection.outOffset, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                std::perror("daemon: send");
                return false;
            }
            connection.outOffset += static_cast<std::size_t>(n);
        }
        if (connection.outOffset == connection.out.size()) {
            connection.out.clear();
            connection.outOffset = 0;
        }
        return true;
    }

    std::size_t owedInAll() const {
        std::size_t owed = 0;
        for (const auto& connection : connections_) owed += connection->owed.size();
        return owed;
    }

    bool pollOnce() {
        std::vector<pollfd> entries;
        for (const auto& connection : connections_) {
            const short events = static_cast<short>(POLLIN | (connection->out.empty() ? 0 : POLLOUT));
            entries.push_back({connection->fd, events, 0});
        }
        const int ready = ::poll(entries.data(), entries.size(), 100);
        if (ready < 0 && errno != EINTR) {
            std::perror("daemon: poll");
            return false;
        }
        for (std::size_t i = 0; i < entries.size() && ready > 0; ++i) {
            DaemonConnection& connection = *connections_[i];
            if ((entries[i].revents & POLLOUT) != 0 && !flush(connection)) return false;
            if ((entries[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !receive(connection)) return false;
        }
        return true;
    }

    bool receive(DaemonConnection& connection) {
        char chunk[65536];
        for (;;) {
            const ssize_t n = ::recv(connection.fd, chunk, sizeof chunk, 0);
            if (n == 0) {
                std::fprintf(stderr, "daemon: the daemon closed connection %u\n", connection.index);
                return false;
            }
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                std::perror("daemon: recv");
                return false;
            }
            connection.in.append(chunk, static_cast<std::size_t>(n));
        }
        while (connection.in.size() - connection.inOffset >= 4) {
            const std::uint32_t length = bench::readLength(connection.in.data() + connection.inOffset);
            if (connection.in.size() - connection.inOffset - 4 < length) break;
            const std::string_view reply(connection.in.data() + connection.inOffset + 4, length);
            connection.inOffset += 4 + length;
            take(connection, reply);
        }
        connection.in.erase(0, connection.inOffset);
        connection.inOffset = 0;
        return true;
    }

    // Checks one reply and, while the window lasts, sends the next request in its place.
    void take(DaemonConnection& connection, std::string_view reply) {
        static constexpr std::string_view okPrefix = "{\"status\":\"ok\",\"cookie\":\"";
        const std::string expectedAnswer = std::string("\"httpStatus\":200,") + "\"contentType\":\"application/json\"," +
                                           "\"response\":" + serviceAnswer + "}";
        std::string cookie;
        bool right = false;
        if (reply.substr(0, okPrefix.size()) == okPrefix) {
            const auto end = reply.find('"', okPrefix.size());
            if (end != std::string_view::npos) {
                cookie = std::string(reply.substr(okPrefix.size(), end - okPrefix.size()));
                right = reply.size() >= expectedAnswer.size() &&
                        reply.substr(reply.size() - expectedAnswer.size()) == expectedAnswer;
            }
        } else {
            // An error reply still names its cookie right after the status.
            const auto marker = reply.find("\"cookie\":\"");
            if (marker != std::string_view::npos) {
                const auto start = marker + 10;
                cookie = std::string(reply.substr(start, reply.find('"', start) - start));
            }
        }
        if (connection.owed.erase(cookie) == 0) {
            std::fprintf(stderr, "daemon: a reply names no cookie owed on connection %u: %.200s\n", connection.index,
                         std::string(reply).c_str());
            window_.failed();
            return;
        }
        if (right) {
            window_.completed();
        } else {
            if (window_.errors() < 5) std::fprintf(stderr, "daemon: %.300s\n", std::string(reply).c_str());
            window_.failed();
        }
        if (window_.sending()) send(connection);
    }

    int connectionsToService() const {
        return options_.servicePort > 0 ? connectionsTo(options_.daemonPid, options_.servicePort) : -1;
    }

    const Options& options_;
    const std::string body_;
    Window window_;
    std::vector<std::unique_ptr<DaemonConnection>> connections_;
    std::uint64_t sequence_ = 0;
};

Options parse(int argc, char** argv) {
    if (argc < 2) usage(argv[0]);
    Options options;
    options.mode = argv[1];
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) usage(argv[0]);
        const char* value = argv[++i];
        if (arg == "--url") options.url = value;
        else if (arg == "--ca") options.caFile = value;
        else if (arg == "--token") options.token = value;
        else if (arg == "--port") options.port = std::atoi(value);
        else if (arg == "--daemon-pid") options.daemonPid = std::atoi(value);
        else if (arg == "--service-pid") options.servicePid = std::atoi(value);
        else if (arg == "--service-port") options.servicePort = std::atoi(value);
        else if (arg == "--concurrency") options.concurrency = static_cast<std::uint32_t>(std::atol(value));
        else if (arg == "--per-connection") options.perConnection = static_cast<std::uint32_t>(std::atol(value));
        else if (arg == "--body-size") options.bodySize = std::strtoull(value, nullptr, 10);
        else if (arg == "--seconds") options.seconds = std::atof(value);
        else if (arg == "--warmup-ms") options.warmupMs = std::atoi(value);
        else if (arg == "--timeout-ms") options.timeoutMs = std::atoi(value);
        else if (arg == "--fresh-handles") options.freshHandles = std::string(value) == "on";
        else usage(argv[0]);
    }
    const bool sizes = options.bodySize >= 12 && options.bodySize <= 8u * 1024u * 1024u;
    const bool counts = options.concurrency >= 1 && options.concurrency <= 1024 && options.perConnection >= 1 &&
                        options.perConnection <= 64;
    const bool times = options.seconds > 0 && options.seconds <= 3600 && options.warmupMs >= 0;
    if (!sizes || !counts || !times) usage(argv[0]);
    if ((options.mode == "check" || options.mode == "direct") && (options.url.empty() || options.caFile.empty())) {
        usage(argv[0]);
    }
    if (options.mode == "direct" && options.token.empty()) usage(argv[0]);
    if (options.mode == "daemon" && (options.port <= 0 || options.daemonPid <= 0)) usage(argv[0]);
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    if (options.mode == "daemon") {
        return DaemonClient(options).run();
    }
    if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) {
        std::fprintf(stderr, "libcurl did not initialise\n");
        return 1;
    }
    int status = 2;
    if (options.mode == "check") {
        status = runCheck(options);
    } else if (options.mode == "direct") {
        status = runDirect(options);
    } else {
        usage(argv[0]);
    }
    curl_global_cleanup();
    return status;
}
