// The client against listeners that misbehave: every failure is reported with its code,
// a reply is only ever the answer to its own request, and a request is sent once.

import assert from "node:assert/strict";
import { test } from "node:test";
import { Client, ReplyError, TransportError } from "../dist/esm/index.js";
import { fakeDaemon, frame, freePort, rejection, systemWith, waitUntil } from "./support.mjs";

const env = { ...process.env, ZEF_KOB_DAEMON_PEER_CHECK: "on" };

function client(port, options = {}) {
  return new Client({ port, start: false, timeoutMs: 60000, system: systemWith(env), notice: () => {}, ...options });
}

test("bad frames from the daemon fail the requests on the connection with their codes", async (t) => {
  const cases = [
    ["a length over 16 MiB", (socket) => { const prefix = Buffer.alloc(4); prefix.writeUInt32BE(16 * 1024 * 1024 + 1); socket.write(prefix); },
      "KOBU2079", "Invalid message length: 16777217"],
    ["a message that is not JSON", (socket) => socket.write(frame("not json")), "KOBU1405", undefined],
    ["a JSON array", (socket) => socket.write(frame("[1]")), "KOBU1405", undefined],
    ["bytes that are not UTF-8", (socket) => socket.write(frame(Buffer.from([0x22, 0xff, 0x22]))), "KOBU1405", undefined],
    ["the connection closed", (socket) => socket.end(), "KOBU1083", "The connection was closed by KOBU Daemon"],
    ["the connection reset", (socket) => socket.resetAndDestroy?.() ?? socket.destroy(), "KOBU1083", undefined],
  ];
  for (const [name, misbehave, code, message] of cases) {
    await t.test(name, async (t) => {
      const fake = await fakeDaemon(t, async ({ socket, messages }) => {
        await messages.next();
        await messages.next();
        misbehave(socket);
      });
      const tool = client(fake.port);
      t.after(() => tool.close());
      const first = rejection(tool.request({ action: "checkCookie", cookie: "a" }));
      const second = rejection(tool.request({ action: "checkCookie", cookie: "b" }));
      for (const error of await Promise.all([first, second])) {
        assert.ok(error instanceof TransportError, String(error));
        assert.equal(error.code, code);
        if (message !== undefined) {
          assert.equal(error.message, message);
        }
      }
    });
  }
});

test("a partial frame, then silence: the request's time runs out with KOBU1082", async (t) => {
  const fake = await fakeDaemon(t, async ({ socket, messages }) => {
    const message = await messages.next();
    // The answer and the start of another frame in one write: the client has the part
    // before the first request is answered.
    socket.write(Buffer.concat([frame(JSON.stringify({ status: "ok", cookie: message.cookie })),
      frame('{"status":"ok"}').subarray(0, 9)]));
  });
  const tool = client(fake.port);
  t.after(() => tool.close());
  await tool.request({ action: "checkCookie", cookie: "a" });
  const error = await rejection(tool.request({ action: "checkCookie", cookie: "b" }, { timeoutMs: 100 }));
  assert.deepEqual([error.code, error.message],
    ["KOBU1082", "The connection timed out while waiting for a message from KOBU Daemon"]);
});

test("a reply that answers no waiting request is never taken for an answer", async (t) => {
  const fake = await fakeDaemon(t, async ({ socket, messages }) => {
    const first = await messages.next();
    const second = await messages.next();
    // A cookie nobody sent, an ok without the cookie the waiting request carries, then the
    // real replies, the second first.
    socket.write(frame('{"status":"ok","cookie":"nobody-sent-this"}'));
    socket.write(frame('{"status":"ok"}'));
    socket.write(frame(JSON.stringify({ status: "ok", cookie: second.cookie, n: 2 })));
    socket.write(frame(JSON.stringify({ status: "ok", cookie: first.cookie, n: 1 })));
  });
  const tool = client(fake.port);
  t.after(() => tool.close());
  const [one, two] = await Promise.all([
    tool.request({ action: "checkCookie", cookie: "one" }),
    tool.request({ action: "checkCookie", cookie: "two" }),
  ]);
  assert.deepEqual([one, two], [{ status: "ok", cookie: "one", n: 1 }, { status: "ok", cookie: "two", n: 2 }]);
});

