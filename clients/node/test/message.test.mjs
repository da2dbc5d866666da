// What goes on the wire: the tool's text as written, with what the client adds right after
// the opening brace; and the package as npm and both module systems see it.

import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { test } from "node:test";
import * as esm from "../dist/esm/index.js";
import { Outgoing } from "../dist/esm/message.js";

const envelope = { clientId: "77", username: undefined };
const cookie = () => "k1";

test("messages go out as written, with clientId, libProtoVer and a cloudRequest's own cookie spliced in first", () => {
  const cases = [
    ["text", ' {"action":"checkCookie", "cookie":"c"}', ' {"clientId":"77","libProtoVer":2,"action":"checkCookie", "cookie":"c"}'],
    ["members the tool gave, in any letter case", '{"CLIENTID":"5","libprotover":1,"action":"status"}',
      '{"CLIENTID":"5","libprotover":1,"action":"status"}'],
    ["an empty object", "{}", '{"clientId":"77","libProtoVer":2}'],
    ["a cloud request's body as written", '{"action":"cloudRequest","path":"/p","body":{ "a" : 1.50, "b":"\\u00e9" }}',
      '{"cookie":"k1","clientId":"77","libProtoVer":2,"action":"cloudRequest","path":"/p","body":{ "a" : 1.50, "b":"\\u00e9" }}'],
    ["the tool's cookie shadowed, not removed", '{"cookie":"mine","action":"cloudRequest","path":"/p"}',
      '{"cookie":"k1","clientId":"77","libProtoVer":2,"cookie":"mine","action":"cloudRequest","path":"/p"}'],
    ["the first action counts, as for the daemon", '{"action":"status","Action":"cloudRequest"}',
      '{"clientId":"77","libProtoVer":2,"action":"status","Action":"cloudRequest"}'],
    ["an object", { action: "checkCookie", cookie: "c" }, '{"clientId":"77","libProtoVer":2,"action":"checkCookie","cookie":"c"}'],
  ];
  for (const [name, message, expected] of cases) {
    assert.equal(new Outgoing(message, envelope, cookie).payload.toString("utf8"), expected, name);
  }
  // Bytes are sent as they are, even those that are no UTF-8 inside a string.
  const bytes = Buffer.concat([Buffer.from('{"action":"x","note":"'), Buffer.from([0xc3, 0xa9]), Buffer.from('"}')]);
  const sent = new Outgoing(bytes, envelope, cookie).payload;
  assert.deepEqual(sent.subarray(sent.length - bytes.length + 1), bytes.subarray(1));
});

test("the tool's cookie is handed back unchanged; a cookie the client gave is taken out", () => {
  const mine = new Outgoing('{"action":"cloudRequest","cookie":"mine","path":"/p"}', envelope, cookie);
  assert.deepEqual([mine.wireCookie, mine.deferred], ["k1", true]);
  assert.deepEqual(mine.restoreCookie({ status: "ok", cookie: "k1" }), { status: "ok", cookie: "mine" });
  const none = new Outgoing({ action: "cloudRequest", path: "/p" }, envelope, cookie);
  assert.deepEqual(none.restoreCookie({ status: "ok", cookie: "k1" }), { status: "ok" });
  // A cookie that is no string is never echoed: the client's own goes in its place.
  const number = new Outgoing({ action: "cloudRequest", cookie: 5, path: "/p" }, envelope, cookie);
  assert.deepEqual([number.wireCookie, number.deferred], ["k1", true]);
  assert.deepEqual(number.restoreCookie({ status: "ok", cookie: "k1" }), { status: "ok" });
  const other = new Outgoing({ action: "checkCookie", cookie: "c" }, envelope, cookie);
  assert.deepEqual([other.wireCookie, other.deferred], ["c", false]);
});

test("what is no JSON object is refused before anything is sent (KOBU1403); so is a message over 16 MiB (KOBU1402)", async () => {
  for (const message of ["[1]", "{", '{"a":1} trailing', "null", 5, null, ["x"], { n: 1n }]) {
    assert.throws(() => new Outgoing(message, envelope, cookie), { name: "TransportError", code: "KOBU1403" }, String(message));
  }
  // No daemon is asked: the port is never connected to.
  const client = new esm.Client({ port: 1, start: false });
  await assert.rejects(client.request({ action: "x", big: "x".repeat(16 * 1024 * 1024) }),
    { code: "KOBU1402", message: /^The message is larger than the 16 MiB frame bound: \d+ bytes$/ });
});

test("the package: the daemon's version, the same API from import and require, Symbol.asyncDispose where there is one", () => {
  const root = new URL("..", import.meta.url);
  const manifest = JSON.parse(readFileSync(new URL("package.json", root), "utf8"));
  const project = /project\(kobu VERSION ([0-9.]+)/.exec(readFileSync(new URL("../../CMakeLists.txt", root), "utf8"));
  if (project !== null) {
    assert.equal(manifest.version, project[1]);
  }
  assert.equal(esm.VERSION, manifest.version);
  const cjs = createRequire(import.meta.url)("../dist/cjs/index.js");
  assert.deepEqual(Object.keys(cjs).filter((name) => name !== "__esModule").sort(), Object.keys(esm).sort());
  assert.ok(new cjs.TransportError("KOBU1400", "x") instanceof cjs.KobuError);
  if (typeof Symbol.asyncDispose === "symbol") {
    assert.equal(typeof esm.Client.prototype[Symbol.asyncDispose], "function");
  }
});
