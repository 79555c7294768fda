#!/usr/bin/env bash
# Download engine figures (needs Debian's yt-dlp and ffmpeg): lines/s of the output grammar,
# cancel latency, and queued download vs bare yt-dlp on a loopback file. Usage: bench/download_bench.sh [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target pelmo_download_bench >/dev/null
build/pelmo_download_bench "${1:-7}"
