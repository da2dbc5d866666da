// Which account owns the program listening on the daemon's port. A program of another
// account that took the port first would otherwise receive the tool's messages, so nothing
// is sent to it, nor to a listener whose owner cannot be found.
//
// Node has no netlink socket and no native call for it, so the client reads what the system
// shows any program: on Linux the kernel's socket tables (/proc/net/tcp, and tcp6 for a
// dual-stack listener), whose uid column names the owner of each socket; on Windows the TCP
// table of `netstat -ano` names the owning process, and `tasklist` names its account.

import { endianness } from "node:os";
import * as path from "node:path";
import { System } from "./system.js";

export type Owner =
  | { kind: "same"; detail: string }
  | { kind: "other"; detail: string }
  /** The listener reset the connection before the question could be asked: a failed connect. */
  | { kind: "notConnected"; detail: string }
  /**
   * The peer closed its socket before the question was asked: no program can read what is
   * sent on the connection any more, and it has no owner left to name.
   */
  | { kind: "closed"; detail: string }
  | { kind: "failed"; detail: string };

/** The two ends of a connection to the daemon, as this process sees them. */
export interface Ends {
  localAddress: string;
  localPort: number;
  remoteAddress: string;
  remotePort: number;
}

const TCP_FIN_WAIT2 = 5;
const TCP_TIME_WAIT = 6;

/** "0100007F:1389" (on a little-endian machine) → ["127.0.0.1", 5001]; IPv4-mapped IPv6 too. */
export function procAddress(text: string, littleEndian = endianness() === "LE"): [string, number] | undefined {
  const [hex, portHex] = text.split(":");
  if (portHex === undefined || (hex.length !== 8 && hex.length !== 32)) {
    return undefined;
  }
  // The kernel prints each 32-bit word of the address as a number in the machine's order.
  const bytes = Buffer.alloc(hex.length / 2);
  for (let word = 0; word < hex.length / 8; word++) {
    const value = parseInt(hex.slice(word * 8, word * 8 + 8), 16);
    if (littleEndian) {
      bytes.writeUInt32LE(value, word * 4);
    } else {
      bytes.writeUInt32BE(value, word * 4);
    }
  }
  let ipv4 = bytes;
  if (bytes.length === 16) {
    const mapped = bytes.subarray(0, 10).every((byte) => byte === 0) && bytes[10] === 0xff && bytes[11] === 0xff;
    if (!mapped) {
      return undefined;
    }
    ipv4 = bytes.subarray(12);
  }
  return [Array.from(ipv4).join("."), parseInt(portHex, 16)];
}

/** The daemon's socket of this connection in one /proc/net/tcp table: its state and owner's uid. */
export function findInProcTable(
  table: string, ends: Ends, littleEndian?: boolean,
): { state: number; uid: number; inode: string } | undefined {
  for (const line of table.split("\n").slice(1)) {
    const fields = line.trim().split(/\s+/);
    if (fields.length < 8) {
      continue;
    }
    const local = procAddress(fields[1], littleEndian);
    const remote = procAddress(fields[2], littleEndian);
    // The daemon's side: its local end is our remote end.
    if (local?.[0] === ends.remoteAddress && local[1] === ends.remotePort &&
        remote?.[0] === ends.localAddress && remote[1] === ends.localPort) {
      return { state: parseInt(fields[3], 16), uid: Number(fields[7]), inode: fields[9] ?? "" };
    }
  }
  return undefined;
}

const TCP_ESTABLISHED = 1;

/** The same connection seen from its other end. */
function swapped(ends: Ends): Ends {
  return {
    localAddress: ends.remoteAddress, localPort: ends.remotePort,
    remoteAddress: ends.localAddress, remotePort: ends.localPort,
  };
}

async function linuxOwner(ends: Ends, system: System): Promise<Owner> {
  const euid = system.euid();
  let connected = false;
  // The tables are read without a lock: a socket changing state while they are read can be
  // passed over, so a miss is looked for once more.
  for (let attempt = 0; attempt < 2; attempt++) {
    for (const table of ["/proc/net/tcp", "/proc/net/tcp6"]) {
      let text: string;
      try {
        text = await system.readText(table);
      } catch (error) {
        if (table.endsWith("6")) {
          continue;  // a kernel without IPv6
        }
        return { kind: "failed", detail: `${table}: ${(error as Error).message}` };
      }
      const found = findInProcTable(text, ends);
      if (found === undefined) {
        connected ||= findInProcTable(text, swapped(ends))?.state === TCP_ESTABLISHED;
        continue;
      }
      // A socket closed by its program lingers in TIME_WAIT (or FIN_WAIT2) without an owner
      // (uid 0, no inode): nobody reads the connection any more. One only half-closed by a
      // program that still holds it keeps its owner, and is judged by it.
      if ((found.state === TCP_TIME_WAIT || found.state === TCP_FIN_WAIT2) && found.inode === "0") {
        return { kind: "closed", detail: "the peer's socket has already closed" };
      }
      // Before the daemon accepts the connection its socket is not yet a process's: the
      // kernel names the listener's account, the one asked about.
      return { kind: found.uid === euid ? "same" : "other", detail: String(found.uid) };
    }
  }
  // This end gone too: the listener reset the connection (it was closing) before the
  // question could be asked.
  return connected
    ? { kind: "failed", detail: "the peer's socket is not in /proc/net/tcp" }
    : { kind: "notConnected", detail: "the connection was reset" };
}

