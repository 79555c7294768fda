import { describe, expect, it } from "vitest";
import { badgeClassesFor, formatDuration, isAlreadyQueued, mergeProgress, normalizeVideoUrl } from "./queue.js";

describe("formatDuration", () => {
  it.each([
    [undefined, "--:--"],
    [null, "--:--"],
    [0, "--:--"],
    [Number.NaN, "--:--"],
    ["60", "--:--"],
    [60, "1:00"],
    [3725, "62:05"],
    [59.9, "0:59"],
    [0.5, "0:00"],
    [605, "10:05"],
  ])("%s gives %s", (value, expected) => {
    expect(formatDuration(value)).toBe(expected);
  });
});

describe("normalizeVideoUrl", () => {
  it.each([
    [" Abc/Def// ", "abc/def"],
    ["https://YouTube.com/watch?v=X", "https://youtube.com/watch?v=x"],
    ["\thttps://a.b/c/\n", "https://a.b/c"],
    ["", ""],
    [undefined, ""],
  ])("%j gives %j", (value, expected) => {
    expect(normalizeVideoUrl(value)).toBe(expected);
  });
});

const item = (status, id, url, extra = {}) => ({ id: `q-${id}-${status}`, status, video: { id, webpage_url: url }, ...extra });

describe("isAlreadyQueued", () => {
  const video = { id: " AbC ", webpage_url: "https://example.test/watch?v=abc" };

  it.each(["waiting", "downloading", "merging", "converting", "done"])("finds an item in %s by identifier", (status) => {
    expect(isAlreadyQueued(video, [item(status, "abc", "https://other.test")])).toBe(true);
  });

  it.each(["error", "canceled", "something"])("lets an item in %s pass", (status) => {
    expect(isAlreadyQueued(video, [item(status, "abc", "https://example.test/watch?v=abc")])).toBe(false);
  });

  it("finds an item by its normalised link", () => {
    expect(isAlreadyQueued(video, [item("waiting", "zzz", " HTTPS://example.test/watch?v=ABC/ ")])).toBe(true);
  });

  it("matches a video with an empty identifier by its link alone", () => {
    const noId = { id: "  ", webpage_url: "https://example.test/a" };
    expect(isAlreadyQueued(noId, [item("waiting", "", "https://example.test/b")])).toBe(false);
    expect(isAlreadyQueued(noId, [item("waiting", "", "https://example.test/a/")])).toBe(true);
  });

  it("is false on an empty queue", () => {
    expect(isAlreadyQueued(video, [])).toBe(false);
  });
});

describe("mergeProgress", () => {
  const queue = [
    item("downloading", "a", "u1", { id: "t1", progress: 12, speed: "1MiB/s", eta: "00:10", stage: "download" }),
    item("waiting", "b", "u2", { id: "t2", progress: 0, speed: null, eta: null, stage: "" }),
  ];

  it("lays the event's figures over the named row only", () => {
    const merged = mergeProgress(queue, { task_id: "t1", stage: "download", percent: 7, speed: "2MiB/s", eta: "00:05" });
    expect(merged[0]).toMatchObject({ progress: 7, speed: "2MiB/s", eta: "00:05", stage: "download", status: "downloading" });
    expect(merged[1]).toBe(queue[1]);
  });

  it("keeps the row's figures where the event has none, but always takes the stage", () => {
    const merged = mergeProgress(queue, { task_id: "t1", stage: "merging", percent: null, speed: null });
    expect(merged[0]).toMatchObject({ progress: 12, speed: "1MiB/s", eta: "00:10", stage: "merging" });
  });

  it("takes a percent of 0 as a value", () => {
    expect(mergeProgress(queue, { task_id: "t1", stage: "download", percent: 0 })[0].progress).toBe(0);
  });

  it("changes nothing for an unknown task", () => {
    expect(mergeProgress(queue, { task_id: "nope", stage: "done", percent: 100 })).toEqual(queue);
  });
});

describe("badgeClassesFor", () => {
  it("colours known statuses and greys any other value", () => {
    expect(badgeClassesFor("done")).toBe("bg-emerald-500/20 text-emerald-400");
    expect(badgeClassesFor("paused")).toBe("bg-slate-800 text-slate-400");
    expect(badgeClassesFor("toString")).toBe("bg-slate-800 text-slate-400");
  });
});
