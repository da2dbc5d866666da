"""Replies matched to requests on one shared connection: by cookie where the reply carries
one, in order where it does not, and a timed-out request's late reply taken by nobody."""

import json
import threading
import unittest

import kobu_client
from support import FakeListener, read_frame, send_frame


def messages(connection):
    while True:
        frame = read_frame(connection)
        if frame is None:
            return
        yield json.loads(frame)


def reply_to(message):
    reply = {"status": "ok"}
    if isinstance(message.get("cookie"), str):
        reply["cookie"] = message["cookie"]
    reply["n"] = message["n"]
    return json.dumps(reply).encode()


class CookieMatching(unittest.TestCase):
    def test_deferred_replies_that_overtake_reach_their_requests(self):
        requests = [
            {"action": "cloudRequest", "path": "/a", "cookie": "a"},
            {"action": "cloudRequest", "path": "/b", "cookie": "b"},
            {"action": "checkCookie", "cookie": "k"},
            {"action": "other"},
            {"action": "another"},
        ]

        def answer_out_of_order(connection):
            # Immediate replies in the order of their messages, then the cloud replies,
            # last first, once every request is in.
            received = messages(connection)
            held = []
            batch = [next(received) for _ in requests]
            for message in batch:
                if message["action"] == "cloudRequest":
                    held.append(message)
                else:
                    send_frame(connection, reply_to(message))
            for message in reversed(held):
                send_frame(connection, reply_to(message))
            for _ in received:
                pass

        listener = FakeListener(answer_out_of_order)
        self.addCleanup(listener.close)
        replies = [None] * len(requests)
        with kobu_client.Client(port=listener.port, start=False, timeout=60) as client:
            def ask(index):
                replies[index] = client.request(dict(requests[index], n=index))

            threads = [threading.Thread(target=ask, args=(index,)) for index in range(len(requests))]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
        self.assertEqual([reply and reply["n"] for reply in replies], list(range(len(requests))))

    def test_a_late_reply_is_not_taken_for_the_next_request(self):
        connections = []

        def answer_first_after_second(connection):
            # The first connection's first reply comes only after its second message (a
            # client that sends the next request on it takes the late reply for it); any
            # later connection is answered at once.
            connections.append(connection)
            received = messages(connection)
            if len(connections) == 1:
                first = next(received)
                second = next(received)
                send_frame(connection, reply_to(first))
                send_frame(connection, reply_to(second))
            for message in received:
                send_frame(connection, reply_to(message))

        listener = FakeListener(answer_first_after_second)
        self.addCleanup(listener.close)
        with kobu_client.Client(port=listener.port, start=False) as client:
            with self.assertRaises(kobu_client.TransportError) as caught:
                client.request({"action": "other", "n": 1}, timeout=0.2)
            self.assertEqual(caught.exception.code, "KOBU1086")
            self.assertEqual(client.request({"action": "other", "n": 2}, timeout=60)["n"], 2)


if __name__ == "__main__":
    unittest.main()
