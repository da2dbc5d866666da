// The listener's owner check without netlink: Linux's socket tables and Windows' netstat
// and tasklist (their output faked here, so it runs on Linux), and the client refusing a
// listener of another account before anything is sent.

import assert from "node:assert/strict";
import { test } from "node:test";
import { Client } from "../dist/esm/index.js";
import { accountInTasklist, findInNetstat, findInProcTable, listenerOwner, procAddress } from "../dist/esm/owner.js";
import { fakeDaemon, frame, onLinux, systemWith } from "./support.mjs";

const ends = { localAddress: "127.0.0.1", localPort: 40000, remoteAddress: "127.0.0.1", remotePort: 5001 };
const HEADER = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

test("addresses of the kernel's tables are read in the machine's byte order, IPv4-mapped IPv6 included", () => {
  const cases = [
    ["0100007F:1389", true, ["127.0.0.1", 5001]],
    ["7F000001:1389", false, ["127.0.0.1", 5001]],
    ["0000000000000000FFFF00000100007F:9C40", true, ["127.0.0.1", 40000]],
    ["00000000000000000000000001000000:1389", true, undefined],  // ::1 is no IPv4 address
    ["garbage", true, undefined],
  ];
  for (const [text, littleEndian, expected] of cases) {
    assert.deepEqual(procAddress(text, littleEndian), expected, text);
  }
});

test("the daemon's side of the connection is found by both ends, with its state and uid", () => {
  const table = HEADER +
    "   0: 0100007F:1389 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 111 1\n" +
    "   1: 0100007F:9C40 0100007F:1389 01 00000000:00000000 00:00000000 00000000  1000        0 222 1\n" +
    "   2: 0100007F:1389 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1234        0 0 1\n";
  assert.deepEqual(findInProcTable(table, ends, true), { state: 1, uid: 1234, inode: "0" });
  assert.equal(findInProcTable(HEADER, ends, true), undefined);
});

test("the owner found in the tables decides, a socket gone or not found is no owner", async () => {
  const line = (state, uid) => HEADER +
    `   0: 0100007F:1389 0100007F:9C40 ${state} 00000000:00000000 00:00000000 00000000 ${uid} 0 0 1\n`;
  const cases = [
    ["the same account", { tcp: line("01", 1000) }, { kind: "same", detail: "1000" }],
    ["another account", { tcp: line("01", 0) }, { kind: "other", detail: "0" }],
    ["a dual-stack listener of another account", { tcp: HEADER, tcp6: HEADER +
      "   0: 0000000000000000FFFF00000100007F:1389 0000000000000000FFFF00000100007F:9C40 01 0:0 0:0 0 4321 0 0 1\n" },
      { kind: "other", detail: "4321" }],
    ["TIME_WAIT", { tcp: line("06", 0) }, { kind: "closed", detail: "the peer's socket has already closed" }],
    ["FIN_WAIT2 after its program closed it", { tcp: line("05", 0) }, { kind: "closed", detail: "the peer's socket has already closed" }],
    ["half-closed by a program of another account that still holds it", { tcp: line("05", 0).replace(" 0 1\n", " 999 1\n") },
      { kind: "other", detail: "0" }],
    ["not there, this end connected", { tcp: HEADER +
      "   1: 0100007F:9C40 0100007F:1389 01 00000000:00000000 00:00000000 00000000  1000 0 222 1\n", tcp6: HEADER },
      { kind: "failed", detail: "the peer's socket is not in /proc/net/tcp" }],
    ["not there, this end gone too: reset by a listener that was closing", { tcp: HEADER, tcp6: HEADER },
      { kind: "notConnected", detail: "the connection was reset" }],
  ];
  for (const [name, tables, expected] of cases) {
    const system = systemWith({}, {
      platform: "linux",
      euid: () => 1000,
      readText: async (path) => {
        const table = tables[path.endsWith("6") ? "tcp6" : "tcp"];
        if (table === undefined) throw new Error("ENOENT");
        // Written for a little-endian machine; the test runs on one.
        return table;
      },
    });
    assert.deepEqual(await listenerOwner(ends, system), expected, name);
  }
});

const NETSTAT = `
Active Connections

  Proto  Local Address          Foreign Address        State           PID
  TCP    127.0.0.1:5001         0.0.0.0:0              LISTENING       4242
  TCP    127.0.0.1:40000        127.0.0.1:5001         ESTABLISHED     777
  TCP    127.0.0.1:5001         127.0.0.1:40000        ESTABLISHED     4242
`.replace(/\n/g, "\r\n");

function tasklist(pid, user) {
  return `"kobu-daemon.exe","${pid}","Console","1","5,120 K","Running","${user}","0:00:00","N/A"\r\n`;
}

