import { describe, expect, it } from "vitest";
import en from "../locales/en.js";
import vi from "../locales/vi.js";
import { backendErrorPatterns, mapBackendError } from "./errors.js";

// A translation function over the real texts, so the tests see what the user sees.
function translator(texts) {
  return (key, values = {}) => {
    const [group, name] = key.split(".");
    return texts[group][name].replace(/\{\{(\w+)\}\}/g, (_, v) => values[v]);
  };
}
const tEn = translator(en);
const tVi = translator(vi);
// The detail stands isolated for direction inside the page's sentence.
const iso = (text) => `\u2068${text}\u2069`;

describe("mapBackendError", () => {
  it.each([
    ["yt-dlp chưa sẵn sàng. Kiểm tra lại cài đặt tools.", en.errors.ytdlpNotReady],
    ["YT-DLP CHƯA SẴN SÀNG. KIỂM TRA LẠI CÀI ĐẶT TOOLS.", en.errors.ytdlpNotReady],
    ["ffmpeg chua san sang", en.errors.ffmpegNotReady],
    ["Không có item nào đang chờ.", en.errors.queueEmpty],
    ["Link này đã có trong vùng chờ", en.errors.duplicateQueueItem],
    ["Chỉ có thể xoá item đang chờ", en.errors.cannotRemove],
    ["Không thể mở thư mục: x", en.errors.cannotOpenFolder],
    ["Khong the khoi dong yt-dlp", en.errors.cannotStartYtdlp],
    ["Download đã bị huỷ.", en.errors.downloadCancelled],
    ["yt-dlp kết thúc với mã lỗi 1", en.errors.ytdlpExitCode],
    ["Không tìm thấy file sau khi tải", en.errors.fileNotFound],
    ["Video này là private", en.errors.videoPrivate],
    ["Link khong hop le", en.errors.invalidUrl],
    ["Video yêu cầu xác minh tuổi", en.errors.ageRestricted],
    ["Không thể lấy thông tin video: timeout", en.errors.cannotFetchInfo],
    ["Không thể gọi GitHub API: 403", en.errors.githubApi],
    ["Cap nhat that bai", en.errors.updateFailed],
  ])("maps %j", (error, expected) => {
    expect(mapBackendError(error, tEn)).toBe(expected);
  });

  it("takes the earlier row when a text holds two patterns", () => {
    const text = "Link không hợp lệ; Video không khả dụng";
    expect(mapBackendError(text, tEn)).toBe(en.errors.videoUnavailable);
  });

  it("does not take U+1EE7 for U+1EF7: the text falls through to the unknown error", () => {
    const text = "Download đã bị h\u1ee7y";
    expect(mapBackendError(text, tEn)).toBe(`Error: ${iso(text)}`);
    expect(mapBackendError("Download đã bị hu\u1ef7", tEn)).toBe(en.errors.downloadCancelled);
  });

  it("shows an unknown text whole after the word Error", () => {
    const text = "Cannot write config: Permission denied (os error 13)";
    expect(mapBackendError(text, tEn)).toBe(`Error: ${iso(text)}`);
    expect(mapBackendError(text, tVi)).toBe(`Lỗi: ${iso(text)}`);
  });

  it.each([undefined, null])("gives the unknown error with a fixed detail for %s", (value) => {
    expect(mapBackendError(value, tEn)).toBe(`Error: ${iso("Lỗi không xác định")}`);
  });

  it("converts a non-text failure to text", () => {
    expect(mapBackendError(42, tEn)).toBe(`Error: ${iso("42")}`);
  });

  it("holds the 34 rows in precomposed form, each key twice in a row", () => {
    expect(backendErrorPatterns).toHaveLength(34);
    for (let i = 0; i < 34; i += 2) expect(backendErrorPatterns[i][1]).toBe(backendErrorPatterns[i + 1][1]);
    for (const [pattern] of backendErrorPatterns) expect(pattern).toBe(pattern.normalize("NFC"));
  });
});

describe("texts", () => {
  const keys = (texts) => Object.entries(texts).flatMap(([g, m]) => Object.keys(m).map((k) => `${g}.${k}`));
  it("hold the same keys in both languages", () => {
    expect(keys(vi).sort()).toEqual(keys(en).sort());
  });
  it("end the save error in a blank", () => {
    expect(en.settings.saveError).toBe("Save error: ");
    expect(vi.settings.saveError).toBe("Lỗi lưu cài đặt: ");
  });
});
