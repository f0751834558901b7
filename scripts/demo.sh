#!/usr/bin/env bash
# The main job on a fresh machine: installs what is missing, builds the suite and runs it
# against a simulated mainframe in a private registry and a private simulated USB bus, so
# nothing of the user's own setup is touched.
#
# What it shows, in order: the servers register (the storage library, the driver definitions
# and the Korax3300 driver); a Korax3300 firmware package is built from a folder and listed
# through VSSFiles created by class id; its maker signs it and the lab trusts the maker's key,
# and a copy with one byte changed is refused; flashwright exports an image of it; a simulated
# Korax3300 attaches; korax3300ctl, a client of the registered driver, lists it, shows its
# information, records one acquisition of two of its channels into a CSV file through the CSV
# recording object, one of all four into an HDF5 file with its picture, and sends it a generic
# message; flashwright --batch, taking only a package signed by a trusted key, shows the
# signature as valid, finds the mainframe through the driver, logs on, uploads the image with a progress line, reboots it, waits for it and reads its
# version again, and writes its report; korax3300ctl then loads the exported image record stream
# itself and reboots the mainframe, waiting for it to come back with the image's version. Where
# umockdev is installed, flashwright --batch upgrades it once more over the libusb backend, the
# path a lab user runs, with the kernel's USB interface emulated (usbdevfs-bridge). With a
# display, the upgrade dialog then opens on the same package and mainframe (set back to its old
# firmware); without one the demo says how to see it.
#
# The program's fixed upgrader password and the driver's password for the user "Upgrader" are
# two settings that a deployment makes agree; here the driver's is given the program's shipped
# value through its environment override.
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
"$bin/regsvr" "$lib/libVssStore.so" "$lib/libSorvaneDriver.so" "$lib/libKorax3300Driver.so" "$lib/libCsvRecording.so" \
    "$lib/libHdf5Recording.so"

step "build a firmware package for the Korax3300 from a folder"
# images.ini and a HEX image of 64 KiB of data records from 0x1000.
"$top/scripts/firmware-folder.sh" "$work/package" 64
"$bin/vsstool" pack "$work/demo.sesw" "$work/package"
"$bin/vsstool" ls "$work/demo.sesw"
"$bin/vsstool" check "$work/demo.sesw"

step "the maker signs the package; the lab trusts the maker's public key"
# The lab's trusted keys folder, private to this run (normally /etc/flashwright/keys.d).
export FLASHWRIGHT_KEYS_DIRS="$work/keys.d"
mkdir -p "$work/keys.d"
chmod 755 "$work/keys.d"
# The secret key is encrypted with a password (scrypt: a few seconds each for keygen and sign).
(umask 077 && echo "demo maker password" >"$work/maker.password")
"$bin/vsstool" keygen --password-file "$work/maker.password" "$work/maker.key" "$work/keys.d/maker.pub"
"$bin/vsstool" sign --key "$work/maker.key" --password-file "$work/maker.password" "$work/demo.sesw"
"$bin/vsstool" verify "$work/demo.sesw"

step "a copy with one byte changed is named by vsstool verify and refused by flashwright"
cp "$work/demo.sesw" "$work/changed.sesw"
python3 - "$work/changed.sesw" <<'EOF2'
import sys
data = bytearray(open(sys.argv[1], "rb").read())
at = data.index(b":10100000")  # the first data record of the image
data[at + 9] ^= 1
open(sys.argv[1], "wb").write(data)
EOF2
rc=0
"$bin/vsstool" verify "$work/changed.sesw" || rc=$?
echo "demo: vsstool verify ended with exit code $rc"
rc=0
"$bin/flashwright" "$work/changed.sesw" -exportbinary=KORAX3300.Final || rc=$?
echo "demo: flashwright ended with exit code $rc"
rm -f "$work/changed.sesw"

step "flashwright exports the image KORAX3300.Final"
"$bin/flashwright" "$work/demo.sesw" -exportbinary=KORAX3300.Final
od -A x -t x1 -N 48 "$work/KORAX3300.Final.bin"

step "flashwright exports the decoded image record stream of KORAX3300.Final (what the driver loads)"
"$bin/flashwright" "$work/demo.sesw" -exportsegmented=KORAX3300.Final
ls -l "$work/KORAX3300.Final.bin"

step "a simulated Korax3300 attaches to a private bus"
mkdir -p "$work/simbus"
chmod 700 "$work/simbus"
# Each firmware block's reply asks the driver to wait 20 ms, as a mainframe writing its flash does.
"$bin/korax3300-sim" --simbus "$work/simbus" --serial IES1234567 --reboot-delay 1500 --wait-hint 120000 \
    --control "$work/sim.ctl" >"$work/sim.out" 2>"$work/sim.log" &
sim_pid=$!
for _ in $(seq 200); do
    grep -q '^ready' "$work/sim.out" 2>/dev/null && break
    sleep 0.05
done
cat "$work/sim.out"
# One command to the simulator's control socket; its answer on standard output.
sim() {
    printf '%s\n' "$1" | python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.sendall(sys.stdin.buffer.read())
buf = b""
while not (buf.endswith(b"ok\n") or b"error:" in buf):
    chunk = s.recv(4096)
    if not chunk: break
    buf += chunk
sys.stdout.write(buf.decode())' "$work/sim.ctl"
}

