// Runs the built page in Debian's Chromium with a stand-in for WebKit's message handler that carries
// every request to a back end speaking the line protocol (pelmo-host in the tests; fake-host.mjs,
// whose queue can be set at will, in the page's benchmark), and hands the events the page
// subscribed to to window.__pelmo.receive, as the window does.
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { extname, join, normalize } from "node:path";
import { createInterface } from "node:readline";
import { after, before } from "node:test";
import { fileURLToPath } from "node:url";
import { writeFakeFfmpeg, writeFakeYtdlp } from "./fake-tools.mjs";

const ROOT = fileURLToPath(new URL("../../", import.meta.url));
export const DIST = join(ROOT, "ui/dist");
export const HOST_BINARY = process.env.PELMO_HOST ?? join(ROOT, "build/pelmo-host");
const FAKE_HOST = fileURLToPath(new URL("./fake-host.mjs", import.meta.url));
const FIXTURES = join(ROOT, "tests/fixtures");
const { chromium } = createRequire(join(ROOT, "ui/package.json"))("playwright-core");

const CONTENT_TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".png": "image/png" };

function listen(server) {
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server.address().port)));
}

// Serves ui/dist from "/", with the entry document for any unknown path, as the window does.
export async function startPageServer() {
  const server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, "http://x").pathname));
    let file = join(DIST, path);
    if (!file.startsWith(`${DIST}/`) || !existsSync(file) || statSync(file).isDirectory()) file = join(DIST, "index.html");
    res.writeHead(200, { "content-type": CONTENT_TYPES[extname(file)] ?? "application/octet-stream" });
    res.end(readFileSync(file));
  });
  const port = await listen(server);
  return { url: `http://127.0.0.1:${port}/`, close: () => server.close() };
}

// Stands in for a video site's image host; counts the thumbnails it served.
export async function startThumbnailServer() {
  const image = readFileSync(join(DIST, "logo.png"));
  const served = [];
  const server = createServer((req, res) => {
    served.push(req.url);
    res.writeHead(200, { "content-type": "image/png" });
    res.end(image);
  });
  const port = await listen(server);
  return { base: `http://127.0.0.1:${port}`, served, close: () => server.close() };
}

// A back end process: one JSON request per line in, one answer or event per line out.
class Backend {
  constructor(command, args, env = process.env) {
    this.child = spawn(command, args, { stdio: ["pipe", "pipe", "inherit"], env });
    this.pending = new Map();
    this.onEvent = () => {};
    this.exited = new Promise((resolve) => this.child.on("exit", resolve));
    createInterface({ input: this.child.stdout }).on("line", (line) => {
      if (!line.trim()) return;
      const message = JSON.parse(line);
      if ("event" in message) return this.onEvent(message);
      const key = JSON.stringify(message.id);
      this.pending.get(key)?.(message);
      this.pending.delete(key);
    });
  }

  request(message) {
    return new Promise((resolve) => {
      this.pending.set(JSON.stringify(message.id), resolve);
      this.child.stdin.write(`${JSON.stringify(message)}\n`);
    });
  }

  async close() {
    this.child.stdin.end();
    await this.exited;
  }
}

let controlId = 0;
// A request of the test itself, not of the page.
export async function control(backend, cmd, args = {}) {
  const answer = await backend.request({ id: `test-${++controlId}`, cmd, args });
  if (!answer.ok) throw new Error(answer.error);
  return answer.value;
}

