"""No request of a shared client waits for another one's longer than its own timeout."""

import socket
import threading
import unittest

import kobu_client
from support import WAIT_SECONDS, FakeListener, read_frame

# Far longer than the test runs: the first request is still sending when the second ends.
LONG_TIMEOUT = 3600.0
SHORT_TIMEOUT = 0.5
LARGE_MESSAGE = 15 * 1024 * 1024


class StalledReader:
    """A listener that takes one message's length prefix, says so, and reads nothing more
    until it is closed (a small receive buffer makes the sender block soon)."""

    def __init__(self):
        self.socket = socket.socket()
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.socket.bind(("127.0.0.1", 0))
        self.socket.listen(4)
        self.port = self.socket.getsockname()[1]
        self.sending = threading.Event()
        self.connection = None
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        self.connection, _ = self.socket.accept()
        self.connection.recv(4, socket.MSG_WAITALL)
        self.sending.set()

    def close(self):
        for sock in (self.connection, self.socket):
            if sock is not None:
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                sock.close()


def outcome_in_thread(call):
    """Runs `call` on a thread: (ended, the KobuError it raised). A call that has not ended
    after the bound is left to its thread, so that a fault fails the test instead of hanging it."""
    outcome = {}

    def run():
        try:
            call()
        except kobu_client.KobuError as error:
            outcome["error"] = error

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(WAIT_SECONDS)
    return not thread.is_alive(), outcome.get("error")


class SharedClientWaits(unittest.TestCase):
    def test_a_request_does_not_wait_behind_another_threads_blocked_send(self):
        listener = StalledReader()
        self.addCleanup(listener.close)
        client = kobu_client.Client(port=listener.port, start=False, timeout=LONG_TIMEOUT)
        first = {}

        def send_large():
            try:
                client.request({"action": "checkCookie", "cookie": "x" * LARGE_MESSAGE})
            except kobu_client.KobuError as error:
                first["error"] = error

        sender = threading.Thread(target=send_large, daemon=True)
        sender.start()
        self.assertTrue(listener.sending.wait(WAIT_SECONDS), "the large message was never started")
        ended, error = outcome_in_thread(
            lambda: client.request({"action": "checkCookie", "cookie": "small"}, timeout=SHORT_TIMEOUT))
        self.assertTrue(ended, "the second request waited behind the first one's send")
        self.assertEqual(getattr(error, "code", None), "KOBU1086")
        # The second request ended by its own timeout while the first was still sending.
        self.assertTrue(sender.is_alive())
        listener.close()
        sender.join(WAIT_SECONDS)
        self.assertFalse(sender.is_alive())
        self.assertIsInstance(first.get("error"), kobu_client.TransportError)

    def test_a_send_ends_by_its_timeout(self):
        listener = StalledReader()
        self.addCleanup(listener.close)
        client = kobu_client.Client(port=listener.port, start=False, timeout=SHORT_TIMEOUT)
        ended, error = outcome_in_thread(
            lambda: client.request({"action": "checkCookie", "cookie": "x" * LARGE_MESSAGE}))
        self.assertTrue(ended, "the send did not end by the request's timeout")
        self.assertEqual(getattr(error, "code", None), "KOBU1086")
        self.assertIn("sending", error.message)


class OneConnectionAfterAnother(unittest.TestCase):
    """A reply that can no longer be matched makes the next request open a new connection;
    what went on the old one is never sent again."""

    def test_a_timed_out_request_retires_its_connection(self):
        accepted = []
        received = []

        def serve(connection):
            accepted.append(connection)
            while True:
                message = read_frame(connection)
                if message is None:
                    return
                received.append(message)
                if b'"status"' in message:
                    payload = b'{"status":"ok","version":"x"}'
                    connection.sendall(len(payload).to_bytes(4, "big") + payload)

        with FakeListener(serve) as listener:
            client = kobu_client.Client(port=listener.port, start=False, timeout=WAIT_SECONDS)
            with self.assertRaises(kobu_client.TransportError):
                client.request({"action": "checkCookie"}, timeout=SHORT_TIMEOUT)
            self.assertEqual(client.status()["version"], "x")
            self.assertEqual(client.status()["version"], "x")
            client.close()
        self.assertEqual(len(accepted), 2)
        self.assertEqual([b'"checkCookie"' in m for m in received], [True, False, False])


if __name__ == "__main__":
    unittest.main()
