import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { afterEach, describe, expect, it } from "vitest";

// The page the program carries when the interface was not built: its script against a stand-in for
// the window's handler, which reads what it is given in its string form and replies with JSON text
// (or null, the answer then coming through window.__pelmo.receive).
const html = readFileSync(resolve(import.meta.dirname, "../../src/shell/fallback_page/index.html"), "utf8");
const script = html.match(/<script>([\s\S]*?)<\/script>/)[1];

function runPage(reply) {
  document.body.innerHTML = '<p id="version"></p>';
  window.webkit = {
    messageHandlers: {
      pelmo: {
        postMessage: async (value) => {
          let request;
          try {
            request = JSON.parse(String(value));
          } catch {
            return JSON.stringify({ id: null, ok: false, error: "invalid request: not a JSON value" });
          }
          return reply(request);
        },
      },
    },
  };
  new Function(script)();
}

const shown = () => document.getElementById("version").textContent;
const settle = () => new Promise((r) => setTimeout(r, 0));

describe("fallback page", () => {
  afterEach(() => {
    delete window.webkit;
    delete window.__pelmo;
  });

  it("shows the version the shell reports, with the reply or later", async () => {
    for (const later of [false, true]) {
      runPage((request) => {
        expect(request).toEqual({ id: 1, cmd: "plugin:app|version", args: {} });
        const answer = { id: 1, ok: true, value: "0.2.0" };
        if (!later) return JSON.stringify(answer);
        setTimeout(() => window.__pelmo.receive([{ event: "x", payload: { id: 1 } }, answer]), 0);
        return null;
      });
      await settle();
      await settle();
      expect(shown(), later ? "later" : "with the reply").toBe("v0.2.0");
    }
  });
});
