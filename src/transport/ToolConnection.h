#pragma once
// A tool's side of the loopback transport: one connection to the daemon.
//
// Owned and used by one thread (the tool's): connect, send, receive and close are never
// called concurrently. The socket is blocking; every wait is bounded by its receive
// time-out, re-armed before each read with the time still left. Bytes that arrived behind
// a reply stay buffered for the next receive, so replies sent back to back are all read.
//
// It writes no log of its own: what a log line would say goes to the ToolObserver given
// at construction, if any. The daemon's TcpConnection turns these notes into its log
// lines; the client library passes none. It reads no process-wide setting either: the
// port and whether to check the listener's owner come with each connect.

#include "platform/Socket.h"
#include "transport/Connection.h"
#include "transport/Framing.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kobu {

enum class NoteLevel { Error, Info, Debug };

class ToolObserver {
public:
    virtual ~ToolObserver() = default;
    // Whether notes of `level` are wanted; texts that cost work are built only then.
    virtual bool wants(NoteLevel level) const = 0;
    virtual void note(NoteLevel level, const char* function, const std::string& text) = 0;
};

// The failure of a send, on either side.
inline constexpr const char* SendErrorText = "[KOBU2074]: Error sending data";
inline constexpr const char* ClosedByDaemonText = "[KOBU1083]: The connection was closed by KOBU Daemon";
// A wait that ran out is a time-out like any other for the tool: the code is the one of
// no reply within the time allowed, the text says which wait it was.
inline constexpr const char* SendTimedOutText =
    "[KOBU1086]: The connection timed out while sending a message to KOBU Daemon";
inline constexpr const char* ConnectTimedOutText =
    "[KOBU1086]: The connection timed out before KOBU Daemon accepted it";

class ToolConnection {
public:
    explicit ToolConnection(ToolObserver* observer = nullptr);
    ~ToolConnection();
    ToolConnection(const ToolConnection&) = delete;
    ToolConnection& operator=(const ToolConnection&) = delete;

    // Connects to 127.0.0.1:`port`, replacing any connection held. ConnectFailed with an
    // empty message when nothing accepts there: no daemon runs, the normal case. With
    // `checkOwner`, a listener that belongs to another account (KOBU1300) or whose owner
    // cannot be found (KOBU1301) is refused before anything is sent to it. With a time-out
    // (milliseconds, 0: none), a listener that does not take the connection in time (its
    // accept queue is full) gives SocketTimeout with KOBU1086.
    ConnectionResult connect(std::uint16_t port, bool checkOwner, std::int32_t timeoutMilliseconds = 0);
    void close();
    bool isOpen() const { return socket_ != platform::InvalidSocket; }

    // Writes one frame; a message above the frame bound is refused without writing. With a
    // time-out (milliseconds, 0: none), a peer that does not take the frame in time gives
    // SocketTimeout with KOBU1086; part of the frame may have gone, so the connection is
    // of no further use.
    ConnectionResult send(const std::string& message, std::int32_t timeoutMilliseconds = 0);
    // Waits up to `timeoutMilliseconds` for the next whole message. On success the
    // result's message is the received text.
    ConnectionResult receive(std::int32_t timeoutMilliseconds);
    // What has arrived, without waiting: the next whole message, or the failure that ended
    // the connection (the daemon closed it); nullopt when neither is there yet.
    std::optional<ConnectionResult> takeArrived();

    // Receive time-out set right after connecting, before the first receive sets its own.
    static constexpr std::uint32_t ConnectReceiveTimeoutMilliseconds = 10000;

private:
    ConnectionResult fail(ConnectionStatus status, NoteLevel level, const char* function, std::string text);
    void note(NoteLevel level, const char* function, const std::string& text);
    bool noting(NoteLevel level) const { return observer_ != nullptr && observer_->wants(level); }
    std::optional<ConnectionResult> refuseListenerOfAnotherUser();
    std::optional<ConnectionResult> takeReply();
    ConnectionResult receiveFailure(int socketError);

    // Held for the object's life, so the socket is closed before the library is released.
    platform::SocketLibrary socketLibrary_;
    ToolObserver* observer_;
    platform::Socket socket_ = platform::InvalidSocket;
    framing::ReceiveBuffer received_;
};

}  // namespace kobu
