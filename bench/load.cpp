// kobu-bench-load: closed-loop load on a server speaking the daemon's protocol.
//
// N clients, each with its own connection, send {"action":"checkCookie","cookie":...}
// with a cookie unique in the run, keep K requests outstanding (K = 1: one at a time),
// and check every reply byte for byte against {"status":"ok","cookie":"<cookie>"}, in
// order. Up to 32 clients run one thread each with blocking sockets; more clients are
// driven by one epoll thread (--mode forces either).
//
//   kobu-bench-load --port P [--clients N] [--pipeline K] [--seconds S [--warmup-ms W]]
//                   [--count M] [--cookie-size B] [--mode auto|threads|epoll]
//   kobu-bench-load --port P --burst F [--cookie-size B]
//
// --seconds: every client runs for W ms unmeasured, then S seconds measured (replies
// arriving in that window count). --count: M round trips in all, shared by the clients,
// measured from the first send to the last reply. Prints one line of key=value pairs.
//
// --burst F: one connection; F request frames are built in memory and written with one
// blocking write while another thread reads and checks the F replies. Prints the time
// from the write to the last reply and the cost per frame.
//
// Every run is bounded: a reply that takes longer than --reply-timeout-ms (default
// 10000) ends the client with an error. The exit status is 0 only when every reply
// arrived and was right.

#include "BenchSupport.h"

#include <fcntl.h>
#include <sys/epoll.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using bench::Clock;

// Settings for both run kinds, filled by main from flag and value pairs. A nonzero burst selects
// the burst run. Otherwise exactly one of seconds and count is set: seconds gives a timed run and
// count gives a fixed number of round trips.
struct Options {
    int port = 0;
    std::uint32_t clients = 1;
    std::uint32_t pipeline = 1;
    double seconds = 0;
    int warmupMs = 300;
    std::uint64_t count = 0;
    std::size_t cookieSize = 0;
    std::string mode = "auto";
    std::uint64_t burst = 0;
    int replyTimeoutMs = 10000;
};

// One request still owed a reply. The sequence rebuilds the expected cookie, and sentAt is the
// start of its latency. Requests are pushed in send order and popped from the front, because
// replies must arrive in that same order.
struct Pending {
    std::uint64_t sequence;
    Clock::time_point sentAt;
};

// Error state shared by every client thread and by the burst reader. The mutex guards only
// firstError; errorCount is atomic, so counting needs no lock.
std::mutex errorMutex;
std::string firstError;
std::atomic<std::uint64_t> errorCount{0};

// Every error is counted, but only the text of the first one is kept for the final message on
// stderr.
void reportError(const std::string& text) {
    errorCount.fetch_add(1);
    std::lock_guard<std::mutex> guard(errorMutex);
    if (firstError.empty()) {
        firstError = text;
    }
}

// The run's clock: when sending stops and which replies are measured.
struct Schedule {
    // start is taken after all connections are open, so connecting is not timed. In a count run,
    // seconds is 0 and measureFrom equals start, so measureUntil equals measureFrom; byCount is
    // checked first wherever the window matters.
    Clock::time_point start;
    Clock::time_point measureFrom;
    Clock::time_point measureUntil;  // duration runs
    bool byCount = false;
};

// Per-connection state used by either driver, one thread per Client. It keeps references to the
// Options and Schedule, which runLoad holds alive until every client has finished.
class Client {
public:
    Client(std::uint32_t index, int fd, const Options& options, const Schedule& schedule, std::uint64_t quota)
        : index(index), fd(fd), options(options), schedule(schedule), quota(quota) {}

    const std::uint32_t index;
    const int fd;
    // One entry per measured reply; runLoad merges them across clients and sorts them for the
    // percentiles.
    std::vector<std::int64_t> latencies;  // nanoseconds, measured replies only
    std::uint64_t measured = 0;
    Clock::time_point lastReply{};
    bool failed = false;

    // Duration runs send from the warmup onward and stop sending at measureUntil. Replies to
    // requests already sent are still awaited and checked, but any that arrive after the window
    // are not counted.
    bool mayStartAnother(Clock::time_point now) const {
        if (failed) return false;
        if (schedule.byCount) return sent < quota;
        return now < schedule.measureUntil;
    }

