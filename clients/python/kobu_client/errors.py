"""The two exceptions a tool meets, and the codes of the client's own failures."""

import re

# The client's own failures. The C++ library uses the same codes and texts.
NO_DAEMON = "KOBU1400"
START_FAILED = "KOBU1401"
MESSAGE_TOO_LARGE = "KOBU1402"
NOT_AN_OBJECT = "KOBU1403"
NOT_A_DAEMON = "KOBU1404"
REPLY_NOT_JSON = "KOBU1405"
# Failures the transport of the daemon's own tool reports with these codes and texts.
COMMUNICATION_FAILED = "KOBU1085"
CLOSED = "KOBU1083"
TIMED_OUT = "KOBU1086"
OTHER_USER = "KOBU1300"
OWNER_UNKNOWN = "KOBU1301"
BAD_REPLY_LENGTH = "KOBU2079"

CLOSED_TEXT = "The connection was closed by KOBU Daemon"
TIMED_OUT_TEXT = "The connection timed out while waiting for a message from KOBU Daemon"

# "[KOBU2218]: text", and the one daemon text written without the colon ("[KOBU2148] text").
_CODED_TEXT = re.compile(r"\[(KOBU[0-9]{4})\]:? ?(.*)", re.DOTALL)


def split_code(text):
    """("KOBU2218", "Unknown action ...") for "[KOBU2218]: Unknown action ..."; ("", text) without a code."""
    match = _CODED_TEXT.fullmatch(text)
    if match is None:
        return "", text
    return match.group(1), match.group(2)


class KobuError(Exception):
    """Base of both exceptions: `code` ("KOBU2218", or "" when the text has none) and `message`."""

    def __init__(self, code, message):
        self.code = code
        self.message = message
        super().__init__(f"[{code}]: {message}" if code else message)


class ReplyError(KobuError):
    """The daemon answered with "status" "error".

    `reply` is the whole reply as a dict; `http_status` the cloud service's HTTP status
    when the reply carries one (a cloudRequest the service answered), else None.
    """

    def __init__(self, reply):
        text = reply.get("message")
        code, message = split_code(text if isinstance(text, str) else "")
        super().__init__(code, message)
        status = reply.get("httpStatus")
        self.http_status = status if isinstance(status, int) and not isinstance(status, bool) else None
        self.reply = reply


class TransportError(KobuError):
    """No reply came: no daemon, a time-out, a closed connection, a refused listener,
    a message that cannot be sent. `code` says which."""
