// Settings panel flows that need commands pelmo-host does not serve yet, or failures it cannot be
// made to give: against the stand-in back end.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { openSession, startFakeHost, suiteSetup, waitFor } from "./harness.mjs";

describe("settings panel", () => {
  const env = suiteSetup();

  async function openPanel(config = {}) {
    const session = await openSession(env, startFakeHost(config));
    const { page } = session;
    await page.getByText("Nền tảng:", { exact: false }).waitFor();
    await page.getByRole("button", { name: "Cài đặt" }).click();
    return session;
  }

  it("shows the load-failure view, whose Back closes the overlay", async () => {
    const s = await openPanel({ settingsFail: true });
    try {
      const { page } = s;
      await page.getByText("Không thể tải cài đặt.").waitFor();
      await page.getByRole("button", { name: "Quay lại" }).click();
      await page.getByTestId("settings-layer").waitFor({ state: "detached" });
    } finally {
      await s.close();
    }
  });

  it("installs a missing tool and refreshes, with mapped failures in red or green by the save rule", async () => {
    const s = await openPanel({ refreshFail: "Khong the lay thong tin" });
    try {
      const { page, requests } = s;
      const ytdlp = page.getByTestId("tool-yt-dlp");
      await ytdlp.getByText("cần kiểm tra").waitFor();
      await ytdlp.getByText("Phiên bản: -").waitFor();
      await ytdlp.getByText("Vấn đề: Bundled 'yt-dlp' not found.").waitFor();
      await ytdlp.getByRole("button", { name: "Cài yt-dlp" }).click();
      const status = page.getByTestId("status-message");
      await status.getByText("Đã cài yt-dlp.").waitFor();
      await ytdlp.getByText("sẵn sàng").waitFor();
      await ytdlp.getByText("Phiên bản: 1.0-test").waitFor();
      assert.equal(await ytdlp.getByRole("button").count(), 0, "a ready tool has no install button");
      assert.deepEqual(requests.find((r) => r.cmd === "install_tool").args, { tool: "yt-dlp" });
      assert.match(await status.getAttribute("class"), /text-emerald-400/);

      await page.getByRole("button", { name: "Làm mới trạng thái tool" }).click();
      await status.getByText("Không thể lấy thông tin video. Kiểm tra link hoặc mạng.").waitFor();
      await page.getByRole("button", { name: "Làm mới trạng thái tool" }).waitFor();
      // The footer follows only after a save.
      assert.equal(await page.getByTestId("readiness").innerText(), "thiếu yt-dlp, ffmpeg");
    } finally {
      await s.close();
    }
  });

  it("shows a failed save in red behind the save-error text", async () => {
    const s = await openPanel({ saveFail: "Cannot write config: Permission denied (os error 13)" });
    try {
      const { page } = s;
      await page.getByRole("button", { name: "Lưu cài đặt" }).click();
      const status = page.getByTestId("status-message");
      await status.getByText("Lỗi lưu cài đặt: Lỗi: Cannot write config: Permission denied (os error 13)").waitFor();
      assert.match(await status.getAttribute("class"), /text-red-400/);
    } finally {
      await s.close();
    }
  });

  it("checks for updates, then updates yt-dlp before the application", async () => {
    const s = await openPanel({
      ytdlpCheck: { value: { update_available: true } },
      appCheck: { value: { update_available: true, message: "0.2.0" } },
      appInstall: { value: "0.2.0" },
    });
    try {
      const { page, requests } = s;
      await page.getByRole("button", { name: "Kiểm tra bản cập nhật" }).click();
      const message = page.getByTestId("update-message");
      await message.getByText("Có bản cải thiện mới cho khả năng tải video. Có bản ứng dụng mới.").waitFor();
      await page.getByRole("button", { name: "Cập nhật ngay" }).click();
      await message
        .getByText("Đã cập nhật khả năng tải video. Đang cài đặt bản ứng dụng 0.2.0. Ứng dụng có thể tự thoát để hoàn tất.")
        .waitFor();
      assert.equal(await page.getByRole("button", { name: "Cập nhật ngay" }).count(), 0);
      const order = requests.map((r) => r.cmd).filter((c) => c === "update_ytdlp" || c === "install_app_update");
      assert.deepEqual(order, ["update_ytdlp", "install_app_update"]);
    } finally {
      await s.close();
    }
  });

  it("reports a failed check and passes the application's own message on untranslated", async () => {
    const s = await openPanel({
      ytdlpCheck: { error: "Không thể gọi GitHub API: 403 Forbidden" },
      appCheck: { value: { update_available: false, message: "Ứng dụng đã là bản mới nhất." } },
    });
    try {
      const { page } = s;
      await page.getByRole("button", { name: "Quay lại" }).click();
      await page.getByRole("button", { name: "EN", exact: true }).click();
      await page.getByRole("button", { name: "Settings" }).click();
      await page.getByRole("button", { name: "Check for updates" }).click();
      await page
        .getByTestId("update-message")
        .getByText("Unable to check video download updates: Không thể gọi GitHub API: 403 Forbidden Ứng dụng đã là bản mới nhất.")
        .waitFor();
      assert.equal(await page.getByRole("button", { name: "Update now" }).count(), 0);
    } finally {
      await s.close();
    }
  });

  it("keeps the home page's choices when other defaults are saved", async () => {
    const s = await openPanel({ videos: { "https://v.test/a": { id: "a", title: "A", thumbnail: "", duration: 60, channel: "c", webpage_url: "https://v.test/a" } } });
    try {
      const { page, requests } = s;
      await page.selectOption("#settings-format", "m4a");
      await page.getByRole("button", { name: "Lưu cài đặt" }).click();
      await waitFor(() => requests.some((r) => r.cmd === "refresh_tool_status"));
      await page.getByRole("button", { name: "Quay lại" }).click();
      await page.getByPlaceholder("Dán link YouTube vào đây...").fill("https://v.test/a");
      await page.getByRole("button", { name: "Phân tích" }).click();
      await page.getByTestId("video-card").waitFor();
      assert.equal(await page.locator("#video-format").inputValue(), "mp4");
    } finally {
      await s.close();
    }
  });
});
