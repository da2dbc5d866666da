"""Client of the KOBU daemon for tools written in Python (standard library only).

    import kobu_client

    with kobu_client.Client() as client:
        try:
            reply = client.request({"action": "checkCookie", "cookie": "abc"})
        except kobu_client.ReplyError as error:      # the daemon answered "error"
            print(error.code, error.message)
        except kobu_client.TransportError as error:  # no reply came
            print(error.code, error.message)

The protocol, the port rule and every message code are described in docs/protocol.md.
"""

from ._version import VERSION as __version__
from .client import PROTOCOL_VERSION, Client
from .errors import KobuError, ReplyError, TransportError
from .framing import MAX_MESSAGE_LENGTH
from .settings import choose_port

__all__ = [
    "Client",
    "KobuError",
    "ReplyError",
    "TransportError",
    "choose_port",
    "MAX_MESSAGE_LENGTH",
    "PROTOCOL_VERSION",
]
