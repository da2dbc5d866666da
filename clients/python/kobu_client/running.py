"""A running daemon's settings (from its status reply) beside those this process would
start it with. Only what a new daemon would surely show otherwise is compared: a setting
the daemon reads differently (a level it does not know, a URL it refuses) is left out, so
a replacement always ends the difference."""

import os

from . import settings

LOG_LEVEL_VARIABLE = "ZEF_KOB_DAEMON_LOG_LEVEL"
CLOUD_URL_VARIABLE = "ZEF_KOB_DAEMON_CLOUD_URL"
TOKEN_VARIABLE = "ZEF_KOB_BEARER_TOKEN"
_LOG_LEVELS = ("none", "error", "warn", "info", "debug", "trace")
_ENVIRONMENT_CREDENTIAL = "an environment credential"


def without_user_part(url):
    """The URL as the daemon shows it: no "user:password@" before the host."""
    scheme_end = url.find("://")
    start = 0 if scheme_end < 0 else scheme_end + 3
    ends = [index for index in (url.find(mark, start) for mark in "/?#") if index >= 0]
    authority_end = min(ends) if ends else len(url)
    at = url.rfind("@", start, authority_end)
    return url if at < 0 else url[:start] + url[at + 1:]


def _text(status, name):
    value = status.get(name)
    return value if isinstance(value, str) else ""


def replaceable(status):
    """A daemon started on demand; one started on purpose (server or user mode, or by the
    service manager) is kept as it is."""
    return _text(status, "mode") == "normal" and status.get("socketActivated") is not True


def setting_differences(status, environ=None):
    """[(variable, running value, wanted value)], values as a person reads them; the
    credential is named by its source, never shown."""
    environ = os.environ if environ is None else environ
    if not isinstance(status.get("peerCheck"), str):
        return []  # a daemon that does not report its settings
    found = []

    def compare(variable, running, wanted):
        if running != wanted:
            found.append((variable, running, wanted))

    wanted_log = settings.variable(environ, settings.LOG_FILE_VARIABLE) or settings.default_log_file(environ) or ""
    compare(settings.LOG_FILE_VARIABLE, _text(status, "logFile") or "no log", wanted_log or "no log")
    level = settings.variable(environ, LOG_LEVEL_VARIABLE)
    if level is None or level in _LOG_LEVELS:
        compare(LOG_LEVEL_VARIABLE, _text(status, "logLevel"), level or "error")
    compare(settings.PEER_CHECK_VARIABLE, _text(status, "peerCheck"),
            "on" if settings.peer_check_enabled(environ) else "off")
    url = settings.variable(environ, CLOUD_URL_VARIABLE) or ""
    running_url = _text(status, "cloudUrl")
    if url and running_url:
        compare(CLOUD_URL_VARIABLE, running_url, without_user_part(url))
    wants_environment = bool(settings.variable(environ, TOKEN_VARIABLE))
    source = _text(status, "credentialSource")
    runs_environment = source == "environment"
    runs_file = bool(source) and not runs_environment and not source.startswith("none: ")
    if (wants_environment and runs_file) or (not wants_environment and runs_environment):
        compare(TOKEN_VARIABLE,
                _ENVIRONMENT_CREDENTIAL if runs_environment else "the login file " + source,
                _ENVIRONMENT_CREDENTIAL if wants_environment else "the login file (ZEF_KOB_BEARER_TOKEN unset)")
    return found
