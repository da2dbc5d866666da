// Client of the KOBU daemon for Node.js tools (no dependencies). The protocol, the port
// rule and every message code are described in docs/protocol.md.

export { Client } from "./client.js";
export type { ClientOptions, RequestOptions } from "./client.js";
export {
  ABANDONED, BAD_REPLY_LENGTH, CLOSED, COMMUNICATION_FAILED, KobuError, MESSAGE_TOO_LARGE, NO_DAEMON, NOT_A_DAEMON,
  NOT_AN_OBJECT, OTHER_USER, OWNER_UNKNOWN, PARTLY_RECEIVED, REPLY_NOT_JSON, ReplyError, START_FAILED, TIMED_OUT,
  TransportError,
} from "./errors.js";
export { MAX_MESSAGE_LENGTH } from "./framing.js";
export { PROTOCOL_VERSION } from "./message.js";
export { choosePort } from "./settings.js";
export { VERSION } from "./version.js";
export type {
  CheckCookieMessage, CheckCookieReply, CloudRequestMessage, CloudRequestReply, Envelope, Message, ReplyBase,
  StatusCounters, StatusMessage, StatusReply, StopMessage, StopReply,
} from "./types.js";
