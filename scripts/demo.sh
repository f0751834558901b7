#!/usr/bin/env bash
# The main job on a fresh machine: installs what is missing, builds the suite and runs it
# against a simulated mainframe in a private registry and a private simulated USB bus, so
# nothing of the user's own setup is touched.
#
# What it shows, in order: the servers register; a firmware package is built from a folder
# and listed through VSSFiles created by class id; flashwright exports an image of it; a
# simulated Korax3300 attaches and answers on its control socket. It grows as the driver and
# the upgrade dialog arrive.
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
step() { printf '\n== %s\n' "$*"; }

step "register the servers in the private registry $COMRT_REGISTRY"
"$bin/regsvr" "$lib/libVssStore.so" "$lib/libSorvaneDriver.so"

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

step "a simulated Korax3300 attaches to a private bus"
mkdir -p "$work/simbus"
"$bin/korax3300-sim" --simbus "$work/simbus" --serial IES1234567 --control "$work/sim.ctl" >"$work/sim.out" 2>"$work/sim.log" &
sim_pid=$!
for _ in $(seq 100); do
    grep -q '^ready' "$work/sim.out" 2>/dev/null && break
    sleep 0.05
done
cat "$work/sim.out"
printf 'status 1\n' | python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.sendall(sys.stdin.buffer.read())
buf = b""
while not (buf.endswith(b"ok\n") or b"error:" in buf):
    chunk = s.recv(4096)
    if not chunk: break
    buf += chunk
sys.stdout.write(buf.decode())' "$work/sim.ctl"

step "done"
