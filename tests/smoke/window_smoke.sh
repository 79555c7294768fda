#!/usr/bin/env bash
# Starts the real application in a fresh HOME on the current X display, waits for start-up to
# finish, checks the window's title, size and minimum size, looks for a painted page, closes the
# window and expects exit status 0. Usage: window_smoke.sh APP CLOSE_WINDOW
set -euo pipefail
app=$1
close_window=$2
title="QORVA-Pelmo - Youtube Video Downloader"

work=$(mktemp -d)
pid=""
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$work" 2>/dev/null || true' EXIT
mkdir -p "$work/home"
unset XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME
export HOME="$work/home" WEBKIT_DISABLE_COMPOSITING_MODE=1 GSETTINGS_BACKEND=memory

fail() { echo "FAIL: $*"; echo "--- stderr of the application"; cat "$work/stderr" || true; exit 1; }

"$app" 2>"$work/stderr" &
pid=$!

logs="$HOME/.local/share/com.qorva.pelmo/logs"
for _ in $(seq 1 240); do
  grep -qh "Tools ready - " "$logs"/app.log.* 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || fail "the application ended during start-up"
  sleep 0.25
done
grep -h "Tools ready - " "$logs"/app.log.* || fail "no 'Tools ready' line in $logs"

wid=""
for _ in $(seq 1 120); do
  wid=$(xdotool search --name "^${title}\$" 2>/dev/null | head -n1 || true)
  [ -n "$wid" ] && break
  sleep 0.25
done
[ -n "$wid" ] || fail "no window titled '$title'"

[ "$(xdotool getwindowname "$wid")" = "$title" ] || fail "wrong title: $(xdotool getwindowname "$wid")"
geometry=$(xdotool getwindowgeometry "$wid" | sed -n 's/.*Geometry: //p')
[ "$geometry" = "1100x720" ] || fail "window size is $geometry, not 1100x720"
xprop -id "$wid" WM_NORMAL_HINTS | grep -q "minimum size: 900 by 620" || fail "minimum size is not 900 x 620"
xprop -id "$wid" WM_NORMAL_HINTS | grep -q "maximum size" && fail "the window has a maximum size"
xprop -id "$wid" _NET_WM_ICON | grep -q "Icon (32 x 32)" || fail "no 32 x 32 window icon"

# The page is painted once the window holds more than a handful of colours.
colours=0
for _ in $(seq 1 80); do
  import -window "$wid" "$work/shot.png" 2>/dev/null || true
  colours=$(convert "$work/shot.png" -format '%k' info: 2>/dev/null || echo 0)
  [ "$colours" -gt 16 ] && break
  sleep 0.25
done
[ "$colours" -gt 16 ] || fail "the window stays blank ($colours colours)"
[ -n "${PELMO_SMOKE_SHOT:-}" ] && cp "$work/shot.png" "$PELMO_SMOKE_SHOT"

"$close_window" "$wid"
status=""
for _ in $(seq 1 40); do
  if ! kill -0 "$pid" 2>/dev/null; then
    set +e; wait "$pid"; status=$?; set -e
    break
  fi
  sleep 0.25
done
[ -n "$status" ] || fail "the application is still running after its window was closed"
[ "$status" -eq 0 ] || fail "exit status $status after closing the window"
echo "window smoke: title, size, paint ($colours colours) and exit status 0 as expected"
