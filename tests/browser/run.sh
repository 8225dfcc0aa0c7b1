#!/usr/bin/env bash
# Runs the browser tests: installs playwright-core (pinned by package-lock.json) into a folder
# of the build tree, starts `gaugebench serve` on free ports, drives the pages, stops the servers.
#   run.sh GAUGEBENCH PANEL GAU_DIR WORK_DIR
#   panel.test.js: the panel given, and a panel of corpus modules; fault.test.js: a --watch panel whose module it swaps;
#   broken.test.js: a --watch panel that starts on a module faulting at its first update
set -euo pipefail
bench=$1 panel=$2 gau_dir=$3 work=$4
here=$(cd "$(dirname "$0")" && pwd)
chromium=${CHROMIUM:-/usr/bin/chromium}

for tool in node npm; do
    command -v "$tool" >/dev/null || { echo "browser test skipped: $tool is not installed (scripts/deps.sh --test)"; exit 77; }
done
[[ -x $chromium ]] || { echo "browser test skipped: no $chromium (scripts/deps.sh --test)"; exit 77; }

mkdir -p "$work"
cp "$here/package.json" "$here/package-lock.json" "$here/chromium.js" "$here/panel.test.js" "$here/fault.test.js" \
    "$here/broken.test.js" "$work/"
if [[ ! -d $work/node_modules/playwright-core ]] || ! cmp -s "$here/package-lock.json" "$work/.installed-lock"; then
    (cd "$work" && npm_config_cache="$work/.npm-cache" npm ci --no-audit --no-fund --loglevel=error)
    cp "$here/package-lock.json" "$work/.installed-lock"
fi

servers=()
trap 'for s in "${servers[@]}"; do kill "$s" 2>/dev/null; wait "$s" 2>/dev/null || true; done' EXIT

# serve LOG ARGS...: starts `gaugebench serve ARGS --port 0`, sets $url once it listens.
serve() {
    local log=$1
    shift
    rm -f "$log"   # the last run's URL must not be read as this one's
    "$bench" serve "$@" --port 0 >"$log" 2>&1 &
    local server=$!
    servers+=("$server")
    url=
    for _ in $(seq 300); do
        url=$(grep -o 'http://127\.0\.0\.1:[0-9]*/' "$log" || true)
        [[ -n $url ]] && break
        kill -0 "$server" 2>/dev/null || { echo "gaugebench serve stopped:"; cat "$log"; exit 1; }
        sleep 0.1
    done
    [[ -n $url ]] || { echo "gaugebench serve did not start:"; cat "$log"; exit 1; }
    echo "serving at $url"
}

# A panel of two corpus modules built the ordinary way, for the log panels: the speed gauge
# writes at its start and whenever its reading moves; the settings needle writes the label of
# its settings file at install, here markup the page must show as text.
corpus=$work/corpus
rm -rf "$corpus"
mkdir -p "$corpus"
cp "$gau_dir/corpus/settings_needle.gau" "$gau_dir/corpus/settings_needle.gau.debug" \
    "$gau_dir/corpus/settings_needle.variables.toml" "$corpus/"
printf '[needle]\nstop = 80\nlabel = <img src=x onerror=document.body.dataset.injected=1>\n' >"$corpus/settings_needle.ini"
cat >"$corpus/panel.toml" <<TOML
[modules]
speed = "$gau_dir/corpus/speed_static.gau"
settings = "settings_needle.gau"

[[gauge]]
id = "speed"
module = "speed"
gauge = "speed_static"
x = 10
y = 10

[[gauge]]
id = "settings"
module = "settings"
gauge = "settings_needle"
x = 240
y = 10
TOML
serve "$work/serve-corpus.log" "$corpus/panel.toml"
corpus_url=$url

serve "$work/serve.log" "$panel" --gau-dir "$gau_dir"
(cd "$work" && CHROMIUM=$chromium node panel.test.js "$url" "$corpus_url")

fault=$work/fault
rm -rf "$fault"
mkdir -p "$fault"
cp "$gau_dir/fixtures/good.dll" "$fault/fx.dll"
cat >"$fault/panel.toml" <<TOML
[modules]
fx = "fx.dll"
lorvic = "$gau_dir/lorvic.gau"

[[gauge]]
id = "ascending"
module = "fx"
gauge = "ascending"
x = 10
y = 10

[[gauge]]
id = "descending"
module = "fx"
gauge = "descending"
x = 240
y = 10

[[gauge]]
id = "knots"
module = "lorvic"
gauge = "knots"
x = 470
y = 10
TOML
# The same panel started on a module that faults at its first update (its debug file beside
# it, so the fault names its line).
broken=$work/broken
rm -rf "$broken"
mkdir -p "$broken"
cp "$gau_dir/fixtures/fault_runaway.dll" "$broken/fx.dll"
cp "$gau_dir/fixtures/fault_runaway.dll.debug" "$broken/fx.dll.debug"
cp "$fault/panel.toml" "$broken/panel.toml"
serve "$work/serve-broken.log" "$broken/panel.toml" --watch
(cd "$work" && CHROMIUM=$chromium node broken.test.js "$url" "$broken/fx.dll" "$gau_dir/fixtures/good.dll")

serve "$work/serve-fault.log" "$fault/panel.toml" --watch
(cd "$work" && CHROMIUM=$chromium node fault.test.js "$url" "$fault/fx.dll" \
    "$gau_dir/fixtures/good.dll" "$gau_dir/fixtures/fault_clobber_ebx.dll")