// A loopback port that nothing listens on: where a host sends what must fail without the internet.
export async function unusedPort() {
  const server = createServer();
  const port = await listen(server);
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// pelmo-host over a fresh data folder, with fake tools in its resource folder (`tools` names the
// ones shipped; `videos` the documents the fake yt-dlp knows), the stand-in folder opener first on
// PATH and every network address on loopback. `dir` holds data/, downloads/, control/, opened.log
// and install/, where an application update is written.
export async function startRealHost({
  pickFolder,
  videos = [],
  tools = ["yt-dlp", "ffmpeg"],
  githubApi,
  ffmpegArchive,
  updateEndpoint,
  updatePubkey,
  env = {},
} = {}) {
  const dir = mkdtempSync(join(tmpdir(), "pelmo-e2e-"));
  const bin = join(dir, "resources/bin");
  const control = join(dir, "control");
  for (const folder of [bin, control, join(dir, "downloads"), join(dir, "install")]) mkdirSync(folder, { recursive: true });
  if (tools.includes("yt-dlp")) writeFakeYtdlp(join(bin, "yt-dlp"), control, videos);
  if (tools.includes("ffmpeg")) writeFakeFfmpeg(join(bin, "ffmpeg"));
  const nowhere = `127.0.0.1:${await unusedPort()}`;
  const args = [
    "--data-dir", join(dir, "data"),
    "--resource-dir", join(dir, "resources"),
    "--github-api", githubApi ?? `http://${nowhere}`,
    "--ffmpeg-archive", ffmpegArchive ?? `http://${nowhere}/ffmpeg.zip`,
    "--update-endpoint", updateEndpoint ?? `https://${nowhere}/latest.json`,
    "--update-install-path", join(dir, "install/pelmo"),
  ];
  if (updatePubkey) args.push("--update-pubkey", updatePubkey);
  if (pickFolder) args.push("--pick-folder", pickFolder);
  const backend = new Backend(HOST_BINARY, args, {
    ...process.env,
    PATH: `${FIXTURES}:${process.env.PATH}`,
    PELMO_OPENED_LOG: join(dir, "opened.log"),
    ...env,
  });
  backend.dir = dir;
  backend.cleanup = () => rmSync(dir, { recursive: true, force: true });
  return backend;
}

export function startFakeHost(config = {}) {
  const backend = new Backend(process.execPath, [FAKE_HOST, JSON.stringify(config)]);
  backend.cleanup = () => {};
  return backend;
}

export async function launchBrowser() {
  const profile = mkdtempSync(join(tmpdir(), "pelmo-chromium-"));
  // A persistent context is how Playwright takes a profile folder of our own: a fresh one per run.
  const browser = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    viewport: null,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  return {
    browser,
    close: async () => {
      await browser.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Opens the page wired to the back end. `requests` records every request the page made.
export async function openPage(browser, backend, pageUrl, { viewport = { width: 1100, height: 720 } } = {}) {
  const page = await browser.newPage();
  await page.setViewportSize(viewport);
  const requests = [];
  const subscriptions = new Map(); // handler id -> event name

  let queued = [];
  backend.onEvent = (event) => {
    if (![...subscriptions.values()].includes(event.event)) return;
    queued.push(event);
    if (queued.length > 1) return;
    setImmediate(() => {
      const batch = queued;
      queued = [];
      page.evaluate((events) => window.__pelmo.receive(events), batch).catch(() => {});
    });
  };

  await page.exposeFunction("__pelmoPost", async (message) => {
    requests.push(message);
    const answer = await backend.request(message);
    if (answer.ok && message.cmd === "plugin:event|listen") subscriptions.set(answer.value, message.args.event);
    if (answer.ok && message.cmd === "plugin:event|unlisten") subscriptions.delete(message.args.eventId);
    return answer;
  });
  await page.addInitScript(() => {
    window.webkit = { messageHandlers: { pelmo: { postMessage: (message) => window.__pelmoPost(message) } } };
  });
  const errors = [];
  page.on("pageerror", (error) => errors.push(error));
  await page.goto(pageUrl);
  return { page, requests, subscriptions, errors };
}

// Saved only when PELMO_SCREENSHOTS names a folder; a taller window shows the whole settings panel.
export async function screenshot(page, name, height) {
  const dir = process.env.PELMO_SCREENSHOTS;
  if (!dir) return;
  mkdirSync(dir, { recursive: true });
  const size = page.viewportSize();
  if (height) await page.setViewportSize({ ...size, height });
  await page.screenshot({ path: join(dir, `${name}.png`), fullPage: true });
  if (height) await page.setViewportSize(size);
}

export async function waitFor(check, timeout = 20000) {
  const end = Date.now() + timeout;
  while (!(await check())) {
    if (Date.now() > end) throw new Error("timed out");
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

// One browser and page server per test file; the thumbnail server only where a file asks for it.
export function suiteSetup({ thumbnails = false } = {}) {
  const env = {};
  before(async () => {
    env.chromium = await launchBrowser();
    env.server = await startPageServer();
    if (thumbnails) env.thumbs = await startThumbnailServer();
  });
  after(async () => {
    await env.chromium.close();
    env.server.close();
    env.thumbs?.close();
  });
  return env;
}

// The page on a fresh tab, wired to the back end; close() ends both.
export async function openSession(env, backend) {
  const session = await openPage(env.chromium.browser, backend, env.server.url);
  return {
    ...session,
    backend,
    close: async () => {
      await session.page.close();
      await backend.close();
      backend.cleanup();
    },
  };
}
