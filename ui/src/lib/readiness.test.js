import { describe, expect, it } from "vitest";
import { readiness } from "./readiness.js";

const t = (key, values) => (values ? `${key}:${values.tools}` : key);

describe("readiness", () => {
  it.each([
    [null, false, "home.notReadyDetailed:yt-dlp, ffmpeg"],
    [{ yt_dlp_ready: false, ffmpeg_ready: false }, false, "home.notReadyDetailed:yt-dlp, ffmpeg"],
    [{ yt_dlp_ready: true, ffmpeg_ready: false }, false, "home.notReadyDetailed:ffmpeg"],
    [{ yt_dlp_ready: false, ffmpeg_ready: true }, false, "home.notReadyDetailed:yt-dlp"],
    [{ yt_dlp_ready: true, ffmpeg_ready: true }, true, "home.ready"],
  ])("%j", (status, ready, text) => {
    expect(readiness(status, t)).toEqual({ ready, text });
  });
});
