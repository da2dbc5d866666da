#!/usr/bin/env node
// A tool that talks to the KOBU daemon, starting it when none runs: one request, an error
// reply, cloud requests in flight together (one of them given up), and the daemon's status.
//
//   npm install /path/to/kobu-client-2.0.1.tgz && KOBU_DAEMON=/path/to/kobu-daemon node tool.mjs
//
// The daemon program is KOBU_DAEMON when set, else kobu-daemon on PATH.

import { Client, ReplyError, TransportError } from "kobu-client";

async function main() {
  // undefined: look kobu-daemon up on PATH
  await using_(new Client({ daemon: process.env.KOBU_DAEMON || undefined }), async (client) => {
    const reply = await client.request({ action: "checkCookie", cookie: "hello" });
    console.log("checkCookie:", reply.cookie);

    try {
      await client.request({ action: "noSuchAction" });
    } catch (error) {
      if (!(error instanceof ReplyError)) throw error;
      console.log("error reply as expected:", error.code, error.message);
    }

    // Three cloud requests share the connection; the third is given up at once.
    const abort = new AbortController();
    const requests = [
      client.request({ action: "cloudRequest", path: "/v1/ping", body: { hello: "world" } }),
      client.request('{"action":"cloudRequest","path":"/v1/ping","body":{"exact": 1.50}}'),
      client.request({ action: "cloudRequest", path: "/v1/slow" }, { signal: abort.signal }),
    ];
    abort.abort();
    for (const outcome of await Promise.allSettled(requests)) {
      if (outcome.status === "fulfilled") {
        console.log("cloud service answered", outcome.value.httpStatus, JSON.stringify(outcome.value.response));
      } else if (outcome.reason instanceof ReplyError) {
        // No credential or no service configured: the daemon says which.
        const http = outcome.reason.httpStatus ? ` (HTTP ${outcome.reason.httpStatus})` : "";
        console.log(`cloudRequest failed${http}:`, outcome.reason.code, outcome.reason.message);
      } else if (outcome.reason instanceof TransportError && outcome.reason.code === "KOBU1407") {
        console.log("cloudRequest given up:", outcome.reason.code);
      } else {
        throw outcome.reason;
      }
    }

    const status = await client.status();
    console.log(`daemon ${status.version} on port ${status.port}, ${status.counters.messages} messages so far`);
  });
}

// `await using client = new Client()` where the language has it; this works on Node 18 too.
async function using_(client, work) {
  try {
    await work(client);
  } finally {
    await client.close();
  }
}

main().catch((error) => {
  if (error instanceof TransportError) {
    console.error("no reply from the daemon:", String(error));
    process.exitCode = 1;
  } else {
    throw error;
  }
});
