#!/usr/bin/env bash
# Packs the release: dist/lorvic-gauges-<version>.tar.gz with both modules and their variables
# files beside them, their debug files (in debug/, apart from what the simulator loads), a
# short install note, the preview images and SHA256SUMS. The version is read from the modules' version
# resource ("FileVersion"), and both modules must agree on it.
#
#   scripts/release.sh [BUILD_DIR]      (default: build; run ./build.sh first)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
gau=$build/gau
preview=$build/preview
modules=(lorvic.gau QVX_ZK8.nozzle.1.gau)

die() { echo "release: $*" >&2; exit 1; }

for m in "${modules[@]}"; do
    [[ -f $gau/$m ]] || die "$gau/$m is missing: build first (./build.sh)"
    [[ -f $gau/$m.debug ]] || die "$gau/$m.debug is missing: build with debug information (the default)"
    [[ -f $gau/${m%.gau}.variables.toml ]] || die "$gau/${m%.gau}.variables.toml is missing: build first (./build.sh)"
done
shopt -s nullglob
previews=("$preview"/*.png)
shopt -u nullglob
[[ ${#previews[@]} -gt 0 ]] || die "no preview images in $preview: run ./build.sh (it renders them)"

# The version resource's strings are UTF-16: FileVersion is followed by its value.
module_version() {
    strings -el "$1" | awk 'prev == "FileVersion" { print; exit } { prev = $0 }'
}
version=$(module_version "$gau/lorvic.gau")
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || die "no FileVersion in $gau/lorvic.gau"
other=$(module_version "$gau/QVX_ZK8.nozzle.1.gau")
[[ $other == "$version" ]] || die "the modules disagree on their version: lorvic $version, nozzle $other"

name=lorvic-gauges-$version
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage/$name/preview" "$stage/$name/debug"
for m in "${modules[@]}"; do
    install -m 644 "$gau/$m" "$gau/${m%.gau}.variables.toml" "$stage/$name/"
    install -m 644 "$gau/$m.debug" "$stage/$name/debug/"
done
install -m 644 "${previews[@]}" "$stage/$name/preview/"

cat > "$stage/$name/README.txt" <<NOTE
Lorvic jet gauges $version
==========================

Two gauge modules for the simulator's two-dimensional cockpit panel:

  lorvic.gau             five gauges of a single-engine jet with an afterburner
  QVX_ZK8.nozzle.1.gau   the jet-nozzle position dial

Installing
----------
Copy both .gau files into the folder where the simulator loads panel gauge modules (its
gauges folder, or the panel folder of the aircraft that uses them). Nothing else is
needed: the modules carry their own bitmaps and read no files or settings.

Beside each module lies its variables file (lorvic.variables.toml, ...): what the module
asks of its host beyond the host's own variables (the answers to the fuel selector's key
events, the gauges' tooltips). The simulator does not read it; gaugebench finds it beside
the module, so keep the two together where the bench runs the module.

Using them on a panel
---------------------
The aircraft's panel configuration names each gauge by module and gauge name:

  module             gauge            what it shows
  lorvic             knots            airspeed, 0 to 700 knots over one turn
  lorvic             cn1              engine speed, 0 to 140 percent RPM
  lorvic             gforce           G-load, half-circle dial 0 to 14
  lorvic             afterburner      afterburner lamp, red or green (27 wide)
  lorvic             Fuel_Selector    fuel selector knob; click it to turn it
  QVX_ZK8.nozzle.1   QVX_ZK8.nozzle.1 nozzle position, CLOSE to OPEN

Gauge names are case-sensitive. The default widths are 220 for the three dials, 27 for the
lamp, 100 for the fuel selector and 283 for the nozzle dial.

A sample entry for each gauge, as the bench's panel file (gaugebench serve PANEL.toml) places
them; a panel configuration gives the same: the module, the gauge name, a place and a width.

  [modules]
  lorvic = "lorvic.gau"
  nozzle = "QVX_ZK8.nozzle.1.gau"

  [[gauge]]                                [[gauge]]
  module = "lorvic"                        module = "lorvic"
  gauge = "knots"                          gauge = "afterburner"
  x = 20                                   x = 250
  y = 20                                   y = 250
  width = 220                              width = 27

  [[gauge]]                                [[gauge]]
  module = "lorvic"                        module = "lorvic"
  gauge = "cn1"                            gauge = "Fuel_Selector"
  x = 260                                  x = 300
  y = 20                                   y = 250
  width = 220                              width = 100

  [[gauge]]                                [[gauge]]
  module = "lorvic"                        module = "nozzle"
  gauge = "gforce"                         gauge = "QVX_ZK8.nozzle.1"
  x = 20                                   x = 500
  y = 250                                  y = 20
  width = 220                              width = 283

The airspeed needle draws no face of its own: the panel prints its scale beneath it, as the
preview shows.

debug/ holds each module's debug information (lorvic.gau.debug, ...): source lines for a
bench's fault reports and for a debugger. The simulator does not need them; do not copy
them into its gauges folder. gaugebench finds one beside its module, or takes it with
--symbols FILE.

preview/ shows each gauge as the bench draws it. SHA256SUMS lists the checksum of every
file in this package (check with: sha256sum -c SHA256SUMS).
NOTE

(cd "$stage/$name" && find . -type f ! -name SHA256SUMS -printf '%P\n' | LC_ALL=C sort |
    xargs -d '\n' sha256sum > SHA256SUMS)

mkdir -p dist
out=dist/$name.tar.gz
# Same inputs, same bytes: fixed order, owners and times.
tar -C "$stage" --sort=name --owner=0 --group=0 --numeric-owner --mtime=@0 \
    --format=gnu -cf - "$name" | gzip -n -9 > "$out"
echo "$out"
(cd "$stage/$name" && cat SHA256SUMS) | sed 's/^/  /'
