#!/usr/bin/env bash
# The main job on a fresh machine: installs what is missing, builds the suite and runs it
# against a simulated mainframe in a private registry and a private simulated USB bus, so
# nothing of the user's own setup is touched.
#
# What it shows, in order: the servers register (the storage library, the driver definitions
# and the Korax3300 driver); a firmware package is built from a folder and listed through
# VSSFiles created by class id; flashwright exports an image of it; a simulated Korax3300
# attaches; korax3300ctl, a client of the registered driver, lists it, shows its information,
# records one acquisition of two of its channels into a CSV file through the CSV recording
# object, sends it a generic message, loads the exported image into it and reboots it, waiting
# for it to come back with the image's version.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
"$top/scripts/setup.sh"

build=${BUILD_DIR:-$top/build/demo}
echo "demo: building in $build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORAX_TESTS=OFF -DKORAX_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
bin=$build/bin
lib=$build/lib

work=$(mktemp -d "${TMPDIR:-/tmp}/korax3300-demo.XXXXXX")
sim_pid=""
cleanup() {
    [[ -n $sim_pid ]] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
export COMRT_REGISTRY="$work/registry"
export FLASHWRIGHT_INSTANCE="Flashwright-demo-$$"
# The driver's USB backend, bus and machine-wide lock, all private to this run.
export KORAX3300_USB=simbus KORAX3300_SIMBUS="$work/simbus" KORAX_LOCK_DIR="$work" XDG_STATE_HOME="$work/state"
step() { printf '\n== %s\n' "$*"; }

step "register the servers in the private registry $COMRT_REGISTRY"
"$bin/regsvr" "$lib/libVssStore.so" "$lib/libSorvaneDriver.so" "$lib/libKorax3300Driver.so" "$lib/libCsvRecording.so"

step "build a firmware package from a folder"
mkdir -p "$work/package/CPU"
cat >"$work/package/images.ini" <<'EOF'
[Info]
SystemType=Korax3300

[CPU.Main]
Version=1.2.345
File=CPU/main.hex
EOF
# Two data records of 16 bytes at 0x1000 and the end record.
cat >"$work/package/CPU/main.hex" <<'EOF'
:10100000303132333435363738393A3B3C3D3E3F68
:10101000404142434445464748494A4B4C4D4E4F58
:00000001FF
EOF
"$bin/vsstool" pack "$work/demo.sesw" "$work/package"
"$bin/vsstool" ls "$work/demo.sesw"
"$bin/vsstool" check "$work/demo.sesw"

step "flashwright exports the image CPU.Main"
"$bin/flashwright" "$work/demo.sesw" -exportbinary=CPU.Main
od -A x -t x1 "$work/CPU.Main.bin" | head -n 3

step "flashwright exports the decoded image record stream of CPU.Main (what the driver loads)"
"$bin/flashwright" "$work/demo.sesw" -exportsegmented=CPU.Main
ls -l "$work/CPU.Main.bin"

step "a simulated Korax3300 attaches to a private bus"
mkdir -p "$work/simbus"
chmod 700 "$work/simbus"
"$bin/korax3300-sim" --simbus "$work/simbus" --serial IES1234567 --reboot-delay 1500 >"$work/sim.out" 2>"$work/sim.log" &
sim_pid=$!
for _ in $(seq 200); do
    grep -q '^ready' "$work/sim.out" 2>/dev/null && break
    sleep 0.05
done
cat "$work/sim.out"

step "korax3300ctl list: the attached mainframes, through the registered driver"
"$bin/korax3300ctl" list

step "korax3300ctl info IES1234567"
"$bin/korax3300ctl" info IES1234567

step "korax3300ctl acquire IES1234567: 1000 samples of channels 1 and 2 at 1 MHz into sweep.csv"
"$bin/korax3300ctl" acquire IES1234567 --channels 1,2 --samples 1000 --rate 1e6 --trigger manual \
    --csv "$work/sweep.csv"
head -n 4 "$work/sweep.csv"
echo "... ($(($(wc -l <"$work/sweep.csv") - 1)) rows)"

step "korax3300ctl send IES1234567 0x1F00: a generic message to channel 2, echoed by the device"
"$bin/korax3300ctl" send IES1234567 0x1F00 --route recorder,1 --route channel,2 --string ID --int 42 \
    --double 0.5 --read sid

step "korax3300ctl load IES1234567 CPU.Main.bin"
"$bin/korax3300ctl" load IES1234567 "$work/CPU.Main.bin"

step "korax3300ctl reboot IES1234567 --wait 30: back with the version of the image it received"
"$bin/korax3300ctl" reboot IES1234567 --wait 30

step "done"