    // Queues requests until K are outstanding or the run says stop.
    void topUp() {
        // Every request queued in one call shares this send time, so a batch's latencies are
        // measured from the same instant.
        const auto now = Clock::now();
        while (pending.size() < options.pipeline && mayStartAnother(now)) {
            // The client index and its running sequence make each cookie unique in the run. For
            // example, with pipeline 4 and 1 pending, sequences sent, sent+1 and sent+2 are
            // appended.
            bench::appendRequestFrame(out, bench::makeCookie(index, sent, options.cookieSize));
            pending.push_back({sent, now});
            ++sent;
        }
    }

    // True when no reply is owed and nothing is left unsent; the epoll driver then drops the
    // client.
    bool idle() const { return pending.empty() && out.size() == outOffset; }
    bool hasOutput() const { return out.size() > outOffset; }
    std::size_t outstanding() const { return pending.size(); }

    // Non-blocking write of what is queued; false on a broken connection.
    bool flushSome() {
        // Writes until the socket would block. A partial send advances outOffset, and EAGAIN keeps
        // the rest queued for the next EPOLLOUT. MSG_NOSIGNAL turns a closed peer into an error
        // instead of SIGPIPE.
        while (outOffset < out.size()) {
            const ssize_t n = ::send(fd, out.data() + outOffset, out.size() - outOffset, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN) return true;
                fail("send failed: " + std::string(std::strerror(errno)));
                return false;
            }
            outOffset += static_cast<std::size_t>(n);
        }
        // The buffer is emptied only once everything was sent, so appendRequestFrame never has to
        // grow past the sent prefix for long.
        out.clear();
        outOffset = 0;
        return true;
    }

    // Used by the blocking driver: sendAll writes the whole queued tail before the client waits
    // for replies.
    bool flushBlocking() {
        if (!bench::sendAll(fd, out.data() + outOffset, out.size() - outOffset)) {
            fail("send failed: " + std::string(std::strerror(errno)));
            return false;
        }
        out.clear();
        outOffset = 0;
        return true;
    }

    // Takes received bytes; checks every complete reply. False once the client failed.
    bool takeBytes(const char* data, std::size_t size) {
        // Bytes are appended and parsed as frames with a 4-byte length prefix; a partial frame
        // stays buffered for the next call. For example, 3 available bytes wait, and a length of
        // 40 with 30 bytes after the prefix also waits.
        in.append(data, size);
        const auto now = Clock::now();
        for (;;) {
            const std::size_t available = in.size() - inOffset;
            if (available < 4) break;
            const std::uint32_t length = bench::readLength(in.data() + inOffset);
            // available is at least 4 here, so the subtraction cannot wrap.
            if (available - 4 < length) break;
            // More replies than requests sent means the stream cannot be matched to requests any
            // more.
            if (pending.empty()) {
                fail("a reply nobody asked for");
                return false;
            }
            const Pending request = pending.front();
            pending.pop_front();
            const std::string expected =
                bench::expectedReply(bench::makeCookie(index, request.sequence, options.cookieSize));
            // The reply must equal the expected text byte for byte; on a mismatch, up to 120 bytes
            // of what came are shown.
            if (length != expected.size() || std::memcmp(in.data() + inOffset + 4, expected.data(), length) != 0) {
                std::string got(in.data() + inOffset + 4, std::min<std::size_t>(length, 120));
                fail("wrong reply for request " + std::to_string(request.sequence) + ": " + got);
                return false;
            }
            inOffset += 4 + length;
            // All replies in one call share the arrival time taken above. In a duration run, a
            // reply counts only if it lands in [measureFrom, measureUntil).
            const bool counted =
                schedule.byCount || (now >= schedule.measureFrom && now < schedule.measureUntil);
            if (counted) {
                ++measured;
                latencies.push_back(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(now - request.sentAt).count());
                lastReply = now;
            }
        }
        // Consumed frames are dropped, so `in` holds at most one partial frame between calls.
        if (inOffset == in.size()) {
            in.clear();
        } else if (inOffset > 0) {
            in.erase(0, inOffset);
        }
        inOffset = 0;
        return true;
    }

    // Only a client's first failure is reported; later calls do nothing.
    void fail(const std::string& text) {
        if (failed) return;
        failed = true;
        reportError("client " + std::to_string(index) + ": " + text);
    }

    // Replies still owed when the client gives up count as errors.
    void abandon(const char* why) {
        // Ending with nothing owed is not an error; replies still owed make the client fail once.
        if (!pending.empty() && !failed) {
            fail(std::string(why) + " with " + std::to_string(pending.size()) + " replies outstanding");
        }
    }

