"""A tool's side of the daemon's protocol: one connection, replies matched to requests."""

import json
import os
import select
import shutil
import socket
import subprocess
import sys
import threading
import time

from . import errors, framing, owner, running, settings
from ._version import VERSION
from .errors import ReplyError, TransportError

# The protocol version this client speaks; the daemon accepts 1 and 2.
PROTOCOL_VERSION = 2
# The daemon's exit code when another daemon holds the port: another tool won the race.
_EXIT_PORT_TAKEN = 6
_FIRST_START_POLL = 0.01
_LONGEST_START_POLL = 0.2
_READ_CHUNK = 65536
# A daemon that closed a connection unanswered is ending; it is looked at again after this.
_ENDING_DAEMON_PAUSE = 0.02
# The daemon's replies nest at most this deep, their own level included.
_DEEPEST_REPLY = 1000
_RECURSION_MARGIN = 100
_DEEP_PARSE_LOCK = threading.Lock()


def _member_key(name):
    # The daemon matches member names without regard to ASCII letter case.
    return name.encode("utf-8", "surrogatepass").lower() if isinstance(name, str) else name


def _first_member(pairs, name):
    """The value of the first member whose name matches, as the daemon finds it; None when absent."""
    key = _member_key(name)
    for member, value in pairs:
        if _member_key(member) == key:
            return value
    return None


def _has_member(pairs, name):
    key = _member_key(name)
    return any(_member_key(member) == key for member, _ in pairs)


def _refuse_constant(name):
    raise ValueError(f"{name} is not JSON")


class _Members(list):
    """The members of one JSON object, in their order."""


def _object_pairs(text):
    """The members of a JSON object text in their order, duplicates kept; KOBU1403 otherwise."""
    try:
        value = json.loads(text, object_pairs_hook=_Members, parse_constant=_refuse_constant)
    except (ValueError, RecursionError) as error:
        raise TransportError(errors.NOT_AN_OBJECT, f"The message is not a JSON object: {error}") from None
    if not isinstance(value, _Members):
        raise TransportError(errors.NOT_AN_OBJECT, "The message is not a JSON object")
    return value


def _fill_members(pairs):
    fills = []
    if not _has_member(pairs, "clientId"):
        fills.append(("clientId", str(os.getpid())))
    if not _has_member(pairs, "libProtoVer"):
        fills.append(("libProtoVer", PROTOCOL_VERSION))
    return fills


def _account():
    try:
        import pwd
        return pwd.getpwuid(os.geteuid()).pw_name
    except (ImportError, KeyError):
        return ""


