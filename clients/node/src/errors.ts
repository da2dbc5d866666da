// The two errors a tool meets, and the codes of the client's own failures: the same
// codes and texts as the Python and C++ clients (docs/protocol.md, "Message codes").

/** Nothing listens on the port and starting a daemon was not asked for. */
export const NO_DAEMON = "KOBU1400";
/** The daemon could not be started, or did not listen in time. */
export const START_FAILED = "KOBU1401";
/** The message is larger than the 16 MiB frame bound; nothing was sent. */
export const MESSAGE_TOO_LARGE = "KOBU1402";
/** The message is not a JSON object; nothing was sent. */
export const NOT_AN_OBJECT = "KOBU1403";
/** What listens on the port gives no status reply: it is no KOBU daemon. */
export const NOT_A_DAEMON = "KOBU1404";
/** A reply could not be read as a JSON object. */
export const REPLY_NOT_JSON = "KOBU1405";
/** The tool gave the request up: its signal aborted, or the client was closed. */
export const ABANDONED = "KOBU1407";
/** The daemon closed the connection before the reply came. */
export const CLOSED = "KOBU1083";
/** Any other failure of the connection. */
export const COMMUNICATION_FAILED = "KOBU1085";
/** Part of a reply came, the rest not in the time allowed. */
export const PARTLY_RECEIVED = "KOBU1082";
/** No reply in the time allowed. */
export const TIMED_OUT = "KOBU1086";
/** The program on the port belongs to another account; nothing was sent. */
export const OTHER_USER = "KOBU1300";
/** The owner of the program on the port could not be found; nothing was sent. */
export const OWNER_UNKNOWN = "KOBU1301";
/** A reply declared a length above the 16 MiB bound. */
export const BAD_REPLY_LENGTH = "KOBU2079";

export const CLOSED_TEXT = "The connection was closed by KOBU Daemon";
export const TIMED_OUT_TEXT = "The connection timed out while waiting for a message from KOBU Daemon";

// "[KOBU2218]: text", and the one daemon text written without the colon ("[KOBU2148] text").
const CODED_TEXT = /^\[(KOBU[0-9]{4})\]:? ?([\s\S]*)$/;

/** ["KOBU2218", "Unknown action ..."] for "[KOBU2218]: Unknown action ..."; ["", text] without a code. */
export function splitCode(text: string): [string, string] {
  const match = CODED_TEXT.exec(text);
  return match === null ? ["", text] : [match[1], match[2]];
}

/** Base of both errors: `code` ("KOBU2218", or "" when the text has none) and `message`. */
export class KobuError extends Error {
  readonly code: string;

  constructor(code: string, message: string, options?: { cause?: unknown }) {
    super(message, options);
    this.code = code;
    this.name = new.target.name;
  }

  /** "[KOBU2218]: text", as the daemon writes its messages. */
  override toString(): string {
    return this.code ? `${this.name} [${this.code}]: ${this.message}` : `${this.name}: ${this.message}`;
  }
}

/**
 * The daemon answered with "status" "error". `reply` is the whole reply; `httpStatus` the
 * cloud service's HTTP status when the reply carries one (a cloudRequest the service
 * answered), else undefined.
 */
export class ReplyError extends KobuError {
  readonly httpStatus: number | undefined;
  readonly reply: Record<string, unknown>;

  constructor(reply: Record<string, unknown>) {
    const [code, message] = splitCode(typeof reply.message === "string" ? reply.message : "");
    super(code, message);
    this.httpStatus = Number.isInteger(reply.httpStatus) ? (reply.httpStatus as number) : undefined;
    this.reply = reply;
  }
}

/**
 * No reply came: no daemon, a time-out, a closed connection, a refused listener, a message
 * that cannot be sent, a request given up. `code` says which.
 */
export class TransportError extends KobuError {}
