// One message as it goes on the wire. The tool's text is sent as it wrote it (a cloud
// request's body reaches the service byte for byte): what the client adds goes in right
// after the opening brace, where the daemon, which takes the first member of a name,
// finds it first.

import { NOT_AN_OBJECT, TransportError } from "./errors.js";

/** The protocol version this client speaks; the daemon accepts 1 and 2. */
export const PROTOCOL_VERSION = 2;

/** One top-level member of a JSON object text: its name and its value's text. */
interface Member {
  name: string;
  value: string;
}

const WHITE_SPACE = new Set([0x20, 0x09, 0x0a, 0x0d]);

/**
 * The top-level members of a JSON object text, in their order, duplicates kept (JSON.parse
 * keeps only the last of a name). The text must already have parsed as a JSON object.
 */
function topLevelMembers(text: string): Member[] {
  const members: Member[] = [];
  let index = text.indexOf("{") + 1;
  const skipSpace = () => {
    while (index < text.length && WHITE_SPACE.has(text.charCodeAt(index))) {
      index++;
    }
  };
  const stringEnd = (start: number) => {
    let at = start + 1;
    while (text[at] !== '"') {
      at += text[at] === "\\" ? 2 : 1;
    }
    return at + 1;
  };
  for (;;) {
    skipSpace();
    if (text[index] !== '"') {
      return members;  // the closing brace of an empty object
    }
    const nameEnd = stringEnd(index);
    const name = JSON.parse(text.slice(index, nameEnd)) as string;
    index = nameEnd;
    skipSpace();
    index++;  // the colon
    skipSpace();
    const valueStart = index;
    let depth = 0;
    while (index < text.length) {
      const character = text[index];
      if (character === '"') {
        index = stringEnd(index);
        continue;
      }
      if (character === "{" || character === "[") {
        depth++;
      } else if (character === "}" || character === "]") {
        if (depth === 0) {
          break;
        }
        depth--;
      } else if (character === "," && depth === 0) {
        break;
      }
      index++;
    }
    members.push({ name, value: text.slice(valueStart, index).trimEnd() });
    if (text[index] !== ",") {
      return members;
    }
    index++;
  }
}

// The daemon matches member names without regard to ASCII letter case.
function sameName(a: string, b: string): boolean {
  const lower = (text: string) => text.replace(/[A-Z]/g, (letter) => letter.toLowerCase());
  return lower(a) === lower(b);
}

function firstMember(members: Member[], name: string): { value: unknown } | undefined {
  const member = members.find((candidate) => sameName(candidate.name, name));
  return member === undefined ? undefined : { value: JSON.parse(member.value) };
}

