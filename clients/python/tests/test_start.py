"""Starting the daemon on demand: a running one is used, a started one listens on the
client's port, and tools that start daemons at the same moment end with one."""

import os
import stat
import sys
import threading
import unittest

import kobu_client
from kobu_client import running
from support import START_TIMEOUT, DaemonTestCase, wait_until


def live_daemons(program, port):
    """Process ids of running (not ended) programs `program` whose environment holds the port."""
    program = os.path.realpath(program)
    marker = f"ZEF_KOB_DAEMON_PORT={port}".encode()
    found = set()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.path.realpath(f"/proc/{entry}/exe") != program:
                continue
            with open(f"/proc/{entry}/environ", "rb") as environ:
                if marker in environ.read().split(b"\0"):
                    found.add(int(entry))
        except OSError:
            continue  # ended meanwhile, or a zombie
    return found


class StartOnDemand(DaemonTestCase):
    def test_a_running_daemon_is_used_as_it_is(self):
        with self.client() as first:
            pid = first.status()["pid"]
        # A program that could not start anything: the running daemon must be found first.
        with self.client(daemon="/bin/false") as second:
            self.assertEqual(second.status()["pid"], pid)

    def test_the_started_daemon_listens_on_the_port_given(self):
        del os.environ["ZEF_KOB_DAEMON_PORT"]
        user_port = self.port
        with self.client(port=user_port, user_mode=True) as client:
            self.addCleanup(self.stop_daemon, user_port, True)
            status = client.status()
        self.assertEqual((status["port"], status["mode"]), (user_port, "user"))

    @unittest.skipIf(os.name == "nt", "the POSIX places of the default log")
    def test_a_daemon_started_without_a_log_file_logs_in_the_state_folder(self):
        cases = [("empty, no XDG_STATE_HOME", "", None, os.path.join("home", ".local", "state")),
                 ("unset, XDG_STATE_HOME", None, "state", "state")]
        for name, log_file, state, expected in cases:
            with self.subTest(name):
                home = os.path.join(self.folder.name, name.split(",")[0])
                os.environ["HOME"] = os.path.join(home, "home")
                if log_file is None:
                    os.environ.pop("ZEF_KOB_DAEMON_LOG_FILE", None)
                else:
                    os.environ["ZEF_KOB_DAEMON_LOG_FILE"] = log_file
                if state is None:
                    os.environ.pop("XDG_STATE_HOME", None)
                else:
                    os.environ["XDG_STATE_HOME"] = os.path.join(home, state)
                log = os.path.join(home, expected, "kobu", "daemon.log")
                with self.client() as client:
                    status = client.status()
                self.stop_daemon()
                self.assertEqual(status["logFile"], log)
                self.assertTrue(os.path.isfile(log))
                self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(log)).st_mode), 0o700)

    @unittest.skipUnless(sys.platform.startswith("linux"), "counts the daemons in /proc")
    def test_five_tools_starting_at_once_end_with_one_daemon(self):
        gate = threading.Barrier(5)
        pids = [None] * 5
        failures = []

        def tool(index):
            try:
                with self.client() as client:
                    gate.wait()
                    client.request({"action": "checkCookie", "cookie": str(index)})
                    pids[index] = client.status()["pid"]
            except Exception as error:  # reported by the test's own thread
                failures.append(error)

        threads = [threading.Thread(target=tool, args=(index,)) for index in range(5)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(failures, [])
        self.assertEqual(len(set(pids)), 1, pids)
        # The daemons that lost the port end by themselves; the winner stays.
        wait_until(lambda: live_daemons(self.daemon, self.port) == {pids[0]},
                   "only the daemon that answered runs")

    @unittest.skipUnless(sys.platform.startswith("linux"), "watches the started program in /proc")
    def test_a_start_that_loses_the_race_connects_to_the_winner(self):
        # Stands in for a daemon that finds the port taken and ends with code 6. Another
        # tool's daemon is started only once the client has collected that exit code (the
        # program's /proc entry goes with it), so the client must have gone on waiting.
        script = os.path.join(self.folder.name, "losing-daemon")
        pid_file = os.path.join(self.folder.name, "losing-daemon.pid")
        with open(script, "w") as text:
            text.write(f"""#!{sys.executable}
import os, sys
with open({pid_file!r} + ".new", "w") as pid:
    pid.write(str(os.getpid()))
os.replace({pid_file!r} + ".new", {pid_file!r})
sys.exit(int(os.environ["LOSER_EXIT_CODE"]))
""")
        os.chmod(script, stat.S_IRWXU)

        def start_winner_after_the_exit_was_seen():
            wait_until(lambda: os.path.exists(pid_file), "the losing daemon has started")
            with open(pid_file) as text:
                pid = int(text.read())
            wait_until(lambda: not os.path.exists(f"/proc/{pid}"), "the client collected the exit code")
            with kobu_client.Client(daemon=self.daemon, timeout=START_TIMEOUT) as other_tool:
                other_tool.status()

        os.environ["LOSER_EXIT_CODE"] = "6"
        winner = threading.Thread(target=start_winner_after_the_exit_was_seen)
        winner.start()
        try:
            with self.client(daemon=script) as client:
                self.assertEqual(client.request({"action": "checkCookie", "cookie": "w"})["cookie"], "w")
        finally:
            winner.join()

        self.stop_daemon()
        os.environ["LOSER_EXIT_CODE"] = "5"
        with self.client(daemon=script) as client:
            with self.assertRaises(kobu_client.TransportError) as caught:
                client.request({"action": "checkCookie", "cookie": "l"})
        self.assertEqual(caught.exception.code, "KOBU1401")
        self.assertIn("exit code 5", caught.exception.message)

class SettingDifferences(unittest.TestCase):
    """What a running daemon reports beside what this environment would start it with."""

    RUNNING = {"status": "ok", "logFile": "/l/daemon.log", "logLevel": "error", "peerCheck": "on",
               "cloudUrl": "https://cloud.example", "credentialSource": "none: [KOBU2143]: no file"}
    SAME = {"ZEF_KOB_DAEMON_LOG_FILE": "/l/daemon.log"}

    def test_table(self):
        log_file = "ZEF_KOB_DAEMON_LOG_FILE"
        cases = [
            ("the same", {}, {}, []),
            ("level", {}, {"ZEF_KOB_DAEMON_LOG_LEVEL": "debug"},
             [("ZEF_KOB_DAEMON_LOG_LEVEL", "error", "debug")]),
            ("a level the daemon does not know is not compared", {}, {"ZEF_KOB_DAEMON_LOG_LEVEL": "loud"}, []),
            ("log file", {}, {log_file: "/other.log"}, [(log_file, "/l/daemon.log", "/other.log")]),
            ("no log", {"logFile": None}, {}, [(log_file, "no log", "/l/daemon.log")]),
            ("peer check", {}, {"ZEF_KOB_DAEMON_PEER_CHECK": "off"}, [("ZEF_KOB_DAEMON_PEER_CHECK", "on", "off")]),
            ("the URL's user part is never shown", {}, {"ZEF_KOB_DAEMON_CLOUD_URL": "https://u:pw@cloud.example"}, []),
            ("URL", {}, {"ZEF_KOB_DAEMON_CLOUD_URL": "https://u:pw@other.example/x"},
             [("ZEF_KOB_DAEMON_CLOUD_URL", "https://cloud.example", "https://other.example/x")]),
            ("a refused URL is not compared", {"cloudUrl": None}, {"ZEF_KOB_DAEMON_CLOUD_URL": "http://x"}, []),
            ("the environment's credential beside none", {}, {"ZEF_KOB_BEARER_TOKEN": "secret"}, []),
            ("the environment's credential beside the login file", {"credentialSource": "/h/.zef/login/config.json"},
             {"ZEF_KOB_BEARER_TOKEN": "secret"},
             [("ZEF_KOB_BEARER_TOKEN", "the login file /h/.zef/login/config.json", "an environment credential")]),
            ("the daemon's environment credential", {"credentialSource": "environment"}, {},
             [("ZEF_KOB_BEARER_TOKEN", "an environment credential",
               "the login file (ZEF_KOB_BEARER_TOKEN unset)")]),
            ("a daemon that does not report its settings", {"peerCheck": None, "logLevel": "trace"}, {}, []),
        ]
        for label, reported, environ, expected in cases:
            with self.subTest(label):
                status = {name: value for name, value in {**self.RUNNING, **reported}.items() if value is not None}
                found = running.setting_differences(status, {**self.SAME, **environ})
                self.assertEqual(found, expected)
                self.assertNotIn("secret", repr(found))
                self.assertNotIn("pw", repr(found))


class RunningSettings(DaemonTestCase):
    def test_differences_are_said_and_restart_replaces_the_daemon(self):
        os.environ["ZEF_KOB_BEARER_TOKEN"] = "secret-credential-text"
        with self.client() as first:
            pid = first.status()["pid"]
        del os.environ["ZEF_KOB_BEARER_TOKEN"]
        os.environ["ZEF_KOB_DAEMON_LOG_LEVEL"] = "debug"

        notices = []
        with self.client(notice=notices.append) as kept:
            self.assertEqual(kept.status()["pid"], pid)
        self.assertEqual(notices, [
            "warning: the running KOBU daemon has ZEF_KOB_DAEMON_LOG_LEVEL info, "
            "this program would start it with debug",
            "warning: the running KOBU daemon has ZEF_KOB_BEARER_TOKEN an environment credential, "
            "this program would start it with the login file (ZEF_KOB_BEARER_TOKEN unset)",
            "the running KOBU daemon is used as it is (Client(restart=True) replaces it)",
        ])

        notices.clear()
        with self.client(restart=True, notice=notices.append) as replacing:
            status = replacing.status()
        self.assertNotEqual(status["pid"], pid)
        self.assertEqual((status["logLevel"], status["credentialSource"][:6]), ("debug", "none: "))
        self.assertEqual(notices[-1], "replacing the running KOBU daemon to apply these settings")
        self.assertNotIn("secret-credential-text", "".join(notices))

        # The replacement runs with this environment's settings: nothing more to say.
        notices.clear()
        with self.client(restart=True, notice=notices.append) as again:
            self.assertEqual(again.status()["pid"], status["pid"])
        self.assertEqual(notices, [])

    def test_a_daemon_started_on_purpose_is_kept(self):
        os.environ["ZEF_KOB_DAEMON_LOG_LEVEL"] = "debug"
        with self.client(user_mode=True, port=self.port) as first:
            pid = first.status()["pid"]
        os.environ["ZEF_KOB_DAEMON_LOG_LEVEL"] = "warn"
        notices = []
        with self.client(user_mode=True, port=self.port, restart=True, notice=notices.append) as kept:
            self.assertEqual(kept.status()["pid"], pid)
        self.assertEqual(notices[-1], "the running KOBU daemon is used as it is (started on purpose: in server "
                                      "or user mode, or by the service manager, it is never replaced)")
        self.stop_daemon(self.port, True)


if __name__ == "__main__":
    unittest.main()
