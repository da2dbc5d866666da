// A tool's side of the daemon's protocol: one connection shared by any number of requests
// in flight, each matched to its own reply, each with its own deadline and cancellation.

import { connect, Socket } from "node:net";
import { performance } from "node:perf_hooks";
import { closedError, Connection, Reply, Waiter } from "./connection.js";
import {
  ABANDONED, KobuError, MESSAGE_TOO_LARGE, NO_DAEMON, NOT_A_DAEMON, OTHER_USER, OWNER_UNKNOWN, PARTLY_RECEIVED,
  ReplyError, START_FAILED, TIMED_OUT, TIMED_OUT_TEXT, TransportError,
} from "./errors.js";
import { MAX_MESSAGE_LENGTH } from "./framing.js";
import { Envelope, Outgoing, ownMessage } from "./message.js";
import { listenerOwner } from "./owner.js";
import { replaceable, settingDifferences } from "./running.js";
import { choosePort, peerCheckEnabled } from "./settings.js";
import { EXIT_PORT_TAKEN, startDaemon } from "./start.js";
import { nodeSystem, System } from "./system.js";
import type { CloudRequestReply, Message, StatusReply, StopReply } from "./types.js";
import { VERSION } from "./version.js";

export interface ClientOptions {
  /**
   * The daemon's port; by default the port the daemon would choose from this process's
   * environment (ZEF_KOB_DAEMON_PORT, else 5001; with userMode ZEF_KOB_DAEMON_USER_PORT,
   * else 13478).
   */
  port?: number;
  /** Talk to (and start) a user-mode daemon. Default false. */
  userMode?: boolean;
  /** When no daemon listens, start one and wait until it listens. Default true. */
  start?: boolean;
  /** The daemon program to start; by default kobu-daemon (kobu-daemon.exe) on PATH. */
  daemon?: string;
  /** How long a request may take, in milliseconds (connecting and starting included). Default 10000. */
  timeoutMs?: number;
  /** How long a daemon just started may take to listen, in milliseconds. Default 10000. */
  startTimeoutMs?: number;
  /**
   * With start: a running daemon in normal mode whose version or settings differ from
   * those this process would start it with is replaced, once. Without it the differences
   * are only said. Default false.
   */
  restartOnMismatch?: boolean;
  /** Receives what a person should know that is no failure; by default written to stderr. */
  notice?: (text: string) => void;
  /** User mode: the user the tool speaks for in status() and stop(); by default USER, else USERNAME. */
  username?: string;
  /** @internal The operating system, stood in for by tests. */
  system?: System;
}

export interface RequestOptions {
  /** This request's time in milliseconds, from the call to the reply; by default the client's. */
  timeoutMs?: number;
  /** Gives the request up: it rejects at once with KOBU1407, and the daemon's work for it ends. */
  signal?: AbortSignal;
}

// The start wait: the first pause, doubled up to the longest.
const FIRST_START_POLL_MS = 10;
const LONGEST_START_POLL_MS = 200;
// A daemon that closed a connection unanswered is ending: it is looked at again, so often.
const LOOKS = 10;
const ENDING_DAEMON_PAUSE_MS = 20;

const now = () => performance.now();

function sleep(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, Math.max(0, ms)));
}

function printNotice(text: string): void {
  process.stderr.write(`kobu: ${text}\n`);
}

function abandonedError(signal: AbortSignal): TransportError {
  const reason: unknown = signal.reason;
  const why = reason instanceof Error ? reason.message : reason === undefined ? "aborted" : String(reason);
  return new TransportError(ABANDONED, `The request was given up by its caller: ${why}`, { cause: reason });
}

/**
 * A wait that ends by a deadline or an abort, whichever comes first. `race` rejects with
 * the caller's abandonment at once, or with `expired()` once the time is up.
 */
class Bound {
  constructor(readonly deadline: number, readonly signal: AbortSignal | undefined) {}

  get remaining(): number {
    return this.deadline - now();
  }

