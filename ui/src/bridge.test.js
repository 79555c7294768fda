import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

// A stand-in for the window's message handler: takes and gives JSON text, answers by command,
// records every request.
function installHandler(answer) {
  const sent = [];
  window.webkit = {
    messageHandlers: {
      pelmo: {
        postMessage: vi.fn(async (text) => {
          expect(typeof text).toBe("string");
          const message = JSON.parse(text);
          sent.push(message);
          return JSON.stringify({ id: message.id, ...answer(message) });
        }),
      },
    },
  };
  return sent;
}

// A stand-in for the window's handler when answers come later: every reply is null (or a failure for
// the commands in `refused`), and the test hands the answers over through window.__pelmo.receive.
function installLateHandler(refused = []) {
  const sent = [];
  window.webkit = {
    messageHandlers: {
      pelmo: {
        postMessage: vi.fn(async (text) => {
          const message = JSON.parse(text);
          sent.push(message);
          if (refused.includes(message.cmd)) throw new Error("handler gone");
          return null;
        }),
      },
    },
  };
  return sent;
}

// Settles once the microtasks queued so far have run.
const settled = (promise) => {
  const state = { done: false };
  promise.then(
    (value) => Object.assign(state, { done: true, value }),
    (error) => Object.assign(state, { done: true, error }),
  );
  return new Promise((r) => setTimeout(r, 0)).then(() => state);
};

describe("bridge", () => {
  let bridge;
  beforeEach(async () => {
    vi.resetModules();
    bridge = await import("./bridge.js");
  });
  afterEach(() => {
    delete window.webkit;
  });

  it("resolves with the value and rejects with the error text", async () => {
    const sent = installHandler(({ cmd }) => (cmd === "good" ? { ok: true, value: { a: 1 } } : { ok: false, error: "bad thing" }));
    await expect(bridge.invoke("good", { x: 1 })).resolves.toEqual({ a: 1 });
    await expect(bridge.invoke("bad")).rejects.toBe("bad thing");
    expect(sent[0]).toEqual({ id: expect.any(Number), cmd: "good", args: { x: 1 } });
    expect(sent[1].args).toEqual({});
    expect(sent[1].id).not.toBe(sent[0].id);
  });

  it("delivers events to the listeners of their name until released", async () => {
    const sent = installHandler(({ args }) => ({ ok: true, value: args.handler ?? null }));
    const got = [];
    const release = await bridge.listen("queue-updated", (e) => got.push(e));
    const listenRequest = sent[0];
    expect(listenRequest.cmd).toBe("plugin:event|listen");
    expect(listenRequest.args).toEqual({ event: "queue-updated", handler: expect.any(Number) });

    window.__pelmo.receive([
      { event: "queue-updated", payload: null },
      { event: "download-progress", payload: { task_id: "x" } },
    ]);
    expect(got).toEqual([{ event: "queue-updated", id: listenRequest.args.handler, payload: null }]);

    await release();
    expect(sent[1]).toMatchObject({
      cmd: "plugin:event|unlisten",
      args: { event: "queue-updated", eventId: listenRequest.args.handler },
    });
    window.__pelmo.receive([{ event: "queue-updated", payload: null }]);
    expect(got).toHaveLength(1);
  });

  it("asks the shell for the version and the folder picker", async () => {
    const sent = installHandler(({ cmd }) => ({ ok: true, value: cmd === "plugin:app|version" ? "0.1.1" : null }));
    await expect(bridge.getVersion()).resolves.toBe("0.1.1");
    await expect(bridge.pickFolder("Pick")).resolves.toBeNull();
    expect(sent[1]).toMatchObject({
      cmd: "plugin:dialog|open",
      args: { options: { directory: true, multiple: false, title: "Pick" } },
    });
  });

  it("matches late answers to their calls by id, in any order and among events", async () => {
    const sent = installLateHandler();
    const got = [];
    window.webkit.messageHandlers.pelmo.postMessage.mockImplementationOnce(async () => JSON.stringify({ id: 0, ok: true, value: 1 }));
    await bridge.listen("queue-updated", (e) => got.push(e.payload));
    const first = bridge.invoke("analyze_video", { url: "a" });
    const second = bridge.invoke("analyze_video", { url: "b" });
    const third = bridge.invoke("refresh_tool_status");
    await new Promise((r) => setTimeout(r, 0));
    const [a, b, c] = sent.map((m) => m.id);
    window.__pelmo.receive([
      { id: c, ok: false, error: "slow tool" },
      { event: "queue-updated", payload: 7 },
      { id: a, ok: true, value: "A" },
    ]);
    window.__pelmo.receive([{ id: b, ok: true, value: null }]);
    await expect(first).resolves.toBe("A");
    await expect(second).resolves.toBeNull();
    await expect(third).rejects.toBe("slow tool");
    expect(got).toEqual([7]);
  });

  it("drops an answer no call waits for: unknown, repeated, or for a call whose post failed", async () => {
    const sent = installLateHandler(["gone"]);
    const done = bridge.invoke("get_queue");
    await expect(bridge.invoke("gone")).rejects.toBe("handler gone");
    const waiting = bridge.invoke("get_queue");
    await new Promise((r) => setTimeout(r, 0));
    const [doneId, goneId, waitingId] = sent.map((m) => m.id);

    window.__pelmo.receive([{ id: doneId, ok: true, value: "first" }]);
    await expect(done).resolves.toBe("first");
    window.__pelmo.receive([
      { id: 9999, ok: true, value: "unknown" },
      { id: doneId, ok: true, value: "again" },
      { id: goneId, ok: true, value: "too late" },
      null,
      "text",
    ]);
    expect((await settled(waiting)).done).toBe(false);
    window.__pelmo.receive([{ id: waitingId, ok: true, value: "its own" }]);
    await expect(waiting).resolves.toBe("its own");
  });

  it("takes a late answer that overtakes the reply announcing it", async () => {
    window.webkit = {
      messageHandlers: {
        pelmo: {
          postMessage: async (text) => {
            const { id } = JSON.parse(text);
            window.__pelmo.receive([{ id, ok: true, value: "early" }]);
            return null;
          },
        },
      },
    };
    await expect(bridge.invoke("analyze_video")).resolves.toBe("early");
  });
});