private:
    const Options& options;
    const Schedule& schedule;
    const std::uint64_t quota;
    std::uint64_t sent = 0;
    std::deque<Pending> pending;
    std::string in;
    std::size_t inOffset = 0;
    std::string out;
    std::size_t outOffset = 0;
};

// The loop tops up, writes everything, and returns once nothing is outstanding, meaning the run is
// over and every reply arrived. Otherwise it blocks in recv. Once the receive timeout passes, recv
// returns an error and the client is abandoned as having had no reply in time.
void runBlockingClient(Client& client, const Options& options) {
    bench::setReceiveTimeoutMs(client.fd, options.replyTimeoutMs);
    std::vector<char> buffer(256 * 1024);
    for (;;) {
        client.topUp();
        if (client.hasOutput() && !client.flushBlocking()) return;
        if (client.outstanding() == 0) return;
        const ssize_t n = ::recv(client.fd, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            client.abandon(n == 0 ? "connection closed" : "no reply in time");
            return;
        }
        if (!client.takeBytes(buffer.data(), static_cast<std::size_t>(n))) return;
    }
}

// Drives many clients from one thread. The sockets are made non-blocking, registered with their
// index as event data, and sent their first requests before the loop starts.
void runEpollClients(std::vector<std::unique_ptr<Client>>& clients, const Options& options,
                     const Schedule& schedule) {
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    // The events currently registered per client, so EPOLL_CTL_MOD is called only when they
    // change.
    std::vector<std::uint32_t> interest(clients.size(), EPOLLIN);
    std::size_t active = 0;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        Client& client = *clients[i];
        ::fcntl(client.fd, F_SETFL, ::fcntl(client.fd, F_GETFL) | O_NONBLOCK);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = i;
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, client.fd, &event);
        client.topUp();
        client.flushSome();
        // active counts the clients that still have work; the loop ends when it reaches zero.
        if (!client.idle() && !client.failed) ++active;
    }
    std::vector<bool> finished(clients.size(), false);
    // Removing a client is idempotent, so active drops exactly once per client.
    auto finish = [&](std::size_t i) {
        if (!finished[i]) {
            finished[i] = true;
            --active;
            ::epoll_ctl(epoll, EPOLL_CTL_DEL, clients[i]->fd, nullptr);
        }
    };
    std::vector<char> buffer(256 * 1024);
    // epoll_wait needs room for at least one event.
    std::vector<epoll_event> events(std::max<std::size_t>(clients.size(), 1));
    Clock::time_point lastProgress = Clock::now();
    while (active > 0) {
        // The 100 ms timeout lets the stall check below run even when no socket becomes ready.
        const int ready = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 100);
        if (ready < 0 && errno != EINTR) {
            reportError(std::string("epoll_wait: ") + std::strerror(errno));
            break;
        }
        const auto now = Clock::now();
        if (ready > 0) lastProgress = now;
        // One timer covers all clients: if no event at all arrives for replyTimeoutMs, every
        // unfinished client is abandoned and the loop stops.
        if (now - lastProgress > std::chrono::milliseconds(options.replyTimeoutMs)) {
            for (std::size_t i = 0; i < clients.size(); ++i) {
                if (!finished[i]) clients[i]->abandon("no reply in time");
            }
            break;
        }
        for (int e = 0; e < ready; ++e) {
            const std::size_t i = events[e].data.u64;
            if (finished[i]) continue;
            Client& client = *clients[i];
            // On hangup or error, recv itself reports 0 or a failure, which the next lines handle.
            if (events[e].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
                const ssize_t n = ::recv(client.fd, buffer.data(), buffer.size(), 0);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                    client.abandon(n == 0 ? "connection closed" : "receive failed");
                    // A client that owed replies is now failed and is dropped. One that owed
                    // nothing and has nothing unsent is idle and is dropped too.
                    if (client.idle() || client.failed) {
                        finish(i);
                        continue;
                    }
                }
                if (n > 0 && !client.takeBytes(buffer.data(), static_cast<std::size_t>(n))) {
                    finish(i);
                    continue;
                }
            }
            // Refilling after each read keeps K requests outstanding as replies drain.
            client.topUp();
            if (client.hasOutput() && !client.flushSome()) {
                finish(i);
                continue;
            }
            if (client.idle()) {
                finish(i);
                continue;
            }
            // EPOLLOUT is asked for only while bytes are unsent. Because epoll is level-triggered
            // by default, leaving it on would wake the loop at once on every call.
            const std::uint32_t wanted = EPOLLIN | (client.hasOutput() ? EPOLLOUT : 0u);
            if (wanted != interest[i]) {
                interest[i] = wanted;
                epoll_event event{};
                event.events = wanted;
                event.data.u64 = i;
                ::epoll_ctl(epoll, EPOLL_CTL_MOD, client.fd, &event);
            }
        }
    }
    ::close(epoll);
    (void)schedule;
}

