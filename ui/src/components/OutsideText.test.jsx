import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import "../i18n.js";
import { backend, resetBackend } from "../test-support/fake-bridge.js";
import HomePage from "./HomePage.jsx";
import QueueCard from "./QueueCard.jsx";
import QueueLog from "./QueueLog.jsx";
import ToolsBox from "./ToolsBox.jsx";
import VideoCard from "./VideoCard.jsx";
import { SHOWN_LENGTH, TOOLTIP_LENGTH } from "../lib/bidi.js";

vi.mock("../bridge.js", () => import("../test-support/fake-bridge.js"));

afterEach(cleanup);

const RLO = "\u202e";
const PDI = "\u2069";
const ignore = () => {};

// Every field that comes from outside holds an override, so a piece shown bare is found by it.
const video = {
  id: "v",
  title: `title${RLO}`,
  thumbnail: "",
  duration: 3725,
  channel: `channel${PDI}${RLO}`,
  webpage_url: `https://v.test/${RLO}`,
};
const outsideItem = (status) => ({
  id: `row-${status}`,
  video,
  format: "mp4",
  quality: "best",
  status,
  progress: 7,
  speed: `speed${RLO}`,
  eta: `eta${RLO}`,
  stage: "",
  output_path: null,
  error_message: `error${RLO}`,
});
const toolStatus = {
  platform: "linux",
  yt_dlp_version: `2025${RLO}`,
  yt_dlp_ready: false,
  yt_dlp_path: `/tools/${RLO}yt-dlp`,
  yt_dlp_error: `missing${PDI}${RLO}`,
  ffmpeg_version: null,
  ffmpeg_ready: true,
  ffmpeg_path: "",
  ffmpeg_error: null,
  tools_dir: "/tools",
};

// Texts holding an override outside any <bdi>: nothing keeps them from the page's text around them.
function bareOverrides(root) {
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  const bare = [];
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (node.textContent.includes(RLO) && !node.parentElement.closest("bdi")) bare.push(node.textContent);
  }
  return bare;
}

