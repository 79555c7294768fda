// Stands in for GitHub's release API on 127.0.0.1: the latest yt-dlp release, whose only asset is
// a fake yt-dlp answering `--version` with the release's tag. Records the paths asked for.
import { createServer } from "node:http";

const RELEASE_PATH = "/repos/yt-dlp/yt-dlp/releases/latest";

export async function startReleaseServer(tag) {
  const requests = [];
  const server = createServer((req, res) => {
    requests.push(req.url);
    const base = `http://127.0.0.1:${server.address().port}`;
    if (req.url === RELEASE_PATH) {
      const release = { tag_name: tag, assets: [{ name: "yt-dlp", browser_download_url: `${base}/dl/yt-dlp` }] };
      res.writeHead(200, { "content-type": "application/json" });
      return res.end(JSON.stringify(release));
    }
    if (req.url === "/dl/yt-dlp") {
      res.writeHead(200, { "content-type": "application/octet-stream" });
      return res.end(`#!/bin/sh\necho '${tag}'\n`);
    }
    res.writeHead(404);
    res.end("not here");
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { base: `http://127.0.0.1:${server.address().port}`, requests, close: () => server.close() };
}
