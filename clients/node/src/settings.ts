// The daemon's port, the listener check and the default log file, read from the
// environment as the daemon reads them.

import * as path from "node:path";

export const DEFAULT_PORT = 5001;
export const DEFAULT_USER_MODE_PORT = 13478;
export const PORT_VARIABLE = "ZEF_KOB_DAEMON_PORT";
export const USER_PORT_VARIABLE = "ZEF_KOB_DAEMON_USER_PORT";
export const PEER_CHECK_VARIABLE = "ZEF_KOB_DAEMON_PEER_CHECK";
export const LOG_FILE_VARIABLE = "ZEF_KOB_DAEMON_LOG_FILE";

export type Environment = Record<string, string | undefined>;

// The daemon reads at most 999 characters of a variable; a longer one counts as unset.
const LONGEST_VALUE = 999;
// A decimal number at the start, after white space and a sign; text after the digits is ignored.
const LEADING_NUMBER = /^[ \t\n\v\f\r]*([+-]?[0-9]+)/;

export function variable(environment: Environment, name: string): string | undefined {
  const value = environment[name];
  return value === undefined || value.length > LONGEST_VALUE ? undefined : value;
}

function leadingInt32(text: string): number | undefined {
  const match = LEADING_NUMBER.exec(text);
  if (match === null) {
    return undefined;
  }
  const value = BigInt(match[1]);
  return value >= -(2n ** 31n) && value < 2n ** 31n ? Number(value) : undefined;
}

/**
 * The port the daemon would listen on, started in the same mode with the same environment.
 * "5002x" gives 5002; "x5002", an empty or unset variable, or a number outside the 32-bit
 * range give the mode's default; any other number outside 0..65535 gives 5001 in either mode.
 */
export function choosePort(userMode = false, environment: Environment = process.env): number {
  const text = variable(environment, userMode ? USER_PORT_VARIABLE : PORT_VARIABLE);
  const value = text === undefined ? undefined : leadingInt32(text);
  if (value === undefined) {
    return userMode ? DEFAULT_USER_MODE_PORT : DEFAULT_PORT;
  }
  return value >= 0 && value <= 65535 ? value : DEFAULT_PORT;
}

/** False only when ZEF_KOB_DAEMON_PEER_CHECK is "off", as for the daemon and the other clients. */
export function peerCheckEnabled(environment: Environment = process.env): boolean {
  return variable(environment, PEER_CHECK_VARIABLE) !== "off";
}

/**
 * Where a daemon started on demand logs when its starter names no log file:
 * $XDG_STATE_HOME/kobu/daemon.log (an absolute path), else $HOME/.local/state/kobu/daemon.log;
 * on Windows %LOCALAPPDATA%\kobu\daemon.log. Undefined when those variables are unset or empty.
 */
export function defaultLogFile(environment: Environment, system: NodeJS.Platform): string | undefined {
  if (system === "win32") {
    const base = environment.LOCALAPPDATA;
    return base ? path.win32.join(base, "kobu", "daemon.log") : undefined;
  }
  const state = environment.XDG_STATE_HOME ?? "";
  if (state.startsWith("/")) {
    return path.posix.join(state, "kobu", "daemon.log");
  }
  const home = environment.HOME ?? "";
  return home ? path.posix.join(home, ".local", "state", "kobu", "daemon.log") : undefined;
}
