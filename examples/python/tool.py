"""A tool that talks to the KOBU daemon, starting it when none runs.

    PYTHONPATH=clients/python KOBU_DAEMON=build/kobu-daemon python3 examples/python/tool.py

The daemon program is KOBU_DAEMON when set, else kobu-daemon on PATH.
"""

import os
import sys

import kobu_client


def main():
    daemon = os.environ.get("KOBU_DAEMON")  # None: look kobu-daemon up on PATH
    try:
        with kobu_client.Client(daemon=daemon) as client:
            reply = client.request({"action": "checkCookie", "cookie": "hello"})
            print("checkCookie:", reply["cookie"])

            try:
                client.request({"action": "noSuchAction"})
            except kobu_client.ReplyError as error:
                print("error reply as expected:", error.code, error.message)

            request = {"action": "cloudRequest", "path": "/v1/ping", "body": {"hello": "world"}, "cookie": "c1"}
            try:
                reply = client.request(request)
                print("cloud service answered", reply["httpStatus"], reply.get("response"))
            except kobu_client.ReplyError as error:
                # No credential or no service configured: the daemon says which.
                status = f" (HTTP {error.http_status})" if error.http_status else ""
                print(f"cloudRequest failed{status}:", error.code, error.message)
    except kobu_client.TransportError as error:
        print("no reply from the daemon:", error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
