// The daemon's event loop (its own thread): the readiness wait and its passes, reading,
// cutting messages and handing them over. Accepting is in Listener.cpp, the rules that
// pause and drop connections in ConnectionRules.cpp, all writing in Outbox.cpp.

#include "logging/Logger.h"
#include "platform/Memory.h"
#include "platform/PeerCheck.h"
#include "transport/ClientConnection.h"
#include "transport/LoopKeys.h"
#include "transport/TcpConnection.h"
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

int millisecondsUntil(SteadyClock::time_point deadline, SteadyClock::time_point now) {
    if (deadline <= now) {
        return 0;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    return static_cast<int>(std::min<std::int64_t>(left, PollTimeoutMilliseconds));
}

}  // namespace

void TcpConnection::serverEventLoop() {
    daemonSide.totals.loopThread.store(std::this_thread::get_id());
    logEntry("serverEventLoop");
    logMessage(LogLevel::Debug, "serverEventLoop", -1,
               "TcpConnection::serverEventLoop: Starting KOBU Daemon TCP event loop");
    if (!startWaiting()) {
        logMessage(LogLevel::Error, "serverEventLoop", -1, "[KOBU2099]: Poll failed:", lastSocketErrorText());
        endLoopAfterPollFailure();
    }
    while (daemonSide.running.load()) {
        const int timeout = preparePass();
        const int ready = daemonSide.poller->wait(daemonSide.readyEvents, timeout);
        daemonSide.passTime = SteadyClock::now();
        if (!daemonSide.running.load()) {
            break;
        }
        if (ready < 0) {
            if (platform::lastSocketError() == platform::SocketError::Interrupted) {
                continue;  // a signal, not a broken wait
            }
            logMessage(LogLevel::Error, "serverEventLoop", -1, "[KOBU2099]: Poll failed:", lastSocketErrorText());
            endLoopAfterPollFailure();
            break;
        }
        if (ready > 0) {
            handleReadyEntries();
        }
        handOver();
        removeDroppedClients();
        if (daemonSide.largeBufferReleased) {
            daemonSide.largeBufferReleased = false;
            platform::releaseFreedMemory();
        }
    }
    finishWaiting();
    daemonSide.totals.loopThread.store(std::thread::id());
    logMessage(LogLevel::Debug, "serverEventLoop", -1,
               "TcpConnection::serverEventLoop: Exiting KOBU Daemon TCP event loop");
}

bool TcpConnection::startWaiting() {
    daemonSide.poller = std::make_unique<platform::Poller>();
    daemonSide.readScratch.resize(std::min(ChunksPerRead, platform::chunksPerReceiveCall()) * framing::ReadChunkSize);
    daemonSide.readingStoppedSeen = false;
    daemonSide.listenerRestingUntil.reset();
    {
        // Named after an earlier loop ended: those records are closed already.
        std::lock_guard<std::mutex> guard(daemonSide.attentionMutex);
        daemonSide.attention.clear();
    }
    if (!daemonSide.poller->valid() || !daemonSide.poller->add(daemonSide.wakeReadEnd, platform::PollIn, WakeKey)) {
        return false;
    }
    // Under the lock that other threads close the listener with.
    std::lock_guard<std::mutex> guard(daemonSide.clientsMutex);
    const platform::Socket listener = daemonSide.serverSocket.load();
    return listener == platform::InvalidSocket || daemonSide.poller->add(listener, platform::PollIn, ListenerKey);
}

// The records stay in `clients` for daemonDeinit; only the loop's own view of them goes.
void TcpConnection::finishWaiting() {
    for (auto& [key, client] : daemonSide.registeredClients) {
        client->registered = false;
        client->interest = 0;
    }
    daemonSide.registeredClients.clear();
    for (const ClientPtr& client : daemonSide.budgetQueue) {
        client->waitingForBudget = false;
    }
    daemonSide.budgetQueue.clear();
    daemonSide.touched.clear();
    daemonSide.watched.clear();
    daemonSide.stillWatched.clear();
    daemonSide.readyEvents.clear();
    daemonSide.droppedThisPass.clear();
    {
        std::lock_guard<std::mutex> guard(daemonSide.attentionMutex);
        daemonSide.attention.clear();
    }
    daemonSide.poller.reset();
}

