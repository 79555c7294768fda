// Shell scripts standing in for yt-dlp and ffmpeg in pelmo-host's resource folder. The host copies
// them into its tools folder, so they refer to their control folder by absolute path:
//   <control>/yt-dlp-broken  present: yt-dlp fails every call, --version included, with the file's
//                            content as its error text when it has any;
//   <control>/finish         present: a running download stops repeating its progress line and ends;
//   <control>/video-N.*      the probe document and the title of the Nth video it knows.
import { chmodSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";

export const YTDLP_VERSION = "2023.03.04";
export const FFMPEG_VERSION_LINE = "ffmpeg version 5.1-test Copyright (c) 2000-2026 the FFmpeg developers";

const quote = (text) => `'${String(text).replaceAll("'", `'\\''`)}'`;

function writeScript(file, text) {
  writeFileSync(file, text);
  chmodSync(file, 0o755);
}

// What yt-dlp --dump-json prints for a video: the fields the back end reads and a few it skips.
function dumpDocument(video) {
  return JSON.stringify({
    id: video.id,
    title: video.title,
    thumbnail: video.thumbnail,
    thumbnails: [{ url: video.thumbnail }],
    duration: video.duration,
    channel: video.channel,
    uploader: video.channel,
    webpage_url: video.webpage_url,
    description: video.description,
    extractor: "youtube",
    ext: "webm",
  });
}

// `videos`: the documents it knows, by the link it is given. Each document and title is a file in
// the control folder, so a title of megabytes stays out of the script.
export function writeFakeYtdlp(file, control, videos = []) {
  const broken = quote(join(control, "yt-dlp-broken"));
  const finish = quote(join(control, "finish"));
  mkdirSync(control, { recursive: true });
  const saved = videos.map((v, n) => {
    const [document, title] = [join(control, `video-${n}.json`), join(control, `video-${n}.title`)];
    writeFileSync(document, `${dumpDocument(v)}\n`);
    writeFileSync(title, v.title);
    return { link: quote(v.webpage_url), document: quote(document), title: quote(title) };
  });
  const probes = saved.map((v) => `    ${v.link}) cat ${v.document} ;;`).join("\n");
  const titles = saved.map((v) => `  ${v.link}) title=$(cat ${v.title}) ;;`).join("\n");
  writeScript(
    file,
    `#!/bin/sh
if [ -s ${broken} ]; then cat ${broken} >&2; exit 1; fi
if [ -e ${broken} ]; then echo "ERROR: fake yt-dlp is broken" >&2; exit 1; fi
if [ "$1" = "--version" ]; then echo ${quote(YTDLP_VERSION)}; exit 0; fi
ext=mp4 dump=no url="" record=""
while [ $# -gt 0 ]; do
  case "$1" in
    --print-to-file) record="$3"; shift 2 ;;
    --dump-json) dump=yes ;;
    --audio-format) ext="$2"; shift ;;
    "ba[ext=m4a]/ba") ext=m4a ;;
    --) url="$2"; break ;;
  esac
  shift
done
if [ "$dump" = yes ]; then
  case "$url" in
${probes}
    *) echo "ERROR: [generic] '$url' is not a valid URL" >&2; exit 1 ;;
  esac
  exit 0
fi
title=unknown
case "$url" in
${titles}
esac
# Like the real program it runs in its own folder and records the finished file there.
out="$title.$ext"
echo "[youtube] Extracting URL: $url"
echo "[download] Destination: $out"
# Like the real program, progress comes several times a second until the download ends.
waited=0
while [ ! -e ${finish} ]; do
  echo "DLPROG|  7.0%|1.50MiB/s|00:09"
  sleep 0.05
  waited=$((waited + 1))
  if [ $waited -gt 600 ]; then echo "ERROR: never told to finish" >&2; exit 1; fi
done
echo "DLPROG|100.0%|2.00MiB/s|00:00"
echo "PP|[Merger] Merging formats into \\"$out\\""
printf 'media' > "$out"
if [ -n "$record" ]; then printf '"%s/%s"\n' "$(pwd -P)" "$out" >> "$record"; fi
exit 0
`,
  );
}

export function writeFakeFfmpeg(file) {
  writeScript(file, `#!/bin/sh\nif [ "$1" = "-version" ]; then echo ${quote(FFMPEG_VERSION_LINE)}; exit 0; fi\nexit 1\n`);
}
