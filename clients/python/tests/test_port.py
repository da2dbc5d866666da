"""The port rule: the client's choice is the daemon's, for the same mode and environment."""

import os
import unittest

import kobu_client
from support import DaemonTestCase

PORT = "ZEF_KOB_DAEMON_PORT"
USER_PORT = "ZEF_KOB_DAEMON_USER_PORT"


class PortRule(unittest.TestCase):
    def test_table(self):
        cases = [
            (False, {}, 5001),
            (False, {PORT: "5002"}, 5002),
            (False, {PORT: "5002x"}, 5002),
            (False, {PORT: " \t+5002"}, 5002),
            (False, {PORT: "x5002"}, 5001),
            (False, {PORT: ""}, 5001),
            (False, {PORT: "70000"}, 5001),
            (False, {PORT: "-1"}, 5001),
            (False, {PORT: "0"}, 0),
            (False, {PORT: "65535"}, 65535),
            (False, {PORT: "99999999999"}, 5001),
            (False, {PORT: "5" + "0" * 999}, 5001),
            (False, {USER_PORT: "6000"}, 5001),
            (True, {}, 13478),
            (True, {PORT: "6001"}, 13478),
            (True, {USER_PORT: "6002"}, 6002),
            (True, {USER_PORT: "x6002"}, 13478),
            (True, {USER_PORT: "70000"}, 5001),
            (True, {USER_PORT: "-5"}, 5001),
            # Outside the 32-bit range the variable counts as unset: the mode's default.
            (True, {USER_PORT: "99999999999"}, 13478),
            (True, {USER_PORT: "6" * 1000}, 13478),
        ]
        for user_mode, environ, port in cases:
            with self.subTest(user_mode=user_mode, environ={k: v[:20] for k, v in environ.items()}):
                self.assertEqual(kobu_client.choose_port(user_mode, environ), port)


class PortRuleOfTheDaemon(DaemonTestCase):
    def test_the_daemon_listens_where_the_client_looks(self):
        # Spellings whose value is a free port, so that a daemon can be started on each.
        for user_mode in (False, True):
            name = USER_PORT if user_mode else PORT
            for spelling in ("{}x", " +{}", "\t{}\n"):
                with self.subTest(user_mode=user_mode, spelling=spelling):
                    os.environ[name] = spelling.format(self.port)
                    with self.client(user_mode=user_mode) as client:
                        self.assertEqual(client.port, self.port)
                        self.assertEqual(client.status()["port"], self.port)
                        client.stop()


if __name__ == "__main__":
    unittest.main()