  /**
   * `extend`, asked when the time is up, may let the wait go on (a start has its own bound);
   * the abort still ends it.
   */
  race<T>(work: Promise<T>, expired: () => TransportError, extend: () => boolean = () => false): Promise<T> {
    return new Promise<T>((resolve, reject) => {
      if (this.signal?.aborted) {
        reject(abandonedError(this.signal));
        return;
      }
      const finish = () => {
        stopTimer();
        this.signal?.removeEventListener("abort", onAbort);
      };
      const onAbort = () => {
        finish();
        reject(abandonedError(this.signal as AbortSignal));
      };
      const stopTimer = whenPast(this.deadline, () => {
        if (extend()) {
          return;
        }
        finish();
        reject(expired());
      });
      this.signal?.addEventListener("abort", onAbort, { once: true });
      work.then((value) => { finish(); resolve(value); }, (error) => { finish(); reject(error); });
    });
  }
}

// setTimeout takes at most this many milliseconds (about 24.8 days).
const LONGEST_TIMER_MS = 0x7fffffff;

/** Calls `expired` once the deadline has passed, however far away it is; gives the cancel. */
function whenPast(deadline: number, expired: () => void): () => void {
  let timer: NodeJS.Timeout;
  const arm = () => {
    const remaining = Math.ceil(deadline - now());
    timer = remaining > 0 ? setTimeout(arm, Math.min(remaining, LONGEST_TIMER_MS)) : setTimeout(expired, 0);
  };
  const first = Math.ceil(deadline - now());
  timer = setTimeout(first > LONGEST_TIMER_MS ? arm : expired, Math.max(0, Math.min(first, LONGEST_TIMER_MS)));
  return () => clearTimeout(timer);
}

type Phase = "connecting" | "asking" | "starting";

/** The work of opening a connection, shared by the requests that wait for it. */
interface Opening {
  done: Promise<Connection>;
  phase: Phase;
  /** A daemon was started for it: the requests' time is counted anew from there. */
  started: boolean;
}

/**
 * A tool's connection to the KOBU daemon on 127.0.0.1.
 *
 * The connection is opened by the first request (starting a daemon when asked to) and kept;
 * requests may be sent at any time, each gets its own reply. When the daemon ends between
 * requests the next request opens a new connection (and starts a daemon again).
 */
export class Client {
  /** The port this client talks to. */
  readonly port: number;
  readonly userMode: boolean;
  private readonly portGiven: boolean;
  private readonly startDaemon: boolean;
  private readonly daemon: string | undefined;
  private readonly timeoutMs: number;
  private readonly startTimeoutMs: number;
  private readonly restartOnMismatch: boolean;
  private readonly notice: (text: string) => void;
  private readonly system: System;
  private readonly envelope: Envelope;
  private readonly checkOwner: boolean;
  private connection: Connection | undefined;
  private opening: Opening | undefined;
  /** Every connection still open, the current one and those the daemon is ending. */
  private readonly live = new Set<Connection>();
  private cookies = 0;
  /** Counts close() calls, so that an opening begun before one is not kept. */
  private generation = 0;

  constructor(options: ClientOptions = {}) {
    this.system = options.system ?? nodeSystem;
    this.userMode = options.userMode ?? false;
    this.portGiven = options.port !== undefined;
    this.port = options.port ?? choosePort(this.userMode, this.system.env);
    if (!Number.isInteger(this.port) || this.port < 0 || this.port > 65535) {
      throw new RangeError(`port must be a whole number from 0 to 65535, not ${options.port}`);
    }
    this.startDaemon = options.start ?? true;
    this.daemon = options.daemon ?? undefined;
    this.timeoutMs = options.timeoutMs ?? 10000;
    this.startTimeoutMs = options.startTimeoutMs ?? 10000;
    this.restartOnMismatch = options.restartOnMismatch ?? false;
    this.notice = options.notice ?? printNotice;
    this.checkOwner = peerCheckEnabled(this.system.env);
    const username = this.userMode
      ? options.username || this.system.env.USER || this.system.env.USERNAME || ""
      : undefined;
    this.envelope = { clientId: String(process.pid), username };
  }