// A loop that can no longer wait serves nobody: it stops the transport, so the answering
// thread ends the daemon and a new one can take the port.
void TcpConnection::endLoopAfterPollFailure() {
    daemonSide.running.store(false);
    closeServerSocket();
    announceChange();
    daemonSide.answers.wakeForEnd();
}

// Looks at the connections that may need a change before the wait: those served or
// accepted in the last pass, those other threads named, and those with a deadline or a
// pending state; all of them only when a daemon-wide condition changed. Their entries in
// the interest set follow the records, so input is asked for only while the connection
// is under its bounds and output only while replies wait for the socket to drain. The
// wait lasts no longer than the nearest deadline.
int TcpConnection::preparePass() {
    assertInLoopThread();
    ++daemonSide.passNumber;
    const auto now = SteadyClock::now();
    daemonSide.passTime = now;
    daemonSide.nextWake = now + std::chrono::milliseconds(PollTimeoutMilliseconds);
    if (daemonSide.listenerCloseRequested.load() && daemonSide.serverSocket.load() != platform::InvalidSocket) {
        std::lock_guard<std::mutex> guard(daemonSide.clientsMutex);
        closeListenerInLoop();
    }
    resumeListener(now);
    takeAttention();
    grantWaitingFrames(now);
    const bool stoppedNow = daemonSide.readingStopped.load() != daemonSide.readingStoppedSeen;
    if (updateTotalPause() || stoppedNow) {
        daemonSide.readingStoppedSeen = daemonSide.readingStopped.load();
        daemonSide.touched.insert(daemonSide.touched.end(), daemonSide.clients.begin(), daemonSide.clients.end());
    }
    // In the order of acceptance, as the poll set was built, so connections waiting for
    // the frame budget get it in the same order as before.
    daemonSide.touched.insert(daemonSide.touched.end(), daemonSide.watched.begin(), daemonSide.watched.end());
    std::sort(daemonSide.touched.begin(), daemonSide.touched.end(),
              [](const ClientPtr& a, const ClientPtr& b) { return a->serial < b->serial; });
    daemonSide.stillWatched.clear();
    for (const ClientPtr& client : daemonSide.touched) {
        refreshClient(client, now);
    }
    daemonSide.touched.clear();
    daemonSide.watched.swap(daemonSide.stillWatched);
    return millisecondsUntil(daemonSide.nextWake, now);
}

void TcpConnection::assertInLoopThread() const { daemonSide.totals.requireLoop("event-loop state"); }

void TcpConnection::assertInAnsweringThread() const {
    daemonSide.totals.requireAnswering("the answering thread's state");
}

void TcpConnection::wakeBy(SteadyTime deadline) { daemonSide.nextWake = std::min(daemonSide.nextWake, deadline); }

void TcpConnection::takeAttention() {
    std::lock_guard<std::mutex> guard(daemonSide.attentionMutex);
    std::move(daemonSide.attention.begin(), daemonSide.attention.end(), std::back_inserter(daemonSide.touched));
    daemonSide.attention.clear();
}

void TcpConnection::wakeEventLoopFor(const ClientPtr& client) {
    {
        std::lock_guard<std::mutex> guard(daemonSide.attentionMutex);
        daemonSide.attention.push_back(client);
    }
    wakeEventLoop();
}

// One connection's step of the pass, in order: does it go, has its reader stalled, may it
// be read, are its frame's deadlines kept, what does it wait for. One that keeps a deadline
// or a pending state stays watched.
void TcpConnection::refreshClient(const ClientPtr& client, SteadyTime now) {
    if (client->closed() || client->refreshedInPass == daemonSide.passNumber) {
        return;
    }
    client->refreshedInPass = daemonSide.passNumber;
    if (droppedAsFinished(client, now) || droppedAsStalledReader(client, now)) {
        return;
    }
    updateReadPause(*client, now);
    const bool reading = !client->inputEnded() && !client->readPaused && !daemonSide.totalPaused &&
                         !daemonSide.readingStopped.load() && reserveFrame(client);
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
        daemonSide.stillWatched.push_back(client);
    }
}