step "korax3300ctl list: the attached mainframes, through the registered driver"
"$bin/korax3300ctl" list

step "korax3300ctl info IES1234567"
"$bin/korax3300ctl" info IES1234567

step "korax3300ctl acquire IES1234567: 1000 samples of channels 1 and 2 at 1 MHz into sweep.csv"
"$bin/korax3300ctl" acquire IES1234567 --channels 1,2 --samples 1000 --rate 1e6 --trigger manual \
    --csv "$work/sweep.csv"
head -n 4 "$work/sweep.csv"
echo "... ($(($(wc -l <"$work/sweep.csv") - 1)) rows)"

step "korax3300ctl acquire IES1234567: 2000 samples of all four channels into sweep.h5, and its picture"
"$bin/korax3300ctl" acquire IES1234567 --samples 2000 --rate 1e6 --trigger manual --format hdf5 \
    --out "$work/sweep.h5" --plot "$work/sweep.png"
ls -l "$work/sweep.h5" "$work/sweep.png"

step "korax3300ctl send IES1234567 0x1F00: a generic message to channel 2, echoed by the device"
"$bin/korax3300ctl" send IES1234567 0x1F00 --route recorder,1 --route channel,2 --string ID --int 42 \
    --double 0.5 --read sid

step "flashwright --batch upgrades it: the signature checked, log-on, upload, reboot, wait, versions read again"
# --require-signature: only a package signed by a trusted key (the maker's, in FLASHWRIGHT_KEYS_DIRS).
KORAX3300_UPGRADER_PASSWORD=BrindleyZ "$bin/flashwright" --batch "$work/demo.sesw" --require-signature \
    --json "$work/report.json"

step "the report (its \"signature\": valid, by the maker's key)"
cat "$work/report.json"

step "flashwright --history: the attempt recorded under \$XDG_STATE_HOME/flashwright"
"$bin/flashwright" --history

step "korax3300ctl load IES1234567 KORAX3300.Final.bin"
"$bin/korax3300ctl" load IES1234567 "$work/KORAX3300.Final.bin"

step "korax3300ctl reboot IES1234567 --wait 30: back with the version of the image it received"
"$bin/korax3300ctl" reboot IES1234567 --wait 30

step "the upgrade again over the real USB path: the driver's libusb backend under usbdevfs-bridge"
# libusb's own Linux code talks to the mainframe through usbdevfs, which umockdev emulates: the
# bridge shows the simulated mainframe as a USB device node (sysfs entry, /dev/bus/usb node,
# hot-plug uevents) to the programs it runs.
if [[ -x $bin/usbdevfs-bridge ]] && "$bin/usbdevfs-bridge" --simbus "$work/simbus" -- true 2>/dev/null; then
    sim "set 1 version=2.10.00100" >/dev/null  # back to the old firmware: something to upgrade
    KORAX3300_USB=libusb KORAX3300_UPGRADER_PASSWORD=BrindleyZ "$bin/usbdevfs-bridge" --simbus "$work/simbus" -- \
        "$bin/flashwright" --batch "$work/demo.sesw" --require-signature --json "$work/report-libusb.json"
    grep -o '"result": "[^"]*"' "$work/report-libusb.json" | head -n 2
    KORAX3300_USB=libusb "$bin/usbdevfs-bridge" --simbus "$work/simbus" -- "$bin/korax3300ctl" list
else
    echo "demo: usbdevfs-bridge cannot run here (umockdev missing), so the libusb path is left out"
fi

step "the upgrade dialog on the demo package against the simulated mainframe"
if [[ -n ${DISPLAY:-}${WAYLAND_DISPLAY:-} ]]; then
    # Back to the old firmware, so that the dialog has something to upgrade.
    sim "set 1 version=2.10.00100" >/dev/null
    echo "demo: flashwright opens on $work/demo.sesw. Pick the mainframe in the box (the driver"
    echo "demo: takes the program's upgrader password, so nothing needs typing), then Upgrade Now,"
    echo "demo: then Finish (which reboots it). Closing the window ends the demo."
    rc=0
    KORAX3300_UPGRADER_PASSWORD=BrindleyZ "$bin/flashwright" "$work/demo.sesw" || rc=$?
    echo "demo: flashwright ended with exit code $rc"
    sim "status 1" | grep -E '^(version|reboots)='
else
    cat <<EOF2
demo: there is no display here (DISPLAY and WAYLAND_DISPLAY are empty), so the upgrade dialog
demo: was not opened. To drive it against the simulated mainframe, run scripts/demo.sh in a
demo: desktop session, or from another machine with "ssh -X" (a display forwarded to yours).
demo: On a machine without any screen, the dialog tests draw it on a private virtual display
demo: (Xvfb, the X server of xvfb-run) and keep the pictures: after scripts/test.sh they are
demo: in build/ci/test-output/flashwright/*.png (main-dialog-9pt.png: the main dialog mid-upgrade).
EOF2
fi

step "done"