def _json(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"), allow_nan=False)


class _Outgoing:
    """One message as it goes on the wire, and what its reply will carry."""

    def __init__(self, message):
        if isinstance(message, dict):
            pairs = list(message.items())
            try:
                text = _json(dict(_fill_members(pairs) + pairs))
            except (TypeError, ValueError) as error:
                raise TransportError(errors.NOT_AN_OBJECT,
                                     f"The message cannot be written as JSON: {error}") from None
        elif isinstance(message, (str, bytes, bytearray)):
            if not isinstance(message, str):
                message = bytes(message).decode("utf-8", "surrogateescape")
            pairs = _object_pairs(message)
            text = self._with_members(message, _fill_members(pairs), bool(pairs))
        else:
            raise TransportError(errors.NOT_AN_OBJECT,
                                 f"The message is not a JSON object: a {type(message).__name__}")
        self.payload = text.encode("utf-8", "surrogateescape")
        cookie = _first_member(pairs, "cookie")
        self.cookie = cookie if isinstance(cookie, str) else None
        # Only a cloud request's reply may come after replies to later messages.
        self.action = _first_member(pairs, "action")
        self.deferred = self.cookie is not None and self.action == "cloudRequest"

    @staticmethod
    def _with_members(text, fills, has_members):
        # The tool's text is sent as written (a cloud request's body reaches the service
        # byte for byte): the filled members go in right after the opening brace.
        if not fills:
            return text
        brace = text.index("{") + 1
        added = ",".join(f"{_json(name)}:{_json(value)}" for name, value in fills)
        return text[:brace] + added + ("," if has_members else "") + text[brace:]


class _Waiter:
    def __init__(self, outgoing):
        self.cookie = outgoing.cookie
        self.deferred = outgoing.deferred
        self.done = False
        self.abandoned = False  # timed out: its reply, when it comes, is dropped
        self.reply = None
        self.error = None

    def finish(self, reply=None, error=None):
        self.reply, self.error, self.done = reply, error, True


def _print_notice(text):
    print(f"kobu: {text}", file=sys.stderr, flush=True)


def _closed_error():
    return TransportError(errors.CLOSED, errors.CLOSED_TEXT)


def _communication_error(error):
    if isinstance(error, (ConnectionResetError, ConnectionAbortedError, BrokenPipeError)):
        return _closed_error()
    return TransportError(errors.COMMUNICATION_FAILED,
                          f"An error occurred in communication with the KOBU Daemon: {error}")


def _wait_readable(sock, timeout):
    if hasattr(select, "poll"):
        poller = select.poll()
        poller.register(sock, select.POLLIN)
        return bool(poller.poll(max(0, int(timeout * 1000 + 0.999))))
    readable, _, _ = select.select([sock], [], [], max(0.0, timeout))
    return bool(readable)


class _Connection:
    """One connection to the daemon and the requests it still owes replies to (in the
    order they were sent). Its fields are guarded by the client's _state."""

    def __init__(self, sock):
        self.sock = sock
        self.reader = framing.FrameReader()
        self.waiting = []
        self.reading = False  # one waiting thread reads it for all
        # No new request goes on a retired connection: the order of its replies is no longer
        # known, or the daemon was told to stop. It closes once nothing live waits on it.
        self.retired = False
        self.dropped = False

    def live(self):
        return any(not waiter.abandoned for waiter in self.waiting)

    def closed_by_peer(self):
        """True when the daemon has closed the idle connection (it stopped, or ended)."""
        try:
            return _wait_readable(self.sock, 0) and self.sock.recv(1, socket.MSG_PEEK) == b""
        except OSError:
            return True

    def fit_for_new_request(self):
        if self.retired:
            return False
        if self.live():
            return True
        if not self.waiting:
            # Nothing is owed on it: a byte there is a reply no request asked for (a daemon
            # that answered twice, or before being asked), or its end. Either way its
            # replies can no longer be told apart: a new connection starts clean.
            return not self.reader.pending() and not _wait_readable(self.sock, 0)
        # Requests that timed out may still get their replies: only its end counts.
        return not self.closed_by_peer()

    def read_message(self, deadline):
        """The next message's bytes, or None once the deadline has passed."""
        while True:
            try:
                message = self.reader.take()
            except ValueError as error:
                raise TransportError(errors.BAD_REPLY_LENGTH, f"Invalid message length: {error.args[0]}") from None
            if message is not None:
                return message
            remaining = deadline - time.monotonic()
            if remaining <= 0 or not _wait_readable(self.sock, remaining):
                return None
            try:
                data = self.sock.recv(_READ_CHUNK)
            except OSError as error:
                raise _communication_error(error) from None
            if not data:
                raise _closed_error()
            self.reader.append(data)


def _timed_out(what):
    return TransportError(errors.TIMED_OUT, f"The connection timed out while {what}")


def _send_all(sock, data, deadline):
    """None once every byte went; the error when the daemon did not take them all by the
    deadline (a daemon that stopped reading, or was stopped) or the connection failed."""
    remaining = deadline - time.monotonic()
    if remaining <= 0:
        return _timed_out("sending a message to KOBU Daemon")
    # The timeout bounds the whole sendall, not each piece of it.
    sock.settimeout(remaining)
    try:
        sock.sendall(data)
    except socket.timeout:
        return _timed_out("sending a message to KOBU Daemon")
    except OSError as error:
        return _communication_error(error)
    finally:
        sock.settimeout(None)
    return None


class Client:
    """A tool's connection to the KOBU daemon on 127.0.0.1.

    port: the daemon's port; None takes the port the daemon would choose from the same
      environment (ZEF_KOB_DAEMON_PORT, or ZEF_KOB_DAEMON_USER_PORT with user_mode).
    start: when no daemon listens, start one and wait until it listens.
    daemon: the kobu-daemon program to start; None looks it up on PATH.
    timeout: seconds a request may take: connecting, sending and waiting for its reply.
    start_timeout: seconds to wait for a started daemon to listen; None takes `timeout`.
    user_mode: talk to (and start) a user-mode daemon.
    restart: with start, a running daemon in normal mode of another version, or whose
      settings differ from those this process would start it with, is replaced (the
      differences are always said).
    notice: a callable that takes the text of each notice; None writes them to stderr.

    The connection is opened by the first request and kept; a connection the daemon
    closed while idle is opened again (starting a daemon again when asked to) before a
    request is sent, and a request already sent is never sent again. Requests may come
    from several threads at once: each gets its own reply, and none waits longer than its
    own timeout for another.
    """

    def __init__(self, port=None, start=True, daemon=None, timeout=10.0, user_mode=False, restart=False,
                 notice=None, start_timeout=None):
        self.user_mode = user_mode
        self.port = settings.choose_port(user_mode) if port is None else int(port)
        self._port_given = port is not None
        self._start = start
        self._daemon = daemon
        self._timeout = timeout
        self._start_timeout = timeout if start_timeout is None else start_timeout
        self._restart = restart
        self._notice = notice or _print_notice
        self._check_owner = settings.peer_check_enabled()
        # Held while connecting (and starting) and sending; taken before _state when both
        # are held, and never waited for past the caller's deadline.
        self._send_lock = threading.Lock()
        self._state = threading.Condition()
        self._connection = None  # the one new requests go on
        # Dropped connections, closed under _send_lock once no thread reads them: a closed
        # socket's number can be handed out again at once.
        self._dropped = []

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()

    def close(self):
        """Closes the connection. Call it when no request is in flight."""
        with self._send_lock:
            with self._state:
                if self._connection is not None:
                    self._drop(self._connection, _closed_error())
            self._close_dropped()

    def request(self, message, timeout=None):
        """Sends one message (a dict, or JSON text) and returns the reply as a dict when its
        "status" is "ok"; raises ReplyError for an error reply, TransportError when no reply
        came. `timeout` replaces the client's for this request."""
        outgoing = _Outgoing(message)
        if len(outgoing.payload) > framing.MAX_MESSAGE_LENGTH:
            raise TransportError(errors.MESSAGE_TOO_LARGE,
                                 f"The message is larger than the 16 MiB frame bound: {len(outgoing.payload)} bytes")
        wait = self._timeout if timeout is None else timeout
        connection, waiter, deadline = self._send(outgoing, time.monotonic() + wait, wait)
        reply = self._await(connection, waiter, deadline)
        if outgoing.action == "stop" and reply.get("status") == "ok":
            # The daemon closes this connection as it ends: the next request opens another.
            with self._state:
                self._retire(connection)
        if reply.get("status") != "ok":
            raise ReplyError(reply)
        return reply

    def status(self, username=None):
        """The running daemon's status object. In user mode the daemon wants the user the
        tool speaks for: `username`, else USER, USERNAME or the account's name."""
        return self.request(self._operating_message("status", username))

    def stop(self, username=None):
        """Asks the daemon to stop; its port is free once this returns. In user mode only
        the attached user may stop it."""
        return self.request(self._operating_message("stop", username))

    def _operating_message(self, action, username):
        message = {"action": action}
        if self.user_mode:
            message["username"] = username or os.environ.get("USER") or os.environ.get("USERNAME") or _account()
        return message

    # ---- Sending --------------------------------------------------------------------

    def _send(self, outgoing, deadline, wait):
        """The connection the message went on, its waiter and the deadline of its reply
        (counted anew from a daemon this request had to start)."""
        if not self._send_lock.acquire(timeout=max(0.0, deadline - time.monotonic())):
            raise _timed_out("another request of this client was connecting or sending")
        try:
            connection, started = self._usable_connection(deadline)
            if started:
                deadline = max(deadline, time.monotonic() + wait)
            waiter = _Waiter(outgoing)
            with self._state:
                connection.waiting.append(waiter)
            error = _send_all(connection.sock, framing.frame(outgoing.payload), deadline)
            if error is not None:
                with self._state:
                    # Part of the message may have gone: nothing can follow it on this connection.
                    self._drop(connection, error)
                    self._state.notify_all()
        finally:
            self._send_lock.release()
        return connection, waiter, deadline

    def _usable_connection(self, deadline):
        with self._state:
            connection = self._connection
            if connection is not None and not connection.fit_for_new_request():
                self._drop(connection, _closed_error())
                connection = None
        self._close_dropped()
        if connection is not None:
            return connection, False
        connection, started = self._open(deadline)
        with self._state:
            self._connection = connection
        return connection, started

    # ---- Connecting and starting the daemon ------------------------------------------

    def _open(self, deadline):
        """A new connection, and whether a daemon was started for it."""
        sock = self._connect_once(deadline)
        if sock is not None:
            return self._settled(_Connection(sock), deadline) if self._start else (_Connection(sock), False)
        if not self._start:
            raise TransportError(errors.NO_DAEMON, f"No KOBU Daemon is listening on 127.0.0.1:{self.port}")
        return _Connection(self._start_and_connect()), True

    def _settled(self, connection, deadline):
        """The running daemon's connection once its version and settings were compared
        with this client's and those this process would start it with: each difference is
        said (the first starter's settings win otherwise, silently), and with `restart` a
        normal-mode daemon is replaced once. A daemon that ends meanwhile, or is replaced by
        another tool, is looked at again."""
        replaced = False
        for _ in range(10):
            status = self._ask(connection, "status", deadline)
            if status is not None:
                version = status.get("version")
                other_version = isinstance(version, str) and version != VERSION
                differences = running.setting_differences(status)
                if not differences and not other_version:
                    return connection, replaced
                if other_version:
                    self._notice(f"warning: the running KOBU daemon is version {version}, "
                                 f"this program's is {VERSION}")
                for variable, running_value, wanted in differences:
                    self._notice(f"warning: the running KOBU daemon has {variable} {running_value}, "
                                 f"this program would start it with {wanted}")
                can_replace = running.replaceable(status) and not replaced
                if not (self._restart and can_replace):
                    self._notice(self._kept_text(status, can_replace, replaced))
                    return connection, replaced
                replaced = True
                self._notice(f"replacing the running KOBU daemon of version {version} with version {VERSION}"
                             if other_version else "replacing the running KOBU daemon to apply these settings")
                # A daemon that accepts "stop" has closed its port before it replies.
                self._ask(connection, "stop", deadline)
            connection.sock.close()
            if status is None:
                time.sleep(_ENDING_DAEMON_PAUSE)
            sock = self._connect_once(deadline)
            if sock is None:
                return _Connection(self._start_and_connect()), True
            connection = _Connection(sock)
        connection.sock.close()
        if not replaced:
            raise self._not_a_daemon(connection, "it closes every connection without answering a status request")
        raise TransportError(errors.START_FAILED,
                             f"The KOBU Daemon on 127.0.0.1:{self.port} could not be replaced: "
                             "it goes on answering after being asked to stop")

    @staticmethod
    def _kept_text(status, can_replace, replaced):
        if can_replace:
            return "the running KOBU daemon is used as it is (Client(restart=True) replaces it)"
        if replaced or running.replaceable(status):
            return "the running KOBU daemon is used as it is"
        return ("the running KOBU daemon is used as it is (started on purpose: in server or user mode, "
                "or by the service manager, it is never replaced)")

    def _ask(self, connection, action, deadline):
        """The reply to an operating action as a dict; None when the daemon closed the
        connection (it is ending). Anything else on the port is no KOBU daemon."""
        outgoing = _Outgoing(self._operating_message(action, None))
        error = _send_all(connection.sock, framing.frame(outgoing.payload), deadline)
        if error is not None:
            if error.code == errors.TIMED_OUT:
                raise self._not_a_daemon(connection, "it did not take a status request in the time allowed")
            return None
        while True:
            try:
                message = connection.read_message(deadline)
            except TransportError as failure:
                if failure.code == errors.BAD_REPLY_LENGTH:
                    raise self._not_a_daemon(connection, "its answer to a status request is not a KOBU message")
                return None
            if message is None:
                raise self._not_a_daemon(connection, "it did not answer a status request in the time allowed")
            try:
                reply = _parse_reply(message)
            except ValueError:
                raise self._not_a_daemon(connection, "its answer to a status request is not a JSON object") from None
            # A reply with a cookie answers something this question was not: it is passed over.
            if not isinstance(reply.get("cookie"), str):
                return reply

    def _not_a_daemon(self, connection, why):
        connection.sock.close()
        return TransportError(errors.NOT_A_DAEMON, f"The program on 127.0.0.1:{self.port} is not a KOBU daemon: {why}")

    def _connect_once(self, deadline):
        """A connection to a listener of this account; None when nobody listens. A listener
        that takes no connection by the deadline (its queue is full) ends the wait."""
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise _timed_out(f"connecting to 127.0.0.1:{self.port}")
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            sock.settimeout(remaining)
            sock.connect(("127.0.0.1", self.port))
            sock.settimeout(None)
        except socket.timeout:
            sock.close()
            raise _timed_out(f"connecting to 127.0.0.1:{self.port}: a program listens there "
                             "but takes no connection") from None
        except OSError:
            sock.close()
            return None
        if not self._check_owner:
            return sock
        kind, detail = owner.listener_owner(sock)
        if kind == owner.SAME_USER:
            return sock
        sock.close()
        if kind == owner.NOT_CONNECTED:
            # A daemon closing its listener while another starts: a failed connect, retried.
            return None
        if kind == owner.OTHER_USER:
            raise TransportError(errors.OTHER_USER,
                                 "The program listening on the KOBU Daemon port belongs to another user, uid: " + detail)
        raise TransportError(errors.OWNER_UNKNOWN,
                             "Cannot find the user of the program listening on the KOBU Daemon port: " + detail)

    def _daemon_program(self):
        program = self._daemon or shutil.which("kobu-daemon")
        if not program:
            raise TransportError(errors.START_FAILED,
                                 "KOBU Daemon could not be started: kobu-daemon is not on PATH (pass its path as daemon=)")
        return program

    def _start_and_connect(self):
        deadline = time.monotonic() + self._start_timeout
        program = self._daemon_program()
        environment = dict(os.environ)
        if self._port_given:
            # The started daemon reads the port from the variable the port would have come from.
            name = settings.USER_PORT_VARIABLE if self.user_mode else settings.PORT_VARIABLE
            environment[name] = str(self.port)
        settings.add_default_log_file(environment)
        try:
            process = subprocess.Popen([program] + (["--user-mode"] if self.user_mode else []),
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL, env=environment, start_new_session=True)
        except OSError as error:
            raise TransportError(errors.START_FAILED,
                                 f"KOBU Daemon could not be started: {program}: {error.strerror}") from None
        try:
            return self._wait_until_listening(process, program, deadline)
        finally:
            # The daemon outlives this wait; a thread collects its exit so that no zombie stays.
            if process.poll() is None:
                threading.Thread(target=process.wait, name="kobu-daemon reaper", daemon=True).start()

    def _wait_until_listening(self, process, program, deadline):
        pause = _FIRST_START_POLL
        while True:
            sock = self._connect_once(deadline)
            if sock is not None:
                return sock
            # Exit code 6: another tool's daemon took the port first; it is about to listen.
            exit_code = process.poll()
            if exit_code is not None and exit_code != _EXIT_PORT_TAKEN:
                raise TransportError(errors.START_FAILED,
                                     f"KOBU Daemon could not be started: {program} ended with exit code {exit_code}")
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise TransportError(errors.START_FAILED,
                                     f"KOBU Daemon did not listen on 127.0.0.1:{self.port} within {self._start_timeout} s")
            time.sleep(min(pause, remaining))
            pause = min(pause * 2, _LONGEST_START_POLL)

    # ---- Receiving ------------------------------------------------------------------

    def _await(self, connection, waiter, deadline):
        with self._state:
            while not waiter.done:
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    self._abandon(connection, waiter)
                    raise TransportError(errors.TIMED_OUT, errors.TIMED_OUT_TEXT)
                if connection.reading:
                    self._state.wait(remaining)
                else:
                    self._read_one(connection, deadline)
        if waiter.error is not None:
            raise waiter.error
        return waiter.reply

    def _abandon(self, connection, waiter):
        """A request timed out: its reply, should it come, is dropped. Only a cloud request
        with a cookie is sure to be answered with its cookie; any other reply may come
        without one (an envelope error), or never (a message the daemon does not take as
        JSON), and which later request a reply without a cookie answers is then no longer
        known: no new request goes on this connection."""
        waiter.abandoned = True
        if not waiter.deferred:
            self._retire(connection)

    def _retire(self, connection):
        connection.retired = True
        if self._connection is connection:
            self._connection = None
        if not connection.live():
            self._drop(connection, _closed_error())

    def _read_one(self, connection, deadline):
        """Reads one message for whichever request it answers. Called, and returns, with
        _state held; the socket is read without it."""
        connection.reading = True
        self._state.release()
        try:
            message, failure = connection.read_message(deadline), None
        except TransportError as error:
            message, failure = None, error
        finally:
            self._state.acquire()
            connection.reading = False
        if failure is not None:
            self._drop(connection, failure)
        elif message is not None:
            self._deliver(connection, message)
        self._state.notify_all()

    def _deliver(self, connection, message):
        try:
            reply = _parse_reply(message)
        except ValueError as error:
            # Which request it answers cannot be told: the connection cannot be trusted any more.
            self._drop(connection, TransportError(
                errors.REPLY_NOT_JSON, f"The reply of KOBU Daemon could not be read as a JSON object: {error}"))
            return
        waiter = self._owner_of(connection.waiting, reply)
        if waiter is None:
            return  # a reply to nothing on this connection: never an answer
        connection.waiting.remove(waiter)
        if not waiter.abandoned:
            waiter.finish(reply=reply)
        if connection.retired and not connection.live():
            self._drop(connection, _closed_error())

    @staticmethod
    def _owner_of(waiting, reply):
        """The request a reply answers; None when it answers none of them."""
        cookie = reply.get("cookie")
        if isinstance(cookie, str):
            # A reply that carries a cookie answers the oldest request with that cookie, or none.
            return next((waiter for waiter in waiting if waiter.cookie == cookie), None)
        # Replies without one come in the order of their messages; a cloud request with a
        # cookie is answered with it, so it is passed over unless nothing else waits. Only an
        # envelope error leaves the cookie out: an "ok" without one answers no request that has one.
        ok = reply.get("status") == "ok"
        for waiter in waiting:
            if not waiter.deferred:
                return None if ok and waiter.cookie is not None else waiter
        return waiting[0] if waiting and not ok else None

    def _drop(self, connection, error):
        """Ends a connection; every request it still owes a reply gets `error`. Called
        with _state held; a thread blocked on the socket is woken by the shutdown."""
        for waiter in connection.waiting:
            if not waiter.abandoned:
                waiter.finish(error=error)
        connection.waiting.clear()
        connection.retired = True
        if self._connection is connection:
            self._connection = None
        if connection.dropped:
            return
        connection.dropped = True
        if connection not in self._dropped:
            self._dropped.append(connection)
        try:
            connection.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def _close_dropped(self):
        """Called with _send_lock held, so that no send is using the sockets; a connection
        a thread still reads stays for the next time."""
        with self._state:
            closable = [c for c in self._dropped if not c.reading]
            self._dropped = [c for c in self._dropped if c not in closable]
        for connection in closable:
            connection.sock.close()


def _parse_reply(data):
    """The reply as a dict; ValueError when it is no JSON object. A reply may nest as deep
    as the daemon lets it (a cloud answer of 999 levels in the reply's own), deeper than
    the interpreter's recursion limit lets json read."""
    text = data.decode("utf-8")
    try:
        value = json.loads(text)
    except RecursionError:
        value = _parse_deep(text)
    if not isinstance(value, dict):
        raise ValueError("not an object")
    return value


def _parse_deep(text):
    with _DEEP_PARSE_LOCK:
        limit = sys.getrecursionlimit()
        sys.setrecursionlimit(limit + _DEEPEST_REPLY + _RECURSION_MARGIN)
        try:
            return json.loads(text)
        except RecursionError:
            raise ValueError(f"it nests deeper than the daemon's replies ({_DEEPEST_REPLY} levels)") from None
        finally:
            sys.setrecursionlimit(limit)
