import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { flushSync } from "react-dom";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import "../i18n.js";
import { backend, commandsCalled, resetBackend } from "../test-support/fake-bridge.js";
import HomePage from "./HomePage.jsx";

vi.mock("../bridge.js", () => import("../test-support/fake-bridge.js"));

const video = { id: "v1", title: "T", thumbnail: "", duration: 60, channel: "C", webpage_url: "https://v.test/1" };
const item = (status, extra = {}) => ({
  id: "q1",
  video,
  format: "mp4",
  quality: "best",
  status,
  progress: 0,
  speed: null,
  eta: null,
  stage: "",
  output_path: null,
  error_message: null,
  ...extra,
});
const settings = (format, quality) => ({ default_format: format, default_quality: quality });
const flush = () => act(async () => {});

async function renderPage(props = {}) {
  const view = render(<HomePage settings={null} {...props} />);
  await flush();
  return view;
}

async function analyse(link = "https://v.test/1") {
  fireEvent.change(screen.getByPlaceholderText("Dán link YouTube vào đây..."), { target: { value: link } });
  fireEvent.click(screen.getByRole("button", { name: "Phân tích" }));
  await flush();
}

beforeEach(() => {
  resetBackend({ get_queue: [], analyze_video: video });
});
afterEach(cleanup);

