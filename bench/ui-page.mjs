// Measures the built page in Chromium: rendering a queue of 1,000 items, 1,000 progress events a
// second on a queue of 100 (frames per second while they arrive), and the built asset sizes.
// Run after `make ui`: node bench/ui-page.mjs
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { brotliCompressSync } from "node:zlib";
import { DIST, control, launchBrowser, openPage, startFakeHost, startPageServer } from "../tests/e2e/harness.mjs";

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

function queueOf(count, status = "waiting") {
  return Array.from({ length: count }, (_, i) => ({
    id: `task-${i}`,
    video: { id: `v${i}`, title: `Video number ${i}`, thumbnail: "", duration: 60 + i, channel: "Channel", webpage_url: `https://v.test/${i}` },
    format: "mp4",
    quality: "best",
    status: i === 0 ? "downloading" : status,
    added_at: i,
    progress: 0,
    speed: null,
    eta: null,
    stage: "",
    output_path: null,
    error_message: null,
  }));
}

async function pageWithQueue(browser, url, queue) {
  const backend = startFakeHost();
  await control(backend, "test:set-queue", { queue });
  const session = await openPage(browser, backend, url);
  await rowsShown(session.page, queue.length);
  return { ...session, backend };
}

const rowsShown = (page, n) =>
  page.waitForFunction((count) => document.querySelectorAll('[data-testid="queue-row"]').length === count, n);

// From the get_queue answer that a "queue-updated" brings to the frame after the last row is in the
// page: the page's own cost, without the test bridge's transport (which is far slower than WebKit's).
async function renderQueue(browser, url, count) {
  const queue = queueOf(count);
  const { page, backend } = await pageWithQueue(browser, url, []);
  await page.evaluate(() => {
    const handler = window.webkit.messageHandlers.pelmo;
    const post = handler.postMessage;
    handler.postMessage = (text) =>
      post(text).then((answer) => {
        if (JSON.parse(text).cmd === "get_queue") window.__answeredAt = performance.now();
        return answer;
      });
  });
  const times = [];
  for (let round = 0; round < 7; round++) {
    await control(backend, "test:set-queue", { queue: [] });
    await page.evaluate(() => window.__pelmo.receive([{ event: "queue-updated", payload: null }]));
    await rowsShown(page, 0);
    await control(backend, "test:set-queue", { queue });
    times.push(
      await page.evaluate(
        (n) =>
          new Promise((resolve) => {
            const check = () => {
              if (document.querySelectorAll('[data-testid="queue-row"]').length === n)
                requestAnimationFrame(() => resolve(performance.now() - window.__answeredAt));
              else setTimeout(check, 0);
            };
            window.__pelmo.receive([{ event: "queue-updated", payload: null }]);
            check();
          }),
        count,
      ),
    );
  }
  await page.close();
  await backend.close();
  return times;
}

// Events come in batches, one script evaluation per batch, as the window's idle drain sends them.
async function progressStorm(browser, url, { items = 100, perSecond = 1000, seconds = 5, batchMs = 16 } = {}) {
  const { page, backend } = await pageWithQueue(browser, url, queueOf(items));
  await page.evaluate(() => {
    window.__frames = [];
    const tick = (t) => {
      window.__frames.push(t);
      if (!window.__stopFrames) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
  const perBatch = Math.round((perSecond * batchMs) / 1000);
  const end = Date.now() + seconds * 1000;
  let sent = 0;
  let next = Date.now();
  while (Date.now() < end) {
    const batch = Array.from({ length: perBatch }, () => ({
      event: "download-progress",
      payload: { task_id: "task-0", stage: "download", percent: (sent++ % 1000) / 10, speed: "1.00MiB/s", eta: "00:10", message: null },
    }));
    await page.evaluate((events) => window.__pelmo.receive(events), batch);
    next += batchMs;
    await new Promise((resolve) => setTimeout(resolve, Math.max(0, next - Date.now())));
  }
  const frames = await page.evaluate(() => {
    window.__stopFrames = true;
    return window.__frames;
  });
  await page.close();
  await backend.close();
  const gaps = frames.slice(1).map((t, i) => t - frames[i]);
  const span = (frames.at(-1) - frames[0]) / 1000;
  return { sent, eventsPerSecond: sent / seconds, fps: gaps.length / span, worstGap: Math.max(...gaps), medianGap: median(gaps) };
}

function assetSizes() {
  const files = ["index.html", ...readdirSync(join(DIST, "assets")).map((f) => `assets/${f}`), "logo.png"];
  return files.map((f) => {
    const bytes = readFileSync(join(DIST, f));
    return { file: f, bytes: statSync(join(DIST, f)).size, brotli: brotliCompressSync(bytes).length };
  });
}

const chromium = await launchBrowser();
const server = await startPageServer();
try {
  const render = await renderQueue(chromium.browser, server.url, 1000);
  console.log(`render 1000 queue items: median ${median(render).toFixed(1)} ms (runs: ${render.map((t) => t.toFixed(0)).join(", ")})`);
  const storm = await progressStorm(chromium.browser, server.url);
  console.log(
    `progress on a queue of 100: ${storm.eventsPerSecond.toFixed(0)} events/s -> ${storm.fps.toFixed(1)} frames/s, ` +
      `median frame ${storm.medianGap.toFixed(1)} ms, worst ${storm.worstGap.toFixed(1)} ms`,
  );
  for (const { file, bytes, brotli } of assetSizes()) console.log(`asset ${file}: ${bytes} bytes, ${brotli} brotli`);
  console.log("reference sizes: script 284864 bytes, style sheet 26680 bytes (before compression)");
} finally {
  await chromium.close();
  server.close();
}
