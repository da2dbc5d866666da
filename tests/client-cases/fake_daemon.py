#!/usr/bin/env python3
"""A daemon that misbehaves on purpose, as a row of cases.json tells it (standard library only).

Started by the harness (--script FILE --port N) or on demand by a client under test, as the
daemon program: then the script comes from the file named by KOBU_FAKE_SCRIPT and the port
from ZEF_KOB_DAEMON_PORT (ZEF_KOB_DAEMON_USER_PORT with --user-mode), as the real daemon
reads it. Left to itself it answers like the real daemon: status, stop, checkCookie and
the envelope errors. The script changes that; README.md lists what it may say.

Everything it sees goes to files in the script's "record" folder, one JSON object a line:
starts.jsonl (pid, arguments, the descriptors it inherited), events.jsonl (listening, port
taken, exit) and messages.jsonl (every message received, in order).
"""

import json
import os
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

EXIT_PORT_TAKEN = 6
MAX_LENGTH = 16 * 1024 * 1024
# Orphans end by themselves should the harness die before killing them.
DEFAULT_LIFETIME_SECONDS = 600
READY_WAIT_SECONDS = 60


def env_port(user_mode):
    name = "ZEF_KOB_DAEMON_USER_PORT" if user_mode else "ZEF_KOB_DAEMON_PORT"
    text = os.environ.get(name, "").strip()
    try:
        return int(text)
    except ValueError:
        return 13478 if user_mode else 5001


class Recorder:
    def __init__(self, folder):
        self.folder = folder

    def write(self, name, entry):
        if not self.folder:
            return
        entry = dict(entry, pid=os.getpid())
        line = (json.dumps(entry) + "\n").encode()
        # One write of a short line to a file opened for appending: lines of several fakes
        # never interleave.
        fd = os.open(os.path.join(self.folder, name), os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
        try:
            os.write(fd, line)
        finally:
            os.close(fd)


def inherited_descriptors():
    found = {}
    for name in os.listdir("/proc/self/fd"):
        try:
            found[name] = os.readlink(f"/proc/self/fd/{name}")
        except OSError:
            pass
    return found


def proc_address(end):
    host, port = end
    return "%08X:%04X" % (struct.unpack("<I", socket.inet_aton(host))[0], port)


def tcp_entry(local, remote):
    """(state, inode) of the IPv4 TCP socket with these ends, as /proc/net/tcp shows it."""
    want = (proc_address(local), proc_address(remote))
    with open("/proc/net/tcp") as table:
        next(table)
        for line in table:
            fields = line.split()
            if (fields[1], fields[2]) == want:
                return fields[3], fields[9]
    return None


def socket_owner(inode):
    """The process holding the socket with this inode (one of this account's)."""
    target = f"socket:[{inode}]"
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            for fd in os.listdir(f"/proc/{pid}/fd"):
                if os.readlink(f"/proc/{pid}/fd/{fd}") == target:
                    return int(pid)
        except OSError:
            continue
    return None


def all_stopped(pid):
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/stat") as stat:
                if stat.read().rsplit(")", 1)[1].split()[0] not in ("T", "t"):
                    return False
    except OSError:
        return True  # it is gone
    return True


def poll(condition):
    deadline = time.monotonic() + READY_WAIT_SECONDS
    pause = 0.001
    while not condition() and time.monotonic() < deadline:
        time.sleep(pause)
        pause = min(pause * 2, 0.05)


TCP_CLOSE_WAIT = "08"


def member(message, name):
    """The first member whose name matches without regard to ASCII case, as the daemon reads."""
    if not isinstance(message, list):
        return None
    for key, value in message:
        if key.lower() == name.lower():
            return value
    return None


def has_surrogate(value):
    if isinstance(value, str):
        return any(0xD800 <= ord(c) <= 0xDFFF for c in value)
    if isinstance(value, (list, tuple)):
        return any(has_surrogate(item) for item in value)
    return False


def parse(text):
    """The message's members in order, None when the daemon would not take it as JSON (it
    refuses a lone surrogate escape too)."""
    try:
        value = json.loads(text.decode("utf-8"), object_pairs_hook=list)
    except (ValueError, RecursionError):
        return None
    if has_surrogate(value):
        return None
    return value


def frame(payload):
    if isinstance(payload, str):
        payload = payload.encode("utf-8", "surrogatepass")
    return struct.pack("!I", len(payload)) + payload


def dump(obj):
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False)


