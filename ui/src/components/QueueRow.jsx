import { memo } from "react";
import { useTranslation } from "react-i18next";
import { badgeClassesFor, formatDuration, removableStatuses } from "../lib/queue.js";
import { CloseIcon } from "./Icons.jsx";
import Isolated from "./Isolated.jsx";

// Memoised: a progress event replaces only the row it names, so the other rows skip rendering.
function QueueRow({ item, onRemove, onOpenFolder }) {
  const { t } = useTranslation();
  const video = item.video ?? {};
  const progress = Number(item.progress ?? 0);
  const width = Math.min(100, Math.max(0, progress));
  return (
    <li
      className="flex items-center gap-3 rounded-xl border border-slate-800 bg-slate-950/70 px-3 py-2.5"
      data-testid="queue-row"
    >
      {video.thumbnail ? <img src={video.thumbnail} alt="" className="h-10 w-16 shrink-0 rounded object-cover" /> : null}
      <div className="min-w-0 flex-1">
        <p className="truncate text-sm font-medium text-slate-200">
          <Isolated text={video.title} />
        </p>
        <p className="text-xs text-slate-500">
          <Isolated text={video.channel} /> - {formatDuration(video.duration)}
        </p>
        {item.status === "downloading" ? (
          <div className="mt-1.5 flex items-center gap-3 text-xs" data-testid="progress-line">
            <div className="h-1.5 w-32 overflow-hidden rounded-full bg-slate-800">
              <div className="h-full rounded-full bg-blue-500 transition-all" style={{ width: `${width}%` }} />
            </div>
            <span className="text-slate-400">{progress.toFixed(1)}%</span>
            {item.speed ? (
              <span className="text-slate-500">
                <Isolated text={item.speed} />
              </span>
            ) : null}
            {item.eta ? (
              <span className="text-slate-500">
                ETA <Isolated text={item.eta} />
              </span>
            ) : null}
          </div>
        ) : null}
        {item.status === "error" && item.error_message ? (
          <p className="mt-1 text-xs text-red-400">
            <Isolated text={item.error_message} />
          </p>
        ) : null}
      </div>
      <span className="rounded-full bg-slate-800 px-3 py-0.5 text-xs text-slate-400">
        {String(item.format ?? "").toUpperCase()} {item.quality}
      </span>
      <span className={`rounded-full px-3 py-0.5 text-xs font-medium ${badgeClassesFor(item.status)}`}>
        {t(`status.${item.status}`, { defaultValue: item.status })}
      </span>
      {item.status === "done" && item.output_path ? (
        <button
          type="button"
          className="rounded-full border border-emerald-700 px-3 py-0.5 text-xs font-medium text-emerald-400 transition hover:bg-emerald-500/20"
          title={t("home.openFolder")}
          onClick={() => onOpenFolder(item.output_path)}
        >
          {t("home.openFolder")}
        </button>
      ) : null}
      {removableStatuses.includes(item.status) ? (
        <button
          type="button"
          className="rounded-full p-1.5 text-slate-500 transition hover:bg-red-500/20 hover:text-red-400"
          title={t("home.removeFromQueue")}
          aria-label={t("home.removeFromQueue")}
          onClick={() => onRemove(item.id)}
        >
          <CloseIcon className="h-4 w-4" />
        </button>
      ) : null}
    </li>
  );
}

export default memo(QueueRow);