describe("HomePage", () => {
  it("reads the queue, then subscribes to both events, in this order", async () => {
    await renderPage();
    expect(backend.calls[0][0]).toBe("get_queue");
    expect(Object.keys(backend.listeners)).toEqual(["queue-updated", "download-progress"]);
  });

  it("preselects from the first settings record only", async () => {
    const view = await renderPage();
    view.rerender(<HomePage settings={settings("mp3", "best")} />);
    view.rerender(<HomePage settings={settings("mp4", "720p")} />);
    await analyse();
    expect(screen.getByLabelText("Định dạng").value).toBe("mp3");
    const quality = screen.getByLabelText("Chất lượng");
    expect(quality.disabled).toBe(true);
    expect(quality.options).toHaveLength(1);
  });

  it("sends the saved quality with a preselected audio format", async () => {
    await renderPage({ settings: settings("mp3", "720p") });
    await analyse();
    fireEvent.click(screen.getByRole("button", { name: "+ Thêm vào vùng chờ" }));
    await flush();
    expect(backend.calls.at(-1)).toEqual(["add_to_queue", { video, format: "mp3", quality: "720p" }]);
    // The added link leaves the field.
    expect(screen.getByPlaceholderText("Dán link YouTube vào đây...").value).toBe("");
  });

  it("keeps best after going from mp3 back to mp4", async () => {
    await renderPage();
    await analyse();
    fireEvent.change(screen.getByLabelText("Chất lượng"), { target: { value: "720p" } });
    fireEvent.change(screen.getByLabelText("Định dạng"), { target: { value: "mp3" } });
    fireEvent.change(screen.getByLabelText("Định dạng"), { target: { value: "mp4" } });
    expect(screen.getByLabelText("Chất lượng").value).toBe("best");
  });

  it("makes no call for a link of blanks", async () => {
    await renderPage();
    fireEvent.change(screen.getByPlaceholderText("Dán link YouTube vào đây..."), { target: { value: "   " } });
    expect(screen.getByRole("button", { name: "Phân tích" }).disabled).toBe(true);
    fireEvent.submit(screen.getByPlaceholderText("Dán link YouTube vào đây...").form);
    await flush();
    expect(commandsCalled()).toEqual(["get_queue"]);
  });

  it("shows a video that is queued only as error or canceled", async () => {
    backend.answers.get_queue = [item("canceled")];
    await renderPage();
    await analyse();
    expect(screen.getByTestId("video-card")).toBeTruthy();
  });

  it("merges progress without reading the queue and clears the busy flag on a done stage", async () => {
    backend.answers.get_queue = [item("downloading", { speed: "1MiB/s", eta: "00:05" }), { ...item("waiting"), id: "q2" }];
    await renderPage();
    const reads = backend.calls.length;
    await act(async () => backend.listeners["download-progress"]({ payload: { task_id: "q1", stage: "download", percent: 7 } }));
    expect(screen.getByText("7.0%")).toBeTruthy();
    expect(screen.getByTestId("progress-line").textContent).toContain("1MiB/sETA 00:05");
    await act(async () => backend.listeners["download-progress"]({ payload: { task_id: "zz", stage: "download", percent: 50 } }));
    expect(screen.getByText("7.0%")).toBeTruthy();
    expect(backend.calls.length).toBe(reads);
    // A downloading row keeps the page busy whatever the flag says.
    expect(screen.getByRole("button", { name: "Đang xử lý..." }).disabled).toBe(true);

    backend.answers.get_queue = [item("merging"), { ...item("waiting"), id: "q2" }];
    await act(async () => backend.listeners["queue-updated"]({ payload: null }));
    expect(screen.getByRole("button", { name: "Bắt đầu tải" }).disabled).toBe(false);
    expect(screen.queryByRole("button", { name: "Hủy tải" })).toBeNull();
  });

  // A keystroke or a paste: the browser changes the field, then runs the input event's listeners,
  // the page's own at its root capturing and then bubbling. What was waiting to run (a late start-up
  // answer, an event) may run in between, and the page's render then must not put the old text back.
  it.each([
    ["the first settings record arrives", (late) => late.settings(settings("mp3", "best"))],
    [
      "a progress event arrives",
      () => backend.listeners["download-progress"]({ payload: { task_id: "q1", stage: "download", percent: 7 } }),
    ],
  ])("keeps a typed link when %s before the page handles the change", async (_, arrive) => {
    backend.answers.get_queue = [item("downloading")];
    const late = {};
    function WithLateSettings() {
      const [record, setRecord] = useState(null);
      late.settings = setRecord;
      return <HomePage settings={record} />;
    }
    render(<WithLateSettings />);
    await flush();
    const field = screen.getByPlaceholderText("Dán link YouTube vào đây...");
    field.addEventListener("input", () => flushSync(() => arrive(late)));
    const link = "https://v.test/typed";
    act(() => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(field, link);
      field.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await flush();
    expect(field.value).toBe(link);
    expect(screen.getByRole("button", { name: "Phân tích" }).disabled).toBe(false);
  });

  it("shows rows by status: buttons, error line, grey badge for an unknown status", async () => {
    backend.answers.get_queue = [
      item("done", { id: "a", output_path: "/d/T.mp4" }),
      item("done", { id: "b", output_path: "" }),
      item("error", { id: "c", error_message: "yt-dlp kết thúc với mã lỗi 1" }),
      item("paused", { id: "d" }),
      item("converting", { id: "e" }),
    ];
    await renderPage();
    const rows = screen.getAllByTestId("queue-row");
    const within = (row, name) => row.querySelectorAll(`button[title="${name}"]`).length;
    expect(rows.map((row) => within(row, "Mở thư mục"))).toEqual([1, 0, 0, 0, 0]);
    expect(rows.map((row) => within(row, "Xóa khỏi vùng chờ"))).toEqual([1, 1, 1, 0, 0]);
    expect(screen.getByText("yt-dlp kết thúc với mã lỗi 1")).toBeTruthy();
    expect(screen.getByText("paused").className).toContain("bg-slate-800 text-slate-400");
    expect(screen.getByRole("button", { name: "Bắt đầu tải" }).disabled).toBe(true);
  });

  it("keeps the log open across an empty queue", async () => {
    backend.answers.get_queue = [item("waiting")];
    await renderPage();
    fireEvent.click(screen.getByRole("button", { name: "Hiện nhật ký" }));
    backend.answers.get_queue = [];
    await act(async () => backend.listeners["queue-updated"]({ payload: null }));
    expect(screen.queryByTestId("log-card")).toBeNull();
    backend.answers.get_queue = [item("waiting")];
    await act(async () => backend.listeners["queue-updated"]({ payload: null }));
    expect(screen.getByRole("button", { name: "Ẩn nhật ký" })).toBeTruthy();
  });
});
