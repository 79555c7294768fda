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
});
