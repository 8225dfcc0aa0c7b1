#!/usr/bin/env bash
# Runs the browser test: installs playwright-core (pinned by package-lock.json) into a folder
# of the build tree, starts `gaugebench serve` on a free port, drives the page, stops the server.
#   run.sh GAUGEBENCH PANEL GAU_DIR WORK_DIR
set -euo pipefail
bench=$1 panel=$2 gau_dir=$3 work=$4
here=$(cd "$(dirname "$0")" && pwd)
chromium=${CHROMIUM:-/usr/bin/chromium}

for tool in node npm; do
    command -v "$tool" >/dev/null || { echo "browser test skipped: $tool is not installed (scripts/deps.sh --test)"; exit 77; }
done
[[ -x $chromium ]] || { echo "browser test skipped: no $chromium (scripts/deps.sh --test)"; exit 77; }

mkdir -p "$work"
cp "$here/package.json" "$here/package-lock.json" "$here/panel.test.js" "$work/"
if [[ ! -d $work/node_modules/playwright-core ]] || ! cmp -s "$here/package-lock.json" "$work/.installed-lock"; then
    (cd "$work" && npm_config_cache="$work/.npm-cache" npm ci --no-audit --no-fund --loglevel=error)
    cp "$here/package-lock.json" "$work/.installed-lock"
fi

log=$work/serve.log
"$bench" serve "$panel" --gau-dir "$gau_dir" --port 0 >"$log" 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true' EXIT

url=
for _ in $(seq 300); do
    url=$(grep -o 'http://127\.0\.0\.1:[0-9]*/' "$log" || true)
    [[ -n $url ]] && break
    kill -0 "$server" 2>/dev/null || { echo "gaugebench serve stopped:"; cat "$log"; exit 1; }
    sleep 0.1
done
[[ -n $url ]] || { echo "gaugebench serve did not start:"; cat "$log"; exit 1; }
echo "serving at $url"

cd "$work"
CHROMIUM=$chromium node panel.test.js "$url"