test("a reply with an unknown cookie leaves the request waiting until its time is up", async (t) => {
  const fake = await fakeDaemon(t, async ({ socket, messages }) => {
    await messages.next();
    socket.write(frame('{"status":"ok","cookie":"someone-else"}'));
  });
  const tool = client(fake.port);
  t.after(() => tool.close());
  const error = await rejection(tool.request({ action: "checkCookie", cookie: "mine" }, { timeoutMs: 300 }));
  assert.equal(error.code, "KOBU1086");
});

test("a request sent when the connection broke is never sent again; the next one reconnects", async (t) => {
  let connections = 0;
  const fake = await fakeDaemon(t, async ({ socket, messages }) => {
    connections++;
    const message = await messages.next();
    if (message.cookie === "lost") {
      socket.destroy();
    } else {
      socket.write(frame(JSON.stringify({ status: "ok", cookie: message.cookie })));
    }
  });
  const tool = client(fake.port);
  t.after(() => tool.close());
  const error = await rejection(tool.request({ action: "checkCookie", cookie: "lost" }));
  assert.equal(error.code, "KOBU1083");
  assert.deepEqual(await tool.request({ action: "checkCookie", cookie: "next" }), { status: "ok", cookie: "next" });
  assert.deepEqual(fake.received.map((message) => message.cookie), ["lost", "next"]);
  assert.equal(connections, 2);
});

test("a reply that comes while nothing waits retires the connection: the next request opens another", async (t) => {
  let connections = 0;
  const fake = await fakeDaemon(t, async ({ socket, messages }) => {
    connections++;
    const message = await messages.next();
    socket.write(frame(JSON.stringify({ status: "ok", cookie: message.cookie })));
    socket.write(frame(JSON.stringify({ status: "ok", cookie: message.cookie })));
  });
  const tool = client(fake.port);
  t.after(() => tool.close());
  await tool.request({ action: "checkCookie", cookie: "first" });
  await waitUntil(() => connections === 1 && fake.connections() === 0, "the connection with the second reply was closed");
  assert.equal((await tool.request({ action: "checkCookie", cookie: "second" })).cookie, "second");
  assert.equal(connections, 2);
});

test("a timed-out request answered in order retires its connection; its late reply answers nothing", async (t) => {
  const fake = await fakeDaemon(t, async ({ socket, messages }) => {
    const slow = await messages.next();
    if (slow.action === "status") {
      // Held until the tool has given up, then answered: the reply belongs to nobody now.
      await waitUntil(() => fake.received.length >= 2 || socket.destroyed, "the tool gave up");
      socket.write(frame('{"status":"ok","late":true}'));
      return;
    }
    socket.write(frame(JSON.stringify({ status: "ok", cookie: slow.cookie })));
  });
  const tool = client(fake.port);
  t.after(() => tool.close());
  const error = await rejection(tool.request({ action: "status" }, { timeoutMs: 200 }));
  assert.equal(error.code, "KOBU1086");
  const reply = await tool.request({ action: "checkCookie", cookie: "after" });
  assert.deepEqual(reply, { status: "ok", cookie: "after" });
});

