"""This client's version: the daemon's it was made with. A running daemon of another
version is named in a notice (and replaced only when asked to)."""

VERSION = "2.0.1"
