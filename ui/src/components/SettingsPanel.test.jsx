import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import i18n from "../i18n.js";
import { backend, resetBackend } from "../test-support/fake-bridge.js";
import SettingsPanel from "./SettingsPanel.jsx";

vi.mock("../bridge.js", () => import("../test-support/fake-bridge.js"));

const stored = {
  download_dir: "/home/u/Downloads",
  default_format: "mp4",
  default_quality: "best",
  auto_update_ytdlp: true,
  filename_template: "%(title)s.%(ext)s",
  check_app_update_on_startup: true,
};
const flush = () => act(async () => {});
const button = (name) => screen.getByRole("button", { name });

function deferred() {
  let resolve;
  const promise = new Promise((r) => (resolve = r));
  return { promise, resolve };
}

beforeEach(async () => {
  await i18n.changeLanguage("vi");
  resetBackend({ get_settings: stored, get_tool_status: null, save_settings: (a) => a.settings });
});
afterEach(cleanup);

async function renderPanel(props = {}) {
  render(<SettingsPanel onBack={() => {}} onSaved={() => {}} {...props} />);
  await flush();
}

describe("SettingsPanel", () => {
  it("reads unknown platform and offers both installs before any tool status", async () => {
    await renderPanel();
    expect(screen.getByText("Nền tảng hiện tại: unknown")).toBeTruthy();
    expect(screen.getAllByText("cần kiểm tra")).toHaveLength(2);
    expect(screen.getAllByText("Phiên bản: -")).toHaveLength(2);
    expect(button("Cài yt-dlp")).toBeTruthy();
    expect(button("Cài ffmpeg")).toBeTruthy();
  });

  it("sends the whole record back, the unshown field and a picked folder included", async () => {
    backend.answers.pick = "/media/videos";
    const onSaved = vi.fn();
    await renderPanel({ onSaved });
    fireEvent.click(button("Chọn..."));
    await flush();
    fireEvent.click(button("Lưu cài đặt"));
    await flush();
    expect(backend.calls.find(([cmd]) => cmd === "save_settings")[1]).toEqual({
      settings: { ...stored, download_dir: "/media/videos" },
    });
    expect(onSaved).toHaveBeenCalledTimes(1);
  });

  it("leaves the folder alone when the picker is cancelled", async () => {
    backend.answers.pick = null;
    await renderPanel();
    fireEvent.click(button("Chọn..."));
    await flush();
    expect(screen.getByDisplayValue("/home/u/Downloads")).toBeTruthy();
  });

  it("moves the one install slot to the second tool; the first to end empties it", async () => {
    const first = deferred();
    const second = deferred();
    backend.answers.install_tool = ({ tool }) => (tool === "yt-dlp" ? first.promise : second.promise);
    await renderPanel();
    fireEvent.click(button("Cài yt-dlp"));
    await flush();
    expect(button("Đang cài yt-dlp...").disabled).toBe(true);
    fireEvent.click(button("Cài ffmpeg"));
    await flush();
    expect(button("Cài yt-dlp").disabled).toBe(false);
    expect(button("Đang cài ffmpeg...").disabled).toBe(true);
    await act(async () => first.resolve({ platform: "linux", yt_dlp_ready: true, ffmpeg_ready: false }));
    expect(button("Cài ffmpeg").disabled).toBe(false);
    expect(screen.getByText("Đã cài yt-dlp.")).toBeTruthy();
  });

  it("shows the update button only for an offered update and keeps it after a failed update", async () => {
    backend.answers.check_ytdlp_update = new Error("Không thể gọi GitHub API: 500");
    backend.answers.check_app_update = { update_available: false, message: "" };
    await renderPanel();
    fireEvent.click(button("Kiểm tra bản cập nhật"));
    await flush();
    expect(screen.getByTestId("update-message").textContent).toBe("Không thể kiểm tra khả năng tải video: Không thể gọi GitHub API: 500");
    expect(screen.queryByRole("button", { name: "Cập nhật ngay" })).toBeNull();

    backend.answers.check_app_update = { update_available: true, message: "" };
    backend.answers.install_app_update = new Error("Cập nhật thất bại: signature");
    fireEvent.click(button("Kiểm tra bản cập nhật"));
    await flush();
    fireEvent.click(button("Cập nhật ngay"));
    await flush();
    expect(screen.getByTestId("update-message").textContent).toBe("Cập nhật thất bại: Cập nhật thất bại: signature");
    expect(button("Cập nhật ngay").disabled).toBe(false);
  });
});
