import { isolate } from "./bidi.js";

// Turns the error text of a failed back-end call into a message in the current language.
// Each message has a pattern with diacritics and one without, since the back end's texts come in
// both forms and lower-casing never maps one onto the other. Order matters: the first match wins.
export const backendErrorPatterns = [
  ["yt-dlp chưa sẵn sàng", "errors.ytdlpNotReady"],
  ["yt-dlp chua san sang", "errors.ytdlpNotReady"],
  ["ffmpeg chưa sẵn sàng", "errors.ffmpegNotReady"],
  ["ffmpeg chua san sang", "errors.ffmpegNotReady"],
  ["Không có item", "errors.queueEmpty"],
  ["Khong co item", "errors.queueEmpty"],
  ["Link này đã có", "errors.duplicateQueueItem"],
  ["Link nay da co", "errors.duplicateQueueItem"],
  ["Chỉ có thể xoá", "errors.cannotRemove"],
  ["Chi co the xoa", "errors.cannotRemove"],
  ["Không thể mở thư mục", "errors.cannotOpenFolder"],
  ["Khong the mo thu muc", "errors.cannotOpenFolder"],
  ["Không thể khởi động yt-dlp", "errors.cannotStartYtdlp"],
  ["Khong the khoi dong", "errors.cannotStartYtdlp"],
  ["Download đã bị huỷ", "errors.downloadCancelled"],
  ["Download da bi huy", "errors.downloadCancelled"],
  ["yt-dlp kết thúc với mã lỗi", "errors.ytdlpExitCode"],
  ["yt-dlp ket thuc", "errors.ytdlpExitCode"],
  ["Không tìm thấy file", "errors.fileNotFound"],
  ["Khong tim thay file", "errors.fileNotFound"],
  ["Video này là private", "errors.videoPrivate"],
  ["Video nay la private", "errors.videoPrivate"],
  ["Video không khả dụng", "errors.videoUnavailable"],
  ["Video khong kha dung", "errors.videoUnavailable"],
  ["Link không hợp lệ", "errors.invalidUrl"],
  ["Link khong hop le", "errors.invalidUrl"],
  ["Video yêu cầu xác minh tuổi", "errors.ageRestricted"],
  ["Video yeu cau", "errors.ageRestricted"],
  ["Không thể lấy thông tin video", "errors.cannotFetchInfo"],
  ["Khong the lay thong tin", "errors.cannotFetchInfo"],
  ["Không thể gọi GitHub API", "errors.githubApi"],
  ["Khong the goi GitHub", "errors.githubApi"],
  ["Cập nhật thất bại", "errors.updateFailed"],
  ["Cap nhat that bai", "errors.updateFailed"],
];

export const UNKNOWN_ERROR_DETAIL = "Lỗi không xác định";

// The failure as text; an absent value has a text of its own.
export function errorText(error) {
  return error === undefined || error === null ? UNKNOWN_ERROR_DETAIL : String(error);
}

export function mapBackendError(error, t) {
  const detail = errorText(error);
  const haystack = detail.toLowerCase();
  const row = backendErrorPatterns.find(([pattern]) => haystack.includes(pattern.toLowerCase()));
  return t(row ? row[1] : "errors.unknown", { detail: isolate(detail) });
}
