#!/usr/bin/env python3
"""kobu-client's driver for the table of client cases (see ../README.md): each step is
one run of kobu-client (so no connection carries over from step to step), its exit code
and --json output turned into the step's line.

Usage: tool_driver.py PATH_OF_KOBU_CLIENT"""

import fcntl
import json
import os
import subprocess
import sys

PREFIX = "kobu-client: "
# A reply as deep as the daemon allows is read and written back whole here.
sys.setrecursionlimit(20000)
# kobu-client's exit codes that come with an error reply of the daemon on standard output.
EXIT_OK = 0
EXIT_ERROR_REPLY = 7


def write(line):
    sys.stdout.write(json.dumps(line) + "\n")
    sys.stdout.flush()


def common_arguments(driver_input, step):
    options = driver_input.get("options", {})
    timeout = step.get("timeoutMs", options.get("timeoutMs", 10000))
    arguments = ["--json", "--port", str(driver_input["port"]), "--timeout", str(timeout)]
    if options.get("userMode"):
        arguments.append("--user-mode")
    return arguments


def start_arguments(driver_input):
    options = driver_input.get("options", {})
    if not options.get("start"):
        return []
    arguments = ["--restart" if options.get("restartOnMismatch") else "--start"]
    if options.get("daemon"):
        arguments += ["--daemon", options["daemon"]]
    return arguments


def command(driver_input, step):
    """kobu-client's arguments and standard input for the step; None for a step it has no run for."""
    call = step["call"]
    arguments = common_arguments(driver_input, step)
    if call == "request":
        message = step["message"]
        text = message if isinstance(message, str) else json.dumps(message, separators=(",", ":"))
        # Through standard input: a message of megabytes does not fit on a command line.
        return arguments + start_arguments(driver_input) + ["-"], text.encode("utf-8", "surrogatepass")
    if call == "status":
        return arguments + start_arguments(driver_input) + ["--status"], b""
    if call == "stop":
        return arguments + ["--stop"], b""
    return None


def coded(text):
    """("KOBU2218", "text") for "[KOBU2218]: text"."""
    if text.startswith("[") and "]" in text:
        code, _, rest = text[1:].partition("]")
        return code, rest[1:].lstrip() if rest.startswith(":") else rest.lstrip()
    return "", text


def outcome(completed):
    output = completed.stdout.decode("utf-8", "replace").strip()
    if completed.returncode in (EXIT_OK, EXIT_ERROR_REPLY):
        reply = json.loads(output) if output else {}
        if completed.returncode == EXIT_OK:
            return {"ok": True, "reply": reply}, None
        code, message = coded(reply.get("message", "") if isinstance(reply, dict) else "")
        return {"ok": False, "kind": "reply", "code": code, "message": message, "reply": reply}, None
    try:
        failure = json.loads(output.splitlines()[-1])
    except (ValueError, IndexError):
        return {"ok": False, "kind": "exception", "code": "",
                "message": f"exit code {completed.returncode} without a --json line: {output[:300]}"}, None
    return {"ok": False, "kind": "transport", "code": failure.get("code", ""),
            "message": failure.get("message", "")}, failure.get("message", "")


def notices(completed, failure_text):
    """What kobu-client said on standard error besides its failure: its notices."""
    said = []
    for line in completed.stderr.decode("utf-8", "replace").splitlines():
        if line.startswith(PREFIX) and line[len(PREFIX):] != failure_text:
            said.append(line[len(PREFIX):])
    return said


def main():
    client = sys.argv[1]
    driver_input = json.load(sys.stdin)
    held = None
    if driver_input.get("holdFile"):
        # Inheritable, as a tool's own file may be: kobu-client runs as this driver's child.
        held = open(driver_input["holdFile"], "a")
        os.set_inheritable(held.fileno(), True)
        fcntl.flock(held, fcntl.LOCK_EX)
    for step in driver_input["steps"]:
        run = command(driver_input, step)
        if run is None:
            write({"ok": True, "reply": {}})
            continue
        arguments, standard_input = run
        completed = subprocess.run([client] + arguments, input=standard_input, capture_output=True,
                                   close_fds=False)
        line, failure_text = outcome(completed)
        for text in notices(completed, failure_text):
            write({"notice": text})
        write(line)
    if held is not None:
        held.close()


if __name__ == "__main__":
    main()