  /**
   * Sends one message (an object, or JSON text sent as it is) and resolves with the reply
   * when its "status" is "ok". Rejects with ReplyError for an error reply, TransportError
   * when no reply came or the request was given up.
   */
  async request<R extends Reply = Reply>(message: Message | string | Uint8Array, options: RequestOptions = {}): Promise<R> {
    const outgoing = new Outgoing(message, this.envelope, () => `kobu-node-${process.pid}-${++this.cookies}`);
    if (outgoing.payload.length > MAX_MESSAGE_LENGTH) {
      throw new TransportError(MESSAGE_TOO_LARGE,
        `The message is larger than the 16 MiB frame bound: ${outgoing.payload.length} bytes`);
    }
    const wait = options.timeoutMs ?? this.timeoutMs;
    let bound = new Bound(now() + wait, options.signal);
    if (options.signal?.aborted) {
      throw abandonedError(options.signal);
    }
    const { connection, started } = await this.usableConnection(bound);
    if (started) {
      bound = new Bound(Math.max(bound.deadline, now() + wait), options.signal);
    }
    const reply = await this.exchange(connection, outgoing, bound);
    if (outgoing.action === "stop" && reply.status === "ok") {
      // The daemon has closed its port and ends: the next request opens a new connection.
      connection.retire();
    }
    if (reply.status !== "ok") {
      throw new ReplyError(reply);
    }
    return reply as R;
  }

  /** The running daemon's status: its version, mode, port, settings and counters. */
  status(options: RequestOptions = {}): Promise<StatusReply> {
    return this.request<StatusReply>(this.operatingMessage("status"), options);
  }

  /** Asks the daemon to stop; its port is free once this resolves. In user mode only the attached user may. */
  stop(options: RequestOptions = {}): Promise<StopReply> {
    return this.request<StopReply>(this.operatingMessage("stop"), options);
  }

  /** A cloud request through the daemon: `body` (an object, or JSON text sent as written) POSTed to `path`. */
  cloudRequest(path: string, body?: unknown, options: RequestOptions = {}): Promise<CloudRequestReply> {
    const bodyText = body === undefined ? undefined : typeof body === "string" ? body : JSON.stringify(body);
    const text = `{"action":"cloudRequest","path":${JSON.stringify(path)}${bodyText === undefined ? "" : `,"body":${bodyText}`}}`;
    return this.request<CloudRequestReply>(text, options);
  }

  /**
   * Closes the connection. Requests still in flight reject with KOBU1407; the next request
   * opens a new connection.
   */
  async close(): Promise<void> {
    this.generation++;
    this.connection = undefined;
    this.opening = undefined;
    const error = new TransportError(ABANDONED, "The request was given up by its caller: the client was closed");
    for (const connection of [...this.live]) {
      connection.drop(error);
    }
  }

  declare [Symbol.asyncDispose]: () => Promise<void>;

  private operatingMessage(action: "status" | "stop"): Message {
    const message: Message = { action };
    if (this.envelope.username !== undefined) {
      message.username = this.envelope.username;
    }
    return message;
  }

  // ---- One request on the connection ------------------------------------------------

  private exchange(connection: Connection, outgoing: Outgoing, bound: Bound): Promise<Reply> {
    return new Promise<Reply>((resolve, reject) => {
      // Aborted while the connection was being found: nothing has gone out.
      if (bound.signal?.aborted) {
        reject(abandonedError(bound.signal));
        return;
      }
      const settle = () => {
        stopTimer();
        bound.signal?.removeEventListener("abort", onAbort);
      };
      const waiter: Waiter = {
        wireCookie: outgoing.wireCookie,
        deferred: outgoing.deferred,
        abandoned: false,
        sent: false,
        answer: (reply) => { settle(); resolve(outgoing.restoreCookie(reply)); },
        fail: (error) => { settle(); reject(error); },
      };
      const giveUp = (error: TransportError) => {
        settle();
        connection.abandon(waiter);
        reject(error);
        if (outgoing.deferred && connection.gone === undefined) {
          this.cancel(connection, outgoing.wireCookie as string);
        }
      };
      const onAbort = () => giveUp(abandonedError(bound.signal as AbortSignal));
      const stopTimer = whenPast(bound.deadline, () => {
        if (!waiter.sent) {
          // The daemon did not take the message in time (it stopped reading): part of it
          // may have gone, and nothing can follow it on this connection.
          connection.drop(new TransportError(TIMED_OUT, "The connection timed out while sending a message to KOBU Daemon"));
          return;
        }
        giveUp(connection.partlyReceived
          ? new TransportError(PARTLY_RECEIVED, TIMED_OUT_TEXT)
          : new TransportError(TIMED_OUT, TIMED_OUT_TEXT));
      });
      bound.signal?.addEventListener("abort", onAbort, { once: true });
      connection.send(outgoing.payload, waiter);
    });
  }