/** The process id of the daemon's side of this connection in `netstat -ano` output. */
export function findInNetstat(output: string, ends: Ends): { pid: number; state: string } | undefined {
  const daemonEnd = `${ends.remoteAddress}:${ends.remotePort}`;
  const toolEnd = `${ends.localAddress}:${ends.localPort}`;
  for (const line of output.split(/\r?\n/)) {
    const fields = line.trim().split(/\s+/);
    if (fields.length === 5 && fields[0] === "TCP" && fields[1] === daemonEnd && fields[2] === toolEnd) {
      return { pid: Number(fields[4]), state: fields[3] };
    }
  }
  return undefined;
}

/** The fields of one CSV line as tasklist writes them: every field quoted. */
function csvFields(line: string): string[] {
  return Array.from(line.matchAll(/"((?:[^"]|"")*)"/g), (match) => match[1].replace(/""/g, '"'));
}

/** The account ("DOMAIN\user") of the process in `tasklist /v /fo csv /nh` output; undefined when not listed. */
export function accountInTasklist(output: string, pid: number): string | undefined {
  for (const line of output.split(/\r?\n/)) {
    const fields = csvFields(line);
    // Image name, PID, session name, session number, memory, status, user name, ...
    if (fields.length >= 7 && Number(fields[1]) === pid) {
      return fields[6];
    }
  }
  return undefined;
}

const WINDOWS_LOOKUP_MS = 10000;

async function windowsOwner(ends: Ends, system: System): Promise<Owner> {
  const folder = path.win32.join(system.env.SystemRoot || system.env.windir || "C:\\Windows", "System32");
  let output: string;
  try {
    output = await system.run(path.win32.join(folder, "netstat.exe"), ["-ano", "-p", "TCP"], WINDOWS_LOOKUP_MS);
  } catch (error) {
    return { kind: "failed", detail: `netstat: ${(error as Error).message}` };
  }
  const found = findInNetstat(output, ends);
  if (found === undefined) {
    return { kind: "failed", detail: "the peer's socket is not in the TCP table" };
  }
  if (found.state === "TIME_WAIT" || found.pid === 0) {
    return { kind: "closed", detail: "the peer's socket has already closed" };
  }
  try {
    output = await system.run(path.win32.join(folder, "tasklist.exe"),
      ["/v", "/fo", "csv", "/nh", "/fi", `PID eq ${found.pid}`], WINDOWS_LOOKUP_MS);
  } catch (error) {
    return { kind: "failed", detail: `tasklist: ${(error as Error).message}` };
  }
  const account = accountInTasklist(output, found.pid);
  const ours = `${system.env.USERDOMAIN ?? ""}\\${system.env.USERNAME ?? ""}`;
  if (account === undefined) {
    return { kind: "failed", detail: `process ${found.pid}, which holds the peer's socket, has ended` };
  }
  if (!account.includes("\\")) {
    // "N/A": the system does not tell this account who runs the process.
    return { kind: "failed", detail: `the system does not name the account of process ${found.pid}` };
  }
  return account.toLowerCase() === ours.toLowerCase()
    ? { kind: "same", detail: account }
    : { kind: "other", detail: account };
}

/** The owner of the listener behind a connected socket. */
export async function listenerOwner(ends: Partial<Ends>, system: System): Promise<Owner> {
  if (ends.remoteAddress === undefined || ends.remotePort === undefined ||
      ends.localAddress === undefined || ends.localPort === undefined) {
    return { kind: "notConnected", detail: "the connection was reset" };
  }
  if (system.platform === "linux") {
    return linuxOwner(ends as Ends, system);
  }
  if (system.platform === "win32") {
    return windowsOwner(ends as Ends, system);
  }
  return {
    kind: "failed",
    detail: "this system gives no way to find the owner of a socket; ZEF_KOB_DAEMON_PEER_CHECK=off turns the check off",
  };
}
