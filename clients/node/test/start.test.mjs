// Starting the daemon on demand, against the daemon of the build: a running one is used,
// a started one listens on the client's port with its log where the page says, tools that
// start daemons at the same moment end with one, and a daemon that ends between requests
// is started again by the next one.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { chmodSync, existsSync, readdirSync, readFileSync, realpathSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { Client } from "../dist/esm/index.js";
import {
  daemon, daemonSetting, listening, needsDaemon, onLinux, rejection, stopDaemon, systemWith, waitUntil,
} from "./support.mjs";

/** Process ids of running programs `program` whose environment holds the port. */
function liveDaemons(program, port) {
  const wanted = realpathSync(program);
  const marker = `ZEF_KOB_DAEMON_PORT=${port}`;
  const found = new Set();
  for (const entry of readdirSync("/proc").filter((name) => /^\d+$/.test(name))) {
    try {
      if (realpathSync(`/proc/${entry}/exe`) === wanted &&
          readFileSync(`/proc/${entry}/environ`, "latin1").split("\0").includes(marker)) {
        found.add(Number(entry));
      }
    } catch {
      // ended meanwhile, or a zombie
    }
  }
  return found;
}

test("a daemon is started on demand, and a running one is used as it is", needsDaemon, async (t) => {
  const setting = await daemonSetting(t);
  const first = setting.client();
  t.after(() => first.close());
  const status = await first.status();
  assert.deepEqual([status.port, status.mode, status.version], [setting.port, "normal", "2.0.1"]);
  // A program that could not start anything: the running daemon must be found first.
  const second = setting.client({ daemon: "/bin/false" });
  t.after(() => second.close());
  assert.equal((await second.status()).pid, status.pid);
});

test("a daemon started without a log file logs in the state folder, made for its owner only", needsDaemon, async (t) => {
  const cases = [
    ["empty, no XDG_STATE_HOME", { ZEF_KOB_DAEMON_LOG_FILE: "" }, ["home", ".local", "state"]],
    ["unset, XDG_STATE_HOME", { XDG_STATE_HOME: "state" }, ["state"]],
  ];
  for (const [name, variables, place] of cases) {
    await t.test(name, async (t) => {
      const setting = await daemonSetting(t);
      const env = { ...setting.env, HOME: join(setting.folder, "home") };
      delete env.ZEF_KOB_DAEMON_LOG_FILE;
      for (const [variable, value] of Object.entries(variables)) {
        env[variable] = variable === "XDG_STATE_HOME" ? join(setting.folder, value) : value;
      }
      const tool = setting.client({ system: systemWith(env) });
      t.after(() => tool.close());
      const status = await tool.status();
      const log = join(setting.folder, ...place, "kobu", "daemon.log");
      assert.equal(status.logFile, log);
      assert.ok(existsSync(log));
      assert.equal(statSync(join(log, "..")).mode & 0o777, 0o700);
    });
  }
});

test("five tools starting at once end with one daemon", { ...needsDaemon, ...onLinux }, async (t) => {
  const setting = await daemonSetting(t);
  const tools = Array.from({ length: 5 }, () => spawn(process.execPath,
    [new URL("./fixtures/tool.mjs", import.meta.url).pathname, String(setting.port), daemon],
    { env: setting.env, stdio: ["pipe", "pipe", "inherit"] }));
  const outputs = tools.map((tool) => {
    let text = "";
    tool.stdout.on("data", (data) => { text += data; });
    return { text: () => text, ended: new Promise((resolve) => tool.once("exit", resolve)) };
  });
  await waitUntil(() => outputs.every((output) => output.text().startsWith("ready\n")), "every tool is ready");
  tools.forEach((tool) => tool.stdin.write("go\n"));
  assert.deepEqual(await Promise.all(outputs.map((output) => output.ended)), [0, 0, 0, 0, 0]);
  const pids = new Set(outputs.map((output) => output.text().split("\n")[1]));
  assert.equal(pids.size, 1, [...pids].join(" "));
  const [pid] = pids;
  // The daemons that lost the port end by themselves; the winner stays.
  await waitUntil(() => {
    const live = liveDaemons(daemon, setting.port);
    return live.size === 1 && live.has(Number(pid));
  }, "only the daemon that answered runs");
});

