#!/usr/bin/env bash
# Builds the Debian package of the suite, korax3300-suite_VERSION_ARCH.deb: installs what is
# missing, makes a Release build (no sanitizers, no tests, Debian's hardening flags) for the
# prefix /usr and packs it with CPack. The package's path is the last line printed.
#   scripts/package.sh
#   PACKAGE_BUILD_DIR=/tmp/pkg scripts/package.sh
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
"$top/scripts/setup.sh"

build=${PACKAGE_BUILD_DIR:-$top/build/package}
# The package's dates (changelog, man pages, metainfo) are those of the last commit, so that
# one commit always packs the same files.
if [[ -z ${SOURCE_DATE_EPOCH:-} ]] && git -C "$top" rev-parse --verify HEAD >/dev/null 2>&1; then
    SOURCE_DATE_EPOCH=$(git -C "$top" log -1 --format=%ct)
    export SOURCE_DATE_EPOCH
fi
# Debian's compiler and linker flags (fortified functions, stack protector, read-only
# relocations, immediate binding), as a package built by debhelper gets them.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cppflags=$(dpkg-buildflags --get CPPFLAGS)
cxxflags="$cppflags $(dpkg-buildflags --get CXXFLAGS)"
cflags="$cppflags $(dpkg-buildflags --get CFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)

echo "package: building in $build" >&2
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORAX_TESTS=OFF -DKORAX_BENCH=OFF \
    -DKORAX_SANITIZE=OFF -DCMAKE_INSTALL_PREFIX=/usr \
    -DCMAKE_C_FLAGS="$cflags" -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
    -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" -DCMAKE_MODULE_LINKER_FLAGS="$ldflags" >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
rm -f "$build"/package/korax3300-suite_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
shopt -s nullglob
debs=("$build"/package/korax3300-suite_*.deb)
[[ ${#debs[@]} -eq 1 ]] || {
    echo "package: cpack made no package in $build/package" >&2
    exit 1
}
echo "${debs[0]}"
