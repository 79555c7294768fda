// Pure rules of the home page's queue view.

export const FORMATS = ["mp4", "mp3", "m4a"];
export const AUDIO_FORMATS = ["mp3", "m4a"];
export const QUALITIES = ["best", "1080p", "720p", "480p"];

// An item in one of these states keeps its link from being queued again.
export const blockingStatuses = ["waiting", "downloading", "merging", "converting", "done"];
// Only these may be removed; the others belong to the running worker.
export const removableStatuses = ["waiting", "done", "error", "canceled"];

export const statusBadgeClasses = {
  waiting: "bg-amber-500/20 text-amber-400",
  downloading: "bg-blue-500/20 text-blue-400",
  merging: "bg-purple-500/20 text-purple-400",
  converting: "bg-purple-500/20 text-purple-400",
  done: "bg-emerald-500/20 text-emerald-400",
  error: "bg-red-500/20 text-red-400",
  canceled: "bg-slate-500/20 text-slate-400",
};
const OTHER_STATUS_CLASSES = "bg-slate-800 text-slate-400";

export function badgeClassesFor(status) {
  return Object.hasOwn(statusBadgeClasses, status) ? statusBadgeClasses[status] : OTHER_STATUS_CLASSES;
}

export function isAudioFormat(format) {
  return AUDIO_FORMATS.includes(format);
}

// Minutes and seconds, no hour field: 3725 gives 62:05.
export function formatDuration(seconds) {
  if (typeof seconds !== "number" || !Number.isFinite(seconds) || seconds === 0) return "--:--";
  const minutes = Math.floor(seconds / 60);
  const rest = Math.floor(seconds % 60);
  return `${minutes}:${String(rest).padStart(2, "0")}`;
}

export function normalizeVideoUrl(url) {
  return String(url ?? "").trim().replace(/\/+$/, "").toLowerCase();
}

function normalizeId(id) {
  return String(id ?? "").trim().toLowerCase();
}

export function isAlreadyQueued(video, queue) {
  const keyId = normalizeId(video.id);
  const keyUrl = normalizeVideoUrl(video.webpage_url);
  return queue.some(
    (item) =>
      blockingStatuses.includes(item.status) &&
      ((keyId !== "" && keyId === normalizeId(item.video?.id)) || normalizeVideoUrl(item.video?.webpage_url) === keyUrl),
  );
}

const present = (value) => value !== undefined && value !== null;

// Live figures of one progress event laid over the rows it names; the status stays as last read.
export function mergeProgress(queue, event) {
  return queue.map((item) =>
    item.id === event.task_id
      ? {
          ...item,
          progress: present(event.percent) ? event.percent : item.progress,
          speed: present(event.speed) ? event.speed : item.speed,
          eta: present(event.eta) ? event.eta : item.eta,
          stage: event.stage,
        }
      : item,
  );
}

export function hasDownloading(queue) {
  return queue.some((item) => item.status === "downloading");
}

export function countWaiting(queue) {
  return queue.filter((item) => item.status === "waiting").length;
}
