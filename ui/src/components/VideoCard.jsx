import { useTranslation } from "react-i18next";
import Card from "./Card.jsx";
import Isolated, { IsolatedPieces } from "./Isolated.jsx";
import { confinedText } from "../lib/bidi.js";
import { FORMATS, QUALITIES, formatDuration, isAudioFormat } from "../lib/queue.js";

const SELECT =
  "rounded-full border border-slate-700 bg-slate-950 px-4 py-2 text-sm text-slate-200 outline-none focus:border-red-500";
const LABEL = "mb-1 block text-xs font-medium text-slate-400";

export default function VideoCard({ video, format, quality, onFormat, onQuality, onAdd, actionMessage }) {
  const { t } = useTranslation();
  const audio = isAudioFormat(format);
  return (
    <Card data-testid="video-card">
      <div className="flex gap-4">
        {video.thumbnail ? (
          <img src={video.thumbnail} alt={confinedText(video.title)} className="h-28 w-48 shrink-0 rounded-xl object-cover" />
        ) : null}
        <div className="min-w-0">
          <h3 className="text-lg font-semibold text-white line-clamp-2">
            <Isolated text={video.title} />
          </h3>
          <p className="mt-1 text-sm text-slate-400">
            <Isolated text={video.channel} />
          </p>
          <p className="mt-1 text-sm text-slate-500">{formatDuration(video.duration)}</p>
        </div>
      </div>
      <div className="mt-4 flex flex-wrap items-end gap-3">
        <div>
          <label className={LABEL} htmlFor="video-format">
            {t("home.format")}
          </label>
          <select id="video-format" className={SELECT} value={format} onChange={(e) => onFormat(e.target.value)}>
            {FORMATS.map((value) => (
              <option key={value} value={value}>
                {value.toUpperCase()}
              </option>
            ))}
          </select>
        </div>
        <div>
          <label className={LABEL} htmlFor="video-quality">
            {t("home.quality")}
          </label>
          <select
            id="video-quality"
            className={`${SELECT} disabled:cursor-not-allowed disabled:opacity-50`}
            value={audio ? "best" : quality}
            disabled={audio}
            onChange={(e) => onQuality(e.target.value)}
          >
            {audio ? (
              <option value="best">{t("home.qualityAutoAudio")}</option>
            ) : (
              QUALITIES.map((value) => (
                <option key={value} value={value}>
                  {t(`quality.${value}`, { defaultValue: value })}
                </option>
              ))
            )}
          </select>
          {audio ? <p className="mt-1 text-xs text-slate-500">{t("home.qualityVideoOnlyHint")}</p> : null}
        </div>
        <button
          type="button"
          className="rounded-full bg-emerald-600 px-6 py-2 font-semibold text-white transition hover:bg-emerald-500"
          onClick={onAdd}
        >
          {t("home.addToQueue")}
        </button>
      </div>
      {actionMessage ? (
        <p className="mt-3 text-sm text-amber-400" data-testid="action-message">
          <IsolatedPieces text={actionMessage} />
        </p>
      ) : null}
    </Card>
  );
}