double percentile(const std::vector<std::int64_t>& sorted, double fraction) {
    if (sorted.empty()) return 0;
    const auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
    return static_cast<double>(sorted[std::min(sorted.size() - 1, rank > 0 ? rank - 1 : 0)]);
}

// In auto mode, up to 32 clients run one blocking thread each and more run on epoll. Every
// connection is opened before the schedule starts; if one fails, those already opened are closed.
int runLoad(const Options& options) {
    const bool threaded = options.mode == "threads" || (options.mode == "auto" && options.clients <= 32);
    std::vector<std::unique_ptr<Client>> clients;
    Schedule schedule;
    schedule.byCount = options.count > 0;
    std::vector<int> fds;
    for (std::uint32_t i = 0; i < options.clients; ++i) {
        const int fd = bench::connectLoopback(options.port);
        if (fd < 0) {
            std::fprintf(stderr, "kobu-bench-load: connect to 127.0.0.1:%d failed: %s\n", options.port,
                         std::strerror(errno));
            for (int open : fds) ::close(open);
            return 1;
        }
        fds.push_back(fd);
    }
    schedule.start = Clock::now();
    // A count run measures from the first send, with no warmup.
    schedule.measureFrom = schedule.byCount ? schedule.start : schedule.start + std::chrono::milliseconds(options.warmupMs);
    schedule.measureUntil =
        schedule.measureFrom + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
    for (std::uint32_t i = 0; i < options.clients; ++i) {
        std::uint64_t quota = 0;
        if (schedule.byCount) {
            // The count is split as evenly as possible. For example, count 10 over 4 clients gives
            // 10/4=2 each plus 1 for clients 0 and 1, so 3,3,2,2 adds up to 10.
            quota = options.count / options.clients + (i < options.count % options.clients ? 1 : 0);
        }
        clients.push_back(std::make_unique<Client>(i, fds[i], options, schedule, quota));
    }
    if (threaded) {
        std::vector<std::thread> threads;
        threads.reserve(clients.size());
        for (auto& client : clients) {
            // Each thread owns one Client, so threads share only the error state.
            threads.emplace_back(runBlockingClient, std::ref(*client), std::cref(options));
        }
        for (auto& thread : threads) thread.join();
    } else {
        runEpollClients(clients, options, schedule);
    }
    const auto end = Clock::now();
    std::vector<std::int64_t> latencies;
    std::uint64_t measured = 0;
    // Starting at schedule.start makes the elapsed time 0 when no reply was measured, and the rate
    // is then reported as 0.
    Clock::time_point lastReply = schedule.start;
    for (auto& client : clients) {
        measured += client->measured;
        latencies.insert(latencies.end(), client->latencies.begin(), client->latencies.end());
        lastReply = std::max(lastReply, client->lastReply);
        ::close(client->fd);
    }
    (void)end;
    std::sort(latencies.begin(), latencies.end());
    // A count run is timed from start to the latest measured reply. A duration run uses the
    // nominal seconds rather than the wall time.
    const double elapsed = schedule.byCount ? std::chrono::duration<double>(lastReply - schedule.start).count()
                                            : options.seconds;
    const double rate = elapsed > 0 ? static_cast<double>(measured) / elapsed : 0;
    std::printf(
        "clients=%u pipeline=%u mode=%s cookie_bytes=%zu seconds=%.3f roundtrips=%llu rps=%.1f p50_us=%.1f "
        "p99_us=%.1f max_us=%.1f errors=%llu\n",
        options.clients, options.pipeline, threaded ? "threads" : "epoll", options.cookieSize, elapsed,
        static_cast<unsigned long long>(measured), rate, percentile(latencies, 0.50) / 1000.0,
        percentile(latencies, 0.99) / 1000.0, latencies.empty() ? 0.0 : static_cast<double>(latencies.back()) / 1000.0,
        static_cast<unsigned long long>(errorCount.load()));
    if (errorCount.load() > 0) {
        std::fprintf(stderr, "kobu-bench-load: %llu error(s); first: %s\n",
                     static_cast<unsigned long long>(errorCount.load()), firstError.c_str());
        return 1;
    }
    // A duration run fails if it measured no round trip at all; a count run fails unless it
    // measured all of them.
    const std::uint64_t wanted = schedule.byCount ? options.count : 1;
    if (measured < wanted) {
        std::fprintf(stderr, "kobu-bench-load: only %llu round trips measured\n",
                     static_cast<unsigned long long>(measured));
        return 1;
    }
    return 0;
}

