// Many cloud requests on one connection against the daemon of the build and a loopback
// HTTPS service of the test's own: every reply matched to its request, bodies carried as
// written, and a request given up ended in the daemon without harming the others.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { once } from "node:events";
import { readFileSync } from "node:fs";
import { createServer } from "node:https";
import { join } from "node:path";
import { test } from "node:test";
import { daemonSetting, needsDaemon, temporaryFolder, waitUntil } from "./support.mjs";

function hasOpenssl() {
  try {
    execFileSync("openssl", ["version"], { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
}
const needsService = needsDaemon.skip ? needsDaemon : hasOpenssl() ? {} : { skip: "openssl makes the service's certificate" };

const base64Url = (text) => Buffer.from(text).toString("base64url");
const TOKEN = `${base64Url('{"alg":"none"}')}.${base64Url('{"sub":"user","aud":"eu-1"}')}.c2lnbmF0dXJl`;

/**
 * An HTTPS service on a free loopback port. Each request is held until the test answers
 * it: `held` maps a path to {body, answer(json), closedEarly}.
 */
async function cloudService(t) {
  const folder = temporaryFolder(t);
  const key = join(folder, "key.pem");
  const cert = join(folder, "cert.pem");
  execFileSync("openssl", ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
    "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
  { stdio: "ignore" });
  const held = new Map();
  const server = createServer({ key: readFileSync(key), cert: readFileSync(cert) }, (request, response) => {
    const chunks = [];
    request.on("data", (chunk) => chunks.push(chunk));
    request.on("end", () => {
      const entry = {
        body: Buffer.concat(chunks).toString("utf8"),
        closedEarly: false,
        answer: (json) => {
          response.writeHead(200, { "Content-Type": "application/json" });
          response.end(json);
        },
      };
      response.on("close", () => { entry.closedEarly = !response.writableEnded; });
      held.set(request.url, entry);
    });
  });
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  t.after(() => {
    server.closeAllConnections?.();
    server.close();
  });
  return { url: `https://127.0.0.1:${server.address().port}`, ca: cert, held };
}

async function cloudSetting(t, extra = {}) {
  const service = await cloudService(t);
  const setting = await daemonSetting(t, {
    ...extra,
    ZEF_KOB_DAEMON_CLOUD_URL: service.url,
    ZEF_KOB_DAEMON_CLOUD_CA_FILE: service.ca,
    ZEF_KOB_BEARER_TOKEN: TOKEN,
    HTTPS_PROXY: "", https_proxy: "", HTTP_PROXY: "", http_proxy: "", ALL_PROXY: "", all_proxy: "",
  });
  return { service, setting };
}

test("64 cloud requests in flight on one connection, answered in reverse order, each get their own reply", needsService, async (t) => {
  const { service, setting } = await cloudSetting(t);
  const tool = setting.client();
  t.after(() => tool.close());
  await tool.status();
  const count = 64;
  const requests = Array.from({ length: count }, (_, n) => {
    // Half carry the tool's own cookie (all the same: the client keeps them apart), half none;
    // bodies as text reach the service byte for byte.
    const body = `{"n": ${n}, "exact": 1.50, "text": "\\u00e9"}`;
    const message = n % 2 === 0
      ? `{"action":"cloudRequest","cookie":"mine","path":"/echo/${n}","body":${body}}`
      : { action: "cloudRequest", path: `/echo/${n}`, body: { n } };
    return tool.request(message);
  });
  await waitUntil(() => service.held.size === count, "the service holds every request");
  for (let n = count - 1; n >= 0; n--) {
    service.held.get(`/echo/${n}`).answer(`{"answer":${n}}`);
  }
  const replies = await Promise.all(requests);
  replies.forEach((reply, n) => {
    assert.deepEqual(reply.response, { answer: n });
    assert.equal(reply.cookie, n % 2 === 0 ? "mine" : undefined);
  });
  for (let n = 0; n < count; n += 2) {
    assert.equal(service.held.get(`/echo/${n}`).body, `{"n": ${n}, "exact": 1.50, "text": "\\u00e9"}`);
  }
  const status = await tool.status();
  assert.equal(status.connections, 1);
  assert.equal(status.counters.cloudOk, count);
});

test("a cloud request aborted or timed out is rejected with its own code and ended in the daemon; the others go on", needsService, async (t) => {
  // The daemon's own bound on a transfer is put out of reach: only a cancel ends one here.
  const { service, setting } = await cloudSetting(t,
    { ZEF_KOB_DAEMON_TEST_MODE: "1", ZEF_KOB_DAEMON_TEST_TRANSFER_LIMIT_MS: "600000" });
  const tool = setting.client();
  t.after(() => tool.close());
  await tool.status();
  const abort = new AbortController();
  const aborted = tool.request({ action: "cloudRequest", path: "/aborted" }, { signal: abort.signal });
  const kept = tool.request({ action: "cloudRequest", path: "/kept", cookie: "kept" });
  await waitUntil(() => service.held.size === 2, "the service holds two requests");
  // This one may or may not reach the service before its time runs out: either way the
  // daemon's work for it ends.
  const timedOut = tool.request({ action: "cloudRequest", path: "/timed-out" }, { timeoutMs: 500 });
  abort.abort();
  await assert.rejects(aborted, { name: "TransportError", code: "KOBU1407" });
  await assert.rejects(timedOut, { name: "TransportError", code: "KOBU1086" });
  await waitUntil(async () => (await tool.status()).cloudRequestsInFlight === 1, "only the kept request is in flight");
  await waitUntil(() => service.held.get("/aborted").closedEarly, "the service saw the aborted transfer end");
  // Their late answers, had they come, would now find nobody; the kept one gets its own.
  service.held.get("/kept").answer('{"kept":true}');
  const reply = await kept;
  assert.deepEqual([reply.cookie, reply.response], ["kept", { kept: true }]);
  assert.equal((await tool.request({ action: "checkCookie", cookie: "after" })).cookie, "after");
  const status = await tool.status();
  assert.equal(status.connections, 1);
  assert.equal(status.counters.cloudOk, 1);
});
