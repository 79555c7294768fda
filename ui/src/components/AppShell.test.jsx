import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import i18n from "../i18n.js";
import { backend, commandsCalled, resetBackend } from "../test-support/fake-bridge.js";
import AppShell from "./AppShell.jsx";

vi.mock("../bridge.js", () => import("../test-support/fake-bridge.js"));

const flush = () => act(async () => {});
const status = (ytdlp, ffmpeg, platform = "linux") => ({ yt_dlp_ready: ytdlp, ffmpeg_ready: ffmpeg, platform });
const fail = new Error("boom");

beforeEach(async () => {
  await i18n.changeLanguage("vi");
  resetBackend({ get_queue: [], get_settings: {}, "plugin:app|version": "0.1.1", get_tool_status: status(true, true) });
});
afterEach(cleanup);

describe("AppShell", () => {
  it.each([
    ["no answer", fail, "thiếu yt-dlp, ffmpeg", null],
    ["yt-dlp only", status(true, false), "thiếu ffmpeg", "Nền tảng: linux"],
    ["ffmpeg only", status(false, true), "thiếu yt-dlp", "Nền tảng: linux"],
    ["both", status(true, true), "sẵn sàng", "Nền tảng: linux"],
    ["an empty platform", status(true, true, ""), "sẵn sàng", null],
  ])("footer with %s", async (_, answer, pill, platform) => {
    backend.answers.get_tool_status = answer;
    render(<AppShell />);
    await flush();
    expect(screen.getByTestId("readiness").textContent).toBe(pill);
    expect(screen.queryByText(/Nền tảng:/)?.textContent ?? null).toBe(platform);
  });

  it("keeps 0.1.0 in the About dialog when the version query fails, and closes only from outside", async () => {
    backend.answers["plugin:app|version"] = fail;
    render(<AppShell />);
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Giới thiệu" }));
    fireEvent.click(screen.getByRole("dialog"));
    expect(screen.getByText("Phiên bản 0.1.0")).toBeTruthy();
    fireEvent.click(screen.getByTestId("about-layer"));
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("opens Settings over a layer that a click does not close, and Back closes it", async () => {
    render(<AppShell />);
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Cài đặt" }));
    await flush();
    fireEvent.click(screen.getByTestId("settings-layer"));
    expect(screen.getByTestId("settings-layer")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Quay lại" }));
    expect(screen.queryByTestId("settings-layer")).toBeNull();
  });

  it("after a save reads the settings, then the tools; a failed read skips the refresh", async () => {
    backend.answers.save_settings = {};
    backend.answers.refresh_tool_status = status(false, false);
    render(<AppShell />);
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Cài đặt" }));
    await flush();
    backend.calls = [];
    fireEvent.click(screen.getByRole("button", { name: "Lưu cài đặt" }));
    await flush();
    expect(commandsCalled()).toEqual(["save_settings", "get_settings", "refresh_tool_status"]);
    expect(screen.getByTestId("readiness").textContent).toBe("thiếu yt-dlp, ffmpeg");

    backend.answers.get_settings = fail;
    backend.calls = [];
    fireEvent.click(screen.getByRole("button", { name: "Lưu cài đặt" }));
    await flush();
    expect(commandsCalled()).toEqual(["save_settings", "get_settings"]);
  });

  it("switches language without calling the back end", async () => {
    render(<AppShell />);
    await flush();
    backend.calls = [];
    fireEvent.click(screen.getByRole("button", { name: "EN" }));
    await flush();
    expect(screen.getByRole("button", { name: "Analyze" })).toBeTruthy();
    expect(screen.getByTestId("readiness").textContent).toBe("ready");
    expect(commandsCalled()).toEqual([]);
  });
});
