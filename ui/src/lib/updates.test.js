import { describe, expect, it, vi } from "vitest";
import { checkOutcome, runUpdates } from "./updates.js";

const t = (key, values) => (values ? `${key}(${Object.values(values).join(",")})` : key);
// Outside texts (errors, versions, the application's message) come isolated for direction.
const iso = (text) => `\u2068${text}\u2069`;
const ok = (value) => ({ status: "fulfilled", value });
const failed = (reason) => ({ status: "rejected", reason });

describe("checkOutcome", () => {
  it.each([
    ["nothing to say", ok({ update_available: false }), ok({ update_available: false, message: "" }), "update.allUpToDate"],
    [
      "the application's own message, untranslated",
      ok({ update_available: false }),
      ok({ update_available: false, message: "Ứng dụng đã là bản mới nhất." }),
      iso("Ứng dụng đã là bản mới nhất."),
    ],
    [
      "a yt-dlp update and the application's message",
      ok({ update_available: true }),
      ok({ update_available: false, message: "m" }),
      `update.toolAvailable ${iso("m")}`,
    ],
    ["both updates", ok({ update_available: true }), ok({ update_available: true, message: "m" }), "update.toolAvailable update.appAvailable"],
    ["a failed yt-dlp check", failed("boom"), ok({ update_available: true }), `update.toolCheckFailed(${iso("boom")}) update.appAvailable`],
    ["a failed application check", ok({ update_available: false }), failed("x"), `update.appCheckFailed(${iso("x")})`],
  ])("%s", (_, ytdlp, app, message) => {
    expect(checkOutcome(ytdlp, app, t).message).toBe(message);
  });

  it("forgets the info of a failed check", () => {
    const outcome = checkOutcome(failed("e"), ok({ update_available: true }), t);
    expect(outcome.ytdlpInfo).toBeNull();
    expect(outcome.appInfo).toEqual({ update_available: true });
  });
});

describe("runUpdates", () => {
  it("updates yt-dlp before the application and reports both", async () => {
    const invoke = vi.fn(async (cmd) => (cmd === "install_app_update" ? "0.2.0" : "2024.01.01"));
    const outcome = await runUpdates({ update_available: true }, { update_available: true }, invoke, t);
    expect(invoke.mock.calls.map((c) => c[0])).toEqual(["update_ytdlp", "install_app_update"]);
    expect(outcome).toEqual({ ok: true, message: `update.toolUpdated update.appInstalled(${iso("0.2.0")})` });
  });

  it("stops at the first failure", async () => {
    const invoke = vi.fn(async () => {
      throw "Cập nhật thất bại: net";
    });
    const outcome = await runUpdates({ update_available: true }, { update_available: true }, invoke, t);
    expect(invoke).toHaveBeenCalledTimes(1);
    expect(outcome).toEqual({ ok: false, message: `update.failed(${iso("Cập nhật thất bại: net")})` });
  });

  it("calls only what was offered", async () => {
    const invoke = vi.fn(async () => "0.2.0");
    const outcome = await runUpdates(null, { update_available: true }, invoke, t);
    expect(invoke.mock.calls.map((c) => c[0])).toEqual(["install_app_update"]);
    expect(outcome.message).toBe(`update.appInstalled(${iso("0.2.0")})`);
  });
});
