#!/usr/bin/env bash
# The window's figures: bridge round trip (mean of 2,000 calls, our window beside a bare web view),
# start to first paint, idle resident memory of the application and its WebKit processes, stripped
# binary size. The machine's load is printed before and after.
# Usage: bench/run.sh [BUILD_DIR]   (starts its own Xvfb)
set -euo pipefail
build=$(realpath "${1:-build}")
here=$(dirname "$(realpath "$0")")
work=$(mktemp -d)
trap 'rm -rf "$work" 2>/dev/null || true' EXIT
mkdir -p "$work/home"
unset XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME
export WEBKIT_DISABLE_COMPOSITING_MODE=1 GSETTINGS_BACKEND=memory

echo "load_average $(cut -d' ' -f1-3 /proc/loadavg)"
HOME="$work/home" xvfb-run -a -s "-screen 0 1280x800x24" "$build/bench/pelmo_first_paint" "$build/qorva-pelmo" 5
xvfb-run -a -s "-screen 0 1280x800x24" python3 "$here/round_trip.py" --runs 11 \
  bare="$build/bench/pelmo_bare_window" ours="$build/bench/pelmo_driven_window"
strip -o "$work/qorva-pelmo" "$build/qorva-pelmo"
echo "stripped_binary_bytes $(stat -c %s "$work/qorva-pelmo")"
echo "load_average $(cut -d' ' -f1-3 /proc/loadavg)"
