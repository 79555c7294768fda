// A stand-in back end for the page's benchmark, which needs queues of any size and state at once
// ("test:set-queue"): the same line protocol, an in-memory queue and a worker that a caller moves on
// with the control command "test:finish".
// Its failure texts are the back end's own. Commands named test:… are for the caller, never the page.
// Usage: node fake-host.mjs '<JSON config>'.
import { randomUUID } from "node:crypto";
import { createInterface } from "node:readline";

const config = JSON.parse(process.argv[2] ?? "{}");
let settings = config.settings ?? {
  download_dir: "/tmp/downloads",
  default_format: "mp4",
  default_quality: "best",
  auto_update_ytdlp: true,
  filename_template: "%(title)s.%(ext)s",
  check_app_update_on_startup: false,
};
const tools = {
  platform: "linux",
  yt_dlp_version: null,
  yt_dlp_ready: false,
  yt_dlp_path: "/data/tools/yt-dlp",
  yt_dlp_error: "Bundled 'yt-dlp' not found.",
  ffmpeg_version: null,
  ffmpeg_ready: false,
  ffmpeg_path: "/data/tools/ffmpeg",
  ffmpeg_error: "Bundled 'ffmpeg' not found.",
  tools_dir: "/data/tools",
  ...config.tools,
};
let queue = [];
let running = null;
const calls = [];

const write = (message) => process.stdout.write(`${JSON.stringify(message)}\n`);
const emit = (event, payload = null) => write({ event, payload });
const fail = (text) => {
  throw new Error(text);
};
const norm = (url) => String(url ?? "").trim().replace(/\/+$/, "").toLowerCase();
const blocking = ["waiting", "downloading", "merging", "converting", "done"];

// Answers configured as {value} or {error}.
function configured(name, fallback) {
  const entry = config[name] ?? fallback;
  if ("error" in entry) fail(entry.error);
  return entry.value;
}

function progress(task, stage, percent, speed = null, eta = null) {
  emit("download-progress", { task_id: task.id, stage, percent, speed, eta, message: null });
}

const commands = {
  get_settings: () => (config.settingsFail ? fail("Cannot read config: broken") : settings),
  save_settings: ({ settings: next }) => (config.saveFail ? fail(config.saveFail) : (settings = next)),
  get_tool_status: () => tools,
  refresh_tool_status: () => (config.refreshFail ? fail(config.refreshFail) : tools),
  install_tool: ({ tool }) => {
    if (config.installFail) fail(config.installFail);
    const key = tool === "yt-dlp" ? "yt_dlp" : "ffmpeg";
    Object.assign(tools, { [`${key}_ready`]: true, [`${key}_version`]: "1.0-test", [`${key}_error`]: null });
    return tools;
  },
  check_ytdlp_update: () => configured("ytdlpCheck", { value: { update_available: false } }),
  check_app_update: () => configured("appCheck", { value: { update_available: false, message: "" } }),
  update_ytdlp: () => configured("ytdlpUpdate", { value: "2024.01.01" }),
  install_app_update: () => configured("appInstall", { value: "0.2.0" }),
  open_logs_folder: () => null,
  analyze_video: ({ url }) => config.videos?.[url] ?? fail("Link không hợp lệ. Vui lòng kiểm tra lại URL."),
  get_queue: () => queue,
  add_to_queue: ({ video, format, quality }) => {
    const id = String(video.id ?? "").trim().toLowerCase();
    const dup = queue.some(
      (item) =>
        blocking.includes(item.status) &&
        ((id && item.video.id.trim().toLowerCase() === id) || norm(item.video.webpage_url) === norm(video.webpage_url)),
    );
    if (dup) fail("Link này đã có trong vùng chờ hoặc đã tải trong phiên này.");
    queue = [...queue, { id: randomUUID(), video, format, quality, status: "waiting", added_at: Date.now(), progress: 0, speed: null, eta: null, stage: "", output_path: null, error_message: null }];
    emit("queue-updated");
    return null;
  },
  remove_from_queue: ({ id }) => {
    queue = queue.filter((item) => item.id !== id);
    emit("queue-updated");
    return null;
  },
  start_queue: () => {
    if (!tools.yt_dlp_ready) fail("yt-dlp chưa sẵn sàng. Vui lòng kiểm tra lại cài đặt tools.");
    running = queue.find((item) => item.status === "waiting") ?? fail("Không có item nào đang chờ trong vùng chờ.");
    running.status = "downloading";
    emit("queue-updated");
    setTimeout(() => progress(running, "download", 7, "1.50MiB/s", "00:09"), 20);
    return null;
  },
  "test:finish": () => {
    const task = running;
    progress(task, "download", 100, "2.00MiB/s", "00:00");
    progress(task, "merging", null);
    Object.assign(task, { status: "done", progress: 100, output_path: `/tmp/downloads/${task.video.title}.mp4` });
    running = null;
    emit("queue-updated");
    emit("queue-updated");
    return null;
  },
  "test:calls": () => calls,
  // Replaces the queue without announcing it; the caller sends "queue-updated" when it wants.
  "test:set-queue": ({ queue: next }) => {
    queue = next;
    return null;
  },
  cancel_download: () => null,
  // The shell's four operations that the page uses.
  "plugin:app|version": () => "0.1.1",
  "plugin:event|listen": ({ handler }) => handler,
  "plugin:event|unlisten": () => null,
  "plugin:dialog|open": () => config.pickFolder ?? null,
  open_file_location: () => null,
};

createInterface({ input: process.stdin }).on("line", async (line) => {
  const { id, cmd, args } = JSON.parse(line);
  calls.push({ cmd, args });
  const handler = Object.hasOwn(commands, cmd) ? commands[cmd] : null;
  try {
    if (!handler) fail(`Command ${cmd} not found`);
    if (config.delays?.[cmd]) await new Promise((resolve) => setTimeout(resolve, config.delays[cmd]));
    write({ id, ok: true, value: (await handler(args ?? {})) ?? null });
  } catch (error) {
    write({ id, ok: false, error: error.message });
  }
});
