// Starting the daemon on demand: the program, its environment, the detached start.

import * as path from "node:path";
import { START_FAILED, TransportError } from "./errors.js";
import { defaultLogFile, Environment, LOG_FILE_VARIABLE, PORT_VARIABLE, USER_PORT_VARIABLE } from "./settings.js";
import { System } from "./system.js";

/** The daemon's exit code when another daemon holds the port: another tool won the race. */
export const EXIT_PORT_TAKEN = 6;

/** The name of the daemon's program on this system. */
export function daemonProgramName(system: System): string {
  return system.platform === "win32" ? "kobu-daemon.exe" : "kobu-daemon";
}

/** The daemon program on PATH (on Windows its entries are separated by ";" and may be quoted). */
export function findDaemonProgram(system: System): string | undefined {
  const windows = system.platform === "win32";
  const paths = windows ? path.win32 : path.posix;
  const search = (windows ? system.env.Path ?? system.env.PATH : system.env.PATH) ?? "";
  for (const entry of search.split(windows ? ";" : ":")) {
    const folder = windows ? entry.replace(/^"(.*)"$/, "$1") : entry;
    if (folder === "") {
      continue;
    }
    const candidate = paths.join(folder, daemonProgramName(system));
    if (system.isProgram(candidate)) {
      return candidate;
    }
  }
  return undefined;
}

/**
 * The started daemon's environment: this process's, the port when the tool was given one
 * (in the variable the daemon reads it from), and the default log file when none is named,
 * its folder made for its owner only (a folder that cannot be made leaves it without).
 */
export function daemonEnvironment(
  system: System, port: number | undefined, userMode: boolean,
): Environment {
  const environment: Environment = { ...system.env };
  if (port !== undefined) {
    environment[userMode ? USER_PORT_VARIABLE : PORT_VARIABLE] = String(port);
  }
  if (!environment[LOG_FILE_VARIABLE]) {
    const file = defaultLogFile(environment, system.platform);
    if (file !== undefined) {
      try {
        system.makeOwnerOnlyFolder((system.platform === "win32" ? path.win32 : path.posix).dirname(file));
        environment[LOG_FILE_VARIABLE] = file;
      } catch {
        // The daemon then runs without a log, as the other clients leave it.
      }
    }
  }
  return environment;
}

/** A started daemon: how it ended, once it has (its exit code; null for a signal). */
export interface StartedDaemon {
  program: string;
  /** Settles when the program has ended or could not be run at all. */
  ended: Promise<{ exitCode: number | null; error?: Error }>;
}

/**
 * Starts the daemon detached from this process's session and console, its standard streams
 * on the null device, without a window on Windows. The process is not waited for: it
 * outlives the tool.
 */
export function startDaemon(
  system: System, program: string | undefined, port: number | undefined, userMode: boolean,
): StartedDaemon {
  const chosen = program ?? findDaemonProgram(system);
  if (chosen === undefined) {
    throw new TransportError(START_FAILED,
      `KOBU Daemon could not be started: ${daemonProgramName(system)} is not on PATH (pass its path as the daemon option)`);
  }
  const child = system.spawn(chosen, userMode ? ["--user-mode"] : [], {
    detached: true,
    stdio: "ignore",
    windowsHide: true,
    env: daemonEnvironment(system, port, userMode),
  });
  const ended = new Promise<{ exitCode: number | null; error?: Error }>((resolve) => {
    child.once("error", (error) => resolve({ exitCode: null, error }));
    child.once("exit", (exitCode) => resolve({ exitCode }));
  });
  // The tool may end while the daemon runs on.
  child.unref();
  return { program: chosen, ended };
}
