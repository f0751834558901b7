#!/usr/bin/env bash
# Installs the Debian packages the suite needs to build, test and benchmark. Idempotent: asks
# apt only for what is missing and says nothing when everything is there.
set -euo pipefail

# qt6-base-dev brings Qt Test (libqt6test6) and the X11 platform plugin (qt6-qpa-plugins) that
# the dialog tests use; xvfb and xauth give those tests their private display.
packages=(
    build-essential cmake ninja-build pkg-config python3
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    qt6-base-dev libpugixml-dev libusb-1.0-0-dev nlohmann-json3-dev
    clang libclang-rt-14-dev
    srecord binutils libgsf-bin hyperfine
    xvfb xauth
)

missing=()
for p in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    [[ $status == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "setup: installing ${missing[*]}" >&2
sudo=""
[[ $(id -u) -eq 0 ]] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq >/dev/null
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
