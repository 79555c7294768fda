import { useTranslation } from "react-i18next";
import { countWaiting } from "../lib/queue.js";
import Card from "./Card.jsx";
import QueueRow from "./QueueRow.jsx";

export default function QueueCard({ queue, busy, onStart, onCancel, onRemove, onOpenFolder }) {
  const { t } = useTranslation();
  return (
    <Card data-testid="queue-card">
      <div className="flex items-center justify-between gap-3">
        <h2 className="text-sm font-semibold uppercase tracking-[0.3em] text-slate-400">
          {t("home.queueTitle")} ({queue.length})
        </h2>
        <div className="flex items-center gap-2">
          {busy ? (
            <button
              type="button"
              className="rounded-full bg-amber-600 px-6 py-2 text-sm font-semibold text-white transition hover:bg-amber-500"
              onClick={onCancel}
            >
              {t("home.cancelDownload")}
            </button>
          ) : null}
          <button
            type="button"
            className="rounded-full bg-red-500 px-6 py-2 text-sm font-semibold text-white transition hover:bg-red-400 disabled:cursor-not-allowed disabled:opacity-50"
            disabled={busy || countWaiting(queue) === 0}
            onClick={onStart}
          >
            {busy ? t("home.processing") : t("home.startQueue")}
          </button>
        </div>
      </div>
      {queue.length === 0 ? (
        <p className="mt-5 text-center text-sm text-slate-500">{t("home.emptyQueue")}</p>
      ) : (
        <ul className="mt-3 space-y-2">
          {queue.map((item) => (
            <QueueRow key={item.id} item={item} onRemove={onRemove} onOpenFolder={onOpenFolder} />
          ))}
        </ul>
      )}
    </Card>
  );
}
