"""The daemon's port and the listener check, read from the environment as the daemon reads them."""

import os
import re

DEFAULT_PORT = 5001
DEFAULT_USER_MODE_PORT = 13478
PORT_VARIABLE = "ZEF_KOB_DAEMON_PORT"
USER_PORT_VARIABLE = "ZEF_KOB_DAEMON_USER_PORT"
PEER_CHECK_VARIABLE = "ZEF_KOB_DAEMON_PEER_CHECK"

# The daemon reads at most 999 characters of a variable; a longer one counts as unset.
_LONGEST_VALUE = 999
# A decimal number at the start, after white space and a sign; text after the digits is ignored.
_LEADING_NUMBER = re.compile(r"[ \t\n\v\f\r]*([+-]?[0-9]+)")
_INT32 = range(-(2**31), 2**31)


def variable(environ, name):
    value = environ.get(name)
    if value is None or len(value) > _LONGEST_VALUE:
        return None
    return value


def _leading_int32(text):
    match = _LEADING_NUMBER.match(text)
    if match is None:
        return None
    value = int(match.group(1))
    return value if value in _INT32 else None


def choose_port(user_mode=False, environ=None):
    """The port the daemon would listen on, started in the same mode with the same environment.

    "5002x" gives 5002; "x5002", an empty or unset variable, or a number outside the
    32-bit range give the mode's default; any other number outside 0..65535 gives 5001
    in either mode.
    """
    environ = os.environ if environ is None else environ
    name = USER_PORT_VARIABLE if user_mode else PORT_VARIABLE
    text = variable(environ, name)
    value = _leading_int32(text) if text is not None else None
    if value is None:
        return DEFAULT_USER_MODE_PORT if user_mode else DEFAULT_PORT
    return value if 0 <= value <= 65535 else DEFAULT_PORT


def peer_check_enabled(environ=None):
    """False only when ZEF_KOB_DAEMON_PEER_CHECK is "off", as for the daemon and kobu-client."""
    environ = os.environ if environ is None else environ
    return variable(environ, PEER_CHECK_VARIABLE) != "off"


LOG_FILE_VARIABLE = "ZEF_KOB_DAEMON_LOG_FILE"


def default_log_file(environ=None):
    """Where a daemon started on demand logs when its starter names no log file:
    $XDG_STATE_HOME/kobu/daemon.log, else $HOME/.local/state/kobu/daemon.log (on Windows
    %LOCALAPPDATA%\\kobu\\daemon.log); None when those variables are unset or empty."""
    environ = os.environ if environ is None else environ
    if os.name == "nt":
        base = environ.get("LOCALAPPDATA") or None
        return os.path.join(base, "kobu", "daemon.log") if base else None
    state = environ.get("XDG_STATE_HOME") or ""
    if state.startswith("/"):
        return os.path.join(state, "kobu", "daemon.log")
    home = environ.get("HOME") or ""
    return os.path.join(home, ".local", "state", "kobu", "daemon.log") if home else None


def add_default_log_file(environment):
    """Puts the default log file into `environment` (a started daemon's) when it names none,
    its folder made for the owner only. A folder that cannot be made leaves it without."""
    if environment.get(LOG_FILE_VARIABLE):
        return
    path = default_log_file(environment)
    if path is None:
        return
    try:
        os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
    except OSError:
        return
    environment[LOG_FILE_VARIABLE] = path
