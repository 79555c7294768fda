import { useTranslation } from "react-i18next";
import { IsolatedPieces } from "./Isolated.jsx";

export default function UpdateSection({ autoUpdate, onToggleAuto, onCheck, showUpdate, updating, onUpdate, message }) {
  const { t } = useTranslation();
  return (
    <div className="border-t border-slate-800 pt-6 pb-6">
      <h3 className="mb-4 text-xs font-semibold uppercase tracking-[0.3em] text-slate-400">{t("update.title")}</h3>
      <div className="flex items-center gap-3 pb-3">
        <button
          type="button"
          role="switch"
          aria-checked={autoUpdate}
          aria-label={t("settings.autoUpdate")}
          className={`relative h-6 w-11 rounded-full transition ${autoUpdate ? "bg-amber-500" : "bg-slate-700"}`}
          onClick={onToggleAuto}
        >
          <span className={`absolute top-0.5 h-5 w-5 rounded-full bg-white transition ${autoUpdate ? "left-5" : "left-0.5"}`} />
        </button>
        <span className="text-sm text-slate-300">{t("settings.autoUpdate")}</span>
      </div>
      <div className="flex flex-wrap items-center gap-3">
        <button
          type="button"
          className="rounded-full border border-slate-700 px-5 py-2 text-sm text-slate-300 transition hover:border-amber-500 hover:text-white"
          onClick={onCheck}
        >
          {t("update.check")}
        </button>
        {showUpdate ? (
          <button
            type="button"
            className="rounded-full bg-amber-500 px-5 py-2 text-sm font-semibold text-slate-950 transition hover:bg-amber-400 disabled:opacity-50"
            disabled={updating}
            onClick={onUpdate}
          >
            {updating ? t("update.updating") : t("update.update")}
          </button>
        ) : null}
        {message ? (
          <span className="text-sm text-amber-300" data-testid="update-message">
            <IsolatedPieces text={message} />
          </span>
        ) : null}
      </div>
    </div>
  );
}
