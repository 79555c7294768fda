#!/usr/bin/env bash
# Runs a command of the page's build with a node that its tools accept (vite and jsdom ask for
# ^20.19, ^22.13 or >= 24). When the machine's node is missing or older, a current node is taken from
# the npm registry's node-linux-<arch> package into build/node, beside npm of the same registry, and
# put first on PATH for that command only; the system is left as it is.
set -euo pipefail

PAGE_NODE_VERSION=22.24.0
PAGE_NPM_VERSION=10.9.4
root="$(cd "$(dirname "$0")/.." && pwd)"
local_bin="$root/build/node/node_modules/.bin"

node_is_recent() {
  local version
  version=$("$1" -p 'process.versions.node' 2>/dev/null) || return 1
  local major=${version%%.*} rest=${version#*.}
  local minor=${rest%%.*}
  ((major >= 24)) || { ((major == 22)) && ((minor >= 13)); } || { ((major == 20)) && ((minor >= 19)); }
}

if [ -x "$local_bin/node" ] && node_is_recent "$local_bin/node"; then
  export PATH="$local_bin:$PATH"
elif command -v node >/dev/null 2>&1 && node_is_recent node; then
  :
else
  case "$(uname -m)" in
    x86_64) arch=x64 ;;
    aarch64) arch=arm64 ;;
    *) echo "with-node.sh: no node package for $(uname -m)" >&2; exit 1 ;;
  esac
  command -v npm >/dev/null 2>&1 || { echo "with-node.sh: npm is needed to fetch node" >&2; exit 1; }
  echo "The machine's node ($(node --version 2>/dev/null || echo none)) is too old for the page's build;" \
       "taking node $PAGE_NODE_VERSION into build/node" >&2
  mkdir -p "$root/build/node"
  # An old npm may warn about the engines of the newer npm it installs; it still installs it.
  npm install --prefix "$root/build/node" --no-save --no-audit --no-fund --no-package-lock \
    "node-linux-$arch@$PAGE_NODE_VERSION" "npm@$PAGE_NPM_VERSION" >&2
  export PATH="$local_bin:$PATH"
  node_is_recent node || { echo "with-node.sh: node in build/node does not run" >&2; exit 1; }
fi

exec "$@"
