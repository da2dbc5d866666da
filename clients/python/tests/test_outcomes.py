"""Every way a request can end, against the real daemon and against listeners that
misbehave on purpose: a reply, an error reply or a TransportError with its code."""

import os
import signal
import socket
import sys
import unittest

import kobu_client
from support import DaemonTestCase, FakeListener, free_port, read_frame, send_frame

SIXTEEN_MIB = 16 * 1024 * 1024


def never_answer(connection):
    while read_frame(connection) is not None:
        pass


def close_after_reading(connection):
    read_frame(connection)
    connection.close()


def answer_with(payload):
    def serve(connection):
        while read_frame(connection) is not None:
            connection.sendall(payload)
    return serve


def padded_message(size):
    """An unknown action whose frame, with the members the client adds, is `size` bytes."""
    head = '{"clientId":"%d","libProtoVer":2,"action":"pad","p":"' % os.getpid()
    return head + "x" * (size - len(head) - 2) + '"}'


def listen_as_another_user(test, uid):
    """The port of a listener made by a process of account `uid`, and a function that
    gives the number of bytes its first connection carried before the client closed it."""
    read_end, write_end = os.pipe()
    child = os.fork()
    if child == 0:
        try:
            os.close(read_end)
            os.setgid(uid)
            os.setuid(uid)
            listener = socket.socket()
            listener.bind(("127.0.0.1", 0))
            listener.listen(4)
            os.write(write_end, b"%d\n" % listener.getsockname()[1])
            connection, _ = listener.accept()
            os.write(write_end, b"%d\n" % len(connection.recv(100)))
        finally:
            os._exit(0)
    os.close(write_end)
    lines = os.fdopen(read_end)
    test.addCleanup(lines.close)
    test.addCleanup(os.waitpid, child, 0)
    test.addCleanup(os.kill, child, signal.SIGKILL)
    return int(lines.readline()), lambda: int(lines.readline())


class Outcomes(DaemonTestCase):
    def test_replies_of_the_daemon(self):
        cases = [
            ("ok", {"action": "checkCookie", "cookie": "abc"}, {"status": "ok", "cookie": "abc"}),
            ("ok from JSON text", '{"action":"checkCookie","cookie":"t"}', {"status": "ok", "cookie": "t"}),
            ("error reply", {"action": "launch", "cookie": "c"},
             ("KOBU2218", "Unknown action in JSON message received from client")),
            ("the tool's version is kept", {"action": "checkCookie", "cookie": "v", "LibProtoVer": 3},
             ("KOBU2036", "The installed ZEF KOBU tools are outdated. Please update to the latest version.")),
            ("cloud request without a credential", {"action": "cloudRequest", "path": "/v1/x", "cookie": "r"},
             ("KOBU2143", "Please set ZEF_KOB_BEARER_TOKEN environment variable or use zeflogin")),
        ]
        with self.client() as client:
            for label, message, expected in cases:
                with self.subTest(label):
                    if isinstance(expected, dict):
                        self.assertEqual(client.request(message), expected)
                        continue
                    with self.assertRaises(kobu_client.ReplyError) as caught:
                        client.request(message)
                    code, text = expected
                    self.assertEqual(caught.exception.code, code)
                    if text is not None:
                        self.assertEqual(caught.exception.message, text)
                    self.assertIsNone(caught.exception.http_status)
                    self.assertEqual(caught.exception.reply["status"], "error")
                    self.assertEqual(caught.exception.reply["message"], f"[{code}]: {caught.exception.message}")

    def test_transport_failures(self):
        silent = FakeListener(never_answer)
        closing = FakeListener(close_after_reading)
        not_json = FakeListener(answer_with(b"\x00\x00\x00\x04nope"))
        not_object = FakeListener(answer_with(b"\x00\x00\x00\x03[1]"))
        oversized = FakeListener(answer_with(b"\x01\x00\x00\x01"))
        for listener in (silent, closing, not_json, not_object, oversized):
            self.addCleanup(listener.close)
        nobody = free_port()
        cookie = {"action": "checkCookie", "cookie": "abc"}
        cases = [
            ("no daemon", dict(port=nobody, start=False), cookie, "KOBU1400"),
            ("daemon program missing", dict(port=nobody, daemon="/nonexistent/kobu-daemon"), cookie, "KOBU1401"),
            ("daemon program ends", dict(port=nobody, daemon="/bin/false"), cookie, "KOBU1401"),
            # Refused before any connection: the bound, not the missing daemon, is reported.
            ("frame too large", dict(port=nobody, start=False), padded_message(SIXTEEN_MIB + 1), "KOBU1402"),
            ("not JSON", dict(port=nobody, start=False), '{"action":', "KOBU1403"),
            ("not an object", dict(port=nobody, start=False), "[1]", "KOBU1403"),
            ("not a JSON value", dict(port=nobody, start=False), {"n": float("nan")}, "KOBU1403"),
            ("timeout", dict(port=silent.port, start=False, timeout=0.2), cookie, "KOBU1086"),
            ("closed", dict(port=closing.port, start=False), cookie, "KOBU1083"),
            ("reply not JSON", dict(port=not_json.port, start=False), cookie, "KOBU1405"),
            ("reply not an object", dict(port=not_object.port, start=False), cookie, "KOBU1405"),
            ("reply longer than the bound", dict(port=oversized.port, start=False), cookie, "KOBU2079"),
            # A client that may start the daemon first asks what answers for its status.
            ("no status reply", dict(port=silent.port, timeout=0.2), cookie, "KOBU1404"),
            ("closes unanswered", dict(port=closing.port), cookie, "KOBU1404"),
            ("status reply not JSON", dict(port=not_json.port), cookie, "KOBU1404"),
            ("status reply not an object", dict(port=not_object.port), cookie, "KOBU1404"),
            ("status reply longer than the bound", dict(port=oversized.port), cookie, "KOBU1404"),
        ]
        for label, options, message, code in cases:
            with self.subTest(label), self.client(**options) as client:
                with self.assertRaises(kobu_client.TransportError) as caught:
                    client.request(message)
                self.assertEqual(caught.exception.code, code, caught.exception)
                self.assertTrue(caught.exception.message)

    def test_a_message_of_exactly_the_bound_is_sent(self):
        with self.client() as client:
            with self.assertRaises(kobu_client.ReplyError) as caught:
                client.request(padded_message(SIXTEEN_MIB))
            self.assertEqual(caught.exception.code, "KOBU2218")
            self.assertEqual(client.request({"action": "checkCookie", "cookie": "after"})["cookie"], "after")

    @unittest.skipUnless(sys.platform.startswith("linux") and hasattr(os, "geteuid") and os.geteuid() == 0,
                         "a listener of another account can only be set up as root")
    def test_listener_of_another_user_gets_nothing(self):
        port, read_back = listen_as_another_user(self, 65534)
        with self.client(port=port, start=False) as client:
            with self.assertRaises(kobu_client.TransportError) as caught:
                client.request({"action": "checkCookie", "cookie": "secret"})
        self.assertEqual(caught.exception.code, "KOBU1300")
        self.assertTrue(caught.exception.message.endswith("uid: 65534"), caught.exception.message)
        # The connection was closed unwritten: the listener read nothing from it.
        self.assertEqual(read_back(), 0)



if __name__ == "__main__":
    unittest.main()