function describeFailure(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

/** The message's text, and its bytes when the tool gave bytes (sent as they are). */
function objectText(message: unknown): { text: string; bytes?: Buffer } {
  if (typeof message === "string") {
    return { text: message };
  }
  if (message instanceof Uint8Array) {
    const bytes = Buffer.from(message.buffer, message.byteOffset, message.byteLength);
    return { text: bytes.toString("utf8"), bytes };
  }
  if (message === null || typeof message !== "object" || Array.isArray(message)) {
    throw new TransportError(NOT_AN_OBJECT, `The message is not a JSON object: ${message === null ? "null" : Array.isArray(message) ? "an array" : `a ${typeof message}`}`);
  }
  try {
    return { text: JSON.stringify(message) };
  } catch (error) {
    throw new TransportError(NOT_AN_OBJECT, `The message cannot be written as JSON: ${describeFailure(error)}`);
  }
}

/** What the client must know of a message to match its reply. */
export class Outgoing {
  /** The bytes of the message, without the frame's length. */
  readonly payload: Buffer;
  /** The action, when the message names one as text. */
  readonly action: string | undefined;
  /** The cookie on the wire: the tool's, or for a cloudRequest the client's own. */
  readonly wireCookie: string | undefined;
  /** A cloudRequest: its reply may come after replies to later messages. */
  readonly deferred: boolean;
  /** The tool's own cookie member, handed back in the reply in place of the client's. */
  readonly callerCookie: { value: unknown } | undefined;

  /**
   * `cloudCookie` gives a cloudRequest its own cookie on the wire, unique on the
   * connection; the tool's cookie, if any, is put back into the reply.
   */
  constructor(message: unknown, envelope: Envelope, cloudCookie: () => string) {
    const { text, bytes } = objectText(message);
    let parsed: unknown;
    try {
      parsed = JSON.parse(text);
    } catch (error) {
      throw new TransportError(NOT_AN_OBJECT, `The message is not a JSON object: ${describeFailure(error)}`);
    }
    if (parsed === null || typeof parsed !== "object" || Array.isArray(parsed)) {
      throw new TransportError(NOT_AN_OBJECT, "The message is not a JSON object");
    }
    const members = topLevelMembers(text);
    const action = firstMember(members, "action")?.value;
    this.action = typeof action === "string" ? action : undefined;
    this.callerCookie = firstMember(members, "cookie");
    const fills: Array<[string, unknown]> = [];
    // Every cloudRequest carries a string cookie of the client's own (the daemon reads the
    // first member of a name): without one, its late reply could not be told from the
    // replies in order.
    if (this.action === "cloudRequest") {
      this.wireCookie = cloudCookie();
      fills.push(["cookie", this.wireCookie]);
    } else {
      this.wireCookie = typeof this.callerCookie?.value === "string" ? this.callerCookie.value : undefined;
      this.callerCookie = undefined;
    }
    this.deferred = this.action === "cloudRequest" && this.wireCookie !== undefined;
    if (!members.some((member) => sameName(member.name, "clientId"))) {
      fills.push(["clientId", envelope.clientId]);
    }
    if (!members.some((member) => sameName(member.name, "libProtoVer"))) {
      fills.push(["libProtoVer", PROTOCOL_VERSION]);
    }
    this.payload = withMembers(bytes ?? Buffer.from(text, "utf8"), fills, members.length > 0);
  }

  /**
   * The reply as the tool should see it: with its own cookie, or none when it gave none
   * (the daemon echoes only a string cookie).
   */
  restoreCookie(reply: Record<string, unknown>): Record<string, unknown> {
    if (!this.deferred || !Object.prototype.hasOwnProperty.call(reply, "cookie")) {
      return reply;
    }
    if (typeof this.callerCookie?.value === "string") {
      reply.cookie = this.callerCookie.value;
    } else {
      delete reply.cookie;
    }
    return reply;
  }
}

function withMembers(bytes: Buffer, fills: Array<[string, unknown]>, hasMembers: boolean): Buffer {
  if (fills.length === 0) {
    return bytes;
  }
  const brace = bytes.indexOf(0x7b) + 1;
  const added = fills.map(([name, value]) => `${JSON.stringify(name)}:${JSON.stringify(value)}`).join(",");
  return Buffer.concat([bytes.subarray(0, brace), Buffer.from(added + (hasMembers ? "," : ""), "utf8"), bytes.subarray(brace)]);
}

/** What the client puts into messages it writes itself. */
export interface Envelope {
  clientId: string;
  /** User mode: the user the tool speaks for, sent with every message the client writes. */
  username: string | undefined;
}

/** A message the client writes itself (status, stop, cancel), in the envelope the daemon wants. */
export function ownMessage(action: string, envelope: Envelope, cookie?: string): Buffer {
  const message: Record<string, unknown> = { action };
  if (cookie !== undefined) {
    message.cookie = cookie;
  }
  message.clientId = envelope.clientId;
  message.libProtoVer = PROTOCOL_VERSION;
  if (envelope.username !== undefined) {
    message.username = envelope.username;
  }
  return Buffer.from(JSON.stringify(message), "utf8");
}
