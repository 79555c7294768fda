import { useTranslation } from "react-i18next";
import { TOOLTIP_LENGTH, isolate } from "../lib/bidi.js";
import Card from "./Card.jsx";
import Isolated from "./Isolated.jsx";

const STATUS_TEXT = { error: "text-red-300", done: "text-emerald-300" };

// Lists the queue, one line per item; it carries no output of yt-dlp.
export default function QueueLog({ queue, open, onToggle }) {
  const { t } = useTranslation();
  return (
    <Card data-testid="log-card">
      <div className="flex items-center justify-between gap-3">
        <h2 className="text-sm font-semibold uppercase tracking-[0.3em] text-slate-400">{t("home.queueLogTitle")}</h2>
        <button
          type="button"
          className="rounded-full border border-slate-700 px-3 py-1 text-xs text-slate-400 transition hover:border-slate-500 hover:text-white"
          onClick={onToggle}
        >
          {open ? t("home.hideQueueLog") : t("home.showQueueLog")}
        </button>
      </div>
      {open ? (
        <div className="mt-4 max-h-56 space-y-1 overflow-auto rounded-2xl bg-black/30 p-4 text-xs leading-5 text-slate-300">
          {queue.map((item) => {
            const status = t(`status.${item.status}`, { defaultValue: item.status });
            const url = item.video?.webpage_url ?? "";
            const title = item.video?.title ?? "";
            return (
              <p key={item.id} className="truncate" title={`${isolate(url, TOOLTIP_LENGTH)} : ${isolate(title, TOOLTIP_LENGTH)} : ${status}`}>
                <span className="text-slate-500">
                  <Isolated text={url} />
                </span>
                <span className="text-slate-600"> : </span>
                <span className="text-slate-200">
                  <Isolated text={title} />
                </span>
                <span className="text-slate-600"> : </span>
                <span className={Object.hasOwn(STATUS_TEXT, item.status) ? STATUS_TEXT[item.status] : "text-amber-300"}>{status}</span>
              </p>
            );
          })}
        </div>
      ) : null}
    </Card>
  );
}
