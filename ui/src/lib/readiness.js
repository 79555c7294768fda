// The footer's readiness pill: which tools are missing, in a fixed order.
export function missingTools(toolStatus) {
  const missing = [];
  if (!toolStatus?.yt_dlp_ready) missing.push("yt-dlp");
  if (!toolStatus?.ffmpeg_ready) missing.push("ffmpeg");
  return missing;
}

export function readiness(toolStatus, t) {
  const missing = missingTools(toolStatus);
  return missing.length === 0
    ? { ready: true, text: t("home.ready") }
    : { ready: false, text: t("home.notReadyDetailed", { tools: missing.join(", ") }) };
}