void TcpConnection::setInterest(const ClientPtr& client, std::int16_t events) {
    if (client->registered && client->interest == events) {
        return;
    }
    const std::uint64_t key = FirstClientKey + client->serial;
    const bool done = client->registered ? daemonSide.poller->change(client->socket, events, key)
                                         : daemonSide.poller->add(client->socket, events, key);
    if (!done) {
        logMessage(LogLevel::Error, "serverEventLoop", -1, "[KOBU2099]: Poll failed on client fd", client->socket,
                   ":", lastSocketErrorText(), "; connection dropped");
        dropClient(client);
        return;
    }
    if (!client->registered) {
        client->registered = true;
        daemonSide.registeredClients.emplace(key, client);
    }
    client->interest = events;
}

// Served in the order of the keys: wake-ups, the listener, then the connections in the
// order they were accepted.
void TcpConnection::handleReadyEntries() {
    std::sort(daemonSide.readyEvents.begin(), daemonSide.readyEvents.end(),
              [](const platform::Poller::Ready& a, const platform::Poller::Ready& b) { return a.key < b.key; });
    for (const platform::Poller::Ready& entry : daemonSide.readyEvents) {
        if (entry.key == WakeKey) {
            drainWakeups();
        } else if (entry.key == ListenerKey) {
            handleListenerEvents(entry.returnedEvents);
        } else if (const auto found = daemonSide.registeredClients.find(entry.key);
                   found != daemonSide.registeredClients.end()) {
            const ClientPtr client = found->second;  // a drop erases the entry
            handleClientEvents(client, entry.returnedEvents);
            daemonSide.touched.push_back(client);
        }
    }
}

void TcpConnection::drainWakeups() {
    // Cleared before reading, so a wake-up sent meanwhile is never lost.
    daemonSide.wakePending.store(false);
    char bytes[64];
    while (platform::receiveBytes(daemonSide.wakeReadEnd, bytes, sizeof bytes) > 0) {
    }
}

void TcpConnection::wakeEventLoop() {
    if (!daemonSide.wakePending.exchange(true)) {
        const char byte = 1;
        platform::sendBytes(daemonSide.wakeWriteEnd, &byte, 1);
    }
}

void TcpConnection::handleClientEvents(const ClientPtr& client, std::int16_t events) {
    if (client->dropped()) {
        return;
    }
    if (events & platform::PollOut) {
        client->outbox.writeFromLoop(LoopWriteLimit, daemonSide.largeBufferReleased);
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
bool TcpConnection::readFromClient(const ClientPtr& client) {
    assertInLoopThread();
    framing::ReceiveBuffer& input = client->input;
    std::vector<char>& scratch = daemonSide.readScratch;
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
            client->lastInput = daemonSide.passTime;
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

bool TcpConnection::cutMessages(const ClientPtr& client) {
    std::string message;
    std::string errorText;
    // Counted once for all the messages of this read: the answering thread sees none of
    // them before the hand-over, and a read holds dozens of small ones.
    std::size_t cutCount = 0;
    std::size_t cutCost = 0;
    const auto count = [&] {
        client->outbox.holdMessages(cutCost, cutCount);
        daemonSide.answers.cut(cutCount);
    };
    for (;;) {
        const framing::FrameStatus status = takeBufferedMessage(client->input, message, errorText, &client->lineLimit);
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
            daemonSide.frameBudgetUsed -= client->frameReservation;
            client->frameReservation = 0;
        }
        client->lastMessageAt = daemonSide.passTime;
        ++cutCount;
        cutCost += queuedMessageCost(message);
        daemonSide.cutBatch.push_back({client, std::move(message)});
        message = std::string();
    }
}

// Everything cut in one pass reaches the answering thread under one lock, with one
// wake-up when it sleeps. Handing over every few dozen messages within a pass was
// measured and left out: the answering thread then flushes its replies before each small
// batch, and a burst of pipelined frames cost half as much again.
void TcpConnection::handOver() { daemonSide.answers.handOver(daemonSide.cutBatch); }

// Large buffers go back to the heap when they empty; the heap hands them to the system at
// the end of the pass.
void TcpConnection::noteRelease(std::size_t capacityBefore, std::size_t capacityAfter) {
    if (capacityBefore >= LargeBufferBytes && capacityAfter < capacityBefore) {
        daemonSide.largeBufferReleased = true;
    }
}

}  // namespace kobu
