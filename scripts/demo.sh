#!/usr/bin/env bash
# The main job on a fresh machine: installs what is missing, builds the suite and runs it
# against a simulated mainframe in a private registry and a private simulated USB bus, so
# nothing of the user's own setup is touched.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
"$top/scripts/setup.sh"

build=${BUILD_DIR:-$top/build/demo}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORAX_TESTS=OFF -DKORAX_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"

work=$(mktemp -d "${TMPDIR:-/tmp}/korax3300-demo.XXXXXX")
trap 'rm -rf "$work"' EXIT
export COMRT_REGISTRY="$work/registry"
echo "demo: private registry $COMRT_REGISTRY"
