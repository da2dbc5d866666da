// The Node client's driver for the table of client cases (see ../README.md): one Client
// for all steps, one JSON line per step on standard output. It runs the package as
// compiled in clients/node/dist (npm run build there).

import { closeSync, openSync, readFileSync } from "node:fs";
import { Client, ReplyError, TransportError } from "../../../clients/node/dist/esm/index.js";

function write(line) {
  process.stdout.write(JSON.stringify(line) + "\n");
}

function makeClient(driverInput) {
  const options = driverInput.options ?? {};
  return new Client({
    port: driverInput.port,
    start: Boolean(options.start ?? false),
    daemon: options.daemon ?? undefined,
    timeoutMs: options.timeoutMs ?? 10000,
    startTimeoutMs: options.startTimeoutMs ?? undefined,
    userMode: Boolean(options.userMode ?? false),
    restartOnMismatch: Boolean(options.restartOnMismatch ?? false),
    notice: (text) => write({ notice: text }),
  });
}

async function perform(client, step) {
  switch (step.call) {
    case "request":
      return client.request(step.message, step.timeoutMs === undefined ? {} : { timeoutMs: step.timeoutMs });
    case "status":
      return client.status();
    case "stop":
      return client.stop();
    case "close":
      await client.close();
      return {};
    default:
      throw new Error(`unknown call ${step.call}`);
  }
}

async function outcome(client, step) {
  try {
    return { ok: true, reply: await perform(client, step) };
  } catch (error) {
    if (error instanceof ReplyError) {
      return { ok: false, kind: "reply", code: error.code, message: error.message, reply: error.reply };
    }
    if (error instanceof TransportError) {
      return { ok: false, kind: "transport", code: error.code, message: error.message };
    }
    // Any other error is a fault of the client: the row shows it.
    return { ok: false, kind: "exception", code: "", message: `${error?.name}: ${error?.message}` };
  }
}

const driverInput = JSON.parse(readFileSync(0, "utf8"));
// Node opens files close-on-exec: a daemon the client starts does not inherit this one.
// (Node has no file lock of its own; the harness checks the inheritance.)
const held = driverInput.holdFile ? openSync(driverInput.holdFile, "a") : undefined;
const client = makeClient(driverInput);
for (const step of driverInput.steps) {
  write(await outcome(client, step));
}
await client.close();
if (held !== undefined) {
  closeSync(held);
}
