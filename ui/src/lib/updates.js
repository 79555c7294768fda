// Messages of the settings panel's update section.
import { isolate } from "./bidi.js";
import { errorText } from "./errors.js";

// Both checks settled (Promise.allSettled results, yt-dlp first): the new infos and the message.
export function checkOutcome(ytdlpResult, appResult, t) {
  const pieces = [];
  let ytdlpInfo = null;
  let appInfo = null;
  if (ytdlpResult.status === "fulfilled") {
    ytdlpInfo = ytdlpResult.value;
    if (ytdlpInfo?.update_available) pieces.push(t("update.toolAvailable"));
  } else {
    pieces.push(t("update.toolCheckFailed", { error: isolate(errorText(ytdlpResult.reason)) }));
  }
  if (appResult.status === "fulfilled") {
    appInfo = appResult.value;
    if (appInfo?.update_available) pieces.push(t("update.appAvailable"));
    else if (appInfo?.message) pieces.push(isolate(appInfo.message));
  } else {
    pieces.push(t("update.appCheckFailed", { error: isolate(errorText(appResult.reason)) }));
  }
  return { ytdlpInfo, appInfo, message: joinPieces(pieces, t) };
}

export function joinPieces(pieces, t) {
  return pieces.length ? pieces.join(" ") : t("update.allUpToDate");
}

export function offersUpdate(ytdlpInfo, appInfo) {
  return Boolean(ytdlpInfo?.update_available || appInfo?.update_available);
}

// yt-dlp first, then the application; the first failure stops the rest.
export async function runUpdates(ytdlpInfo, appInfo, invoke, t) {
  const pieces = [];
  try {
    if (ytdlpInfo?.update_available) {
      await invoke("update_ytdlp", {});
      pieces.push(t("update.toolUpdated"));
    }
    if (appInfo?.update_available) {
      const version = await invoke("install_app_update", {});
      pieces.push(t("update.appInstalled", { version: isolate(version) }));
    }
  } catch (error) {
    return { ok: false, message: t("update.failed", { error: isolate(errorText(error)) }) };
  }
  return { ok: true, message: joinPieces(pieces, t) };
}
