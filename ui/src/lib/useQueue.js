import { useEffect, useState } from "react";
import { invoke, listen } from "../bridge.js";
import { hasDownloading, mergeProgress } from "./queue.js";

const ignore = () => {};

// The queue: read at mount and again on every "queue-updated", progress merged from
// "download-progress". `busyFlag` follows each full read and drops at a "done" stage.
export function useQueue() {
  const [queue, setQueue] = useState([]);
  const [busyFlag, setBusyFlag] = useState(false);

  useEffect(() => {
    const refresh = () =>
      invoke("get_queue").then((list) => {
        setQueue(list);
        setBusyFlag(hasDownloading(list));
      }, ignore);
    const onProgress = ({ payload }) => {
      if (!payload) return;
      setQueue((current) => mergeProgress(current, payload));
      if (payload.stage === "done") setBusyFlag(false);
    };
    refresh();
    const subscribe = (event, callback) => listen(event, callback).catch(() => null);
    const subscriptions = [subscribe("queue-updated", refresh), subscribe("download-progress", onProgress)];
    return () => {
      // A subscription that completes after the page is gone is released at once.
      for (const subscription of subscriptions) subscription.then((release) => release?.().catch(ignore));
    };
  }, []);

  return { queue, setQueue, busyFlag };
}
