import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { invoke } from "../bridge.js";
import { mapBackendError } from "../lib/errors.js";
import { hasDownloading, isAlreadyQueued, isAudioFormat } from "../lib/queue.js";
import { useQueue } from "../lib/useQueue.js";
import Card from "./Card.jsx";
import { IsolatedPieces } from "./Isolated.jsx";
import QueueCard from "./QueueCard.jsx";
import QueueLog from "./QueueLog.jsx";
import TextInput from "./TextInput.jsx";
import VideoCard from "./VideoCard.jsx";

const ignore = () => {};

export default function HomePage({ settings }) {
  const { t } = useTranslation();
  const [linkText, setLinkText] = useState("");
  const [analysing, setAnalysing] = useState(false);
  const [analyseMessage, setAnalyseMessage] = useState("");
  const [video, setVideo] = useState(null);
  const [format, setFormat] = useState("mp4");
  const [quality, setQuality] = useState("best");
  const [actionMessage, setActionMessage] = useState("");
  const [logOpen, setLogOpen] = useState(false);
  const preselected = useRef(false);

  // Only the first settings record preselects; later saves leave the choices alone.
  useEffect(() => {
    if (!settings || preselected.current) return;
    preselected.current = true;
    setFormat(settings.default_format);
    setQuality(settings.default_quality);
  }, [settings]);

  const { queue, setQueue, busyFlag } = useQueue();

  const trimmed = linkText.trim();

  const analyse = async (event) => {
    event.preventDefault();
    if (!trimmed || analysing) return;
    setAnalysing(true);
    setVideo(null);
    setAnalyseMessage("");
    setActionMessage("");
    try {
      const info = await invoke("analyze_video", { url: trimmed });
      const list = await invoke("get_queue");
      setQueue(list);
      if (isAlreadyQueued(info, list)) setAnalyseMessage(t("errors.duplicateQueueItem"));
      else setVideo(info);
    } catch (error) {
      setAnalyseMessage(mapBackendError(error, t));
    } finally {
      setAnalysing(false);
    }
  };

  const editLink = (value) => {
    setLinkText(value);
    setVideo(null);
    setAnalyseMessage("");
    setActionMessage("");
  };

  const chooseFormat = (value) => {
    setFormat(value);
    if (isAudioFormat(value)) setQuality("best");
  };

  const add = async () => {
    if (!video) return;
    try {
      await invoke("add_to_queue", { video, format, quality });
      setVideo(null);
      setLinkText("");
      setActionMessage("");
    } catch (error) {
      setActionMessage(mapBackendError(error, t));
    }
  };

  const start = () => invoke("start_queue").catch((error) => setActionMessage(mapBackendError(error, t)));

  const cancel = useCallback(() => invoke("cancel_download").catch(ignore), []);
  const remove = useCallback((id) => invoke("remove_from_queue", { id }).catch(ignore), []);
  const openFolder = useCallback((path) => invoke("open_file_location", { path }).catch(ignore), []);

  const busy = busyFlag || hasDownloading(queue);

  return (
    <div className="space-y-4">
      <Card padding="p-4">
        <form className="flex gap-3" onSubmit={analyse}>
          <TextInput
            className="flex-1 rounded-full border border-slate-700 bg-slate-950 px-5 py-3 text-slate-200 outline-none transition focus:border-red-500"
            placeholder={t("home.urlPlaceholder")}
            value={linkText}
            onChange={(e) => editLink(e.target.value)}
          />
          <button
            type="submit"
            className="rounded-full bg-red-500 px-8 py-3 font-semibold text-white transition hover:bg-red-400 disabled:cursor-not-allowed disabled:opacity-50"
            disabled={analysing || !trimmed}
          >
            {analysing ? t("home.analyzing") : t("home.analyze")}
          </button>
        </form>
        {analysing ? <p className="mt-4 text-center text-sm text-slate-400">{t("home.loadingInfo")}</p> : null}
        {analyseMessage ? (
          <div className="mt-4 rounded-2xl border border-red-800/60 bg-red-950/40 p-3 text-sm text-red-300" role="alert">
            <IsolatedPieces text={analyseMessage} />
          </div>
        ) : null}
      </Card>

      {video ? (
        <VideoCard
          video={video}
          format={format}
          quality={quality}
          onFormat={chooseFormat}
          onQuality={setQuality}
          onAdd={add}
          actionMessage={actionMessage}
        />
      ) : actionMessage ? (
        <p className="mt-3 text-sm text-amber-400" data-testid="action-message">
          <IsolatedPieces text={actionMessage} />
        </p>
      ) : null}

      <QueueCard
        queue={queue}
        busy={busy}
        onStart={start}
        onCancel={cancel}
        onRemove={remove}
        onOpenFolder={openFolder}
      />

      {queue.length > 0 ? <QueueLog queue={queue} open={logOpen} onToggle={() => setLogOpen((v) => !v)} /> : null}
    </div>
  );
}
