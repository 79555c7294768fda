// Puts the page into one state of the look comparison and answers the boxes of its controls, once
// the state has been painted. Runs as a function body with the arguments (step, link, done), in the
// window through WebDriver and in Chromium through Playwright.
const [step, link, done] = arguments;

const until = (check, what) =>
  new Promise((resolve, reject) => {
    const end = Date.now() + 20000;
    const poll = () => {
      const value = check();
      if (value) resolve(value);
      else if (Date.now() > end) reject(new Error(`timed out waiting for ${what}`));
      else setTimeout(poll, 20);
    };
    poll();
  });
const button = (name) =>
  [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === name || b.title === name);
const box = (selector) => {
  const r = document.querySelector(selector).getBoundingClientRect();
  return { x: r.x, y: r.y, width: r.width, height: r.height };
};
// Transitions (the analyse button fades back in) have ended and the last frame is drawn.
const painted = async () => {
  await Promise.all(document.getAnimations().map((animation) => animation.finished));
  await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
};

const steps = {
  // The home page with the video card of `link`.
  async card() {
    const field = await until(() => document.querySelector("input[placeholder]"), "the link field");
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(field, link);
    field.dispatchEvent(new Event("input", { bubbles: true }));
    const analyse = await until(() => button("Phân tích")?.disabled === false && button("Phân tích"), "Phân tích");
    analyse.click();
    await until(() => document.querySelector("[data-testid=video-card] img")?.naturalWidth > 0, "the video card");
    return { link: box("input[placeholder]"), format: box("#video-format"), quality: box("#video-quality") };
  },
  // The settings panel over the home page.
  async settings() {
    button("Cài đặt").click();
    await until(() => document.querySelector("[data-testid=settings-form]"), "the settings panel");
    return {
      folder: box("#settings-dir"),
      defaultFormat: box("#settings-format"),
      defaultQuality: box("#settings-quality"),
      template: box("#settings-template"),
    };
  },
};

steps[step]()
  .then(async (boxes) => {
    await painted();
    done(boxes);
  })
  .catch((error) => done({ error: String(error) }));
