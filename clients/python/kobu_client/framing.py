"""The wire format: a four-byte big-endian length, not counting itself, then that many bytes."""

import struct

PREFIX = struct.Struct("!I")
# The daemon refuses a declared length above this, and a reply never exceeds it.
MAX_MESSAGE_LENGTH = 16 * 1024 * 1024


def frame(payload):
    return PREFIX.pack(len(payload)) + payload


class FrameReader:
    """Bytes received and not yet cut into messages. Belongs to the one thread reading."""

    def __init__(self):
        self._bytes = bytearray()

    def append(self, data):
        self._bytes += data

    def pending(self):
        """True while bytes wait that were not yet taken as a message."""
        return bool(self._bytes)

    def take(self):
        """The next whole message (bytes), None while it is incomplete. A zero length is
        skipped as the daemon skips it; a length above the bound raises ValueError with it."""
        while len(self._bytes) >= PREFIX.size:
            (length,) = PREFIX.unpack_from(self._bytes)
            if length == 0:
                del self._bytes[:PREFIX.size]
                continue
            if length > MAX_MESSAGE_LENGTH:
                raise ValueError(length)
            end = PREFIX.size + length
            if len(self._bytes) < end:
                return None
            message = bytes(self._bytes[PREFIX.size:end])
            del self._bytes[:end]
            return message
        return None
