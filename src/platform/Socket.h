#pragma once
// IPv4 TCP sockets for the loopback transport.
//
// Failures are reported the way the transport expects them on every system: each call
// that fails records the calling thread's last socket error, which lastSocketError()
// gives as a Windows Sockets error number (the SocketError values below, translated in
// one place from the system's own errors) and lastSocketErrorMessage() as the system's
// readable text. The record is per thread and is kept until the next failing call of
// this layer, so logging in between does not disturb it.
//
// Every function may be called on any thread; none keeps state beyond the per-thread
// error record.

#include <cstddef>
#include <cstdint>
#include <string>

namespace kobu::platform {

// Wide enough for a socket handle on every system; all bits set means "no socket".
using Socket = std::uintptr_t;
inline constexpr Socket InvalidSocket = ~Socket{0};

// Windows Sockets error numbers.
namespace SocketError {
inline constexpr int Interrupted = 10004;
inline constexpr int BadDescriptor = 10009;
inline constexpr int AccessDenied = 10013;
inline constexpr int BadAddress = 10014;
inline constexpr int InvalidArgument = 10022;
inline constexpr int TooManyOpenSockets = 10024;
inline constexpr int WouldBlock = 10035;
inline constexpr int InProgress = 10036;
inline constexpr int Already = 10037;
inline constexpr int NotSocket = 10038;
inline constexpr int MessageSize = 10040;
inline constexpr int NoProtocolOption = 10042;
inline constexpr int NotSupported = 10045;
inline constexpr int AddressFamilyNotSupported = 10047;
inline constexpr int AddressInUse = 10048;
inline constexpr int AddressNotAvailable = 10049;
inline constexpr int NetworkDown = 10050;
inline constexpr int NetworkUnreachable = 10051;
inline constexpr int ConnectionAborted = 10053;
inline constexpr int ConnectionReset = 10054;
inline constexpr int NoBufferSpace = 10055;
inline constexpr int AlreadyConnected = 10056;
inline constexpr int NotConnected = 10057;
inline constexpr int Shutdown = 10058;
inline constexpr int TimedOut = 10060;
inline constexpr int ConnectionRefused = 10061;
inline constexpr int HostUnreachable = 10065;
inline constexpr int NotInitialised = 10093;
}  // namespace SocketError

// Poll records and event bits with the values of the Windows poll interface.
struct PollEntry {
    Socket socket;
    std::int16_t events;
    std::int16_t returnedEvents;
};
inline constexpr std::int16_t PollReadNormal = 0x0100;
inline constexpr std::int16_t PollReadBand = 0x0200;
inline constexpr std::int16_t PollIn = PollReadNormal | PollReadBand;
inline constexpr std::int16_t PollWriteNormal = 0x0010;
inline constexpr std::int16_t PollOut = PollWriteNormal;
inline constexpr std::int16_t PollErr = 0x0001;
inline constexpr std::int16_t PollHup = 0x0002;
inline constexpr std::int16_t PollNval = 0x0004;

// One start of the socket library, released by the destructor when it succeeded. The
// system counts starts and releases per process, and a release without its own start
// ends the library under every other user in the process: so each start has one owner.
class SocketLibrary {
public:
    SocketLibrary();
    ~SocketLibrary();
    SocketLibrary(const SocketLibrary&) = delete;
    SocketLibrary& operator=(const SocketLibrary&) = delete;