  /**
   * Ends the daemon's work for a cloudRequest given up, on the connection the other
   * requests share. Its reply, and the request's own late one, are taken off the line and
   * dropped.
   */
  private cancel(connection: Connection, cookie: string): void {
    // The cancel's reply carries no cookie and comes in order; the request's own, with its
    // cookie, comes before it (KOBU2326) or came already.
    const waiter: Waiter = {
      wireCookie: undefined, deferred: false, abandoned: true, sent: false, answer: () => {}, fail: () => {},
    };
    connection.send(ownMessage("cancel", this.envelope, cookie), waiter);
  }

  // ---- Connecting and starting the daemon ---------------------------------------------

  /** The connection for a new request, and whether a daemon was started for it. */
  private async usableConnection(bound: Bound): Promise<{ connection: Connection; started: boolean }> {
    let current = this.connection;
    if (current !== undefined && current.idle && current.gone === undefined) {
      // A daemon that answered and ended: its end comes right behind the reply, and is
      // read by the event loop's next look at the sockets, after the reply's callbacks.
      // Once that look has been made the connection is known gone, before anything is sent
      // on it (the second immediate runs after the next iteration's poll).
      await new Promise((resolve) => setImmediate(resolve));
      await new Promise((resolve) => setImmediate(resolve));
      current = this.connection;
    }
    if (current !== undefined && current.gone === undefined && !current.retired) {
      return { connection: current, started: false };
    }
    this.connection = undefined;
    const opening = this.opening ?? this.beginOpening();
    const connection = await bound.race(opening.done,
      () => new TransportError(TIMED_OUT, `The connection timed out while connecting to 127.0.0.1:${this.port}`),
      // The status question and the start have bounds of their own, whose failures say more
      // (KOBU1404, KOBU1401) than the request's time-out would.
      () => opening.phase !== "connecting");
    return { connection, started: opening.started };
  }

  private beginOpening(): Opening {
    const generation = this.generation;
    const opening: Opening = { phase: "connecting", started: false, done: Promise.resolve(undefined as unknown as Connection) };
    opening.done = this.open(opening).then((connection) => {
      if (this.opening === opening) {
        this.opening = undefined;
      }
      if (generation !== this.generation) {
        connection.drop(new TransportError(ABANDONED, "The request was given up by its caller: the client was closed"));
        throw connection.gone;
      }
      this.connection = connection;
      return connection;
    }, (error: unknown) => {
      if (this.opening === opening) {
        this.opening = undefined;
      }
      throw error;
    });
    // A request that stopped waiting leaves the opening to finish for the next one.
    opening.done.catch(() => {});
    this.opening = opening;
    return opening;
  }

