// Shared pieces of the client's tests: the daemon under test, free ports, a daemon's
// environment in a temporary folder, bounded waits, and listeners that misbehave on purpose.

import assert from "node:assert/strict";
import { once } from "node:events";
import { mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Client, TransportError } from "../dist/esm/index.js";
import { nodeSystem } from "../dist/esm/system.js";

// Bounds of waits that poll for a condition; never what a test expects to take.
export const WAIT_MS = 60000;
export const START_TIMEOUT_MS = 60000;

/** The kobu-daemon under test (KOBU_DAEMON); tests that need it are skipped without it. */
export const daemon = process.env.KOBU_DAEMON || undefined;
export const needsDaemon = daemon ? {} : { skip: "KOBU_DAEMON does not name the kobu-daemon program to test" };
export const onLinux = process.platform === "linux" ? {} : { skip: "reads /proc" };

export async function freePort() {
  const probe = createServer();
  probe.listen(0, "127.0.0.1");
  await once(probe, "listening");
  const { port } = probe.address();
  probe.close();
  await once(probe, "close");
  return port;
}

export function temporaryFolder(t) {
  const folder = mkdtempSync(join(tmpdir(), "kobu-node-"));
  t.after(() => rmSync(folder, { recursive: true, force: true }));
  return folder;
}

const OWN_VARIABLES = /^(ZEF_|KOBU_FAKE|XDG_STATE_HOME$|USERPROFILE$)/;

/**
 * The environment of one test's daemon: this process's without the daemon's settings, a
 * log and a login folder of its own, and `extra` on top.
 */
export function daemonEnvironment(folder, port, extra = {}) {
  const environment = Object.fromEntries(Object.entries(process.env).filter(([name]) => !OWN_VARIABLES.test(name)));
  return {
    ...environment,
    ZEF_KOB_DAEMON_PORT: String(port),
    ZEF_KOB_DAEMON_LOG_FILE: join(folder, "daemon.log"),
    ZEF_KOB_DAEMON_LOG_LEVEL: "info",
    ZEF_LOGIN_STORAGE_PATH: folder,
    USERPROFILE: folder,
    ...extra,
  };
}

/** The operating system as it is, seen with another environment. */
export function systemWith(env, changes = {}) {
  return { ...nodeSystem, env, ...changes };
}

/**
 * A test's daemon setting: a free port, its environment, clients made with both, and the
 * daemon on that port stopped after the test.
 */
export async function daemonSetting(t, extra = {}) {
  const folder = temporaryFolder(t);
  const port = await freePort();
  const env = daemonEnvironment(folder, port, extra);
  const setting = {
    folder, port, env,
    client: (options = {}) => new Client({
      port, daemon, startTimeoutMs: START_TIMEOUT_MS, timeoutMs: WAIT_MS, notice: () => {},
      system: systemWith(env), ...options,
    }),
  };
  t.after(() => stopDaemon(port, env));
  return setting;
}

export async function stopDaemon(port, env) {
  const client = new Client({ port, start: false, system: systemWith(env), timeoutMs: WAIT_MS });
  try {
    await client.stop();
  } catch (error) {
    if (!(error instanceof TransportError) || error.code !== "KOBU1400") {
      throw error;
    }
  } finally {
    await client.close();
  }
}

// The error a promise was expected to reject with; a promise that resolves fails the test.
export async function rejection(promise) {
  try {
    await promise;
  } catch (error) {
    return error;
  }
  assert.fail("the request was expected to fail");
}

export async function waitUntil(condition, what) {
  const deadline = Date.now() + WAIT_MS;
  let pause = 10;
  while (!(await condition())) {
    if (Date.now() >= deadline) {
      throw new Error(`gave up waiting: ${what}`);
    }
    await new Promise((resolve) => setTimeout(resolve, pause));
    pause = Math.min(pause * 2, 200);
  }
}

/** Whether something accepts connections on 127.0.0.1:port. */
export async function listening(port) {
  const { connect } = await import("node:net");
  return new Promise((resolve) => {
    const socket = connect({ host: "127.0.0.1", port });
    socket.once("connect", () => { socket.destroy(); resolve(true); });
    socket.once("error", () => resolve(false));
  });
}

export function frame(payload) {
  const bytes = Buffer.isBuffer(payload) ? payload : Buffer.from(payload);
  const prefix = Buffer.alloc(4);
  prefix.writeUInt32BE(bytes.length);
  return Buffer.concat([prefix, bytes]);
}

/**
 * A listener on a free loopback port of this account. `serve(connection)` is called for
 * each connection with `connection.messages`, an async iterator of the parsed messages it
 * receives, and `connection.socket`. Everything closes with the test.
 */
export async function fakeDaemon(t, serve) {
  const sockets = new Set();
  const received = [];
  const server = createServer((socket) => {
    sockets.add(socket);
    socket.on("error", () => {});
    socket.on("close", () => sockets.delete(socket));
    const queue = [];
    const wakers = [];
    let buffered = Buffer.alloc(0);
    socket.on("data", (data) => {
      buffered = Buffer.concat([buffered, data]);
      while (buffered.length >= 4 && buffered.length >= 4 + buffered.readUInt32BE(0)) {
        const length = buffered.readUInt32BE(0);
        const raw = buffered.subarray(4, 4 + length).toString("utf8");
        const message = JSON.parse(raw);
        // As the daemon reads it: the first member of a name wins (JSON.parse keeps the last).
        Object.defineProperty(message, "raw", { value: raw });
        Object.defineProperty(message, "wireCookie", { value: /^\{"cookie":"([^"]*)"/.exec(raw)?.[1] ?? message.cookie });
        buffered = buffered.subarray(4 + length);
        received.push(message);
        queue.push(message);
        wakers.splice(0).forEach((wake) => wake());
      }
    });
    const messages = {
      async next() {
        while (queue.length === 0) {
          if (socket.destroyed) {
            return undefined;
          }
          await new Promise((wake) => { wakers.push(wake); socket.once("close", wake); });
        }
        return queue.shift();
      },
    };
    Promise.resolve(serve({ socket, messages })).catch(() => socket.destroy());
  });
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  t.after(async () => {
    for (const socket of sockets) {
      socket.destroy();
    }
    server.close();
    await once(server, "close");
  });
  return { port: server.address().port, received, server, connections: () => sockets.size };
}