// F frames in one write on one connection; a second thread reads and checks the replies.
int runBurst(const Options& options) {
    // The burst uses one connection and one cookie sequence: client index 0, sequence 0 to F-1.
    const int fd = bench::connectLoopback(options.port);
    if (fd < 0) {
        std::fprintf(stderr, "kobu-bench-load: connect to 127.0.0.1:%d failed: %s\n", options.port,
                     std::strerror(errno));
        return 1;
    }
    std::string frames;
    frames.reserve(options.burst * (48 + options.cookieSize + 16));
    for (std::uint64_t i = 0; i < options.burst; ++i) {
        bench::appendRequestFrame(frames, bench::makeCookie(0, i, options.cookieSize));
    }
    bench::setReceiveTimeoutMs(fd, options.replyTimeoutMs);
    std::uint64_t replies = 0;
    Clock::time_point lastReply{};
    // The reader starts before the write so replies are drained while the single large send is
    // still under way. Otherwise both directions' socket buffers could fill, with neither side
    // reading.
    std::thread reader([&] {
        std::string in;
        std::size_t offset = 0;
        std::vector<char> buffer(256 * 1024);
        // Replies are checked in order against the cookie for the same sequence the frame was
        // built with. replies doubles as that sequence.
        while (replies < options.burst) {
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                reportError(std::string(n == 0 ? "connection closed" : "no reply in time") + " after " +
                            std::to_string(replies) + " replies");
                return;
            }
            in.append(buffer.data(), static_cast<std::size_t>(n));
            for (;;) {
                const std::size_t available = in.size() - offset;
                if (available < 4) break;
                const std::uint32_t length = bench::readLength(in.data() + offset);
                if (available - 4 < length) break;
                const std::string expected = bench::expectedReply(bench::makeCookie(0, replies, options.cookieSize));
                if (length != expected.size() || std::memcmp(in.data() + offset + 4, expected.data(), length) != 0) {
                    reportError("wrong reply for frame " + std::to_string(replies));
                    return;
                }
                offset += 4 + length;
                ++replies;
            }
            in.erase(0, offset);
            offset = 0;
        }
        // Set only when all F replies arrived; an error returns earlier and leaves it at its
        // initial value.
        lastReply = Clock::now();
    });
    const auto start = Clock::now();
    std::size_t writeCalls = 0;
    std::size_t written = 0;
    // A blocking send may still write only part of the buffer, so the loop continues. write_calls
    // reports how many calls the whole burst needed.
    while (written < frames.size()) {
        const ssize_t n = ::send(fd, frames.data() + written, frames.size() - written, MSG_NOSIGNAL);
        ++writeCalls;
        if (n < 0) {
            if (errno == EINTR) continue;
            reportError(std::string("write failed: ") + std::strerror(errno));
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    const auto writeDone = Clock::now();
    reader.join();
    ::close(fd);
    // Measured from just before the first send to the last reply, so it covers both writing and
    // answering.
    const double total = std::chrono::duration<double>(lastReply - start).count();
    std::printf(
        "frames=%llu bytes=%zu write_calls=%zu write_ms=%.1f total_ms=%.1f ns_per_frame=%.1f replies=%llu "
        "errors=%llu\n",
        static_cast<unsigned long long>(options.burst), frames.size(), writeCalls,
        std::chrono::duration<double, std::milli>(writeDone - start).count(), total * 1000.0,
        replies == options.burst ? total * 1e9 / static_cast<double>(options.burst) : 0.0,
        static_cast<unsigned long long>(replies), static_cast<unsigned long long>(errorCount.load()));
    if (errorCount.load() > 0) {
        std::fprintf(stderr, "kobu-bench-load: %s\n", firstError.c_str());
        return 1;
    }
    return 0;
}

// Exits with status 2, kept apart from the status 1 that runs return on failure.
[[noreturn]] void usage(const char* program) {
    std::fprintf(stderr,
                 "usage: %s --port P [--clients N] [--pipeline K] [--seconds S] [--warmup-ms W] [--count M]\n"
                 "          [--cookie-size B] [--mode auto|threads|epoll] [--reply-timeout-ms T]\n"
                 "       %s --port P --burst F [--cookie-size B] [--reply-timeout-ms T]\n",
                 program, program);
    std::exit(2);
}

}  // namespace

