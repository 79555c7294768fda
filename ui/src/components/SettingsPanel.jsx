import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { invoke, pickFolder } from "../bridge.js";
import { mapBackendError } from "../lib/errors.js";
import { FORMATS, QUALITIES } from "../lib/queue.js";
import { checkOutcome, offersUpdate, runUpdates } from "../lib/updates.js";
import { IsolatedPieces } from "./Isolated.jsx";
import TextInput from "./TextInput.jsx";
import ToolsBox from "./ToolsBox.jsx";
import UpdateSection from "./UpdateSection.jsx";

const OUTLINE_BUTTON =
  "rounded-full border border-slate-700 px-5 py-2 text-sm text-slate-300 transition hover:border-slate-500 hover:text-white";
const LABEL = "mb-1.5 block text-sm font-medium text-slate-300";
const FIELD =
  "w-full rounded-xl border border-slate-700 bg-slate-950 px-4 py-2.5 text-sm text-slate-200 outline-none focus:border-amber-500";

function SelectField({ id, label, value, onChange, options }) {
  return (
    <div className="flex-1">
      <label className={LABEL} htmlFor={id}>
        {label}
      </label>
      <select id={id} className={FIELD} value={value} onChange={(e) => onChange(e.target.value)}>
        {options.map(([optionValue, text]) => (
          <option key={optionValue} value={optionValue}>
            {text}
          </option>
        ))}
      </select>
    </div>
  );
}

