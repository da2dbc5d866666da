#!/usr/bin/env python3
"""Walks every row of cases.json with one client's driver (README.md says how).

    python3 tests/client-cases/run_cases.py --client python [--only ROW] -- DRIVER_COMMAND...

Exits non-zero when a row fails; the last line says "N passed, N failed".
"""

import argparse
import copy
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
FAKE = os.path.join(HERE, "fake_daemon.py")
SOURCE = os.path.dirname(os.path.dirname(HERE))
# The harness's own bound on one driver: a client that waits out a long wait it was given
# (minutes, where the row expects an answer at once) fails the row instead of hanging CI.
DEFAULT_WAIT_SECONDS = 120
READY_WAIT_SECONDS = 60
DEFAULT_OPTIONS = {"start": False, "daemon": None, "timeoutMs": 30000, "startTimeoutMs": 30000,
                   "restartOnMismatch": False, "userMode": False}
ABSENT = "<absent>"
ANY = "<any>"

# Replies nested as deep as the daemon allows are read back from the drivers.
sys.setrecursionlimit(20000)


def project_version():
    with open(os.path.join(SOURCE, "CMakeLists.txt")) as source:
        match = re.search(r"project\(\s*\w+\s+VERSION\s+([0-9.]+)", source.read())
    return match.group(1)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def read_lines(path):
    try:
        with open(path) as source:
            return [json.loads(line) for line in source if line.strip()]
    except FileNotFoundError:
        return []


def poll(condition, seconds):
    deadline = time.monotonic() + seconds
    pause = 0.01
    while not condition():
        if time.monotonic() >= deadline:
            return False
        time.sleep(pause)
        pause = min(pause * 2, 0.2)
    return True


# ---- Expanding a row into what a driver gets -------------------------------------------

def substitute(value, mark, text):
    if isinstance(value, str):
        return value.replace(mark, text)
    if isinstance(value, list):
        return [substitute(item, mark, text) for item in value]
    if isinstance(value, dict):
        return {key: substitute(item, mark, text) for key, item in value.items()}
    return value


def expand_steps(steps, version):
    """Steps as the driver gets them, and what each must give. "repeat": N makes N steps
    ({i} counts from 0); "padTo": N pads a message with a "pad" member to N bytes;
    {version} in an expectation is the project's version."""
    expanded = []
    for step in steps:
        for index in range(step.get("repeat", 1)):
            one = substitute(copy.deepcopy(step), "{i}", str(index)) if "repeat" in step else copy.deepcopy(step)
            one["expect"] = substitute(one.get("expect", {}), "{version}", version)
            one.pop("repeat", None)
            pad = one.pop("padTo", None)
            if pad is not None:
                message = one["message"]
                size = len(json.dumps(message, separators=(",", ":")).encode()) + len(',"pad":""')
                message["pad"] = "x" * max(0, pad - size)
            expanded.append(one)
    return [({k: v for k, v in step.items() if k != "expect"}, step.get("expect", {})) for step in expanded]


# ---- Checking what a driver wrote ---------------------------------------------------------

def subset_problems(expected, actual, where):
    if expected == ANY:
        return []
    if isinstance(expected, dict):
        if not isinstance(actual, dict):
            return [f"{where}: expected an object, got {short(actual)}"]
        problems = []
        for key, value in expected.items():
            if value == ABSENT:
                if key in actual:
                    problems.append(f"{where}.{key}: expected absent, got {short(actual[key])}")
            elif key not in actual:
                problems.append(f"{where}.{key}: missing")
            else:
                problems += subset_problems(value, actual[key], f"{where}.{key}")
        return problems
    return [] if expected == actual else [f"{where}: expected {short(expected)}, got {short(actual)}"]


def short(value):
    try:
        text = json.dumps(value)
    except (TypeError, ValueError, RecursionError):
        text = repr(value)
    return text if len(text) < 300 else text[:300] + "..."


def step_problems(number, expect, line, notices):
    """What is wrong with a step's line; "anyOf" takes the first expectation it meets."""
    if "anyOf" in expect:
        found = [step_problems(number, one, line, notices) for one in expect["anyOf"]]
        return [] if any(not problems for problems in found) else [p for problems in found for p in problems]
    where = f"step {number}"
    problems = []
    if "ok" in expect and line.get("ok") is not expect["ok"]:
        problems.append(f"{where}: expected ok {expect['ok']}, got {short(line)}")
        return problems
    codes = expect.get("code")
    if codes is not None:
        codes = [codes] if isinstance(codes, str) else codes
        if line.get("code") not in codes:
            problems.append(f"{where}: expected code {' or '.join(codes)}, got {short(line)}")
    if "kind" in expect and line.get("kind") != expect["kind"]:
        problems.append(f"{where}: expected kind {expect['kind']}, got {short(line)}")
    if "reply" in expect:
        problems += subset_problems(expect["reply"], line.get("reply"), f"{where} reply")
    for text in expect.get("notice", []):
        if not any(text in notice for notice in notices):
            problems.append(f"{where}: expected a notice holding {text!r}, got {short(notices)}")
    if expect.get("noNotice") and notices:
        problems.append(f"{where}: expected no notice, got {short(notices)}")
    return problems


