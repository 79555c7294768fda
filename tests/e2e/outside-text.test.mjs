// Text from outside (titles, channels, links and errors from yt-dlp) on the page in Chromium against
// pelmo-host: its direction can neither reorder nor move the page's own text, and a probe answer that
// Python's JSON writer cut inside an emoji pair still shows its card.
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, it } from "node:test";
import { control, openSession, screenshot, startRealHost, suiteSetup, unusedPort, waitFor } from "./harness.mjs";

const RLO = "\u202e";
const PDI = "\u2069";

// Characters that end a bidi paragraph, and with it every override and isolate open in it.
const PARAGRAPH_ENDS = [
  ["2029", "\u2029"],
  ["0085", "\u0085"],
  ["001c", "\u001c"],
];

// Right-to-left letters, an override left open, a closing isolate mark that would end the page's
// isolate around the text, and paragraph ends that would let an override out of it, if they were
// shown as they stand.
const VIDEOS = [
  { id: "rlo", title: `Clip ${RLO}4pm.exe`, channel: `Chan${RLO}` },
  { id: "arabic", title: "مقطع تجريبي", channel: "قناة الاختبار" },
  { id: "escape", title: `${PDI}${RLO}Title`, channel: `Chan${PDI}${RLO}` },
  ...PARAGRAPH_ENDS.map(([code, end]) => ({ id: `end-${code}`, title: `Clip${end}${RLO}evil`, channel: `C${end}${RLO}evil` })),
  // At the ends, several in a row, after a stray closing mark, CR LF.
  {
    id: "ends-mixed",
    title: `\r\n${RLO}Clip${PDI}\u2029\u2029${RLO}evil\r\n`,
    channel: `\u2029\u001e${RLO}C${PDI}\u0085\u001d${RLO}evil`,
  },
].map((v) => ({ ...v, thumbnail: "", duration: 3725, webpage_url: `https://www.youtube.com/watch?v=${v.id}` }));

// The texts an outside piece may be shown as: as given, without a closing isolate mark that has
// nothing to close, and either of those with its paragraph ends shown as spaces.
function shownAs(text) {
  const forms = [text, text.replace(PDI, "")];
  return [...forms, ...forms.map((form) => form.replace(/[\n\r\u001c-\u001e\u0085\u2029]/g, " "))];
}

// The screen boxes of a line's pieces in the order of its text: one box for each outside piece (the
// span of its visible characters) and one for each visible character of the page's own text. An
// outside piece is given as the texts it may be shown as.
function boxesOnScreen(line, pieces) {
  return line.evaluate((element, parts) => {
    const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
    const characters = [];
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      for (let i = 0; i < node.data.length; i += 1) characters.push({ node, i });
    }
    const shownText = characters.map(({ node, i }) => node.data[i]).join("");
    const range = document.createRange();
    const rectOf = ({ node, i }) => {
      range.setStart(node, i);
      range.setEnd(node, i + 1);
      const rect = range.getBoundingClientRect();
      return rect.width > 0 ? { left: rect.left, right: rect.right } : null;
    };
    const boxes = [];
    let at = 0;
    for (const { own, outside } of parts) {
      const text = own ?? outside.find((candidate) => shownText.startsWith(candidate, at));
      if (text === undefined || !shownText.startsWith(text, at)) return { boxes, whole: false };
      const rects = characters.slice(at, at + text.length).map(rectOf);
      at += text.length;
      if (outside) {
        const shown = rects.filter(Boolean);
        boxes.push({ text, left: Math.min(...shown.map((r) => r.left)), right: Math.max(...shown.map((r) => r.right)) });
      } else {
        [...text].forEach((ch, i) => rects[i] && boxes.push({ text: ch, ...rects[i] }));
      }
    }
    return { boxes, whole: at === characters.length };
  }, pieces);
}

// Where a line does not read left to right in the order of its text, each box after the one before.
async function disorder(line, pieces) {
  const { boxes, whole } = await boxesOnScreen(line, pieces);
  if (!whole) return "the pieces do not make up the whole line";
  for (let i = 1; i < boxes.length; i += 1) {
    const [before, after] = [boxes[i - 1], boxes[i]];
    if (after.left < before.right - 0.5) return `${JSON.stringify(after.text)} stands before ${JSON.stringify(before.text)}`;
  }
  return null;
}

