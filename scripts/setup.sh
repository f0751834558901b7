#!/usr/bin/env bash
# Installs the Debian packages the suite needs to build, test and benchmark. Idempotent: asks
# apt only for what is missing and says nothing when everything is there.
set -euo pipefail

# qt6-base-dev brings Qt Test (libqt6test6) and the X11 platform plugin (qt6-qpa-plugins) that
# the dialog tests use; xvfb and xauth give those tests their private display. The next lines
# serve the installation: man pages (help2man, and man-db with col to render them), completion,
# the desktop files' validators, and the Debian package (CPack's dpkg-shlibdeps and file,
# lintian). umockdev emulates the kernel's USB interface for usbdevfs-bridge, under which the
# libusb path is tested. libhdf5-dev and zlib1g-dev serve the HDF5 recording; python3-h5py
# reads its files in a test as a user would. ansible and ansible-lint run and check the rollout
# role in deploy/ansible.
packages=(
    build-essential cmake ninja-build pkg-config python3
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    qt6-base-dev libpugixml-dev libusb-1.0-0-dev
    libhdf5-dev zlib1g-dev python3-h5py
    clang libclang-rt-14-dev
    srecord binutils libgsf-bin hyperfine
    libsodium-dev minisign nlohmann-json3-dev
    xvfb xauth
    help2man man-db bsdextrautils bash-completion
    desktop-file-utils appstream shared-mime-info libxml2-utils
    dpkg-dev fakeroot file lintian
    umockdev libumockdev-dev
    ansible ansible-lint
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
