// The page against pelmo-host itself: start-up, footer, About, language switch, settings round trip.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { control, openSession, screenshot, startRealHost, suiteSetup, waitFor } from "./harness.mjs";

describe("page against pelmo-host", () => {
  const env = suiteSetup();
  const open = async (options) => openSession(env, await startRealHost(options));

  it("makes its start-up requests and shows the host's readiness and platform in the footer", async () => {
    const s = await open();
    try {
      const { page, requests, backend } = s;
      const status = await control(backend, "get_tool_status");
      const footer = page.locator("footer");
      await footer.getByText(`Nền tảng: ${status.platform}`).waitFor();
      const missing = [status.yt_dlp_ready ? null : "yt-dlp", status.ffmpeg_ready ? null : "ffmpeg"].filter(Boolean);
      const pill = page.getByTestId("readiness");
      assert.equal(await pill.innerText(), missing.length ? `thiếu ${missing.join(", ")}` : "sẵn sàng");
      assert.match(await pill.getAttribute("class"), missing.length ? /bg-red-500\/15/ : /bg-emerald-500\/15/);

      await page.getByText("Chưa có video nào trong vùng chờ.", { exact: false }).waitFor();
      const cmds = requests.map((r) => r.cmd);
      for (const cmd of ["get_tool_status", "get_settings", "plugin:app|version", "get_queue", "plugin:event|listen"]) {
        assert.ok(cmds.includes(cmd), `${cmd} requested`);
      }
      assert.deepEqual(
        requests.filter((r) => r.cmd === "plugin:event|listen").map((r) => r.args.event),
        ["queue-updated", "download-progress"],
      );
      assert.equal(await page.title(), "QORVA-Pelmo");
      assert.equal(await page.locator("html").getAttribute("lang"), "vi");
      assert.deepEqual(s.errors, []);
      await screenshot(page, "home-vi");
    } finally {
      await s.close();
    }
  });

  it("switches language without a request and opens the About dialog with the host's version", async () => {
    const s = await open();
    try {
      const { page, requests } = s;
      await page.getByText("Nền tảng:", { exact: false }).waitFor();
      await page.getByRole("button", { name: "Giới thiệu" }).click();
      const dialog = page.getByRole("dialog");
      await dialog.getByText("Phiên bản 0.1.1").waitFor();
      await dialog.click(); // inside the box: stays open
      assert.equal(await dialog.isVisible(), true);
      await page.getByTestId("about-layer").click({ position: { x: 5, y: 5 } });
      await dialog.waitFor({ state: "detached" });

      const before = requests.length;
      await page.getByRole("button", { name: "EN", exact: true }).click();
      await page.getByRole("button", { name: "Analyze" }).waitFor();
      await page.getByText("Platform:", { exact: false }).waitFor();
      assert.equal(await page.getByPlaceholder("Paste YouTube link here...").count(), 1);
      await screenshot(page, "home-en");
      await page.getByRole("button", { name: "VI", exact: true }).click();
      await page.getByRole("button", { name: "Phân tích" }).waitFor();
      assert.equal(requests.length, before, "no back-end call for a language switch");
    } finally {
      await s.close();
    }
  });

  it("saves settings through the host, in green, and reloads the shell's settings and tools", async () => {
    const picked = "/tmp/pelmo-e2e-picked";
    const s = await open({ pickFolder: picked });
    try {
      const { page, requests, backend } = s;
      await page.getByRole("button", { name: "Cài đặt" }).click();
      const form = page.getByTestId("settings-form");
      await form.waitFor();
      await screenshot(page, "settings-vi", 1500);
      await page.getByTestId("settings-layer").click({ position: { x: 5, y: 5 } });
      assert.equal(await form.isVisible(), true, "a click beside the panel does not close it");

      await page.getByRole("button", { name: "Chọn...", exact: true }).click();
      await page.waitForFunction((p) => document.querySelector("#settings-dir").value === p, picked);
      const dialogOpen = requests.find((r) => r.cmd === "plugin:dialog|open");
      assert.deepEqual(dialogOpen.args, {
        options: { directory: true, multiple: false, title: "Chọn thư mục tải xuống mặc định" },
      });
      assert.notEqual((await control(backend, "get_settings")).download_dir, picked, "nothing saved before Save");

      await page.selectOption("#settings-format", "m4a");
      await page.selectOption("#settings-quality", "720p");
      await page.fill("#settings-template", "%(id)s.%(ext)s");
      await page.getByRole("switch").click();
      const saveCount = requests.length;
      await page.getByRole("button", { name: "Lưu cài đặt" }).click();
      const status = page.getByTestId("status-message");
      await status.getByText("Đã lưu cài đặt.").waitFor();
      assert.match(await status.getAttribute("class"), /text-emerald-400/);

      const stored = await control(backend, "get_settings");
      const { download_dir, default_format, default_quality, filename_template, auto_update_ytdlp } = stored;
      assert.deepEqual(
        { download_dir, default_format, default_quality, filename_template, auto_update_ytdlp },
        { download_dir: picked, default_format: "m4a", default_quality: "720p", filename_template: "%(id)s.%(ext)s", auto_update_ytdlp: false },
      );
      await waitFor(() => requests.slice(saveCount).some((r) => r.cmd === "refresh_tool_status"));
      assert.deepEqual(
        requests.slice(saveCount).map((r) => r.cmd),
        ["save_settings", "get_settings", "refresh_tool_status"],
      );

      await page.getByRole("button", { name: "Làm mới trạng thái tool" }).click();
      await status.getByText("Đã làm mới trạng thái tool.").waitFor();

      // The overlay covers the header: leave, switch, and open afresh.
      await page.getByRole("button", { name: "Quay lại" }).click();
      await form.waitFor({ state: "detached" });
      await page.getByRole("button", { name: "EN", exact: true }).click();
      await page.getByRole("button", { name: "Settings" }).click();
      await form.getByText("System tools").waitFor();
      assert.equal(await page.locator("#settings-dir").inputValue(), picked, "the saved folder comes back");
      await screenshot(page, "settings-en", 1500);
      await page.getByRole("button", { name: "Back" }).click();
      await form.waitFor({ state: "detached" });
    } finally {
      await s.close();
    }
  });
});

