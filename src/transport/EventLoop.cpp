// The event loop's pass: the readiness wait, reading, cutting messages and handing them
// over. Accepting and dropping connections are in LoopConnections.cpp, the rules that
// pause and drop them in ConnectionRules.cpp, all writing in Outbox.cpp.

#include "logging/Logger.h"
#include "platform/Memory.h"
#include "platform/Process.h"
#include "transport/ClientConnection.h"
#include "transport/LoopKeys.h"
#include "transport/EventLoop.h"
#include "transport/SocketSetup.h"
#include "util/TestTimeLimits.h"
#include "util/Environment.h"

#include <algorithm>
#include <thread>

namespace kobu {

using namespace loopkeys;

namespace {

constexpr int PollTimeoutMilliseconds = 1000;
// A half-closed client is closed once everything it is owed has gone out; the loop looks
// again this often, since the last reply may leave from the answering thread.
constexpr int HalfClosedCheckMilliseconds = 50;
// Receives of 1400 bytes one call may make: a pass's share of one connection.
constexpr std::size_t ChunksPerRead = 46;
// What the loop writes to one client per wake-up, so a fast reader cannot starve the rest.
constexpr std::size_t LoopWriteLimit = 256u * 1024u;

// The log (and its rotation), the HTTP transport's connections, the listener, the
// wake-up pair and the standard streams need descriptors of their own; the HTTP transport
// the more, the more the daemon serves.
std::size_t capBelowDescriptorLimit(std::uint64_t limit) {
    if (limit == 0) {
        return 0;
    }
    const std::uint64_t reserve = 32 + limit / 8;
    return limit > reserve ? static_cast<std::size_t>(std::min<std::uint64_t>(limit - reserve, SIZE_MAX)) : 1;
}

int millisecondsUntil(SteadyClock::time_point deadline, SteadyClock::time_point now) {
    if (deadline <= now) {
        return 0;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    return static_cast<int>(std::min<std::int64_t>(left, PollTimeoutMilliseconds));
}

}  // namespace

EventLoop::EventLoop(Listener& listener, AnswerQueue& answers, OutboxTotals& totals, ChangeSignal& changes)
    : listener_(listener),
      answers_(answers),
      totals_(totals),
      changes_(changes),
      stalledWriterMilliseconds_(static_cast<int>(
          limitUnlessTest(testTimeLimits.stall, std::chrono::milliseconds(StalledWriterMilliseconds)).count())),
      idleForRoom_(limitUnlessTest(testTimeLimits.roomIdle, std::chrono::seconds(IdleForRoomSeconds))) {}

EventLoop::~EventLoop() {
    stop();
    for (const platform::Socket wake : {wakeReadEnd_, wakeWriteEnd_}) {
        if (wake != platform::InvalidSocket) {
            platform::closeSocket(wake);
        }
    }
}

bool EventLoop::makeWakeups() {
    return wakeReadEnd_ != platform::InvalidSocket || platform::createWakeupPair(wakeReadEnd_, wakeWriteEnd_);
}

void EventLoop::start() {
    connectionCap_ = capBelowDescriptorLimit(platform::openFileLimit());
    if (connectionCap_ > 0) {
        logMessage(LogLevel::Debug, "daemonInit", -1, "TcpConnection::daemonInit: at most", connectionCap_,
                   "connections");
    }
    listenerCloseRequested_.store(false);
    readingStopped_.store(false);
    running_.store(true);
    thread_ = std::thread(&EventLoop::serverEventLoop, this);
}

// The wake-up ends the loop's wait, so the join does not wait out its time-out.
void EventLoop::stop() {
    running_.store(false);
    if (wakeWriteEnd_ != platform::InvalidSocket) {
        wake();
    }
    if (thread_.joinable()) {
        thread_.join();
    }
}

void EventLoop::requestListenerClose() {
    listenerCloseRequested_.store(true);
    wake();
}

void EventLoop::stopReading() {
    readingStopped_.store(true);
    wake();
}

void EventLoop::serverEventLoop() {
    totals_.loopThread.store(std::this_thread::get_id());
    logEntry("serverEventLoop");
    logMessage(LogLevel::Debug, "serverEventLoop", -1,
               "TcpConnection::serverEventLoop: Starting KOBU Daemon TCP event loop");
    if (!startWaiting()) {
        logMessage(LogLevel::Error, "serverEventLoop", -1, "[KOBU2099]: Poll failed:", lastSocketErrorText());
        endAfterPollFailure();
    }
    while (running_.load()) {
        const int timeout = preparePass();
        const int ready = poller_->wait(readyEvents_, timeout);
        passTime_ = SteadyClock::now();
        if (!running_.load()) {
            break;
        }
        if (ready < 0) {
            if (platform::lastSocketError() == platform::SocketError::Interrupted) {
                continue;  // a signal, not a broken wait
            }
            logMessage(LogLevel::Error, "serverEventLoop", -1, "[KOBU2099]: Poll failed:", lastSocketErrorText());
            endAfterPollFailure();
            break;
        }
        if (ready > 0) {
            handleReadyEntries();
        }
        // Everything cut in the pass reaches the answering thread under one lock, with one
        // wake-up when it sleeps. Handing over every few dozen messages within a pass was
        // measured and left out: the answering thread then flushes its replies before each
        // small batch, and a burst of pipelined frames cost half as much again.
        answers_.handOver(cutBatch_);
        removeDroppedClients();
        if (largeBufferReleased_) {
            largeBufferReleased_ = false;
            platform::releaseFreedMemory();
        }
    }
    finishWaiting();
    totals_.loopThread.store(std::thread::id());
    logMessage(LogLevel::Debug, "serverEventLoop", -1,
               "TcpConnection::serverEventLoop: Exiting KOBU Daemon TCP event loop");
}

bool EventLoop::startWaiting() {
    poller_ = std::make_unique<platform::Poller>();
    readScratch_.resize(std::min(ChunksPerRead, platform::chunksPerReceiveCall()) * framing::ReadChunkSize);
    readingStoppedSeen_ = false;
    listenerRestingUntil_.reset();
    {
        // Named after an earlier loop ended: those records are closed already.
        std::lock_guard<std::mutex> guard(attentionMutex_);
        attention_.clear();
    }
    if (!poller_->valid() || !poller_->add(wakeReadEnd_, platform::PollIn, WakeKey)) {
        return false;
    }
    // Under the lock that other threads close the listener with.
    std::lock_guard<std::mutex> guard(clientsMutex_);
    const platform::Socket listener = listener_.socket();
    return listener == platform::InvalidSocket || poller_->add(listener, platform::PollIn, ListenerKey);
}

// The records stay in `clients` for daemonDeinit; only the loop's own view of them goes.
void EventLoop::finishWaiting() {
    for (auto& [key, client] : registeredClients_) {
        client->registered = false;
        client->interest = 0;
    }
    registeredClients_.clear();
    for (const ClientPtr& client : budgetQueue_) {
        client->waitingForBudget = false;
    }
    budgetQueue_.clear();
    touched_.clear();
    watched_.clear();
    stillWatched_.clear();
    readyEvents_.clear();
    droppedThisPass_.clear();
    {
        std::lock_guard<std::mutex> guard(attentionMutex_);
        attention_.clear();
    }
    poller_.reset();
}

// A loop that can no longer wait serves nobody: it stops the transport, so the answering
// thread ends the daemon and a new one can take the port.
void EventLoop::endAfterPollFailure() {
    running_.store(false);
    listener_.closeServerSocket();
    changes_.announce();
    answers_.wakeForEnd();
}

// Looks at the connections that may need a change before the wait: those served or
// accepted in the last pass, those other threads named, and those with a deadline or a
// pending state; all of them only when a daemon-wide condition changed. Their entries in
// the interest set follow the records, so input is asked for only while the connection
// is under its bounds and output only while replies wait for the socket to drain. The
// wait lasts no longer than the nearest deadline.
int EventLoop::preparePass() {
    requireLoopThread();
    ++passNumber_;
    const auto now = SteadyClock::now();
    passTime_ = now;
    nextWake_ = now + std::chrono::milliseconds(PollTimeoutMilliseconds);
    if (listenerCloseRequested_.load() && listener_.isOpen()) {
        std::lock_guard<std::mutex> guard(clientsMutex_);
        closeListenerInLoop();
    }
    resumeListener(now);
    takeAttention();
    grantWaitingFrames(now);
    const bool stoppedNow = readingStopped_.load() != readingStoppedSeen_;
    if (updateTotalPause() || stoppedNow) {
        readingStoppedSeen_ = readingStopped_.load();
        touched_.insert(touched_.end(), clients_.begin(), clients_.end());
    }
    // In the order of acceptance, as the poll set was built, so connections waiting for
    // the frame budget get it in the same order as before.
    touched_.insert(touched_.end(), watched_.begin(), watched_.end());
    std::sort(touched_.begin(), touched_.end(),
              [](const ClientPtr& a, const ClientPtr& b) { return a->serial < b->serial; });
    stillWatched_.clear();
    for (const ClientPtr& client : touched_) {
        refreshClient(client, now);
    }
    touched_.clear();
    watched_.swap(stillWatched_);
    return millisecondsUntil(nextWake_, now);
}

void EventLoop::takeAttention() {
    std::lock_guard<std::mutex> guard(attentionMutex_);
    std::move(attention_.begin(), attention_.end(), std::back_inserter(touched_));
    attention_.clear();
}

void EventLoop::wakeFor(const ClientPtr& client) {
    {
        std::lock_guard<std::mutex> guard(attentionMutex_);
        attention_.push_back(client);
    }
    wake();
}

// One connection's step of the pass, in order: does it go, has its reader stalled, may it
// be read, are its frame's deadlines kept, what does it wait for. One that keeps a deadline
// or a pending state stays watched.
void EventLoop::refreshClient(const ClientPtr& client, SteadyTime now) {
    if (client->closed() || client->refreshedInPass == passNumber_) {
        return;
    }
    client->refreshedInPass = passNumber_;
    if (droppedAsFinished(client, now) || droppedAsStalledReader(client, now)) {
        return;
    }
    updateReadPause(*client, now);
    const bool reading = !client->inputEnded() && !client->readPaused && !totalPaused_ &&
                         !readingStopped_.load() && reserveFrame(client);
    if (droppedForSlowFrame(client, reading, now)) {
        return;
    }
    if (client->inputEnded()) {
        wakeBy(now + std::chrono::milliseconds(HalfClosedCheckMilliseconds));
    }
    const bool linesLeftOut = reportLeftOutLines(*client, now);
    setInterest(client, static_cast<std::int16_t>((reading ? platform::PollIn : 0) |
                                                  (client->outbox.writeArmed() ? platform::PollOut : 0)));
    if (client->dropped()) {
        return;
    }
    // A paused or budget-starved connection is looked at again each pass, as the bounds
    // it waits for are freed by other connections and by the answering thread.
    if (client->inputEnded() || client->outbox.writeArmed() || client->readPaused || client->waitingForBudget ||
        client->frameReservation > 0 || linesLeftOut) {
        stillWatched_.push_back(client);
    }
}

void EventLoop::setInterest(const ClientPtr& client, std::int16_t events) {
    if (client->registered && client->interest == events) {
        return;
    }
    const std::uint64_t key = FirstClientKey + client->serial;
    const bool done = client->registered ? poller_->change(client->socket, events, key)
                                         : poller_->add(client->socket, events, key);
    if (!done) {
        logMessage(LogLevel::Error, "serverEventLoop", -1, "[KOBU2099]: Poll failed on client fd", client->socket,
                   ":", lastSocketErrorText(), "; connection dropped");
        dropClient(client);
        return;
    }
    if (!client->registered) {
        client->registered = true;
        registeredClients_.emplace(key, client);
    }
    client->interest = events;
}

// Served in the order of the keys: wake-ups, the listener, then the connections in the
// order they were accepted.
void EventLoop::handleReadyEntries() {
    std::sort(readyEvents_.begin(), readyEvents_.end(),
              [](const platform::Poller::Ready& a, const platform::Poller::Ready& b) { return a.key < b.key; });
    for (const platform::Poller::Ready& entry : readyEvents_) {
        if (entry.key == WakeKey) {
            drainWakeups();
        } else if (entry.key == ListenerKey) {
            handleListenerEvents(entry.returnedEvents);
        } else if (const auto found = registeredClients_.find(entry.key);
                   found != registeredClients_.end()) {
            const ClientPtr client = found->second;  // a drop erases the entry
            handleClientEvents(client, entry.returnedEvents);
            touched_.push_back(client);
        }
    }
}

void EventLoop::drainWakeups() {
    // Cleared before reading, so a wake-up sent meanwhile is never lost.
    wakePending_.store(false);
    char bytes[64];
    while (platform::receiveBytes(wakeReadEnd_, bytes, sizeof bytes) > 0) {
    }
}

void EventLoop::wake() {
    if (!wakePending_.exchange(true)) {
        const char byte = 1;
        platform::sendBytes(wakeWriteEnd_, &byte, 1);
    }
}

void EventLoop::handleClientEvents(const ClientPtr& client, std::int16_t events) {
    if (client->dropped()) {
        return;
    }
    if (events & platform::PollOut) {
        client->outbox.writeFromLoop(LoopWriteLimit, largeBufferReleased_);
        if (client->dropped()) {
            return;
        }
    }
    if ((events & platform::PollIn) && !readFromClient(client)) {
        return;  // dropped
    }
    if (events & PollFailureEvents) {
        const PollEventDescription event = describePollEvent(events);
        const char* text = (events & platform::PollHup) ? "connection was disconnected or aborted by client"
                                                        : "invalid socket was used by client";
        logMessage(event.isError ? LogLevel::Error : LogLevel::Debug, "serverEventLoop", -1,
                   "TcpConnection::serverEventLoop: Poll event", event.name, "on fd", client->socket, ",",
                   event.isError ? lastSocketErrorText() : std::string(text));
        dropClient(client);
    }
}

// Reads until the socket is drained (a short receive says so without another call), the
// pass has taken its share, or the connection reaches a bound. Receives stay 1400 bytes
// each, but where the system allows, one call makes several of them.
bool EventLoop::readFromClient(const ClientPtr& client) {
    requireLoopThread();
    framing::ReceiveBuffer& input = client->input;
    std::vector<char>& scratch = readScratch_;
    std::size_t readInPass = 0;
    while (readInPass < ReadPassLimit && !client->inputEnded()) {
        if (!reserveFrame(client) || client->outbox.heldBytes() > PauseReadingAbove) {
            break;
        }
        const std::size_t chunks = std::clamp<std::size_t>(
            (ReadPassLimit - readInPass + framing::ReadChunkSize - 1) / framing::ReadChunkSize, 1,
            scratch.size() / framing::ReadChunkSize);
        const platform::ChunkedReceive received =
            platform::receiveChunks(client->socket, scratch.data(), framing::ReadChunkSize, chunks);
        // Taken before anything else can change the thread's last error.
        const std::string failure =
            received.stop == platform::ReceiveStop::Failed ? lastSocketErrorText() : std::string();
        if (received.bytes > 0) {
            input.append(scratch.data(), received.bytes);
            readInPass += received.bytes;
            client->lastInput = passTime_;
            if (!cutMessages(client)) {
                return false;
            }
        }
        if (received.stop == platform::ReceiveStop::PeerClosed) {
            // The client may have shut down only its sending side: it is still owed its
            // replies, and is closed once they have gone out.
            client->advanceTo(ClientConnection::Life::InputEnded);
            logMessage(LogLevel::Debug, "serverEventLoop", -1, "TcpConnection::serverEventLoop: Client fd",
                       client->socket, "finished sending");
            break;
        }
        if (received.stop == platform::ReceiveStop::Failed) {
            logMessage(LogLevel::Error, "serverEventLoop", -1, "[KOBU2100]: Error receiving data from", client->socket,
                       ":", failure);
            dropClient(client);
            return false;
        }
        if (received.stop != platform::ReceiveStop::Filled) {
            break;  // drained, or nothing was there: asking again would only be told so
        }
    }
    input.compact();
    const std::size_t capacity = input.bytes.capacity();
    input.releaseIfEmpty(UnreservedFrameLimit);
    noteRelease(capacity, input.bytes.capacity());
    return true;
}

bool EventLoop::cutMessages(const ClientPtr& client) {
    std::string message;
    std::string errorText;
    // Counted once for all the messages of this read: the answering thread sees none of
    // them before the hand-over, and a read holds dozens of small ones.
    std::size_t cutCount = 0;
    std::size_t cutCost = 0;
    const auto count = [&] {
        client->outbox.holdMessages(cutCost, cutCount);
        answers_.cut(cutCount);
    };
    for (;;) {
        const framing::FrameStatus status = sockets::takeBufferedMessage(client->input, message, errorText,
                                                                          totals_.logClientId, &client->lineLimit);
        if (status == framing::FrameStatus::Oversized) {
            count();
            // The rest of the stream cannot be framed again: the client has to go.
            dropByRule(client);
            return false;
        }
        if (status != framing::FrameStatus::Complete) {
            count();
            return true;
        }
        if (client->frameReservation > 0) {
            frameBudgetUsed_ -= client->frameReservation;
            client->frameReservation = 0;
        }
        client->lastMessageAt = passTime_;
        ++cutCount;
        cutCost += queuedMessageCost(message);
        cutBatch_.push_back({client, std::move(message)});
        message = std::string();
    }
}

// Large buffers go back to the heap when they empty; the heap hands them to the system at
// the end of the pass.
void EventLoop::noteRelease(std::size_t capacityBefore, std::size_t capacityAfter) {
    if (capacityBefore >= Outbox::LargeBufferBytes && capacityAfter < capacityBefore) {
        largeBufferReleased_ = true;
    }
}

}  // namespace kobu
