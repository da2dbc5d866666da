// A running daemon's settings (from its status reply) beside those this process would
// start it with. Only what a new daemon would surely show otherwise is compared: a setting
// the daemon reads differently (a level it does not know, a URL it refuses) is left out,
// so a replacement always ends the difference.

import { defaultLogFile, Environment, LOG_FILE_VARIABLE, PEER_CHECK_VARIABLE, peerCheckEnabled, variable } from "./settings.js";

const LOG_LEVEL_VARIABLE = "ZEF_KOB_DAEMON_LOG_LEVEL";
const CLOUD_URL_VARIABLE = "ZEF_KOB_DAEMON_CLOUD_URL";
const TOKEN_VARIABLE = "ZEF_KOB_BEARER_TOKEN";
const LOG_LEVELS = ["none", "error", "warn", "info", "debug", "trace"];
const ENVIRONMENT_CREDENTIAL = "an environment credential";

export interface SettingDifference {
  variable: string;
  running: string;
  wanted: string;
}

/** The URL as the daemon shows it: no "user:password@" before the host. */
export function withoutUserPart(url: string): string {
  const schemeEnd = url.indexOf("://");
  const start = schemeEnd < 0 ? 0 : schemeEnd + 3;
  const ends = ["/", "?", "#"].map((mark) => url.indexOf(mark, start)).filter((index) => index >= 0);
  const authorityEnd = ends.length > 0 ? Math.min(...ends) : url.length;
  const at = url.lastIndexOf("@", authorityEnd - 1);
  return at < start ? url : url.slice(0, start) + url.slice(at + 1);
}

function text(status: Record<string, unknown>, name: string): string {
  const value = status[name];
  return typeof value === "string" ? value : "";
}

/**
 * A daemon started on demand; one started on purpose (server or user mode, or by the
 * service manager) is kept as it is.
 */
export function replaceable(status: Record<string, unknown>): boolean {
  return text(status, "mode") === "normal" && status.socketActivated !== true;
}

/** The differences, values as a person reads them; the credential is named by its source, never shown. */
export function settingDifferences(
  status: Record<string, unknown>,
  environment: Environment,
  system: NodeJS.Platform,
): SettingDifference[] {
  if (typeof status.peerCheck !== "string") {
    return [];  // a daemon that does not report its settings
  }
  const found: SettingDifference[] = [];
  const compare = (name: string, running: string, wanted: string) => {
    if (running !== wanted) {
      found.push({ variable: name, running, wanted });
    }
  };
  const wantedLog = variable(environment, LOG_FILE_VARIABLE) || defaultLogFile(environment, system) || "";
  compare(LOG_FILE_VARIABLE, text(status, "logFile") || "no log", wantedLog || "no log");
  const level = variable(environment, LOG_LEVEL_VARIABLE);
  if (level === undefined || LOG_LEVELS.includes(level)) {
    compare(LOG_LEVEL_VARIABLE, text(status, "logLevel"), level || "error");
  }
  compare(PEER_CHECK_VARIABLE, text(status, "peerCheck"), peerCheckEnabled(environment) ? "on" : "off");
  const url = variable(environment, CLOUD_URL_VARIABLE) ?? "";
  const runningUrl = text(status, "cloudUrl");
  if (url && runningUrl) {
    compare(CLOUD_URL_VARIABLE, runningUrl, withoutUserPart(url));
  }
  const wantsEnvironment = Boolean(variable(environment, TOKEN_VARIABLE));
  const source = text(status, "credentialSource");
  const runsEnvironment = source === "environment";
  const runsFile = source !== "" && !runsEnvironment && !source.startsWith("none: ");
  if ((wantsEnvironment && runsFile) || (!wantsEnvironment && runsEnvironment)) {
    compare(
      TOKEN_VARIABLE,
      runsEnvironment ? ENVIRONMENT_CREDENTIAL : `the login file ${source}`,
      wantsEnvironment ? ENVIRONMENT_CREDENTIAL : "the login file (ZEF_KOB_BEARER_TOKEN unset)",
    );
  }
  return found;
}
