// The Chromium half of the look comparison (page_look_e2e.py): the built page against pelmo-host
// with a fake yt-dlp that knows one video, in a viewport of the window's size. For each state of
// look_steps.js it saves OUT/chromium-<state>.png; it prints the link and the boxes of the controls
// as JSON.
// With WINDOW_TOOLS it first writes the same fake yt-dlp there, for the window's tools folder.
// Usage: node look_chromium.mjs OUT [WINDOW_TOOLS]
import { mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { writeFakeYtdlp } from "./fake-tools.mjs";
import { DIST, launchBrowser, openPage, startPageServer, startRealHost } from "./harness.mjs";

const [out, windowTools] = process.argv.slice(2);
const LINK = "https://www.youtube.com/watch?v=look123";
const video = {
  id: "look123",
  title: "Một video thử nghiệm",
  // Loads in both browsers without a server.
  thumbnail: `data:image/png;base64,${readFileSync(join(DIST, "logo.png")).toString("base64")}`,
  duration: 3725,
  channel: "Kênh Thử",
  webpage_url: LINK,
};
const steps = readFileSync(new URL("./look_steps.js", import.meta.url), "utf8");
const STATES = ["card", "settings"];

if (windowTools) {
  mkdirSync(windowTools, { recursive: true });
  writeFakeYtdlp(join(windowTools, "yt-dlp"), join(windowTools, "control"), [video]);
}
mkdirSync(out, { recursive: true });
const chromium = await launchBrowser({ scrollbars: true });
const server = await startPageServer();
const backend = await startRealHost({ videos: [video] });
try {
  const { page } = await openPage(chromium.browser, backend, server.url, { viewport: { width: 1100, height: 720 } });
  const boxes = {};
  for (const state of STATES) {
    boxes[state] = await page.evaluate(
      ({ source, args }) => new Promise((done) => new Function(source)(...args, done)),
      { source: steps, args: [state, LINK] },
    );
    await page.screenshot({ path: join(out, `chromium-${state}.png`) });
  }
  process.stdout.write(`${JSON.stringify({ link: LINK, boxes })}\n`);
} finally {
  await backend.close();
  backend.cleanup();
  server.close();
  await chromium.close();
}
