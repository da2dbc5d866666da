// One connection to the daemon and the requests it still owes replies to, in the order
// they were sent. Replies are matched as docs/protocol.md's "Order of replies" says: one
// that carries a cookie answers the oldest request with that cookie on the wire; one
// without answers the oldest request that is not a cloudRequest (they come in order),
// else the oldest cloudRequest (its envelope was refused). A reply that answers nothing
// waiting is dropped.

import { Socket } from "node:net";
import {
  BAD_REPLY_LENGTH, CLOSED, CLOSED_TEXT, COMMUNICATION_FAILED, REPLY_NOT_JSON, TransportError,
} from "./errors.js";
import { frame, FrameLengthError, FrameReader } from "./framing.js";

export type Reply = Record<string, unknown>;

export interface Waiter {
  /** The cookie the request carries on the wire, when a string. */
  wireCookie: string | undefined;
  /** A cloudRequest with a cookie: its reply may overtake, or be overtaken. */
  deferred: boolean;
  /** Given up by its tool: its reply, when it comes, is taken off the line and dropped. */
  abandoned: boolean;
  /** Its message was handed to the system whole. */
  sent: boolean;
  answer(reply: Reply): void;
  fail(error: TransportError): void;
}

const RESET_CODES = new Set(["ECONNRESET", "EPIPE", "ECONNABORTED"]);
const decoder = new TextDecoder("utf-8", { fatal: true });

export function closedError(): TransportError {
  return new TransportError(CLOSED, CLOSED_TEXT);
}

function socketError(error: NodeJS.ErrnoException): TransportError {
  if (error.code !== undefined && RESET_CODES.has(error.code)) {
    return closedError();
  }
  return new TransportError(COMMUNICATION_FAILED,
    `An error occurred in communication with the KOBU Daemon: ${error.message}`);
}

export class Connection {
  private readonly reader = new FrameReader();
  private readonly waiting: Waiter[] = [];
  private goneWith: TransportError | undefined;
  /** A message went out on it: bytes that come while nothing waits are no answer. */
  private used = false;
  /**
   * No new request goes out on a retired connection: the daemon was told to stop, or the
   * order of its replies is no longer known. It closes once nothing live waits on it.
   */
  retired = false;

  constructor(readonly socket: Socket, private readonly onGone: (connection: Connection) => void = () => {}) {
    socket.on("data", (data: Buffer) => this.received(data));
    socket.on("error", (error) => this.drop(socketError(error)));
    socket.on("close", () => this.drop(closedError()));
    // A half-closed connection gets no more replies: the daemon is ending.
    socket.on("end", () => this.drop(closedError()));
    this.refreshHold();
  }

  /** Undefined while the connection works; the failure that ended it otherwise. */
  get gone(): TransportError | undefined {
    return this.goneWith;
  }

  /** Nothing is owed on it. */
  get idle(): boolean {
    return this.waiting.length === 0;
  }

  /** Part of a message has come and the rest has not. */
  get partlyReceived(): boolean {
    return this.reader.partial;
  }

  /** Sends one message; its reply, or the connection's end, goes to `waiter`. */
  send(payload: Buffer, waiter: Waiter): void {
    if (this.goneWith !== undefined) {
      waiter.fail(this.goneWith);
      return;
    }
    this.waiting.push(waiter);
    this.used = true;
    this.refreshHold();
    this.socket.write(frame(payload), () => { waiter.sent = true; });
  }

  /**
   * A request was given up: its reply, should it come, is dropped. Only a cloudRequest is
   * sure to be answered with its cookie; any other reply may come without one (an envelope
   * error) or never (a message the daemon does not take as JSON), and which later request
   * a reply without a cookie answers is then no longer known: the connection is retired.
   */
  abandon(waiter: Waiter): void {
    waiter.abandoned = true;
    if (!waiter.deferred) {
      this.retire();
    }
    this.refreshHold();
  }

  retire(): void {
    this.retired = true;
    this.dropWhenIdle();
  }

  private get live(): boolean {
    return this.waiting.some((waiter) => !waiter.abandoned);
  }

  private dropWhenIdle(): void {
    if (this.retired && !this.live) {
      this.drop(closedError());
    }
  }

  /** Ends the connection: every request it still owes a reply gets `error`. */
  drop(error: TransportError): void {
    if (this.goneWith !== undefined) {
      return;
    }
    this.goneWith = error;
    const owed = this.waiting.splice(0);
    this.socket.destroy();
    for (const waiter of owed) {
      if (!waiter.abandoned) {
        waiter.fail(error);
      }
    }
    this.onGone(this);
  }

  private received(data: Buffer): void {
    if (this.used && this.waiting.length === 0) {
      // Nothing is owed on it: bytes here are a reply no request asked for (a daemon that
      // answered twice, or before being asked). Its replies can no longer be told apart.
      this.drop(closedError());
      return;
    }
    this.reader.append(data);
    for (;;) {
      let message: Buffer | undefined;
      try {
        message = this.reader.take();
      } catch (error) {
        const length = error instanceof FrameLengthError ? error.length : -1;
        this.drop(new TransportError(BAD_REPLY_LENGTH, `Invalid message length: ${length}`));
        return;
      }
      if (message === undefined || this.goneWith !== undefined) {
        return;
      }
      this.deliver(message);
    }
  }

  private deliver(message: Buffer): void {
    let reply: unknown;
    try {
      reply = JSON.parse(decoder.decode(message));
    } catch (error) {
      reply = error;
    }
    if (reply === null || typeof reply !== "object" || Array.isArray(reply) || reply instanceof Error) {
      // Which request it answers cannot be told: the connection cannot be trusted any more.
      const why = reply instanceof Error ? reply.message : "not an object";
      this.drop(new TransportError(REPLY_NOT_JSON, `The reply of KOBU Daemon could not be read as a JSON object: ${why}`));
      return;
    }
    if (this.waiting.length === 0) {
      // Before any request it answers nothing. After one, it is a second reply to a
      // request: the daemon's replies can no longer be told apart.
      if (this.used) {
        this.drop(closedError());
      }
      return;
    }
    const index = this.ownerOf(reply as Reply);
    if (index < 0) {
      return;
    }
    const [waiter] = this.waiting.splice(index, 1);
    this.refreshHold();
    if (!waiter.abandoned) {
      waiter.answer(reply as Reply);
    }
    this.dropWhenIdle();
  }

  /** The index of the request a reply answers; -1 when it answers none of them. */
  private ownerOf(reply: Reply): number {
    const cookie = reply.cookie;
    if (typeof cookie === "string") {
      return this.waiting.findIndex((waiter) => waiter.wireCookie === cookie);
    }
    // Only an envelope error leaves the cookie out: an "ok" without one answers no request
    // that has one.
    const ok = reply.status === "ok";
    const inOrder = this.waiting.findIndex((waiter) => !waiter.deferred);
    if (inOrder >= 0) {
      return ok && this.waiting[inOrder].wireCookie !== undefined ? -1 : inOrder;
    }
    return this.waiting.length > 0 && !ok ? 0 : -1;
  }

  // An idle connection does not keep the tool's process alive; one with a request waiting does.
  private refreshHold(): void {
    if (this.waiting.some((waiter) => !waiter.abandoned)) {
      this.socket.ref();
    } else {
      this.socket.unref();
    }
  }
}
