// The Windows paths of starting the daemon, run on Linux with the system faked: the
// program found on Path, started detached without a window, its log in %LOCALAPPDATA%.

import assert from "node:assert/strict";
import { EventEmitter } from "node:events";
import { createServer } from "node:net";
import { test } from "node:test";
import { Client } from "../dist/esm/index.js";
import { frame, freePort, systemWith } from "./support.mjs";

/** A spawn that records what it was asked and stands a listener up on the port in place of the daemon. */
function fakeSpawn(t, port, calls) {
  return (program, args, options) => {
    calls.push({ program, args, options });
    const server = createServer((socket) => {
      socket.on("data", (data) => {
        const message = JSON.parse(data.subarray(4).toString("utf8"));
        socket.write(frame(JSON.stringify({ status: "ok", cookie: message.cookie, mode: args[0] ?? "normal" })));
      });
    });
    server.listen(port, "127.0.0.1");
    t.after(() => server.close());
    const child = new EventEmitter();
    child.unref = () => {};
    return child;
  };
}

test("Windows: kobu-daemon.exe is found on Path and started detached, hidden, with its log in LOCALAPPDATA", async (t) => {
  const cases = [
    ["normal mode", false, "ZEF_KOB_DAEMON_PORT", []],
    ["user mode", true, "ZEF_KOB_DAEMON_USER_PORT", ["--user-mode"]],
  ];
  for (const [name, userMode, portVariable, args] of cases) {
    await t.test(name, async (t) => {
      const port = await freePort();
      const calls = [];
      const folders = [];
      const system = systemWith({
        Path: 'C:\\Tools;;"C:\\Program Files\\kobu\\bin";C:\\Later',
        LOCALAPPDATA: "C:\\Users\\ann\\AppData\\Local",
        USERNAME: "ann",
        ZEF_KOB_DAEMON_PEER_CHECK: "off",
      }, {
        platform: "win32",
        euid: () => undefined,
        isProgram: (path) => path === "C:\\Program Files\\kobu\\bin\\kobu-daemon.exe" || path === "C:\\Later\\kobu-daemon.exe",
        makeOwnerOnlyFolder: (path) => folders.push(path),
        spawn: fakeSpawn(t, port, calls),
      });
      const tool = new Client({ port, userMode, system, timeoutMs: 60000, startTimeoutMs: 60000 });
      t.after(() => tool.close());
      const reply = await tool.request({ action: "checkCookie", cookie: "w" });
      assert.equal(reply.mode, args[0] ?? "normal");
      assert.equal(calls.length, 1);
      const [{ program, args: given, options }] = calls;
      assert.equal(program, "C:\\Program Files\\kobu\\bin\\kobu-daemon.exe");
      assert.deepEqual(given, args);
      assert.deepEqual([options.detached, options.windowsHide, options.stdio], [true, true, "ignore"]);
      assert.equal(options.env.ZEF_KOB_DAEMON_LOG_FILE, "C:\\Users\\ann\\AppData\\Local\\kobu\\daemon.log");
      assert.equal(options.env[portVariable], String(port));
      assert.deepEqual(folders, ["C:\\Users\\ann\\AppData\\Local\\kobu"]);
    });
  }
});

test("Windows: a log file named by the tool is kept, and without LOCALAPPDATA the daemon has none", async (t) => {
  const cases = [
    ["named", { ZEF_KOB_DAEMON_LOG_FILE: "D:\\logs\\kobu.log", LOCALAPPDATA: "C:\\L" }, "D:\\logs\\kobu.log"],
    ["no LOCALAPPDATA", {}, undefined],
  ];
  for (const [name, variables, expected] of cases) {
    await t.test(name, async (t) => {
      const port = await freePort();
      const calls = [];
      const system = systemWith({ PATH: "C:\\k", ZEF_KOB_DAEMON_PEER_CHECK: "off", ...variables }, {
        platform: "win32",
        isProgram: (path) => path === "C:\\k\\kobu-daemon.exe",
        makeOwnerOnlyFolder: () => assert.fail("no folder is made"),
        spawn: fakeSpawn(t, port, calls),
      });
      const tool = new Client({ port, system, timeoutMs: 60000 });
      t.after(() => tool.close());
      await tool.request({ action: "checkCookie", cookie: "w" });
      assert.equal(calls[0].options.env.ZEF_KOB_DAEMON_LOG_FILE, expected);
    });
  }
});
