#!/usr/bin/env bash
# Renders every gauge of both modules at a few telling values into BUILD/preview/.
set -euo pipefail
build=${1:-build}
bench=$build/bin/gaugebench
out=$build/preview
mkdir -p "$out"
lorvic=$build/gau/lorvic.gau
nozzle=$build/gau/QVX_ZK8.nozzle.1.gau
"$bench" render "$lorvic" knots         --set 61=250    -o "$out/knots.png"
"$bench" render "$lorvic" cn1           --set 626=85    -o "$out/cn1.png"
"$bench" render "$lorvic" gforce        --set 351=2420  -o "$out/gforce.png"
"$bench" render "$lorvic" afterburner   --set 632=1     -o "$out/afterburner.png"
"$bench" render "$lorvic" Fuel_Selector --set 307=6     -o "$out/Fuel_Selector.png"
"$bench" render "$nozzle" QVX_ZK8.nozzle.1 --set 135=15565 -o "$out/QVX_ZK8.nozzle.1.png"
echo "preview images in $out/"