class Fake:
    def __init__(self, script, port, on_demand, user_mode):
        self.script = script
        self.port = port
        self.on_demand = on_demand
        self.user_mode = user_mode
        self.record = Recorder(script.get("record"))
        self.lock = threading.Lock()
        self.received = 0
        self.connections = 0
        self.listener = None
        self.started = time.monotonic()

    # ---- Status as the real daemon gives it -------------------------------------------

    def status_reply(self, cookie):
        env = os.environ
        level = env.get("ZEF_KOB_DAEMON_LOG_LEVEL")
        token = env.get("ZEF_KOB_BEARER_TOKEN")
        reply = {
            "status": "ok",
            "version": self.script.get("version", "0.0.0"),
            "pid": os.getpid(),
            "port": self.port,
            "mode": self.script.get("mode", "user" if self.user_mode else "normal"),
            "attachedUser": None,
            "uptimeMs": int((time.monotonic() - self.started) * 1000),
            "connections": 1,
            "queuedMessages": 0,
            "cloudRequestsInFlight": 0,
            "messagesHandled": self.received,
            "logFile": env.get("ZEF_KOB_DAEMON_LOG_FILE") or None,
            "logLevel": level if level in ("none", "error", "warn", "info", "debug", "trace") else "error",
            "socketActivated": bool(self.script.get("socketActivated", False)),
            "cloudUrl": env.get("ZEF_KOB_DAEMON_CLOUD_URL") or None,
            "credentialSource": "environment" if token else "none: no login file (a fake daemon)",
            "peerCheck": "off" if env.get("ZEF_KOB_DAEMON_PEER_CHECK") == "off" else "on",
            "counters": {"messages": self.received},
        }
        reply.update(self.script.get("status", {}))
        if isinstance(cookie, str):
            reply["cookie"] = cookie
        return reply

    def answer(self, message):
        """The reply the real daemon would give; None where it gives none."""
        if message is None:
            return None
        if not isinstance(message, list):
            return {"status": "error", "message": "[KOBU2207]: Action is not a string"}
        version = member(message, "libProtoVer")
        if isinstance(version, (int, float)) and not isinstance(version, bool) and int(version) not in (1, 2) \
                and int(version) >= 0:
            return {"status": "error", "message": "[KOBU2036]: The installed ZEF KOBU tools are outdated. "
                                                  "Please update to the latest version."}
        action = member(message, "action")
        cookie = member(message, "cookie")
        head = {"status": "ok"}
        if isinstance(cookie, str):
            head["cookie"] = cookie
        if not isinstance(action, str):
            return {"status": "error", "message": "[KOBU2207]: Action is not a string"}
        if action == "status":
            return self.status_reply(cookie)
        if action == "stop":
            return head
        if action == "checkCookie":
            if not isinstance(cookie, str):
                return {"status": "error", "message": "[KOBU2217]: Cookie not found in JSON message"}
            return head
        if action == "cloudRequest":
            return dict(head, status="error", message="[KOBU2314]: cloud requests are refused by this fake daemon")
        return {"status": "error", "message": "[KOBU2218]: Unknown action in JSON message received from client"}

    # ---- Listening --------------------------------------------------------------------

    def run(self):
        self.record.write("starts.jsonl", {"argv": sys.argv, "onDemand": self.on_demand,
                                           "fds": inherited_descriptors(), "port": self.port})
        threading.Timer(self.script.get("lifetime", DEFAULT_LIFETIME_SECONDS), self.exit, (0,)).start()
        successor = self.script.get("spawn")
        if successor is not None:
            self.spawn(successor)
        if "exitAtOnce" in self.script:
            self.exit(self.script["exitAtOnce"])
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if self.script.get("read", True) is False:
            # Accepted connections inherit a small buffer: a writer blocks soon.
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        try:
            listener.bind(("127.0.0.1", self.port))
        except OSError:
            self.record.write("events.jsonl", {"event": "portTaken"})
            self.exit(EXIT_PORT_TAKEN)
        self.listener = listener
        if self.script.get("accept", True) is False:
            listener.listen(0)
            self.fill_accept_queue()
            self.record.write("events.jsonl", {"event": "listening", "port": self.port})
            threading.Event().wait()
        listener.listen(16)
        self.record.write("events.jsonl", {"event": "listening", "port": self.port})
        while True:
            try:
                connection, _ = listener.accept()
            except OSError:
                threading.Event().wait()  # the listener was closed: connections go on
            with self.lock:
                self.connections += 1
                number = self.connections
            threading.Thread(target=self.serve, args=(connection, number), daemon=True).start()

    def fill_accept_queue(self):
        """Connects to itself until a connection is no longer taken into the queue."""
        self.fillers = []
        for _ in range(8):
            probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            probe.settimeout(2)
            self.fillers.append(probe)
            try:
                probe.connect(("127.0.0.1", self.port))
            except (socket.timeout, OSError):
                return

    def spawn(self, successor):
        """Starts another fake with its own script on the same port and waits until it
        listens (a daemon of another tool, or a replacement)."""
        record = self.script.get("record")
        successor = dict(successor, record=record)
        if "version" not in successor:
            successor["version"] = self.script.get("version")
        path = os.path.join(record, f"successor-{os.getpid()}.json")
        with open(path, "w") as out:
            json.dump(successor, out)
        process = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--script", path,
                                    "--port", str(self.port)], start_new_session=True,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        deadline = time.monotonic() + READY_WAIT_SECONDS
        events = os.path.join(record, "events.jsonl")
        while time.monotonic() < deadline and process.poll() is None:
            try:
                with open(events) as lines:
                    if any(json.loads(line).get("pid") == process.pid and json.loads(line)["event"] == "listening"
                           for line in lines):
                        return
            except FileNotFoundError:
                pass
            time.sleep(0.01)

    def close_listener(self):
        if self.listener is None:
            return
        # A thread blocked in accept() keeps a closed socket listening; shutting it down
        # ends that wait and frees the port at once.
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()

    def exit(self, code):
        self.record.write("events.jsonl", {"event": "exit", "code": code})
        os._exit(code)

    # ---- One connection ---------------------------------------------------------------

    def serve(self, connection, number):
        state = {"held": [], "holdUntil": [], "replies": 0}
        out = Output(connection)
        out.perform(self, self.script.get("onConnect", []), None, None, state)
        if self.script.get("read", True) is False:
            threading.Event().wait()
        buffer = b""
        while True:
            try:
                data = connection.recv(65536)
            except OSError:
                data = b""
            if not data:
                connection.close()
                return
            buffer += data
            while len(buffer) >= 4:
                (length,) = struct.unpack_from("!I", buffer)
                if length == 0:
                    buffer = buffer[4:]
                    continue
                if length > MAX_LENGTH:
                    connection.close()
                    return
                if len(buffer) < 4 + length:
                    break
                text, buffer = buffer[4:4 + length], buffer[4 + length:]
                if not self.handle(out, text, number, state):
                    return

    def handle(self, out, text, number, state):
        with self.lock:
            self.received += 1
            nth = self.received
        shown = text.decode("utf-8", "backslashreplace")
        self.record.write("messages.jsonl", {"connection": number, "nth": nth, "text": shown[:4096],
                                             "length": len(text)})
        # Replies held until a later message go out before that message is handled.
        out.add(b"".join(state["held"]))
        state["held"] = []
        still = []
        for until, data in state["holdUntil"]:
            if until in shown:
                out.add(data)
            else:
                still.append((until, data))
        state["holdUntil"] = still
        message = parse(text)
        # Left to itself it stops as the daemon does.
        actions = ["stop"] if member(message, "action") == "stop" else ["answer"]
        for rule in self.script.get("rules", []):
            if self.matches(rule, shown, message, nth):
                actions = rule.get("do", [])
                break
        return out.perform(self, actions, message, text, state)

    @staticmethod
    def matches(rule, shown, message, nth):
        if "contains" in rule and rule["contains"] not in shown:
            return False
        if "action" in rule and member(message, "action") != rule["action"]:
            return False
        if "nth" in rule and rule["nth"] != nth:
            return False
        return True