export default function SettingsPanel({ onBack, onSaved }) {
  const { t } = useTranslation();
  const [settings, setSettings] = useState(null);
  const [statusMessage, setStatusMessage] = useState("");
  const [loading, setLoading] = useState(true);
  const [ytdlpUpdateInfo, setYtdlpUpdateInfo] = useState(null);
  const [updateMessage, setUpdateMessage] = useState("");
  const [updating, setUpdating] = useState(false);
  const [appUpdateInfo, setAppUpdateInfo] = useState(null);
  const [toolStatus, setToolStatus] = useState(null);
  const [refreshingTools, setRefreshingTools] = useState(false);
  const [installingTool, setInstallingTool] = useState(null);

  useEffect(() => {
    invoke("get_settings").then(
      (answer) => {
        setSettings(answer);
        setLoading(false);
      },
      () => setLoading(false),
    );
    invoke("get_tool_status").then(setToolStatus, () => {});
  }, []);

  const edit = (field, value) => setSettings((current) => ({ ...current, [field]: value }));

  const browse = async () => {
    try {
      const path = await pickFolder(t("settings.selectFolder"));
      if (typeof path === "string" && path !== "") edit("download_dir", path);
    } catch {
      // A failed picker changes nothing.
    }
  };

  const save = async () => {
    try {
      setSettings(await invoke("save_settings", { settings }));
      setStatusMessage(t("settings.saved"));
      onSaved();
    } catch (error) {
      setStatusMessage(t("settings.saveError") + mapBackendError(error, t));
    }
  };

  const refreshTools = async () => {
    setRefreshingTools(true);
    try {
      setToolStatus(await invoke("refresh_tool_status"));
      setStatusMessage(t("settings.toolsRefreshed"));
    } catch (error) {
      setStatusMessage(mapBackendError(error, t));
    }
    setRefreshingTools(false);
  };

  const installTool = async (tool) => {
    setInstallingTool(tool);
    try {
      setToolStatus(await invoke("install_tool", { tool }));
      setStatusMessage(t("settings.toolInstalled", { tool }));
    } catch (error) {
      setStatusMessage(mapBackendError(error, t));
    }
    setInstallingTool(null);
  };

  const checkUpdates = async () => {
    setUpdateMessage(t("update.checking"));
    const [ytdlp, app] = await Promise.allSettled([invoke("check_ytdlp_update"), invoke("check_app_update")]);
    const outcome = checkOutcome(ytdlp, app, t);
    setYtdlpUpdateInfo(outcome.ytdlpInfo);
    setAppUpdateInfo(outcome.appInfo);
    setUpdateMessage(outcome.message);
  };

  const update = async () => {
    setUpdating(true);
    setUpdateMessage(t("update.updating"));
    const outcome = await runUpdates(ytdlpUpdateInfo, appUpdateInfo, invoke, t);
    setUpdateMessage(outcome.message);
    if (outcome.ok) {
      setYtdlpUpdateInfo(null);
      setAppUpdateInfo(null);
    }
    setUpdating(false);
  };

  const backButton = (
    <button type="button" className={OUTLINE_BUTTON} onClick={onBack}>
      {t("settings.back")}
    </button>
  );

  if (loading) {
    return (
      <div className="rounded-3xl border border-slate-800 bg-slate-900/80 p-8 text-center text-slate-400">
        {t("settings.loading")}
      </div>
    );
  }
  if (!settings) {
    return (
      <div className="rounded-3xl border border-slate-800 bg-slate-900/80 p-8 text-center text-red-400">
        <p>{t("settings.loadError")}</p>
        <div className="mt-6">{backButton}</div>
      </div>
    );
  }

  const saveFailed = statusMessage.includes(t("settings.saveError").trimEnd());

  return (
    <div className="rounded-3xl border border-slate-800 bg-slate-900/80 p-8 shadow-2xl shadow-black/30" data-testid="settings-form">
      <div className="mb-6 flex items-center justify-between">
        <h2 className="text-sm font-medium uppercase tracking-[0.35em] text-amber-400">{t("settings.title")}</h2>
        {backButton}
      </div>

      <div className="space-y-6 pb-6">
        <div>
          <label className={LABEL} htmlFor="settings-dir">
            {t("settings.downloadDir")}
          </label>
          <div className="flex gap-2">
            <input
              id="settings-dir"
              type="text"
              readOnly
              value={settings.download_dir ?? ""}
              className="flex-1 rounded-xl border border-slate-700 bg-slate-950 px-4 py-2.5 text-sm text-slate-200 outline-none focus:border-amber-500"
            />
            <button
              type="button"
              className="rounded-xl bg-amber-600 px-4 py-2.5 text-sm font-semibold text-white transition hover:bg-amber-500"
              onClick={browse}
            >
              {t("settings.browse")}
            </button>
          </div>
        </div>

        <div className="mb-6 flex items-center justify-between gap-4">
          <SelectField
            id="settings-format"
            label={t("settings.defaultFormat")}
            value={settings.default_format}
            onChange={(value) => edit("default_format", value)}
            options={FORMATS.map((value) => [value, t(`format.${value}`)])}
          />
          <SelectField
            id="settings-quality"
            label={t("settings.defaultQuality")}
            value={settings.default_quality}
            onChange={(value) => edit("default_quality", value)}
            options={QUALITIES.map((value) => [value, value === "best" ? t("quality.best") : value])}
          />
        </div>

        <div>
          <label className={LABEL} htmlFor="settings-template">
            {t("settings.filenameTemplate")}
          </label>
          <TextInput
            id="settings-template"
            className={FIELD}
            value={settings.filename_template ?? ""}
            onChange={(e) => edit("filename_template", e.target.value)}
          />
          <p className="mt-1 text-xs text-slate-500">{t("settings.filenameHint")}</p>
        </div>

        <ToolsBox
          toolStatus={toolStatus}
          refreshing={refreshingTools}
          installingTool={installingTool}
          onRefresh={refreshTools}
          onInstall={installTool}
        />
      </div>

      <UpdateSection
        autoUpdate={Boolean(settings.auto_update_ytdlp)}
        onToggleAuto={() => edit("auto_update_ytdlp", !settings.auto_update_ytdlp)}
        onCheck={checkUpdates}
        showUpdate={offersUpdate(ytdlpUpdateInfo, appUpdateInfo)}
        updating={updating}
        onUpdate={update}
        message={updateMessage}
      />

      <div className="flex items-center justify-between gap-4 border-t border-slate-800 pt-4">
        <div className="flex flex-wrap items-center gap-3">
          <button type="button" className={OUTLINE_BUTTON} onClick={() => invoke("open_logs_folder").catch(() => {})}>
            {t("settings.openLogs")}
          </button>
        </div>
        <div className="flex items-center gap-4">
          <button
            type="button"
            className="rounded-full bg-amber-500 px-8 py-3 font-semibold text-slate-950 transition hover:bg-amber-400"
            onClick={save}
          >
            {t("settings.save")}
          </button>
          {statusMessage ? (
            <span className={`text-sm ${saveFailed ? "text-red-400" : "text-emerald-400"}`} data-testid="status-message">
              <IsolatedPieces text={statusMessage} />
            </span>
          ) : null}
        </div>
      </div>
    </div>
  );
}
