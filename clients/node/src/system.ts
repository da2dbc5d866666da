// What the client asks of the operating system, in one place, so that tests can stand in
// for another system (the Windows paths run on Linux with a system faked here).

import { ChildProcess, execFile, spawn, SpawnOptions } from "node:child_process";
import { accessSync, constants, mkdirSync, statSync } from "node:fs";
import { readFile } from "node:fs/promises";
import { Environment } from "./settings.js";

export interface System {
  platform: NodeJS.Platform;
  env: Environment;
  /** The effective user id; undefined where the system has none (Windows). */
  euid(): number | undefined;
  readText(path: string): Promise<string>;
  /** Runs a program to its end and gives its standard output; rejects when it fails. */
  run(program: string, args: string[], timeoutMs: number): Promise<string>;
  /** A regular file this process may run. */
  isProgram(path: string): boolean;
  makeOwnerOnlyFolder(path: string): void;
  spawn(program: string, args: string[], options: SpawnOptions): ChildProcess;
}

export const nodeSystem: System = {
  platform: process.platform,
  env: process.env,
  euid: () => (typeof process.geteuid === "function" ? process.geteuid() : undefined),
  readText: (path) => readFile(path, "latin1"),
  run: (program, args, timeoutMs) =>
    new Promise((resolve, reject) => {
      execFile(program, args, { timeout: Math.max(1, timeoutMs), windowsHide: true, maxBuffer: 64 * 1024 * 1024 },
        (error, stdout) => (error ? reject(error) : resolve(stdout)));
    }),
  isProgram: (path) => {
    try {
      if (!statSync(path).isFile()) {
        return false;
      }
      accessSync(path, constants.X_OK);
      return true;
    } catch {
      return false;
    }
  },
  makeOwnerOnlyFolder: (path) => {
    mkdirSync(path, { recursive: true, mode: 0o700 });
  },
  spawn: (program, args, options) => spawn(program, args, options),
};