class Output:
    """What one connection sends. Bytes collect and go out together, so that a reply and
    the close that follows it reach the peer as one segment."""

    def __init__(self, connection):
        self.connection = connection
        self.pending = b""
        self.closed = False

    def add(self, data):
        self.pending += data

    def flush(self, cork=False):
        if self.closed or not self.pending:
            return
        if cork:
            # The close follows at once; the peer then sees the reply and the end together.
            self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)
        try:
            self.connection.sendall(self.pending)
        except OSError:
            pass
        self.pending = b""

    def close(self):
        ends = self.ends()
        self.flush(cork=True)
        self.closed = True
        try:
            self.connection.close()
        except OSError:
            pass
        self.continue_peer(ends)

    def ends(self):
        try:
            return self.connection.getpeername(), self.connection.getsockname()
        except OSError:
            return None

    def stop_peer(self, fake):
        """Stops the process at the other end until this connection is closed: it then sees
        the reply and the end together, whatever the scheduler does meanwhile."""
        ends = self.ends()
        entry = tcp_entry(*ends) if ends else None
        pid = socket_owner(entry[1]) if entry else None
        if pid is None:
            raise RuntimeError("the process at the other end of the connection was not found")
        os.kill(pid, signal.SIGSTOP)
        poll(lambda: all_stopped(pid))
        fake.record.write("events.jsonl", {"event": "stoppedPeer", "peer": pid})
        self.stopped_peer = pid

    def continue_peer(self, ends):
        pid = getattr(self, "stopped_peer", None)
        if pid is None:
            return
        self.stopped_peer = None
        if self.closed and ends is not None:
            # The peer's kernel has taken the end of the connection before the peer runs on.
            poll(lambda: (tcp_entry(*ends) or (TCP_CLOSE_WAIT,))[0] == TCP_CLOSE_WAIT)
        os.kill(pid, signal.SIGCONT)

    def perform(self, fake, actions, message, text, state):
        """Runs a rule's actions; False once the connection is closed."""
        for action in actions:
            name, value = (action, None) if isinstance(action, str) else next(iter(action.items()))
            if name == "answer":
                reply = fake.answer(message)
                if reply is not None and value:
                    for key, replacement in value.items():
                        if replacement is None:
                            reply.pop(key, None)
                        else:
                            reply[key] = replacement
                if reply is not None:
                    self.add(frame(dump(reply)))
            elif name == "hold":
                reply = fake.answer(message)
                if reply is not None:
                    state["held"].append(frame(dump(reply)))
            elif name == "holdUntil":
                reply = fake.answer(message)
                if reply is not None:
                    state["holdUntil"].append((value, frame(dump(reply))))
            elif name == "send":
                self.add(frame(value if isinstance(value, str) else dump(value)))
            elif name == "raw":
                self.add(bytes.fromhex(value))
            elif name == "length":
                self.add(struct.pack("!I", value))
            elif name == "nested":
                cookie = member(message, "cookie")
                body = "[" * value + "]" * value
                head = '{"status":"ok",' + (f'"cookie":{dump(cookie)},' if isinstance(cookie, str) else "")
                self.add(frame(head + '"httpStatus":200,"contentType":"application/json","response":' + body + "}"))
            elif name == "drip":
                self.flush()
                data = frame(value)
                for index in range(len(data)):
                    try:
                        self.connection.sendall(data[index:index + 1])
                    except OSError:
                        return False
                    time.sleep(1)
            elif name == "replace":
                fake.close_listener()
                fake.spawn(value)
            elif name == "stop":
                # As the daemon: the port is closed before the reply leaves.
                fake.close_listener()
                reply = fake.answer(message)
                if reply is not None:
                    self.add(frame(dump(reply)))
                self.close()
                fake.exit(0)
            elif name == "stopPeer":
                self.stop_peer(fake)
            elif name == "close":
                self.close()
                return False
            elif name == "exit":
                # The port is free before anyone sees the connection end.
                fake.close_listener()
                self.close()
                fake.exit(0)
            elif name == "signal":
                self.flush(cork=value == "SIGKILL")
                fake.record.write("events.jsonl", {"event": value})
                os.kill(os.getpid(), getattr(signal, value))
            else:
                raise ValueError(f"unknown action {name}")
        self.flush()
        self.continue_peer(self.ends())
        return True


def main(argv):
    script_path = os.environ.get("KOBU_FAKE_SCRIPT")
    port = None
    on_demand = True
    user_mode = "--user-mode" in argv
    if "--script" in argv:
        script_path = argv[argv.index("--script") + 1]
        on_demand = False
    if "--port" in argv:
        port = int(argv[argv.index("--port") + 1])
    script = {}
    if script_path:
        with open(script_path) as source:
            script = json.load(source)
    Fake(script, port if port is not None else env_port(user_mode), on_demand, user_mode).run()


if __name__ == "__main__":
    main(sys.argv[1:])