// Every flag takes the following argument as its value; a flag left without one prints usage.
// Numbers are read with atoi, atol, atof or strtoull, so text that is not a number parses as 0 and
// is left to the checks below.
int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) usage(argv[0]);
        const char* value = argv[++i];
        if (arg == "--port") options.port = std::atoi(value);
        else if (arg == "--clients") options.clients = static_cast<std::uint32_t>(std::atol(value));
        else if (arg == "--pipeline") options.pipeline = static_cast<std::uint32_t>(std::atol(value));
        else if (arg == "--seconds") options.seconds = std::atof(value);
        else if (arg == "--warmup-ms") options.warmupMs = std::atoi(value);
        else if (arg == "--count") options.count = std::strtoull(value, nullptr, 10);
        else if (arg == "--cookie-size") options.cookieSize = std::strtoull(value, nullptr, 10);
        else if (arg == "--mode") options.mode = value;
        else if (arg == "--burst") options.burst = std::strtoull(value, nullptr, 10);
        else if (arg == "--reply-timeout-ms") options.replyTimeoutMs = std::atoi(value);
        else usage(argv[0]);
    }
    const bool modeKnown = options.mode == "auto" || options.mode == "threads" || options.mode == "epoll";
    // These checks apply to both run kinds; the cookie size is capped at 15 MiB.
    if (options.port <= 0 || options.port > 65535 || !modeKnown || options.replyTimeoutMs <= 0 ||
        options.warmupMs < 0 || options.cookieSize > 15u * 1024u * 1024u) {
        usage(argv[0]);
    }
    // A burst run uses only port, cookie size and reply timeout, and allows at most 5,000,000
    // frames.
    if (options.burst > 0) {
        if (options.burst > 5'000'000) usage(argv[0]);
        return runBurst(options);
    }
    // Exactly one bound is allowed: setting both --seconds and --count, or neither, prints usage.
    const bool oneBound = (options.seconds > 0) != (options.count > 0);
    if (!oneBound || options.seconds > 3600 || options.clients < 1 || options.clients > 1000 ||
        options.pipeline < 1 || options.pipeline > 1000) {
        usage(argv[0]);
    }
    return runLoad(options);
}