test("a start that loses the race (exit code 6) connects to the winner; another exit is KOBU1401", { ...needsDaemon, ...onLinux }, async (t) => {
  const setting = await daemonSetting(t);
  // Stands in for a daemon that finds the port taken. The winner is started only once the
  // client has collected that exit code (its /proc entry goes with it), so the client must
  // have gone on waiting.
  const script = join(setting.folder, "losing-daemon");
  const pidFile = join(setting.folder, "losing-daemon.pid");
  writeFileSync(script, `#!/bin/sh\necho $$ > "${pidFile}.new" && mv "${pidFile}.new" "${pidFile}"\nexit "$LOSER_EXIT_CODE"\n`);
  chmodSync(script, 0o700);

  const winner = (async () => {
    await waitUntil(() => existsSync(pidFile), "the losing daemon has started");
    const pid = readFileSync(pidFile, "utf8").trim();
    await waitUntil(() => !existsSync(`/proc/${pid}`), "the client collected the exit code");
    const other = setting.client();
    await other.status();
    await other.close();
  })();
  const tool = setting.client({ daemon: script, system: systemWith({ ...setting.env, LOSER_EXIT_CODE: "6" }) });
  t.after(() => tool.close());
  assert.equal((await tool.request({ action: "checkCookie", cookie: "w" })).cookie, "w");
  await winner;

  await stopDaemon(setting.port, setting.env);
  const loser = setting.client({ daemon: script, system: systemWith({ ...setting.env, LOSER_EXIT_CODE: "5" }) });
  t.after(() => loser.close());
  const error = await rejection(loser.request({ action: "checkCookie", cookie: "l" }));
  assert.equal(error.code, "KOBU1401");
  assert.match(error.message, /ended with exit code 5$/);
});

test("a daemon program that cannot be found or run is KOBU1401", needsDaemon, async (t) => {
  const setting = await daemonSetting(t);
  const missing = setting.client({ daemon: join(setting.folder, "no-such-daemon") });
  const error = await rejection(missing.status());
  assert.equal(error.code, "KOBU1401");
  assert.match(error.message, /^KOBU Daemon could not be started: .*no-such-daemon: .*ENOENT/);
  const notOnPath = new Client({ port: setting.port, system: systemWith({ ...setting.env, PATH: setting.folder }) });
  const unfound = await rejection(notOnPath.status());
  assert.deepEqual([unfound.code, unfound.message],
    ["KOBU1401", "KOBU Daemon could not be started: kobu-daemon is not on PATH (pass its path as the daemon option)"]);
});

test("a daemon that ends between requests is started again by the next request", needsDaemon, async (t) => {
  const setting = await daemonSetting(t);
  const tool = setting.client();
  t.after(() => tool.close());
  const before = await tool.status();
  // Another tool stops it; this client's kept connection is closed by the ending daemon.
  await stopDaemon(setting.port, setting.env);
  await waitUntil(async () => !(await listening(setting.port)), "the daemon closed its port");
  await waitUntil(() => !existsSync(`/proc/${before.pid}`) || readFileSync(`/proc/${before.pid}/stat`, "utf8").includes(") Z"),
    "the daemon ended");
  const after = await tool.status();
  assert.notEqual(after.pid, before.pid);
  // Stopped by this client itself: the next request opens a new connection at once.
  await tool.stop();
  assert.notEqual((await tool.status()).pid, after.pid);
});

test("settings that differ are named; restartOnMismatch replaces the daemon once", needsDaemon, async (t) => {
  const setting = await daemonSetting(t, { ZEF_KOB_BEARER_TOKEN: "secret-credential-text" });
  const first = setting.client();
  const pid = (await first.status()).pid;
  await first.close();
  const env = { ...setting.env, ZEF_KOB_DAEMON_LOG_LEVEL: "debug" };
  delete env.ZEF_KOB_BEARER_TOKEN;

  const notices = [];
  const kept = setting.client({ system: systemWith(env), notice: (text) => notices.push(text) });
  assert.equal((await kept.status()).pid, pid);
  await kept.close();
  assert.deepEqual(notices, [
    "warning: the running KOBU daemon has ZEF_KOB_DAEMON_LOG_LEVEL info, this program would start it with debug",
    "warning: the running KOBU daemon has ZEF_KOB_BEARER_TOKEN an environment credential, " +
      "this program would start it with the login file (ZEF_KOB_BEARER_TOKEN unset)",
    "the running KOBU daemon is used as it is (restartOnMismatch: true replaces it)",
  ]);
  assert.ok(notices.every((text) => !text.includes("secret")));

  notices.length = 0;
  const replacing = setting.client({ system: systemWith(env), notice: (text) => notices.push(text), restartOnMismatch: true });
  t.after(() => replacing.close());
  const status = await replacing.status();
  assert.notEqual(status.pid, pid);
  assert.deepEqual([status.logLevel, status.credentialSource.startsWith("none: ")], ["debug", true]);
  assert.equal(notices.at(-1), "replacing the running KOBU daemon to apply these settings");
  assert.equal(notices.length, 3);
});
