#!/usr/bin/env bash
# Installs playwright-core, which the browser tests use to drive Debian's Chromium
# (/usr/bin/chromium; playwright-core downloads no browser of its own), into
# third_party/node/ (git-ignored). Quick when that version is already there.
set -euo pipefail
version="1.66.0"
root="$(cd "$(dirname "$0")/../.." && pwd)"
dest="$root/third_party/node"
stamp="$dest/playwright-core.version"

if [[ -f "$stamp" && "$(cat "$stamp")" == "$version" && -f "$dest/node_modules/playwright-core/package.json" ]]; then
  exit 0
fi
echo "setup: installing playwright-core@$version for the browser tests"
mkdir -p "$dest"
npm install --silent --no-audit --no-fund --no-save --no-package-lock --ignore-scripts \
  --prefix "$dest" "playwright-core@$version" >/dev/null
echo "$version" > "$stamp"
