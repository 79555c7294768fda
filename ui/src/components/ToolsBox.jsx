import { useTranslation } from "react-i18next";
import { isolate } from "../lib/bidi.js";
import Card from "./Card.jsx";
import { IsolatedPieces } from "./Isolated.jsx";

const TOOLS = [
  { key: "yt-dlp", prefix: "yt_dlp" },
  { key: "ffmpeg", prefix: "ffmpeg" },
];

function ToolCard({ name, ready, version, path, error, installing, onInstall }) {
  const { t } = useTranslation();
  return (
    <Card padding="p-4" floating={false} data-testid={`tool-${name}`}>
      <div className="mb-2 flex items-center justify-between gap-3">
        <span className="text-sm font-semibold text-white">{name}</span>
        <span
          className={`rounded-full px-2.5 py-0.5 text-xs ${
            ready ? "bg-emerald-500/15 text-emerald-400" : "bg-red-500/15 text-red-400"
          }`}
        >
          {ready ? t("home.ready") : t("home.notReady")}
        </span>
      </div>
      <p className="text-xs text-slate-400">
        <IsolatedPieces text={t("settings.toolVersion", { version: version ? isolate(version) : "-" })} />
      </p>
      <p className="mt-1 break-all text-xs text-slate-500">
        <IsolatedPieces text={t("settings.toolPath", { path: path ? isolate(path) : "-" })} />
      </p>
      {ready ? null : (
        <div className="mt-3">
          <button
            type="button"
            className="rounded-full bg-amber-500 px-4 py-2 text-xs font-semibold text-slate-950 transition hover:bg-amber-400 disabled:opacity-50"
            disabled={installing}
            onClick={onInstall}
          >
            {installing ? t("settings.installingTool", { tool: name }) : t("settings.installTool", { tool: name })}
          </button>
        </div>
      )}
      {error ? (
        <p className="mt-2 break-words text-xs text-amber-300">
          <IsolatedPieces text={t("settings.toolIssue", { error: isolate(error) })} />
        </p>
      ) : null}
    </Card>
  );
}

export default function ToolsBox({ toolStatus, refreshing, installingTool, onRefresh, onInstall }) {
  const { t } = useTranslation();
  return (
    <div className="rounded-2xl border border-slate-800 bg-slate-950/70 p-4">
      <div className="mb-3 flex items-center justify-between gap-3">
        <div>
          <h3 className="text-sm font-semibold text-slate-200">{t("settings.toolsTitle")}</h3>
          <p className="text-xs text-slate-500">
            {t("settings.toolsPlatform", { platform: toolStatus ? toolStatus.platform : "unknown" })}
          </p>
        </div>
        <button
          type="button"
          className="rounded-full border border-slate-700 px-4 py-2 text-xs text-slate-300 transition hover:border-amber-500 hover:text-white disabled:opacity-50"
          disabled={refreshing}
          onClick={onRefresh}
        >
          {refreshing ? t("settings.refreshingTools") : t("settings.refreshTools")}
        </button>
      </div>
      <div className="grid gap-3 md:grid-cols-2">
        {TOOLS.map(({ key, prefix }) => (
          <ToolCard
            key={key}
            name={key}
            ready={Boolean(toolStatus?.[`${prefix}_ready`])}
            version={toolStatus?.[`${prefix}_version`]}
            path={toolStatus?.[`${prefix}_path`]}
            error={toolStatus?.[`${prefix}_error`]}
            installing={installingTool === key}
            onInstall={() => onInstall(key)}
          />
        ))}
      </div>
    </div>
  );
}
