// Home page flows against pelmo-host with a fake yt-dlp and ffmpeg, a loopback thumbnail server and
// the stand-in folder opener.
import assert from "node:assert/strict";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, it } from "node:test";
import { control, openSession, screenshot, startRealHost, suiteSetup, waitFor } from "./harness.mjs";

const LINK = "https://www.youtube.com/watch?v=abc123";

describe("home page", () => {
  const env = suiteSetup({ thumbnails: true });

  const video = () => ({
    id: "abc123",
    title: "Một video thử nghiệm",
    thumbnail: `${env.thumbs.base}/vi/abc123.png`,
    duration: 3725,
    channel: "Kênh Thử",
    webpage_url: LINK,
  });

  // The host's settings point its downloads into its own temporary folder before the page starts.
  async function open({ settings = {} } = {}) {
    const backend = await startRealHost({ videos: [video()] });
    await control(backend, "save_settings", {
      settings: {
        ...(await control(backend, "get_settings")),
        download_dir: join(backend.dir, "downloads"),
        ...settings,
      },
    });
    const session = await openSession(env, backend);
    await session.page.getByText("Vùng chờ (0)", { exact: false }).waitFor();
    return session;
  }

  async function analyse(page, link = LINK) {
    await page.getByPlaceholder("Dán link YouTube vào đây...").fill(`  ${link}  `);
    await page.getByRole("button", { name: "Phân tích" }).click();
  }

  async function queueVideo(page) {
    await analyse(page);
    await page.getByTestId("video-card").getByRole("button", { name: "+ Thêm vào vùng chờ" }).click();
    await page.getByTestId("queue-row").waitFor();
  }

  it("analyses a link, shows the card with the settings' preselection, adds it and shows the row", async () => {
    const s = await open({ settings: { default_format: "mp3", default_quality: "best" } });
    try {
      const { page, requests } = s;
      await analyse(page);
      const card = page.getByTestId("video-card");
      await card.waitFor();
      assert.deepEqual(requests.find((r) => r.cmd === "analyze_video").args, { url: LINK });
      assert.equal(await page.getByPlaceholder("Dán link YouTube vào đây...").inputValue(), `  ${LINK}  `);
      await card.getByText("62:05").waitFor();
      await page.waitForFunction(() => document.querySelector('[data-testid="video-card"] img')?.naturalWidth > 0);
      assert.ok(env.thumbs.served.includes("/vi/abc123.png"));
      assert.equal(await page.locator("#video-format").inputValue(), "mp3");
      assert.equal(await page.locator("#video-quality").isDisabled(), true);
      await card.getByText("Chất lượng chỉ áp dụng cho tải video.").waitFor();
      await page.selectOption("#video-format", "mp4");
      await page.selectOption("#video-quality", "720p");
      await screenshot(page, "home-card-vi");

      await card.getByRole("button", { name: "+ Thêm vào vùng chờ" }).click();
      const row = page.getByTestId("queue-row");
      await row.waitFor();
      await card.waitFor({ state: "detached" });
      assert.equal(await page.getByPlaceholder("Dán link YouTube vào đây...").inputValue(), "");
      assert.deepEqual(requests.find((r) => r.cmd === "add_to_queue").args, { video: video(), format: "mp4", quality: "720p" });
      await row.getByText("MP4 720p").waitFor();
      await row.getByText("Đang chờ").waitFor();
      await page.getByText("Vùng chờ (1)", { exact: false }).waitFor();
      const log = page.getByTestId("log-card");
      await log.getByRole("button", { name: "Hiện nhật ký" }).click();
      await log.getByText("Một video thử nghiệm").waitFor();
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
    }
  });

  it("refuses a queued link before the card and keeps the queue just read", async () => {
    const s = await open();
    try {
      const { page } = s;
      await queueVideo(page);
      await analyse(page);
      await page.getByRole("alert").getByText("Link này đã có trong vùng chờ hoặc đã tải trong phiên này.").waitFor();
      assert.equal(await page.getByTestId("video-card").count(), 0);
      await page.getByPlaceholder("Dán link YouTube vào đây...").fill("x");
      assert.equal(await page.getByRole("alert").count(), 0, "an edit clears the message");
    } finally {
      await s.close();
    }
  });

  it("shows a failed Start in the card's place", async () => {
    const s = await open();
    try {
      const { page, backend } = s;
      await queueVideo(page);
      // yt-dlp stops answering after the link was read; the host learns it on its next look.
      writeFileSync(join(backend.dir, "control/yt-dlp-broken"), "");
      assert.equal((await control(backend, "refresh_tool_status")).yt_dlp_ready, false);
      await page.getByRole("button", { name: "Bắt đầu tải" }).click();
      const message = page.getByTestId("action-message");
      await message.getByText("Ứng dụng chưa sẵn sàng để tải video. Vào Cài đặt để kiểm tra.").waitFor();
      assert.equal(await page.getByTestId("video-card").count(), 0);
      await page.getByRole("button", { name: "EN", exact: true }).click();
      await page.getByRole("button", { name: "Start queue" }).waitFor();
      assert.equal(await message.innerText(), "Ứng dụng chưa sẵn sàng để tải video. Vào Cài đặt để kiểm tra.", "a shown message keeps its language");
    } finally {
      await s.close();
    }
  });

  it("starts the queue, follows the progress and ends on a done row with Open folder", async () => {
    const s = await open();
    try {
      const { page, requests, backend } = s;
      await queueVideo(page);
      const row = page.getByTestId("queue-row");
      await page.getByRole("button", { name: "Bắt đầu tải" }).click();

      const line = row.getByTestId("progress-line");
      await line.getByText("7.0%").waitFor();
      await line.getByText("1.50MiB/s").waitFor();
      await line.getByText("ETA 00:09").waitFor();
      await page.getByRole("button", { name: "Đang xử lý..." }).waitFor();
      assert.equal(await page.getByRole("button", { name: "Đang xử lý..." }).isDisabled(), true);
      await page.getByRole("button", { name: "Hủy tải" }).waitFor();
      assert.equal(await row.getByRole("button", { name: "Xóa khỏi vùng chờ" }).count(), 0);
      await screenshot(page, "home-progress-vi");
      const queueReads = requests.filter((r) => r.cmd === "get_queue").length;

      writeFileSync(join(backend.dir, "control/finish"), "");
      await row.getByText("Xong").waitFor();
      const open = row.getByRole("button", { name: "Mở thư mục" });
      await open.click();
      await page.getByRole("button", { name: "Bắt đầu tải" }).waitFor();
      await waitFor(() => requests.some((r) => r.cmd === "open_file_location"));
      const downloads = join(backend.dir, "downloads");
      const output = join(downloads, "Một video thử nghiệm.mp4");
      assert.deepEqual(requests.find((r) => r.cmd === "open_file_location").args, { path: output });
      assert.equal(readFileSync(output, "utf8"), "media");
      const opened = join(backend.dir, "opened.log");
      await waitFor(() => existsSync(opened) && readFileSync(opened, "utf8") === `${downloads}\n`);
      assert.equal(
        requests.filter((r) => r.cmd === "get_queue").length - queueReads,
        2,
        "progress costs no queue read; each queue-updated does",
      );
      await row.getByRole("button", { name: "Xóa khỏi vùng chờ" }).click();
      await row.waitFor({ state: "detached" });
      await page.getByText("Chưa có video nào trong vùng chờ.", { exact: false }).waitFor();
      assert.equal(await page.getByTestId("log-card").count(), 0);
    } finally {
      await s.close();
    }
  });
});

