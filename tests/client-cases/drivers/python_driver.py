#!/usr/bin/env python3
"""The Python client's driver for the table of client cases (see ../README.md): one
Client for all steps, one JSON line per step on standard output."""

import fcntl
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "clients", "python"))

import kobu_client  # noqa: E402

# Only for printing: a reply as deep as the daemon allows is written back whole. The
# client itself runs with the interpreter's usual limit.
PRINT_RECURSION_LIMIT = 20000


def write(line):
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(PRINT_RECURSION_LIMIT)
    try:
        text = json.dumps(line)
    finally:
        sys.setrecursionlimit(limit)
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def seconds(milliseconds):
    return None if milliseconds is None else milliseconds / 1000.0


def make_client(driver_input):
    options = driver_input.get("options", {})
    return kobu_client.Client(
        port=driver_input["port"],
        start=bool(options.get("start", False)),
        daemon=options.get("daemon"),
        timeout=seconds(options.get("timeoutMs", 10000)),
        start_timeout=seconds(options.get("startTimeoutMs")),
        user_mode=bool(options.get("userMode", False)),
        restart=bool(options.get("restartOnMismatch", False)),
        notice=lambda text: write({"notice": text}))


def perform(client, step):
    call = step["call"]
    if call == "request":
        return client.request(step["message"], timeout=seconds(step.get("timeoutMs")))
    if call == "status":
        return client.status()
    if call == "stop":
        return client.stop()
    if call == "close":
        client.close()
        return {}
    raise ValueError(f"unknown call {call}")


def outcome(client, step):
    try:
        return {"ok": True, "reply": perform(client, step)}
    except kobu_client.ReplyError as error:
        return {"ok": False, "kind": "reply", "code": error.code, "message": error.message, "reply": error.reply}
    except kobu_client.TransportError as error:
        return {"ok": False, "kind": "transport", "code": error.code, "message": error.message}
    except Exception as error:  # any other exception is a fault of the client: the row shows it
        return {"ok": False, "kind": "exception", "code": "", "message": f"{type(error).__name__}: {error}"}


def main():
    driver_input = json.load(sys.stdin)
    held = None
    if driver_input.get("holdFile"):
        held = open(driver_input["holdFile"], "a")
        fcntl.flock(held, fcntl.LOCK_EX)
    client = make_client(driver_input)
    for step in driver_input["steps"]:
        write(outcome(client, step))
    client.close()
    if held is not None:
        held.close()


if __name__ == "__main__":
    main()
