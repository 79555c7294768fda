import { useCallback, useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { getVersion, invoke } from "../bridge.js";
import { readiness } from "../lib/readiness.js";
import AboutDialog from "./AboutDialog.jsx";
import HomePage from "./HomePage.jsx";
import { GearIcon, InfoCircleIcon } from "./Icons.jsx";
import SettingsPanel from "./SettingsPanel.jsx";

const LANGUAGES = [
  ["vi", "VI"],
  ["en", "EN"],
];

export default function AppShell() {
  const { t, i18n } = useTranslation();
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [aboutOpen, setAboutOpen] = useState(false);
  const [appVersion, setAppVersion] = useState("0.1.0");
  const [toolStatus, setToolStatus] = useState(null);
  const [settings, setSettings] = useState(null);

  // Three independent start requests; a failure leaves the start value.
  useEffect(() => {
    invoke("get_tool_status").then(setToolStatus, () => {});
    invoke("get_settings").then(setSettings, () => {});
    getVersion().then(setAppVersion, () => {});
  }, []);

  const onSaved = useCallback(async () => {
    try {
      setSettings(await invoke("get_settings"));
      setToolStatus(await invoke("refresh_tool_status"));
    } catch {
      // The footer and the home page keep what they had.
    }
  }, []);

  const pill = readiness(toolStatus, t);
  const language = i18n.resolvedLanguage ?? i18n.language;

  return (
    <main className="flex min-h-screen flex-col bg-slate-950 text-slate-100">
      <header className="mx-auto flex w-full max-w-5xl items-center gap-3 px-4 py-3">
        <div className="flex items-center gap-3">
          <img src="/logo.png" alt="QORVA-Pelmo" className="h-8 w-8 rounded-xl object-cover" />
          <span className="text-base font-semibold text-white">QORVA-Pelmo</span>
        </div>
        <div className="ml-auto flex items-center gap-1">
          {LANGUAGES.map(([code, label]) => (
            <button
              key={code}
              type="button"
              className={`rounded-full px-2.5 py-1 text-xs font-medium transition ${
                language === code ? "bg-slate-700 text-white" : "text-slate-500 hover:text-slate-300"
              }`}
              aria-pressed={language === code}
              onClick={() => i18n.changeLanguage(code)}
            >
              {label}
            </button>
          ))}
          <button
            type="button"
            className="rounded-full p-1.5 text-slate-400 transition hover:bg-slate-800 hover:text-white"
            title={t("about.title")}
            aria-label={t("about.title")}
            onClick={() => setAboutOpen(true)}
          >
            <InfoCircleIcon className="h-5 w-5" />
          </button>
          <button
            type="button"
            className="ml-1 rounded-full p-1.5 text-slate-400 transition hover:bg-slate-800 hover:text-white"
            title={t("nav.settings")}
            aria-label={t("nav.settings")}
            onClick={() => setSettingsOpen(true)}
          >
            <GearIcon className="h-5 w-5" />
          </button>
        </div>
      </header>

      <section className="mx-auto flex w-full max-w-5xl flex-1 flex-col px-4 pb-4">
        <HomePage settings={settings} />
      </section>

      <footer className="mx-auto w-full max-w-5xl border-t border-slate-800 px-4 py-2.5">
        <div className="flex items-center gap-4 text-xs">
          <span className="text-slate-500">QORVA-Pelmo - Youtube Video Downloader</span>
          <span
            data-testid="readiness"
            className={`flex items-center gap-1.5 rounded-full px-2.5 py-0.5 ${
              pill.ready ? "bg-emerald-500/15 text-emerald-400" : "bg-red-500/15 text-red-400"
            }`}
          >
            <span className={`h-1.5 w-1.5 rounded-full ${pill.ready ? "bg-emerald-400" : "bg-red-400"}`} />
            {pill.text}
          </span>
          {toolStatus?.platform ? (
            <span className="text-slate-600">{t("home.platform", { platform: toolStatus.platform })}</span>
          ) : null}
        </div>
      </footer>

      {settingsOpen ? (
        // Only the panel's Back button closes this layer.
        <div
          className="fixed inset-0 z-50 flex items-start justify-center overflow-y-auto bg-black/60 px-4 py-12 backdrop-blur-sm"
          data-testid="settings-layer"
        >
          <div className="w-full max-w-2xl">
            <SettingsPanel onBack={() => setSettingsOpen(false)} onSaved={onSaved} />
          </div>
        </div>
      ) : null}

      {aboutOpen ? <AboutDialog version={appVersion} onClose={() => setAboutOpen(false)} /> : null}
    </main>
  );
}
