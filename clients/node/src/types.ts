// The messages the daemon knows and its replies (docs/protocol.md, "Messages" and "Actions").

/** Members every message may carry. The client adds clientId and libProtoVer when absent. */
export interface Envelope {
  /** A decimal number as text, shown as client_id in the daemon's log; the client sends its process id. */
  clientId?: string;
  /** The protocol version: 1 or 2; the client sends 2. */
  libProtoVer?: number;
  /** User mode only: the user the tool speaks for. */
  username?: string;
  /** Echoed in the reply. */
  cookie?: string;
}

export interface CheckCookieMessage extends Envelope {
  action: "checkCookie";
  cookie: string;
}

export interface StatusMessage extends Envelope {
  action: "status";
}

export interface StopMessage extends Envelope {
  action: "stop";
}

export interface CloudRequestMessage extends Envelope {
  action: "cloudRequest";
  /** Starts with a single "/", URL path and query characters only, at most 2048 bytes. */
  path: string;
  /** POSTed to the service; as text in a text message it reaches the service byte for byte. */
  body?: unknown;
}

/** Any message: one the daemon knows, or another object (its reply then says what it thinks). */
export type Message =
  | CheckCookieMessage
  | StatusMessage
  | StopMessage
  | CloudRequestMessage
  | (Envelope & { action?: unknown; [member: string]: unknown });

/** Every reply: "status" first; an error's "message" starts with its code in brackets. */
export interface ReplyBase {
  status: "ok" | "error";
  cookie?: string;
  message?: string;
  [member: string]: unknown;
}

export interface CheckCookieReply extends ReplyBase {
  status: "ok";
  cookie: string;
}

export interface StatusCounters {
  /** Messages taken from tools. */
  messages: number;
  /** Replies with "status" "error", cloud ones included. */
  errorReplies: number;
  /** cloudRequest messages. */
  cloudRequests: number;
  cloudOk: number;
  cloudErrors: number;
  /** Cloud requests whose connection went, or that were cancelled, before their answer. */
  cloudCancelled: number;
  /** Cloud requests refused for want of room in the budget (KOBU2325). */
  cloudBusy: number;
  bytesToService: number;
  bytesFromService: number;
  /** Connections the daemon closed by one of its rules. */
  connectionsDropped: number;
  /** Of those, the ones closed to make room at the connection cap. */
  evictions: number;
  [counter: string]: number;
}

export interface StatusReply extends ReplyBase {
  status: "ok";
  version: string;
  pid: number;
  port: number;
  mode: "normal" | "server" | "user";
  attachedUser: string | null;
  uptimeMs: number;
  connections: number;
  queuedMessages: number;
  cloudRequestsInFlight: number;
  messagesHandled: number;
  logFile: string | null;
  logLevel: string;
  socketActivated: boolean;
  /** The base URL of cloud requests; null when they are refused (the reason in cloudRefused). */
  cloudUrl: string | null;
  cloudRefused?: string;
  /** "environment", the login file's path, or "none: " and why. */
  credentialSource: string;
  peerCheck: "on" | "off";
  counters: StatusCounters;
}

export interface StopReply extends ReplyBase {
  status: "ok";
  /** True when the service manager holds the port. */
  socketActivated?: boolean;
}

export interface CloudRequestReply extends ReplyBase {
  status: "ok";
  /** The service's HTTP status (200 to 299 here). */
  httpStatus: number;
  contentType?: string;
  /** A JSON answer as the service sent it (parsed here), or the answer as a string. */
  response?: unknown;
  /** An answer that is not valid UTF-8, Base64-encoded, in place of response. */
  responseBase64?: string;
}