describe("outside text", () => {
  it("stands isolated everywhere the page shows it among its own text", () => {
    const queue = [outsideItem("downloading"), outsideItem("error")];
    render(
      <>
        <VideoCard video={video} format="mp4" quality="best" onFormat={ignore} onQuality={ignore} onAdd={ignore} actionMessage="" />
        <QueueCard queue={queue} busy={false} onStart={ignore} onCancel={ignore} onRemove={ignore} onOpenFolder={ignore} />
        <QueueLog queue={queue} open onToggle={ignore} />
        <ToolsBox toolStatus={toolStatus} refreshing={false} installingTool={null} onRefresh={ignore} onInstall={ignore} />
      </>,
    );
    const shown = document.body.textContent;
    for (const piece of ["title", "channel", "https://v.test/", "speed", "eta", "error", "2025", "/tools/", "missing"]) {
      expect(shown).toContain(piece);
    }
    expect(bareOverrides(document.body)).toEqual([]);
    // A stray closing mark would end the isolate around its text: it is not shown. Nor are the
    // marks of a translated sentence: there the <bdi> isolates.
    expect(shown).not.toMatch(/channel\u2069|missing\u2069/);
    expect(shown).not.toContain("\u2068");
  });

  it("shows no paragraph end of outside text, in its text or in a tooltip", () => {
    // The same fields with paragraph ends before their overrides: each would end the isolate.
    const ends = "\r\n\u2029\u0085\u001c";
    const ended = (record) =>
      Object.fromEntries(Object.entries(record).map(([key, value]) => [key, typeof value === "string" ? value.replace(RLO, `${ends}${RLO}`) : value]));
    const endedVideo = ended(video);
    const queue = ["downloading", "error"].map((status) => ({ ...ended(outsideItem(status)), video: endedVideo }));
    render(
      <>
        <VideoCard video={endedVideo} format="mp4" quality="best" onFormat={ignore} onQuality={ignore} onAdd={ignore} actionMessage="" />
        <QueueCard queue={queue} busy={false} onStart={ignore} onCancel={ignore} onRemove={ignore} onOpenFolder={ignore} />
        <QueueLog queue={queue} open onToggle={ignore} />
        <ToolsBox toolStatus={ended(toolStatus)} refreshing={false} installingTool={null} onRefresh={ignore} onInstall={ignore} />
      </>,
    );
    const paragraphEnd = /[\n\r\u001c-\u001e\u0085\u2029]/;
    expect(document.body.textContent).not.toMatch(paragraphEnd);
    expect(document.body.textContent).toContain(`title     ${RLO}`);
    const tooltips = [...document.querySelectorAll("[title]")].map((element) => element.title);
    expect(tooltips.filter((tooltip) => paragraphEnd.test(tooltip))).toEqual([]);
    expect(tooltips).toContain(`\u2068https://v.test/     ${RLO}\u2069 : \u2068title     ${RLO}\u2069 : Đang tải`);
  });

  it("isolates the link and the title in the log line's tooltip; the status stays last", () => {
    render(<QueueLog queue={[outsideItem("waiting")]} open onToggle={ignore} />);
    const line = screen.getByTestId("log-card").querySelector("p.truncate");
    expect(line.title).toBe(`\u2068https://v.test/${RLO}\u2069 : \u2068title${RLO}\u2069 : Đang chờ`);
  });

  it("shows a long outside text cut, and the log line's tooltip cut further on", async () => {
    const long = (name) => `${name}${RLO}${"x".repeat(100000)}end`;
    const bigVideo = { ...video, title: long("title"), channel: long("channel"), thumbnail: "http://127.0.0.1:9/none.png" };
    const item = { ...outsideItem("error"), video: bigVideo, error_message: long("error") };
    const tools = { ...toolStatus, yt_dlp_error: long("missing"), yt_dlp_path: long("/tools/") };
    render(
      <>
        <VideoCard video={bigVideo} format="mp4" quality="best" onFormat={ignore} onQuality={ignore} onAdd={ignore} actionMessage="" />
        <QueueCard queue={[item]} busy={false} onStart={ignore} onCancel={ignore} onRemove={ignore} onOpenFolder={ignore} />
        <QueueLog queue={[item]} open onToggle={ignore} />
        <ToolsBox toolStatus={tools} refreshing={false} installingTool={null} onRefresh={ignore} onInstall={ignore} />
      </>,
    );
    const shown = [...document.querySelectorAll("bdi")].map((element) => element.textContent);
    for (const name of ["title", "channel", "error", "missing", "/tools/"]) {
      const pieces = shown.filter((text) => text.startsWith(`${name}${RLO}`));
      expect(pieces.length, name).toBeGreaterThan(0);
      for (const piece of pieces) expect(piece).toBe(`${name}${RLO}${"x".repeat(SHOWN_LENGTH - name.length - 1)}…`);
    }
    expect(document.querySelector("img[alt]").alt).toBe(`title${RLO}${"x".repeat(SHOWN_LENGTH - 6)}…`);
    const tooltip = screen.getByTestId("log-card").querySelector("p.truncate").title;
    expect(tooltip).toContain(`\u2068${bigVideo.title.slice(0, TOOLTIP_LENGTH)}…\u2069 : Lỗi`);
  });

  it("shows an error's text whole and in its place inside the page's sentence", async () => {
    resetBackend({ get_queue: [] });
    backend.answers.analyze_video = new Error(`Cannot parse yt-dlp output: ${RLO}x`);
    render(<HomePage settings={null} />);
    fireEvent.change(screen.getByPlaceholderText("Dán link YouTube vào đây..."), { target: { value: "https://v.test/1" } });
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Phân tích" })));
    const alert = screen.getByRole("alert");
    expect(alert.textContent).toBe(`Lỗi: Cannot parse yt-dlp output: ${RLO}x`);
    expect(alert.querySelector("bdi").textContent).toBe(`Cannot parse yt-dlp output: ${RLO}x`);
  });
});
