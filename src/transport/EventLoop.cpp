// The daemon's event loop (its own thread): accepting, reading, cutting messages,
// handing them over, writing what the answering thread could not, and dropping clients.

#include "logging/Logger.h"
#include "platform/Memory.h"
#include "platform/PeerCheck.h"
#include "transport/ClientConnection.h"
#include "transport/TcpConnection.h"
#include "util/Environment.h"

#include <algorithm>
#include <thread>

namespace kobu {

namespace {

constexpr int PollTimeoutMilliseconds = 1000;
// A half-closed client is closed once everything it is owed has gone out; the loop looks
// again this often, since the last reply may leave from the answering thread.
constexpr int HalfClosedCheckMilliseconds = 50;
// How often a half-closed connection that is still owed replies is asked after its tool.
constexpr auto OwnerCheckInterval = std::chrono::seconds(1);
// A listener whose pending connection cannot be taken (no descriptor left) stays ready;
// it is left out of the wait this long instead of being asked again at once.
constexpr int ListenerRestMilliseconds = 100;
// Pending connections one pass may find gone or refuse before it serves the others.
constexpr std::size_t AcceptsPerPassLimit = 1024;
// What the loop writes to one client per wake-up, so a fast reader cannot starve the rest.
constexpr std::size_t LoopWriteLimit = 256u * 1024u;
constexpr std::int16_t PollFailureEvents = platform::PollErr | platform::PollHup | platform::PollNval;
// Keys of the interest set, in the order a pass serves them; a connection's key is its
// serial number after these, so the order of keys is the order of acceptance.
constexpr std::uint64_t WakeKey = 0;
constexpr std::uint64_t ListenerKey = 1;
constexpr std::uint64_t FirstClientKey = 2;

struct PollEventDescription {
    const char* name;
    bool isError;
};

// Hang-up first: a peer that vanished reports it together with an error.
PollEventDescription describePollEvent(std::int16_t events) {
    if (events & platform::PollHup) {
        return {"POLLHUP", false};
    }
    if (events & platform::PollErr) {
        return {"POLLERR", true};
    }
    return {"POLLNVAL", false};
}

int millisecondsUntil(SteadyClock::time_point deadline, SteadyClock::time_point now) {
    if (deadline <= now) {
        return 0;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    return static_cast<int>(std::min<std::int64_t>(left, PollTimeoutMilliseconds));
}

// Bytes of the reserved frame at the front of the buffer that have arrived.
std::size_t frameBytesReceived(const framing::ReceiveBuffer& input, std::size_t declared) {
    return std::min(input.available() - std::min(input.available(), framing::LengthPrefixSize), declared);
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
    {
        std::lock_guard<std::mutex> guard(daemonSide.queueMutex);
    }
    daemonSide.queueCondition.notify_all();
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

bool TcpConnection::updateTotalPause() {
    const std::size_t held = daemonSide.totals.heldBytes.load();
    if (daemonSide.totalPaused ? held >= TotalResumeBelow : held <= TotalPauseAbove) {
        return false;
    }
    daemonSide.totalPaused = !daemonSide.totalPaused;
    logMessage(LogLevel::Debug, "serverEventLoop", -1, "TcpConnection::serverEventLoop:",
               daemonSide.totalPaused ? "pausing all reads, held bytes:" : "resuming reads, held bytes:", held);
    return true;
}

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

// A connection whose send failed, or whose tool has finished with it: nothing to read,
// nothing owed and nothing unsent, or gone while replies were still owed.
bool TcpConnection::droppedAsFinished(const ClientPtr& client, SteadyTime now) {
    if (client->outbox.broken()) {
        dropClient(client);  // its send failure is logged already
        return true;
    }
    if (client->inputEnded() && client->outbox.repliesOwed() == 0 && !client->outbox.writeArmed() &&
        client->outbox.nothingUnsent()) {
        logMessage(LogLevel::Debug, "serverEventLoop", -1, "TcpConnection::serverEventLoop: Client fd", client->socket,
                   "disconnected");
        dropClient(client);
        return true;
    }
    if (client->inputEnded() && client->outbox.repliesOwed() > 0 && toolHasGone(*client, now)) {
        logMessage(LogLevel::Debug, "serverEventLoop", -1, "TcpConnection::serverEventLoop: Client fd",
                   client->socket, "closed its socket with replies owed; connection dropped");
        dropClient(client);
        return true;
    }
    return false;
}

// Unsent replies that keep the connection from being read, or any while the daemon as a
// whole is at its bound, may wait only so long for the tool to read: waiting longer would
// only hold memory.
bool TcpConnection::droppedAsStalledReader(const ClientPtr& client, SteadyTime now) {
    if (!client->outbox.writeArmed()) {
        return false;
    }
    const Outbox::Stall stall = client->outbox.stall(now);
    const bool stalled = stall.unsent >= ResumeReadingBelow || daemonSide.totalPaused;
    const auto deadline = stall.lastProgress + std::chrono::milliseconds(stalledWriterMilliseconds);
    const std::size_t unsent = stall.unsent;
    if (!stalled) {
        return false;
    }
    if (deadline > now) {
        wakeBy(deadline);
        return false;
    }
    logMessage(LogLevel::Error, "serverEventLoop", -1, "[KOBU2302]: Client fd", client->socket,
               "has not read its replies for", stalledWriterMilliseconds, "ms with", unsent,
               "bytes unsent; connection dropped");
    dropByRule(client);
    return true;
}

void TcpConnection::updateReadPause(ClientConnection& client, SteadyTime now) {
    const std::size_t clientHeld = client.outbox.heldBytes();
    if (client.readPaused ? clientHeld < ResumeReadingBelow : clientHeld > PauseReadingAbove) {
        client.readPaused = !client.readPaused;
        client.lastInput = now;  // a paused frame was our doing, not the client's
    }
}

// A frame that holds budget must keep coming: no byte for too long, or too slow a pace on
// average, and the connection goes. While it is not read its clock starts again.
bool TcpConnection::droppedForSlowFrame(const ClientPtr& client, bool reading, SteadyTime now) {
    if (client->frameReservation == 0) {
        return false;
    }
    if (!reading) {
        restartFrameClock(*client, now);
        return false;
    }
    const auto deadline = client->lastInput + std::chrono::milliseconds(StalledFrameMilliseconds);
    if (deadline <= now) {
        logMessage(LogLevel::Error, "serverEventLoop", -1, "[KOBU2303]: Client fd", client->socket,
                   "sent no byte of its unfinished frame for", StalledFrameMilliseconds, "ms; connection dropped");
        dropByRule(client);
        return true;
    }
    wakeBy(deadline);
    if (frameTooSlow(*client, now)) {
        dropByRule(client);
        return true;
    }
    return false;
}

void TcpConnection::restartFrameClock(ClientConnection& client, SteadyTime now) {
    client.frameClockStart = now;
    client.frameBytesAtClockStart = frameBytesReceived(client.input, client.frameReservation);
}

// A frame that trickles in holds budget that others wait for: once it is old enough to
// judge, it must have kept up the least pace on average, or it goes.
bool TcpConnection::frameTooSlow(ClientConnection& client, SteadyTime now) {
    const std::size_t received =
        frameBytesReceived(client.input, client.frameReservation) - client.frameBytesAtClockStart;
    const auto judgedFrom = client.frameClockStart + std::chrono::milliseconds(StalledFrameMilliseconds);
    // The moment the bytes received so far stop being enough for the pace.
    const auto coveredUntil =
        client.frameClockStart +
        std::chrono::milliseconds(static_cast<std::int64_t>(received * 1000 / MinimumFrameBytesPerSecond));
    const auto checkAt = std::max(judgedFrom, coveredUntil);
    if (checkAt > now) {
        wakeBy(checkAt);
        return false;
    }
    const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - client.frameClockStart).count();
    logMessage(LogLevel::Error, "serverEventLoop", -1, "[KOBU2303]: Client fd", client.socket, "sent", received,
               "bytes of its unfinished frame in", age, "ms, less than", MinimumFrameBytesPerSecond,
               "bytes a second; connection dropped");
    return true;
}

// A flood of bad frames is told in one line a second; true while a count is still owed.
bool TcpConnection::reportLeftOutLines(ClientConnection& client, SteadyTime now) {
    const std::optional<SteadyTime> due = client.lineLimit.reportDue(now);
    if (due) {
        wakeBy(*due);
    }
    return due.has_value();
}

// An end of stream may be a shutdown of the sending side only, after which the tool still
// reads its replies, or the close of its socket. The system tells them apart: a closed
// socket has no owner any more. Its replies, and the work still running for them, would
// go nowhere.
bool TcpConnection::toolHasGone(ClientConnection& client, SteadyTime now) {
    if (now < client.nextOwnerCheck) {
        return false;
    }
    client.nextOwnerCheck = now + OwnerCheckInterval;
    return platform::peerSocketOwner(client.socket).owner == platform::PeerOwner::NoOwner;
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

void TcpConnection::handleListenerEvents(std::int16_t events) {
    if (events & platform::PollIn) {
        const std::size_t firstNew = daemonSide.clients.size();
        // Drains the whole backlog in one wake-up, up to a bound on connections that each
        // fail to be taken: the listener stays ready, so the next pass goes on with them.
        AcceptStep step = AcceptStep::Next;
        std::size_t notTaken = 0;
        while (daemonSide.running.load() && step == AcceptStep::Next && notTaken < AcceptsPerPassLimit) {
            const std::size_t before = daemonSide.clients.size();
            step = acceptNewConnection();
            if (daemonSide.clients.size() > before) {
                keepWithinCap(daemonSide.clients.back(), SteadyClock::now());
            } else {
                ++notTaken;
            }
        }
        registerAccepted(firstNew);
        if (step == AcceptStep::Rest) {
            restListener();
        }
    }
    if (events & PollFailureEvents) {
        stopListeningAfterError(events);
    }
}

// New connections join the interest set in the next pass, as they joined the poll set
// of the next pass before.
void TcpConnection::registerAccepted(std::size_t firstNew) {
    for (std::size_t index = firstNew; index < daemonSide.clients.size(); ++index) {
        daemonSide.clients[index]->slot = index;
        daemonSide.touched.push_back(daemonSide.clients[index]);
    }
}

// The newcomer is counted already; one connection too many goes, the idle one first.
void TcpConnection::keepWithinCap(const ClientPtr& newcomer, SteadyTime now) {
    newcomer->slot = daemonSide.clients.size() - 1;
    const std::size_t live = daemonSide.clients.size() - daemonSide.droppedThisPass.size();
    if (daemonSide.connectionCap == 0 || live <= daemonSide.connectionCap) {
        return;
    }
    if (const ClientPtr idle = idleLongest(now)) {
        const auto idleMilliseconds =
            std::chrono::duration_cast<std::chrono::milliseconds>(now - idle->lastMessageAt).count();
        logMessage(LogLevel::Info, "acceptNewConnection", -1, "[KOBU2352]: Client fd", idle->socket, "closed after",
                   idleMilliseconds, "ms without a message, to make room for a new connection; at the cap of",
                   daemonSide.connectionCap, "connections");
        evict(idle);
        return;
    }
    logMessage(LogLevel::Info, "acceptNewConnection", -1, "[KOBU2353]: New connection fd", newcomer->socket,
               "closed at once: at the cap of", daemonSide.connectionCap, "connections, none without a message for",
               idleForRoom.count(), "ms");
    dropByRule(newcomer);
}

// Null when no connection has gone long enough without a message while owing and owed
// nothing: closing one that is in the middle of something would break a tool at work.
// Bytes waiting in its socket are a message this pass has not read yet (it may have come
// with the newcomer), so such a connection is not idle either; nor is one the system
// cannot tell about.
TcpConnection::ClientPtr TcpConnection::idleLongest(SteadyTime now) const {
    const auto idleSince = now - idleForRoom;
    ClientPtr idlest;
    for (const ClientPtr& client : daemonSide.clients) {
        const bool idle = !client->closed() && client->lastMessageAt <= idleSince &&
                          client->outbox.repliesOwed() == 0 && client->outbox.heldBytes() == 0 &&
                          !client->outbox.writeArmed() && client->frameReservation == 0 &&
                          !client->waitingForBudget && client->input.available() == 0;
        if (idle && (idlest == nullptr || client->lastMessageAt < idlest->lastMessageAt) &&
            nothingWaitingIn(*client)) {
            idlest = client;
        }
    }
    return idlest;
}

bool TcpConnection::nothingWaitingIn(const ClientConnection& client) {
    std::size_t waiting = 0;
    return platform::unreadByteCount(client.socket, waiting) && waiting == 0;
}

void TcpConnection::restListener() {
    const platform::Socket listener = daemonSide.serverSocket.load();
    if (listener != platform::InvalidSocket && daemonSide.poller->change(listener, 0, ListenerKey)) {
        daemonSide.listenerRestingUntil = SteadyClock::now() + std::chrono::milliseconds(ListenerRestMilliseconds);
    }
}

void TcpConnection::resumeListener(SteadyTime now) {
    if (!daemonSide.listenerRestingUntil) {
        return;
    }
    const platform::Socket listener = daemonSide.serverSocket.load();
    if (listener == platform::InvalidSocket) {
        daemonSide.listenerRestingUntil.reset();
    } else if (*daemonSide.listenerRestingUntil <= now) {
        daemonSide.listenerRestingUntil.reset();
        daemonSide.poller->change(listener, platform::PollIn, ListenerKey);
    } else {
        wakeBy(*daemonSide.listenerRestingUntil);
    }
}

// Under clientsMutex. The listener leaves the interest set before it is closed, so its
// number can be given to a new socket without a stale entry.
void TcpConnection::closeListenerInLoop() {
    const platform::Socket listener = daemonSide.serverSocket.load();
    if (listener != platform::InvalidSocket) {
        daemonSide.poller->remove(listener);  // fails harmlessly when another thread closed it first
    }
    closeServerSocket();
}

// Closing the listener but keeping the loop serves the clients already connected; the
// listener leaves the interest set so a dead socket cannot wake the loop again and again.
void TcpConnection::stopListeningAfterError(std::int16_t events) {
    const PollEventDescription event = describePollEvent(events);
    logMessage(LogLevel::Error, "serverEventLoop", -1, "TcpConnection::serverEventLoop: Poll event", event.name,
               "on listening fd", daemonSide.serverSocket.load(), ",",
               event.isError ? lastSocketErrorText() : std::string("the listening socket failed"),
               "- KOBU Daemon accepts no new clients");
    std::lock_guard<std::mutex> guard(daemonSide.clientsMutex);
    closeListenerInLoop();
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

// Reads until the socket is drained (a short read says so without another call), the
// pass has taken its share, or the connection reaches a bound. Bytes go straight into the connection's buffer.
bool TcpConnection::readFromClient(const ClientPtr& client) {
    assertInLoopThread();
    framing::ReceiveBuffer& input = client->input;
    std::size_t readInPass = 0;
    while (readInPass < ReadPassLimit && !client->inputEnded()) {
        if (!reserveFrame(client) || client->outbox.heldBytes() > PauseReadingAbove) {
            break;
        }
        const std::size_t before = input.bytes.size();
        input.bytes.resize(before + framing::ReadChunkSize);
        const std::int64_t received =
            platform::receiveBytes(client->socket, input.bytes.data() + before, framing::ReadChunkSize);
        input.bytes.resize(before + static_cast<std::size_t>(std::max<std::int64_t>(received, 0)));
        const framing::ReceiveOutcome outcome =
            framing::classifyReceive(received, received < 0 ? platform::lastSocketError() : 0);
        if (outcome == framing::ReceiveOutcome::Transient) {
            break;
        }
        if (outcome == framing::ReceiveOutcome::PeerClosed) {
            // The client may have shut down only its sending side: it is still owed its
            // replies, and is closed once they have gone out.
            client->advanceTo(ClientConnection::Life::InputEnded);
            logMessage(LogLevel::Debug, "serverEventLoop", -1, "TcpConnection::serverEventLoop: Client fd",
                       client->socket, "finished sending");
            break;
        }
        if (outcome == framing::ReceiveOutcome::Failed) {
            logMessage(LogLevel::Error, "serverEventLoop", -1, "[KOBU2100]: Error receiving data from", client->socket,
                       ":", lastSocketErrorText());
            dropClient(client);
            return false;
        }
        readInPass += static_cast<std::size_t>(received);
        client->lastInput = daemonSide.passTime;
        if (!cutMessages(client)) {
            return false;
        }
        if (static_cast<std::size_t>(received) < framing::ReadChunkSize) {
            break;  // the socket is drained: asking again would only be told so
        }
    }
    input.compact();
    const std::size_t capacity = input.bytes.capacity();
    input.releaseIfEmpty(UnreservedFrameLimit);
    noteRelease(capacity, input.bytes.capacity());
    return true;
}

void TcpConnection::stopListening() {
    daemonSide.listenerCloseRequested.store(true);
    if (!daemonSide.eventLoopThread.joinable() || !daemonSide.running.load()) {
        closeServerSocket();
        return;
    }
    // The loop owns the interest set, so it closes the listener itself; the caller needs the
    // port free when this returns. The loop's next pass does it and says so.
    const auto closed = [this] {
        return daemonSide.serverSocket.load() == platform::InvalidSocket || !daemonSide.running.load();
    };
    wakeEventLoop();
    waitForChange(SteadyClock::now() + std::chrono::seconds(2), closed);
}

void TcpConnection::stopReading() {
    daemonSide.readingStopped.store(true);
    wakeEventLoop();
}

// A frame above the unreserved size takes its declared length from the daemon-wide
// budget before any of its body is read; false while it does not fit, or while frames
// that asked earlier still wait (they are served first, by grantWaitingFrames).
bool TcpConnection::reserveFrame(const ClientPtr& client) {
    if (client->frameReservation > 0) {
        return true;
    }
    if (client->waitingForBudget) {
        return false;
    }
    std::uint32_t declared = 0;
    if (!framing::peekDeclaredLength(client->input, declared) || declared <= UnreservedFrameLimit ||
        declared > framing::MaxMessageLength) {
        return true;
    }
    if (daemonSide.budgetQueue.empty() && daemonSide.frameBudgetUsed + declared <= FrameBudget) {
        takeReservation(*client, declared, daemonSide.passTime);
        return true;
    }
    client->waitingForBudget = true;
    daemonSide.budgetQueue.push_back(client);
    return false;
}

void TcpConnection::takeReservation(ClientConnection& client, std::uint32_t declared, SteadyTime now) {
    daemonSide.frameBudgetUsed += declared;
    client.frameReservation = declared;
    client.waitingForBudget = false;
    client.lastInput = now;
    restartFrameClock(client, now);
    client.input.bytes.reserve(client.input.readOffset + framing::LengthPrefixSize + declared);
}

// In the order they asked: the first waiting frame that does not fit keeps the others
// waiting too, so a large frame is never passed over again and again by smaller ones.
void TcpConnection::grantWaitingFrames(SteadyTime now) {
    while (!daemonSide.budgetQueue.empty()) {
        const ClientPtr& first = daemonSide.budgetQueue.front();
        std::uint32_t declared = 0;
        if (!first->dropped() && framing::peekDeclaredLength(first->input, declared)) {
            if (daemonSide.frameBudgetUsed + declared > FrameBudget) {
                return;
            }
            takeReservation(*first, declared, now);
            daemonSide.touched.push_back(first);
        }
        first->waitingForBudget = false;
        daemonSide.budgetQueue.pop_front();
    }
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
        daemonSide.waitingMessageCount.fetch_add(cutCount, std::memory_order_relaxed);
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
// wake-up.
void TcpConnection::handOver() {
    if (daemonSide.cutBatch.empty()) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(daemonSide.queueMutex);
        if (daemonSide.arrivals.empty()) {
            daemonSide.arrivals.swap(daemonSide.cutBatch);
        } else {
            std::move(daemonSide.cutBatch.begin(), daemonSide.cutBatch.end(), std::back_inserter(daemonSide.arrivals));
        }
        daemonSide.arrivalsWaiting.store(true);
    }
    daemonSide.cutBatch.clear();
    daemonSide.queueCondition.notify_one();
}

// Large buffers go back to the heap when they empty; the heap hands them to the system at
// the end of the pass.
void TcpConnection::noteRelease(std::size_t capacityBefore, std::size_t capacityAfter) {
    if (capacityBefore >= LargeBufferBytes && capacityAfter < capacityBefore) {
        daemonSide.largeBufferReleased = true;
    }
}

// Dropped by one of the daemon's own rules (not by its peer, not by a failure).
void TcpConnection::dropByRule(const ClientPtr& client) {
    daemonSide.droppedByRule.fetch_add(1, std::memory_order_relaxed);
    dropClient(client);
}

void TcpConnection::evict(const ClientPtr& client) {
    daemonSide.evictions.fetch_add(1, std::memory_order_relaxed);
    dropByRule(client);
}

void TcpConnection::dropClient(const ClientPtr& client) {
    unregisterAndClose(client);
    if (daemonSide.connectionClosedHandler) {
        daemonSide.connectionClosedHandler(client->serial);
    }
}

void TcpConnection::unregisterAndClose(const ClientPtr& client) {
    std::lock_guard<std::mutex> guard(daemonSide.clientsMutex);
    if (client->registered) {
        daemonSide.poller->remove(client->socket);  // before the close frees its number
        daemonSide.registeredClients.erase(FirstClientKey + client->serial);
        client->registered = false;
    }
    closeClientConnection(*client);
    client->lineLimit.reportDue(SteadyClock::now(), true);  // what it left out is told before it goes
    client->advanceTo(ClientConnection::Life::Dropped);
    daemonSide.connectionCount.fetch_sub(1, std::memory_order_relaxed);
    if (client->frameReservation > 0) {
        daemonSide.frameBudgetUsed -= client->frameReservation;
        client->frameReservation = 0;
    }
    if (client->waitingForBudget) {
        client->waitingForBudget = false;
        std::erase(daemonSide.budgetQueue, client);
    }
    client->input.clear();
    const std::size_t capacity = client->input.bytes.capacity();
    client->input.releaseIfEmpty(0);
    noteRelease(capacity, client->input.bytes.capacity());
    daemonSide.droppedThisPass.push_back(client);
}

// The last record takes a dropped one's place, so a pass pays for the connections it
// dropped, not for all.
void TcpConnection::removeDroppedClients() {
    if (daemonSide.droppedThisPass.empty()) {
        return;
    }
    std::lock_guard<std::mutex> guard(daemonSide.clientsMutex);
    for (const ClientPtr& client : daemonSide.droppedThisPass) {
        const std::size_t slot = client->slot;
        if (slot >= daemonSide.clients.size() || daemonSide.clients[slot] != client) {
            continue;
        }
        if (slot + 1 != daemonSide.clients.size()) {
            daemonSide.clients[slot] = std::move(daemonSide.clients.back());
            daemonSide.clients[slot]->slot = slot;
        }
        daemonSide.clients.pop_back();
    }
    daemonSide.droppedThisPass.clear();
}

}  // namespace kobu
