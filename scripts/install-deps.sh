#!/usr/bin/env bash
# Installs what the build, the application and the tests need on Debian 12; does nothing when
# everything is there already.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libglib2.0-dev nlohmann-json3-dev libspdlog-dev libfmt-dev libasio-dev
  libcurl4-openssl-dev
  libsodium-dev minisign openssl
  libgtest-dev googletest
  yt-dlp ffmpeg python3
  libgtk-3-dev libwebkit2gtk-4.1-dev libbrotli-dev brotli libx11-dev imagemagick
  xvfb xauth xdotool x11-utils webkit2gtk-driver xdg-utils
  libarchive-dev
  zstd
  chromium
)
# The page's build needs node and npm; Debian's are taken only when the machine has none. A node too old
# for the page's tools is replaced for the build alone by scripts/with-node.sh.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