  private async open(opening: Opening): Promise<Connection> {
    let replaced = false;
    for (let look = 0; look < LOOKS; look++) {
      opening.phase = "connecting";
      const connection = await this.connectOnce(now() + this.timeoutMs);
      if (connection === "closed") {
        // Closed unanswered, as by a daemon that is ending: looked at again.
        if (!this.startDaemon) {
          throw closedError();
        }
        await sleep(ENDING_DAEMON_PAUSE_MS);
        continue;
      }
      if (connection === undefined) {
        if (!this.startDaemon) {
          throw new TransportError(NO_DAEMON, `No KOBU Daemon is listening on 127.0.0.1:${this.port}`);
        }
        opening.phase = "starting";
        opening.started = true;
        return this.startAndConnect();
      }
      if (!this.startDaemon) {
        return connection;
      }
      opening.phase = "asking";
      const status = await this.ask(connection, "status");
      if (status !== undefined) {
        const verdict = this.judge(status, replaced);
        if (verdict === "use") {
          return connection;
        }
        replaced = true;
        // A daemon that accepts "stop" has closed its port before it replies.
        await this.ask(connection, "stop");
      }
      connection.drop(new TransportError(ABANDONED, "replaced"));
      this.live.delete(connection);
      if (status === undefined) {
        await sleep(ENDING_DAEMON_PAUSE_MS);
      }
    }
    throw replaced
      ? new TransportError(START_FAILED,
        `The KOBU Daemon on 127.0.0.1:${this.port} could not be replaced: it goes on answering after being asked to stop`)
      : new TransportError(NOT_A_DAEMON,
        `The program on 127.0.0.1:${this.port} is not a KOBU daemon: it closes every connection without answering a status request`);
  }

  /**
   * Whether the daemon that answers is the one to use. Each difference from what this
   * process would start is said (the first starter's settings win otherwise, silently);
   * with restartOnMismatch a daemon started on demand is replaced, once.
   */
  private judge(status: Reply, replaced: boolean): "use" | "replace" {
    const version = status.version;
    const otherVersion = typeof version === "string" && version !== VERSION;
    const differences = settingDifferences(status, this.system.env, this.system.platform);
    if (!otherVersion && differences.length === 0) {
      return "use";
    }
    if (otherVersion) {
      this.notice(`warning: the running KOBU daemon is version ${version}, this program's is ${VERSION}`);
    }
    for (const difference of differences) {
      this.notice(`warning: the running KOBU daemon has ${difference.variable} ${difference.running}, ` +
        `this program would start it with ${difference.wanted}`);
    }
    const canReplace = replaceable(status) && !replaced;
    if (this.restartOnMismatch && canReplace) {
      this.notice(otherVersion ? `replacing the running KOBU daemon of version ${version} with version ${VERSION}`
        : "replacing the running KOBU daemon to apply these settings");
      return "replace";
    }
    if (canReplace) {
      this.notice("the running KOBU daemon is used as it is (restartOnMismatch: true replaces it)");
    } else if (replaced || replaceable(status)) {
      this.notice("the running KOBU daemon is used as it is");
    } else {
      this.notice("the running KOBU daemon is used as it is (started on purpose: in server or user mode, " +
        "or by the service manager, it is never replaced)");
    }
    return "use";
  }

  /**
   * The reply to an operating action; undefined when the daemon closed the connection (it
   * is ending). Anything else on the port is no KOBU daemon.
   */
  private async ask(connection: Connection, action: "status" | "stop"): Promise<Reply | undefined> {
    const deadline = now() + this.timeoutMs;
    const notADaemon = (why: string) => {
      connection.drop(new TransportError(NOT_A_DAEMON, why));
      this.live.delete(connection);
      return new TransportError(NOT_A_DAEMON, `The program on 127.0.0.1:${this.port} is not a KOBU daemon: ${why}`);
    };
    let reply: Reply | TransportError;
    try {
      reply = await new Bound(deadline, undefined).race(new Promise<Reply>((answer, fail) => {
        connection.send(ownMessage(action, this.envelope),
          { wireCookie: undefined, deferred: false, abandoned: false, sent: false, answer, fail });
      }), () => new TransportError(TIMED_OUT, TIMED_OUT_TEXT));
    } catch (error) {
      reply = error as TransportError;
    }
    if (!(reply instanceof KobuError)) {
      return reply;
    }
    switch (reply.code) {
      case TIMED_OUT:
        throw notADaemon(`it did not answer a status request within ${this.timeoutMs} ms`);
      case "KOBU2079":
        throw notADaemon("its answer to a status request is not a KOBU message");
      case "KOBU1405":
        throw notADaemon("its answer to a status request is not a JSON object");
      default:
        return undefined;
    }
  }

