import { useTranslation } from "react-i18next";
import { CloseIcon } from "./Icons.jsx";

// A click on the dimmed layer closes the dialog; a click inside the box does not.
export default function AboutDialog({ version, onClose }) {
  const { t } = useTranslation();
  return (
    <div
      className="fixed inset-0 z-50 flex items-center justify-center bg-black/60 px-4 backdrop-blur-sm"
      data-testid="about-layer"
      onClick={onClose}
    >
      <div
        className="w-full max-w-sm rounded-3xl border border-slate-800 bg-slate-900/90 p-8 shadow-2xl shadow-black/30"
        role="dialog"
        aria-label={t("about.title")}
        onClick={(e) => e.stopPropagation()}
      >
        <div className="flex justify-end">
          <button type="button" className="rounded-full p-1 text-slate-500 hover:text-white" onClick={onClose} aria-label="×">
            <CloseIcon className="h-5 w-5" />
          </button>
        </div>
        <div className="text-center">
          <img src="/logo.png" alt="QORVA-Pelmo" className="mx-auto h-24 w-24 rounded-3xl object-cover" />
          <h2 className="mt-5 text-xl font-bold text-white">{t("about.appName")}</h2>
          <p className="mt-3 text-sm leading-relaxed text-slate-400">{t("about.description")}</p>
          <p className="mt-4 text-xs text-slate-500">{t("about.version", { version })}</p>
        </div>
      </div>
    </div>
  );
}