describe("outside text on the page", () => {
  const env = suiteSetup();

  async function open(videos) {
    const backend = await startRealHost({ videos });
    await control(backend, "save_settings", {
      settings: { ...(await control(backend, "get_settings")), download_dir: join(backend.dir, "downloads") },
    });
    const session = await openSession(env, backend);
    await session.page.getByText("Vùng chờ (0)", { exact: false }).waitFor();
    return session;
  }

  async function analyse(page, link) {
    await page.getByPlaceholder("Dán link YouTube vào đây...").fill(link);
    await page.getByRole("button", { name: "Phân tích" }).click();
  }

  it("keeps each queue row's channel, dash and duration, and each log line's status after its title", async () => {
    const s = await open(VIDEOS);
    try {
      const { page } = s;
      for (const [n, video] of VIDEOS.entries()) {
        await analyse(page, video.webpage_url);
        await page.getByTestId("video-card").getByRole("button", { name: "+ Thêm vào vùng chờ" }).click();
        await page.getByText(`Vùng chờ (${n + 1})`, { exact: false }).waitFor();
      }
      await page.getByTestId("log-card").getByRole("button", { name: "Hiện nhật ký" }).click();
      await screenshot(page, "home-outside-text");
      const rows = page.getByTestId("queue-row");
      const logLines = page.getByTestId("log-card").locator("p.truncate");
      assert.equal(await logLines.count(), VIDEOS.length);
      const problems = [];
      for (const [n, video] of VIDEOS.entries()) {
        const row = await disorder(rows.nth(n).locator("p").nth(1), [{ outside: shownAs(video.channel) }, { own: " - 62:05" }]);
        const log = await disorder(logLines.nth(n), [
          { outside: shownAs(video.webpage_url) },
          { own: " : " },
          { outside: shownAs(video.title) },
          { own: " : Đang chờ" },
        ]);
        if (row) problems.push(`${video.id} row: ${row}`);
        if (log) problems.push(`${video.id} log: ${log}`);
      }
      assert.deepEqual(problems, []);
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
    }
  });

  it("keeps the update message in order around a tool's error text that ends a paragraph", async () => {
    const s = await open([]);
    try {
      const { page, backend } = s;
      await page.getByRole("button", { name: "Cài đặt" }).click();
      const check = page.getByRole("button", { name: "Kiểm tra bản cập nhật" });
      const message = page.getByTestId("update-message");
      const problems = [];
      for (const [code, end] of PARAGRAPH_ENDS) {
        // yt-dlp's --version fails with this text: the check reports it inside the page's sentence,
        // followed by the application check's own message.
        const error = `ERROR ${code}${end}${RLO}evil`;
        writeFileSync(join(backend.dir, "control/yt-dlp-broken"), error);
        await check.click();
        await waitFor(async () => (await message.count()) > 0 && (await message.innerText()).includes(`ERROR ${code}`));
        // On one line, however long: only there does the order of reading show as left to right.
        await message.evaluate((element) => element.style.setProperty("white-space", "nowrap"));
        const appMessage = await message.locator("bdi").nth(1).textContent();
        const wrong = await disorder(message, [
          { own: "Không thể kiểm tra khả năng tải video: " },
          { outside: shownAs(error) },
          { own: " " },
          { outside: [appMessage] },
        ]);
        if (wrong) problems.push(`${code}: ${wrong}`);
      }
      await screenshot(page, "settings-outside-error");
      assert.deepEqual(problems, []);
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
    }
  });

  it("stays quick to select and type in with a title of 16 MiB in the card, the queue row and the log line", { timeout: 300000 }, async () => {
    // Within the probe's 16 MiB cap, with room for the document's other fields.
    const size = 16 * 1024 * 1024 - 4096;
    const video = {
      id: "long",
      title: "A long title of a video ".repeat(size / 16).slice(0, size),
      channel: "Kênh",
      // An image that cannot load: the card then shows its alternative text, the title.
      thumbnail: `http://127.0.0.1:${await unusedPort()}/none.jpg`,
      duration: 212,
      webpage_url: "https://www.youtube.com/watch?v=long",
    };
    const s = await open([video]);
    try {
      const { page } = s;
      // Whether the page answers, after an action, within a bound far above the few milliseconds it
      // takes; the page before the cut took minutes in the window.
      const answersSoon = async (what, action) => {
        const late = new Promise((resolve) => setTimeout(() => resolve("late"), 5000));
        const done = (async () => {
          await action();
          return page.evaluate(() => "answered");
        })();
        assert.equal(await Promise.race([done, late]), "answered", `${what}: no answer within 5 s`);
      };
      const endsCut = (text) => text.endsWith("…") && [...text].length <= 301;
      await analyse(page, video.webpage_url);
      const card = page.getByTestId("video-card");
      // Carrying 16 MiB from the fake yt-dlp through the host and the test's bridge takes a while.
      await card.waitFor({ timeout: 120000 });
      assert.ok(endsCut(await card.locator("h3").innerText()));
      assert.ok(endsCut(await card.locator("img").getAttribute("alt")));
      await answersSoon("select-all with the card", () => page.keyboard.press("Control+A"));
      await card.getByRole("button", { name: "+ Thêm vào vùng chờ" }).click();
      await page.getByText("Vùng chờ (1)", { exact: false }).waitFor({ timeout: 120000 });
      await page.getByTestId("log-card").getByRole("button", { name: "Hiện nhật ký" }).click();
      const row = page.getByTestId("queue-row").locator("p").first();
      const logTitle = page.getByTestId("log-card").locator("p.truncate bdi").nth(1);
      assert.ok(endsCut(await row.innerText()));
      assert.ok(endsCut(await logTitle.innerText()));
      await answersSoon("select-all with the row and the log line", () => page.keyboard.press("Control+A"));
      const field = page.getByPlaceholder("Dán link YouTube vào đây...");
      await answersSoon("typing a link", async () => {
        await field.click();
        await page.keyboard.press("Control+A");
        await page.keyboard.type("https://v.test/next");
      });
      assert.equal(await field.inputValue(), "https://v.test/next");
      // The record keeps the whole title.
      const [item] = await control(s.backend, "get_queue");
      assert.equal(item.video.title, video.title);
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
    }
  });

  it("shows the card of a probe answer with lone surrogate escapes, each read as U+FFFD", async () => {
    // JSON.stringify writes a lone surrogate as its escape, as Python's json module does.
    const video = {
      id: "cut",
      title: "Clip \ud800 cut",
      channel: "Kênh \udc80",
      description: "lone low \udc80 in description, and a whole pair \ud83d\ude00",
      thumbnail: "",
      duration: 212,
      webpage_url: "https://www.youtube.com/watch?v=cut",
    };
    const s = await open([video]);
    try {
      const { page } = s;
      await analyse(page, video.webpage_url);
      const card = page.getByTestId("video-card");
      await card.waitFor();
      assert.equal(await card.locator("h3").innerText(), "Clip \ufffd cut");
      assert.equal(await card.locator("p").first().innerText(), "Kênh \ufffd");
      assert.equal(await page.getByRole("alert").count(), 0);
    } finally {
      await s.close();
    }
  });
});