def output_problems(expects, stdout):
    lines = []
    for text in stdout.splitlines():
        if text.strip():
            try:
                lines.append(json.loads(text))
            except ValueError:
                return [f"the driver wrote a line that is not JSON: {text[:300]!r}"]
    problems = []
    notices = []
    number = 0
    for line in lines:
        if isinstance(line, dict) and set(line) == {"notice"}:
            notices.append(line["notice"])
            continue
        if number >= len(expects):
            return problems + [f"the driver wrote more step lines than the {len(expects)} steps: {short(line)}"]
        problems += step_problems(number + 1, expects[number], line, notices)
        notices = []
        number += 1
    if number < len(expects):
        problems.append(f"the driver wrote {number} step lines for {len(expects)} steps")
    return problems


# ---- One row ------------------------------------------------------------------------------

class Row:
    def __init__(self, row, driver, version, folder):
        self.row = row
        self.driver = driver
        self.version = version
        self.folder = folder
        self.record = os.path.join(folder, "record")
        os.mkdir(self.record)
        self.port = free_port()
        self.environment = self.make_environment()
        self.fakes = []

    def make_environment(self):
        environment = {k: v for k, v in os.environ.items() if not k.startswith("ZEF_KOB_")}
        environment.update({
            "ZEF_KOB_DAEMON_PORT": str(self.port),
            "ZEF_KOB_DAEMON_USER_PORT": str(self.port),
            "ZEF_KOB_DAEMON_LOG_FILE": os.path.join(self.folder, "daemon.log"),
            "HOME": self.folder,
            "XDG_STATE_HOME": os.path.join(self.folder, "state"),
        })
        environment.update(self.row.get("environment", {}))
        return environment

    def script(self, script, name):
        script = dict(script, record=self.record)
        script.setdefault("version", self.version)
        path = os.path.join(self.folder, name)
        with open(path, "w") as out:
            json.dump(script, out)
        return path

    def start_running_fake(self):
        path = self.script(self.row["daemon"], "running.json")
        process = subprocess.Popen([sys.executable, FAKE, "--script", path, "--port", str(self.port)],
                                   env=self.environment, stdin=subprocess.DEVNULL, start_new_session=True)
        self.fakes.append(process.pid)

        def listening():
            return process.poll() is not None or any(
                e.get("pid") == process.pid and e["event"] == "listening"
                for e in read_lines(os.path.join(self.record, "events.jsonl")))
        if not poll(listening, READY_WAIT_SECONDS) or process.poll() is not None:
            raise RuntimeError("the fake daemon did not listen")

    def program(self):
        kind = self.row.get("program", "fake")
        if kind == "missing":
            return os.path.join(self.folder, "no-such-folder", "kobu-daemon")
        if kind == "notExecutable":
            path = os.path.join(self.folder, "kobu-daemon")
            with open(FAKE) as source, open(path, "w") as out:
                out.write(source.read())
            os.chmod(path, 0o644)
            return path
        return FAKE

    def driver_input(self, steps):
        options = dict(DEFAULT_OPTIONS)
        if "onDemand" in self.row or "program" in self.row:
            options.update(start=True, daemon=self.program())
        options.update(self.row.get("options", {}))
        driver_input = {"port": self.port, "options": options, "steps": steps}
        if self.row.get("holdFile"):
            driver_input["holdFile"] = os.path.join(self.folder, "held")
        return driver_input

    def run(self):
        if "onDemand" in self.row:
            self.environment["KOBU_FAKE_SCRIPT"] = self.script(self.row["onDemand"], "on-demand.json")
        else:
            self.environment["KOBU_FAKE_SCRIPT"] = self.script({}, "on-demand.json")
        if "daemon" in self.row:
            self.start_running_fake()
        pairs = expand_steps(self.row["steps"], self.version)
        text = json.dumps(self.driver_input([step for step, _ in pairs]))
        expects = [expect for _, expect in pairs]
        count = self.row.get("drivers", 1)
        with ThreadPoolExecutor(count) as pool:
            outcomes = list(pool.map(lambda _: self.run_driver(text), range(count)))
        problems = []
        for number, (failure, stdout, stderr) in enumerate(outcomes, 1):
            prefix = f"driver {number}: " if count > 1 else ""
            found = [failure] if failure else output_problems(expects, stdout)
            if found and stderr.strip():
                found.append("its standard error: " + stderr.strip()[-2000:])
            problems += [prefix + problem for problem in found]
        return problems + self.record_problems()

    def run_driver(self, text):
        process = subprocess.Popen(self.driver, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=self.environment, text=True,
                                   start_new_session=True)
        try:
            stdout, stderr = process.communicate(text, timeout=self.row.get("waitSeconds", DEFAULT_WAIT_SECONDS))
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            stdout, stderr = process.communicate()
            return (f"the driver had not ended after {self.row.get('waitSeconds', DEFAULT_WAIT_SECONDS)} s "
                    f"(the harness's bound); it wrote {stdout[-1000:]!r}", stdout, stderr)
        if process.returncode != 0:
            return f"the driver ended with exit code {process.returncode}; it wrote {stdout[-1000:]!r}", stdout, stderr
        return None, stdout, stderr

    def record_problems(self):
        after = self.row.get("after", {})
        messages = read_lines(os.path.join(self.record, "messages.jsonl"))
        starts = [s for s in read_lines(os.path.join(self.record, "starts.jsonl")) if s.get("onDemand")]
        events = read_lines(os.path.join(self.record, "events.jsonl"))
        problems = []
        for check in after.get("messages", []):
            count = sum(1 for m in messages if check["containing"] in m["text"])
            if count != check["count"]:
                problems.append(f"the fake daemons received {count} messages holding {check['containing']!r}, "
                                f"expected {check['count']}")
        every = after.get("everyMessage")
        if every is not None:
            for message in messages:
                try:
                    members = json.loads(message["text"])
                except ValueError:
                    members = None
                problems += subset_problems(every, members, f"message {message['nth']} of pid {message['pid']}")
        if "started" in after and len(starts) != after["started"]:
            problems.append(f"{len(starts)} daemons were started on demand, expected {after['started']}")
        if "listened" in after:
            listened = sum(1 for e in events if e["event"] == "listening")
            if listened != after["listened"]:
                problems.append(f"{listened} fake daemons listened, expected {after['listened']}")
        if after.get("heldFileInherited") is False:
            held = os.path.join(self.folder, "held")
            for start in starts:
                if held in start["fds"].values():
                    problems.append(f"the daemon started on demand (pid {start['pid']}) holds the tool's file {held}")
        return problems

    def end_fakes(self):
        """Kills every fake of this row: the one started here and each one a client started."""
        pids = set(self.fakes)
        pids.update(s["pid"] for s in read_lines(os.path.join(self.record, "starts.jsonl")))
        for pid in pids:
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as source:
                    if b"fake_daemon.py" not in source.read():
                        continue
                os.kill(pid, signal.SIGKILL)
            except (OSError, ProcessLookupError):
                pass
        for pid in self.fakes:
            try:
                os.waitpid(pid, 0)
            except ChildProcessError:
                pass