test("what gives no status reply is no KOBU daemon (KOBU1404), reported at once", async (t) => {
  const cases = [
    ["answers with text that is not JSON", (socket) => socket.write(frame("HTTP/1.1 400 Bad Request")),
      "its answer to a status request is not a JSON object"],
    ["declares a frame over the bound", (socket) => socket.write(Buffer.from("HTTP/1.1 400")),
      "its answer to a status request is not a KOBU message"],
    ["never answers", () => {}, "it did not answer a status request within 300 ms"],
    ["closes every connection unanswered", (socket) => socket.destroy(),
      "it closes every connection without answering a status request"],
  ];
  for (const [name, misbehave, why] of cases) {
    await t.test(name, async (t) => {
      const fake = await fakeDaemon(t, async ({ socket, messages }) => {
        await messages.next();
        misbehave(socket);
      });
      const tool = client(fake.port, { start: true, daemon: "/bin/false", timeoutMs: 300 });
      t.after(() => tool.close());
      const error = await rejection(tool.request({ action: "checkCookie", cookie: "x" }, { timeoutMs: 60000 }));
      assert.equal(error.code, "KOBU1404");
      assert.equal(error.message, `The program on 127.0.0.1:${fake.port} is not a KOBU daemon: ${why}`);
      assert.ok(fake.received.every((message) => message.action === "status"), "only the status question went out");
    });
  }
});

test("a daemon of another version is used as it is, with a notice naming both versions", async (t) => {
  const fake = await fakeDaemon(t, async ({ socket, messages }) => {
    for (let message = await messages.next(); message; message = await messages.next()) {
      const reply = message.action === "status"
        ? { status: "ok", version: "1.9.0", mode: "normal", socketActivated: false }
        : { status: "ok", cookie: message.cookie };
      socket.write(frame(JSON.stringify(reply)));
    }
  });
  const notices = [];
  const tool = client(fake.port, { start: true, daemon: "/bin/false", notice: (text) => notices.push(text) });
  t.after(() => tool.close());
  assert.equal((await tool.request({ action: "checkCookie", cookie: "c" })).cookie, "c");
  assert.deepEqual(notices, [
    "warning: the running KOBU daemon is version 1.9.0, this program's is 2.0.1",
    "the running KOBU daemon is used as it is (restartOnMismatch: true replaces it)",
  ]);
});

test("an error reply rejects with ReplyError: code, text, HTTP status and the whole reply", async (t) => {
  const fake = await fakeDaemon(t, async ({ socket, messages }) => {
    const message = await messages.next();
    socket.write(frame(JSON.stringify({ status: "error", cookie: message.wireCookie, message: "[KOBU2321]: The cloud service answered with an error", httpStatus: 404 })));
    const second = await messages.next();
    socket.write(frame(JSON.stringify({ status: "error", message: "[KOBU2148] KOBU Daemon is already attached to a user: ann", second: second.action })));
  });
  const tool = client(fake.port);
  t.after(() => tool.close());
  const error = await rejection(tool.request({ action: "cloudRequest", path: "/x", cookie: "mine" }));
  assert.ok(error instanceof ReplyError);
  assert.deepEqual([error.code, error.message, error.httpStatus, error.reply.cookie],
    ["KOBU2321", "The cloud service answered with an error", 404, "mine"]);
  const attached = await rejection(tool.request({ action: "status" }));
  assert.deepEqual([attached.code, attached.message, attached.httpStatus],
    ["KOBU2148", "KOBU Daemon is already attached to a user: ann", undefined]);
});

test("nothing listening and no start asked for is KOBU1400; an aborted signal fails before anything is sent", async () => {
  const port = await freePort();
  const tool = client(port);
  const error = await rejection(tool.request({ action: "status" }));
  assert.deepEqual([error.code, error.message], ["KOBU1400", `No KOBU Daemon is listening on 127.0.0.1:${port}`]);
  const aborted = await rejection(tool.request({ action: "status" }, { signal: AbortSignal.abort() }));
  assert.equal(aborted.code, "KOBU1407");
});