  /**
   * A connection to a listener of this account; undefined when nobody listens, "closed"
   * when the listener closed the connection before its owner could be asked.
   */
  private async connectOnce(deadline: number): Promise<Connection | "closed" | undefined> {
    const socket = await this.connectSocket(deadline);
    if (socket === undefined) {
      return undefined;
    }
    const connection = new Connection(socket, (gone) => {
      this.live.delete(gone);
      if (this.connection === gone) {
        this.connection = undefined;
      }
    });
    this.live.add(connection);
    if (!this.checkOwner) {
      return connection;
    }
    const owner = await listenerOwner({
      localAddress: socket.localAddress, localPort: socket.localPort,
      remoteAddress: socket.remoteAddress, remotePort: socket.remotePort,
    }, this.system);
    if (owner.kind === "same") {
      return connection;
    }
    connection.drop(new TransportError(OWNER_UNKNOWN, owner.detail));
    if (owner.kind === "closed") {
      return "closed";
    }
    if (owner.kind === "notConnected") {
      // A daemon closing its listener while another starts: a failed connect, retried.
      return undefined;
    }
    if (owner.kind === "other") {
      throw new TransportError(OTHER_USER,
        `The program listening on the KOBU Daemon port belongs to another user, uid: ${owner.detail}`);
    }
    throw new TransportError(OWNER_UNKNOWN,
      `Cannot find the user of the program listening on the KOBU Daemon port: ${owner.detail}`);
  }

  private connectSocket(deadline: number): Promise<Socket | undefined> {
    return new Promise((resolve, reject) => {
      const socket = connect({ host: "127.0.0.1", port: this.port, noDelay: true });
      // A listener that takes no connection (its queue full) is no daemon to start beside.
      const timer = setTimeout(() => {
        socket.destroy();
        reject(new TransportError(TIMED_OUT, `The connection timed out while connecting to 127.0.0.1:${this.port}: ` +
          "a program listens there but takes no connection"));
      }, Math.max(0, Math.ceil(deadline - now())));
      socket.once("connect", () => {
        clearTimeout(timer);
        socket.removeAllListeners("error");
        resolve(socket);
      });
      socket.once("error", (error: NodeJS.ErrnoException) => {
        clearTimeout(timer);
        socket.destroy();
        if (error.code === "ECONNREFUSED" || error.code === "ECONNRESET") {
          resolve(undefined);
        } else {
          reject(new TransportError("KOBU1085",
            `An error occurred in communication with the KOBU Daemon: ${error.message}`));
        }
      });
    });
  }

  private async startAndConnect(): Promise<Connection> {
    const started = startDaemon(this.system, this.daemon, this.portGiven ? this.port : undefined, this.userMode);
    let ended: { exitCode: number | null; error?: Error } | undefined;
    void started.ended.then((outcome) => { ended = outcome; });
    const deadline = now() + this.startTimeoutMs;
    let pause = FIRST_START_POLL_MS;
    for (;;) {
      const connection = await this.connectOnce(deadline);
      if (connection !== undefined && connection !== "closed") {
        return connection;
      }
      // Exit code 6: another tool's daemon took the port first; it is about to listen.
      if (ended !== undefined && ended.exitCode !== EXIT_PORT_TAKEN) {
        const why = ended.error !== undefined ? `${started.program}: ${ended.error.message}`
          : `${started.program} ended with exit code ${ended.exitCode}`;
        throw new TransportError(START_FAILED, `KOBU Daemon could not be started: ${why}`);
      }
      const remaining = deadline - now();
      if (remaining <= 0) {
        throw new TransportError(START_FAILED,
          `KOBU Daemon did not listen on 127.0.0.1:${this.port} within ${this.startTimeoutMs} ms; its log (ZEF_KOB_DAEMON_LOG_FILE) says why`);
      }
      await sleep(Math.min(pause, remaining));
      pause = Math.min(pause * 2, LONGEST_START_POLL_MS);
    }
  }
}

// Where the runtime has it, `await using client = new Client()` closes the client.
const asyncDispose = (Symbol as unknown as { asyncDispose?: symbol }).asyncDispose;
if (typeof asyncDispose === "symbol") {
  Object.defineProperty(Client.prototype, asyncDispose, {
    value: function (this: Client) { return this.close(); },
    writable: true, configurable: true,
  });
}