def applies(row, client):
    reason = row.get("notFor", {}).get(client)
    return reason is None, reason


def main():
    arguments = sys.argv[1:]
    if "--" not in arguments:
        sys.exit("usage: run_cases.py --client NAME [--only ROW] -- DRIVER_COMMAND...")
    split = arguments.index("--")
    parser = argparse.ArgumentParser()
    parser.add_argument("--client", required=True)
    parser.add_argument("--only", action="append")
    parser.add_argument("--cases", default=os.path.join(HERE, "cases.json"))
    options = parser.parse_args(arguments[:split])
    driver = arguments[split + 1:]
    with open(options.cases) as source:
        rows = json.load(source)["rows"]
    version = project_version()
    passed = failed = 0
    for row in rows:
        if options.only and row["name"] not in options.only:
            continue
        runs, reason = applies(row, options.client)
        if not runs:
            print(f"not for {options.client}: {row['name']}: {reason}", flush=True)
            continue
        with tempfile.TemporaryDirectory(prefix="kobu-case-") as folder:
            case = Row(row, driver, version, folder)
            try:
                problems = case.run()
            except Exception as error:  # a row the harness cannot set up fails, it is not skipped
                problems = [f"the harness could not run the row: {error!r}"]
            finally:
                case.end_fakes()
        if problems:
            failed += 1
            print(f"FAIL {row['name']}", flush=True)
            for problem in problems:
                print(f"    {problem}", flush=True)
        else:
            passed += 1
            print(f"ok   {row['name']}", flush=True)
    print(f"{passed} passed, {failed} failed", flush=True)
    sys.exit(1 if failed or not passed else 0)


if __name__ == "__main__":
    main()
