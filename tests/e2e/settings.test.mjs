// Settings panel flows against pelmo-host: tools installed from a loopback release server, failures
// brought about in its data folder, update checks against loopback addresses.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { describe, it } from "node:test";
import { control, openSession, startRealHost, suiteSetup, waitFor } from "./harness.mjs";
import { startReleaseServer } from "./release-server.mjs";
import { startUpdateServer } from "./update-server.mjs";

// The failure text of a test's own request.
async function failureOf(backend, cmd, args) {
  try {
    await control(backend, cmd, args);
  } catch (error) {
    return error.message;
  }
  throw new Error(`${cmd} did not fail`);
}

// Connection errors carry how long the attempt took.
const withoutTimings = (text) => text.replace(/after \d+ ms/g, "after N ms");

describe("settings panel", () => {
  const env = suiteSetup();

  // `prepare` runs once the host answers, before the page opens.
  async function openPanel(options = {}, prepare = async () => {}) {
    const backend = await startRealHost(options);
    await control(backend, "get_settings");
    await prepare(backend);
    const session = await openSession(env, backend);
    const { page } = session;
    await page.getByText("Nền tảng:", { exact: false }).waitFor();
    await page.getByRole("button", { name: "Cài đặt" }).click();
    return session;
  }

  it("shows the load-failure view, whose Back closes the overlay", async () => {
    const s = await openPanel({}, async (backend) => {
      writeFileSync(join(backend.dir, "data/config.json"), Buffer.from([0x7b, 0xff, 0x7d]));
    });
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
    const releases = await startReleaseServer("1.0-test");
    const s = await openPanel({ tools: [], githubApi: releases.base });
    try {
      const { page, requests, backend } = s;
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

      assert.deepEqual(releases.requests, ["/repos/yt-dlp/yt-dlp/releases/latest", "/dl/yt-dlp"]);

      // A file where the tools folder belongs makes the next look fail.
      const tools = join(backend.dir, "data/tools");
      rmSync(tools, { recursive: true });
      writeFileSync(tools, "");
      const refreshError = await failureOf(backend, "refresh_tool_status");
      await page.getByRole("button", { name: "Làm mới trạng thái tool" }).click();
      await status.getByText(`Lỗi: ${refreshError}`, { exact: true }).waitFor();
      await page.getByRole("button", { name: "Làm mới trạng thái tool" }).waitFor();
      // The footer follows only after a save.
      assert.equal(await page.getByTestId("readiness").innerText(), "thiếu yt-dlp, ffmpeg");
    } finally {
      await s.close();
      releases.close();
    }
  });

  it("shows a failed save in red behind the save-error text", async () => {
    const s = await openPanel();
    try {
      const { page, backend } = s;
      await page.getByTestId("settings-form").waitFor();
      // A folder in the settings file's place, once the panel has read it: the rename over it fails.
      const file = join(backend.dir, "data/config.json");
      const settings = await control(backend, "get_settings");
      rmSync(file);
      mkdirSync(join(file, "kept"), { recursive: true });
      const saveError = await failureOf(backend, "save_settings", { settings });
      assert.match(saveError, /^Cannot write config: /);
      await page.getByRole("button", { name: "Lưu cài đặt" }).click();
      const status = page.getByTestId("status-message");
      await status.getByText(`Lỗi lưu cài đặt: Lỗi: ${saveError}`, { exact: true }).waitFor();
      assert.match(await status.getAttribute("class"), /text-red-400/);
    } finally {
      await s.close();
    }
  });

  it("checks for updates, then updates yt-dlp before the application", async () => {
    const releases = await startReleaseServer("2024.01.01");
    const updateDir = mkdtempSync(join(tmpdir(), "pelmo-e2e-update-"));
    const build = "#!/bin/sh\necho 0.2.0\n";
    const updates = await startUpdateServer(updateDir, { version: "0.2.0", build });
    const s = await openPanel({
      githubApi: releases.base,
      updateEndpoint: updates.endpoint,
      updatePubkey: updates.pubkey,
      env: { SSL_CERT_FILE: updates.caFile },
    });
    try {
      const { page, requests, backend } = s;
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
      assert.equal((await control(backend, "get_tool_status")).yt_dlp_version, "2024.01.01");
      assert.equal(readFileSync(join(backend.dir, "install/pelmo"), "utf8"), build);
    } finally {
      await s.close();
      releases.close();
      updates.close();
      rmSync(updateDir, { recursive: true, force: true });
    }
  });

  it("reports a failed check and passes the application's own message on untranslated", async () => {
    // The host's release API and update address are loopback ports that nothing listens on.
    const s = await openPanel();
    try {
      const { page, backend } = s;
      const toolError = await failureOf(backend, "check_ytdlp_update");
      assert.match(toolError, /^Không thể gọi GitHub API: /);
      const appMessage = (await control(backend, "check_app_update")).message;
      assert.match(appMessage, /^Không thể kiểm tra cập nhật ứng dụng: /);
      await page.getByRole("button", { name: "Quay lại" }).click();
      await page.getByRole("button", { name: "EN", exact: true }).click();
      await page.getByRole("button", { name: "Settings" }).click();
      await page.getByRole("button", { name: "Check for updates" }).click();
      const message = page.getByTestId("update-message");
      const expected = withoutTimings(`Unable to check video download updates: ${toolError} ${appMessage}`);
      await waitFor(async () => withoutTimings(await message.innerText()) === expected);
      assert.equal(await page.getByRole("button", { name: "Update now" }).count(), 0);
    } finally {
      await s.close();
    }
  });

  it("keeps the home page's choices when other defaults are saved", async () => {
    const s = await openPanel({ videos: [{ id: "a", title: "A", thumbnail: "", duration: 60, channel: "c", webpage_url: "https://v.test/a" }] });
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