test("Windows: netstat names the process of the daemon's side, tasklist its account", async () => {
  assert.deepEqual(findInNetstat(NETSTAT, ends), { pid: 4242, state: "ESTABLISHED" });
  assert.equal(accountInTasklist(tasklist(4242, 'HOST\\ann ""a""'), 4242), 'HOST\\ann "a"');
  assert.equal(accountInTasklist("INFO: No tasks are running which match the specified criteria.\r\n", 4242), undefined);

  const cases = [
    ["the same account", NETSTAT, tasklist(4242, "host\\ANN"), { kind: "same", detail: "host\\ANN" }],
    ["another account", NETSTAT, tasklist(4242, "HOST\\bob"), { kind: "other", detail: "HOST\\bob" }],
    ["an account the system does not name", NETSTAT, tasklist(4242, "N/A"),
      { kind: "failed", detail: "the system does not name the account of process 4242" }],
    ["the process ended", NETSTAT, "INFO: No tasks are running which match the specified criteria.\r\n",
      { kind: "failed", detail: "process 4242, which holds the peer's socket, has ended" }],
    ["TIME_WAIT", NETSTAT.replace("ESTABLISHED     4242", "TIME_WAIT       0"), "",
      { kind: "closed", detail: "the peer's socket has already closed" }],
  ];
  for (const [name, netstat, tasks, expected] of cases) {
    const runs = [];
    const system = systemWith({ SystemRoot: "C:\\Windows", USERDOMAIN: "HOST", USERNAME: "ann" }, {
      platform: "win32",
      euid: () => undefined,
      run: async (program, args) => {
        runs.push([program, ...args]);
        return program.endsWith("netstat.exe") ? netstat : tasks;
      },
    });
    assert.deepEqual(await listenerOwner(ends, system), expected, name);
    assert.deepEqual(runs[0], ["C:\\Windows\\System32\\netstat.exe", "-ano", "-p", "TCP"], name);
    if (runs.length > 1) {
      assert.deepEqual(runs[1], ["C:\\Windows\\System32\\tasklist.exe", "/v", "/fo", "csv", "/nh", "/fi", "PID eq 4242"]);
    }
  }
});

test("a listener of another account, or of no account found, is refused before anything is sent", onLinux, async (t) => {
  const fake = await fakeDaemon(t, async ({ socket, messages }) => {
    const message = await messages.next();
    socket.write(frame(JSON.stringify({ status: "ok", cookie: message.cookie })));
  });
  const env = { ...process.env, ZEF_KOB_DAEMON_PEER_CHECK: "on" };
  const ownUid = process.geteuid();
  const cases = [
    ["this account", ownUid, undefined, undefined],
    ["another account", ownUid + 1, "KOBU1300",
      `The program listening on the KOBU Daemon port belongs to another user, uid: ${ownUid + 1}`],
    ["no account found", undefined, "KOBU1301",
      "Cannot find the user of the program listening on the KOBU Daemon port: the peer's socket is not in /proc/net/tcp"],
  ];
  for (const [name, uid, code, message] of cases) {
    // The real tables, with the owner of every socket of the fake's port changed to `uid`
    // (or every line of that port taken out).
    const readText = async (path) => {
      const { readFile } = await import("node:fs/promises");
      const port = fake.port.toString(16).toUpperCase().padStart(4, "0");
      return (await readFile(path, "latin1")).split("\n").flatMap((line) => {
        const fields = line.trim().split(/\s+/);
        if (!fields[1]?.endsWith(`:${port}`)) return [line];
        if (uid === undefined) return [];
        fields[7] = String(uid);
        return [fields.join(" ")];
      }).join("\n");
    };
    const before = fake.received.length;
    const tool = new Client({ port: fake.port, start: false, system: systemWith(env, { readText }) });
    try {
      const reply = await tool.request({ action: "checkCookie", cookie: name });
      assert.equal(code, undefined, name);
      assert.equal(reply.cookie, name);
    } catch (error) {
      assert.deepEqual([error.code, error.message], [code, message], name);
      assert.equal(fake.received.length, before, `${name}: nothing was sent`);
    } finally {
      await tool.close();
    }
  }
});

test("the real tables name this account as the owner of a listener it runs", onLinux, async (t) => {
  const fake = await fakeDaemon(t, () => {});
  const { connect } = await import("node:net");
  const socket = connect({ host: "127.0.0.1", port: fake.port });
  await new Promise((resolve) => socket.once("connect", resolve));
  t.after(() => socket.destroy());
  const owner = await listenerOwner({
    localAddress: socket.localAddress, localPort: socket.localPort,
    remoteAddress: socket.remoteAddress, remotePort: socket.remotePort,
  }, systemWith(process.env));
  assert.deepEqual(owner, { kind: "same", detail: String(process.geteuid()) });
});