    // False when the start failed; lastSocketError() then says why.
    bool started() const { return started_; }

private:
    bool started_ = false;
};

// The thread's last socket error as a Windows Sockets number; 0 when no call of this
// layer has failed on the thread yet. A system error that has no Windows Sockets
// counterpart in the translation table gives UnknownSocketError; its system text is
// still what lastSocketErrorMessage() returns, so the log keeps the real cause.
int lastSocketError();
inline constexpr int UnknownSocketError = -1;
// The system's readable text of that error, as the system words it, at most 99 bytes;
// "error N" (the system's own number) when the system has no text for it.
std::string lastSocketErrorMessage();
// Records the system's own error number as the thread's last socket error.
void recordSocketError(int systemError);
// The translation used by lastSocketError(), for callers holding a system error number.
int translateSocketError(int systemError);

// --- Socket calls -------------------------------------------------------------------
// Each returns false (or InvalidSocket, or -1) on failure after recording the error.
// Every socket is created close-on-exec, so child processes never inherit the port.

// An IPv4 TCP stream socket, blocking.
Socket createTcpSocket();
bool setNoDelay(Socket socket);
// Receive time-out in milliseconds for blocking reads; 0 means wait without end.
bool setReceiveTimeout(Socket socket, std::uint32_t milliseconds);
// Send time-out in milliseconds for blocking writes: a send that cannot go on for this
// long returns what it wrote, or fails with WouldBlock (or TimedOut) when that is nothing.
bool setSendTimeout(Socket socket, std::uint32_t milliseconds);
bool setNonBlocking(Socket socket);
// Makes a listening socket the only one on its address and port, while still letting it
// bind over connections of an earlier listener that linger in TIME_WAIT. Windows needs
// SO_EXCLUSIVEADDRUSE for that; the POSIX systems refuse a second listener by default and
// need SO_REUSEADDR only for the TIME_WAIT part.
bool setExclusiveAddressUse(Socket socket);
// `dottedAddress` is an IPv4 address such as "127.0.0.1"; `port` in host order.
bool bindIpv4(Socket socket, const char* dottedAddress, std::uint16_t port);
bool listenOn(Socket socket, int backlog);
// What became of one attempt to take a pending connection. The system's errors are sorted
// here, one table per system, so that a listener's caller knows what to do next without
// knowing which system it is on.
enum class AcceptOutcome {
    Accepted,        // `socket` is the new connection, `peer` its "a.b.c.d:port"
    NonePending,     // nothing waits on the non-blocking listener
    ConnectionGone,  // the pending connection ended (reset, aborted) before it was taken:
                     // it has left the backlog, the next one may be taken at once
    OutOfResources,  // no descriptor or buffer for it: the connection still waits, and
                     // asking again at once would fail the same way
    Failed,          // the listener itself failed
};
struct AcceptResult {
    AcceptOutcome outcome = AcceptOutcome::Failed;
    Socket socket = InvalidSocket;
    std::string peer;
};
// Every outcome but Accepted records the error (WouldBlock for NonePending).
AcceptResult acceptConnection(Socket listener);
// The sorting acceptConnection applies to the system's own error number.
AcceptOutcome classifyAcceptError(int systemError);
bool connectIpv4(Socket socket, const char* dottedAddress, std::uint16_t port);
// The same, given up after `timeoutMilliseconds` (TimedOut recorded): a listener whose
// accept queue is full lets a connect wait for minutes. The socket stays blocking.
bool connectIpv4Within(Socket socket, const char* dottedAddress, std::uint16_t port, int timeoutMilliseconds);
// The local end as "a.b.c.d:port".
bool localAddressText(Socket socket, std::string& text);
// Bytes written, or -1. A peer that has gone gives an error (ConnectionReset), never a
// signal that would end the process.
std::int64_t sendBytes(Socket socket, const char* data, std::size_t size);
// Bytes read, 0 when the peer closed its side in order, or -1.
std::int64_t receiveBytes(Socket socket, char* buffer, std::size_t size);

// --- Receiving in chunks ---------------------------------------------------------------
// Several receives of at most `chunkSize` bytes each, in one system call where the system
// has one for it (Linux: recvmmsg), one receive per call elsewhere. The bytes are what the
// same receives made one by one would give, in stream order and with nothing lost; only
// the number of calls differs.
//
// What ended one receiveChunks call. The bytes it gave are the caller's whatever the stop.
enum class ReceiveStop {
    Filled,      // the call ran out of room, not out of bytes: its last chunk came back
                 // full, so more may wait; ask again
    Drained,     // a chunk came back short: the socket held no more at that moment. Bytes
                 // that arrived in between are taken by the chunks after it and are in the
                 // result. An error met after some bytes is given by the next call.
    WouldBlock,  // nothing waited (bytes is 0; WouldBlock or Interrupted recorded)
    PeerClosed,  // the peer ended its sending side in order after the bytes given (which
                 // may be none, or some that arrived in the same call); later calls say
                 // so again
    Failed,      // the socket failed after the bytes given (usually none); lastSocketError()
                 // says why. Linux reports a reset ahead of the bytes that came before it:
                 // those are given with the failure, as far as the room goes.
};
struct ChunkedReceive {
    std::size_t bytes = 0;  // at the front of the buffer, without gaps
    ReceiveStop stop = ReceiveStop::Failed;
};
// How many chunks one receiveChunks call takes at most on this system: 1 where every
// receive is a system call of its own. Size the room by it, not by what you would like.
std::size_t chunksPerReceiveCall();
// `buffer` has room for `chunkCount` × `chunkSize` bytes; a count above
// chunksPerReceiveCall() is taken as that many. Meant for a non-blocking socket: on a
// blocking one only the first receive waits. A zero size or count fails (InvalidArgument).
ChunkedReceive receiveChunks(Socket socket, char* buffer, std::size_t chunkSize, std::size_t chunkCount);
bool shutdownBoth(Socket socket);
bool closeSocket(Socket socket);
// Waits for events on `count` entries; `events` and `returnedEvents` use the Poll*
// values above. Gives the number of entries with returned events, 0 on time-out, -1 on
// failure. A negative time-out waits without end.
int pollSockets(PollEntry* entries, std::size_t count, int timeoutMilliseconds);
// A connected pair of non-blocking stream sockets, used to wake a thread blocked in
// pollSockets from another thread: bytes written to `writeEnd` make `readEnd` readable.
bool createWakeupPair(Socket& readEnd, Socket& writeEnd);

// Bytes handed to the system for sending on a connected stream socket that its peer has
// not yet acknowledged. The count falls as the peer reads (its window opens), so it shows
// a reader's progress while the socket is not yet writable again. False when the system
// cannot tell.
bool unsentByteCount(Socket socket, std::size_t& count);

// Bytes that have arrived on a connected stream socket and wait to be received. False
// when the system cannot tell (the error is recorded).
bool unreadByteCount(Socket socket, std::size_t& count);

// Waits until a send on the socket would make progress (or would report an error).
// True when that is so, false on time-out or failure.
bool waitWritable(Socket socket, int timeoutMilliseconds);

}  // namespace kobu::platform