test("an aborted cloud request is cancelled on the shared connection; its late replies reach nobody", async (t) => {
  let connections = 0;
  const fake = await fakeDaemon(t, async ({ socket, messages }) => {
    connections++;
    const answered = new Map();
    for (let message = await messages.next(); message; message = await messages.next()) {
      if (message.action === "cancel") {
        // The cancelled request's error with its cookie, then the cancel's own reply without one.
        socket.write(frame(JSON.stringify({ status: "error", cookie: message.cookie,
          message: "[KOBU2326]: Cloud request cancelled by the client before the service answered" })));
        socket.write(frame('{"status":"ok","cancelled":true}'));
        // Then the request that goes on.
        socket.write(frame(JSON.stringify({ status: "ok", cookie: answered.get("/goes-on"), response: { on: true } })));
      } else if (message.action === "cloudRequest") {
        answered.set(message.path, message.wireCookie);
      } else {
        socket.write(frame(JSON.stringify({ status: "ok", cookie: message.cookie })));
      }
    }
  });
  const tool = client(fake.port);
  t.after(() => tool.close());
  const abort = new AbortController();
  const cancelled = tool.request({ action: "cloudRequest", path: "/cancelled" }, { signal: abort.signal });
  const goesOn = tool.request({ action: "cloudRequest", path: "/goes-on" });
  await waitUntil(() => fake.received.length === 2, "both requests reached the daemon");
  abort.abort(new Error("the user closed the file"));
  const error = await rejection(cancelled);
  assert.deepEqual([error.code, error.message], ["KOBU1407", "The request was given up by its caller: the user closed the file"]);
  assert.deepEqual((await goesOn).response, { on: true });
  // A reply in order after the cancel's: the cancel's own reply was taken off the line.
  assert.equal((await tool.request({ action: "status" })).cookie, undefined);
  assert.equal((await tool.request({ action: "checkCookie", cookie: "after" })).cookie, "after");
  const cancels = fake.received.filter((message) => message.action === "cancel");
  assert.deepEqual(cancels.map((message) => message.cookie), [fake.received[0].wireCookie]);
  assert.equal(connections, 1);
});

test("a signal aborted right after the call, before the message went out, rejects and sends nothing", async (t) => {
  const fake = await fakeDaemon(t, async ({ socket, messages }) => {
    for (let message = await messages.next(); message; message = await messages.next()) {
      socket.write(frame(JSON.stringify({ status: "ok", cookie: message.wireCookie })));
    }
  });
  const tool = client(fake.port);
  t.after(() => tool.close());
  for (const kept of [false, true]) {
    // First with no connection yet, then on the kept one.
    if (!kept) await tool.close();
    const abort = new AbortController();
    const pending = tool.request({ action: "cloudRequest", path: `/never-${kept}` }, { signal: abort.signal });
    abort.abort();
    const error = await rejection(pending);
    assert.equal(error.code, "KOBU1407");
    await tool.request({ action: "checkCookie", cookie: `after-${kept}` });
  }
  assert.deepEqual(fake.received.map((message) => message.path ?? message.cookie), ["after-false", "after-true"]);
});

test("a message the daemon does not take in time ends the connection; the next request opens another", async (t) => {
  const { createServer } = await import("node:net");
  const accepted = [];
  const server = createServer((socket) => {
    accepted.push(socket);
    socket.on("error", () => {});
    // The first connection is answered once and then no longer read; later ones are answered.
    const first = accepted.length === 1;
    socket.once("data", () => {
      socket.write(frame(`{"status":"ok","cookie":"${first ? "first" : "next"}"}`));
      if (first) {
        socket.pause();
      }
    });
  });
  server.listen(0, "127.0.0.1");
  await new Promise((resolve) => server.once("listening", resolve));
  t.after(() => { accepted.forEach((socket) => socket.destroy()); server.close(); });
  const tool = client(server.address().port);
  t.after(() => tool.close());
  assert.equal((await tool.request({ action: "checkCookie", cookie: "first" })).cookie, "first");
  // More than the kernel's buffers on both sides hold.
  const big = { action: "checkCookie", cookie: "big", pad: "x".repeat(15 * 1024 * 1024) };
  const error = await rejection(tool.request(big, { timeoutMs: 300 }));
  assert.deepEqual([error.code, error.message], ["KOBU1086", "The connection timed out while sending a message to KOBU Daemon"]);
  assert.equal((await tool.request({ action: "checkCookie", cookie: "next" })).cookie, "next");
  assert.equal(accepted.length, 2);
});
