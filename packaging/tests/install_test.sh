#!/usr/bin/env bash
# An installed tree works without the build folder. The build is installed into a private
# prefix; then, from that prefix alone (an empty environment: no build folder on any path, a
# private registry, bus and lock folder):
#   1. every program answers --version with the suite's version;
#   2. no installed file has a RUNPATH into the build folder, every library its soname, and every
#      program, library and server finds what it links;
#   3. regsvr registers the installed servers, under their soname links;
#   4. korax3300-sim attaches a mainframe and korax3300ctl lists it through the driver;
#   5. the example client, built against the prefix's pkg-config files, reads its firmware;
#   6. the headers, pkg-config files, man pages, completion and desktop files are in place.
#
#   install_test.sh BUILD EXAMPLE_SOURCE VERSION LIBDIR "PROGRAMS" "SERVER_SONAMES" CXX [CXXFLAGS]
set -euo pipefail
build=$1 example=$2 version=$3 libdir=$4 programs=$5 servers=$6 cxx=$7 cxxflags=${8:-}

work=$(mktemp -d "${TMPDIR:-/tmp}/korax-install-test.XXXXXX")
# start_simulator, stop_simulator
source "$(dirname "$0")/simulator.sh"
sim_pid=""
cleanup() {
    stop_simulator
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "install test: $*" >&2
    exit 1
}

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 || {
    cat "$work/install.log" >&2
    fail "cmake --install failed"
}
private=$prefix/$libdir/korax3300-suite

# Runs a command of the prefix as a user of it would: nothing of the build or of the caller's
# environment, except what the sanitizers of a test build need.
mkdir -p "$work/home" "$work/bus" && chmod 700 "$work/bus"
user_env=(env -i HOME="$work/home" PATH="$prefix/bin:/usr/bin:/bin" COMRT_REGISTRY="$work/registry"
    KORAX3300_USB=simbus KORAX3300_SIMBUS="$work/bus" KORAX_LOCK_DIR="$work" XDG_STATE_HOME="$work/state"
    ASAN_OPTIONS="${ASAN_OPTIONS:-}" UBSAN_OPTIONS="${UBSAN_OPTIONS:-}")
run() { "${user_env[@]}" "$@"; }

# 1. --version, one version for the suite.
for program in $programs; do
    [[ -x $prefix/bin/$program ]] || fail "$program is not installed in $prefix/bin"
    got=$(run "$program" --version) || fail "$program --version failed"
    [[ $got == "$program (Korax3300 firmware suite) $version" ]] || fail "$program --version says: $got"
done

# 2. RUNPATHs, sonames, and what every file links.
while IFS= read -r -d '' file; do
    head -c 4 "$file" | grep -q $'\x7fELF' || continue
    dynamic=$(readelf -d "$file")
    if grep -E 'R(UN)?PATH' <<<"$dynamic" | grep -qF "$build"; then
        fail "$file has a RUNPATH into the build folder: $(grep -E 'R(UN)?PATH' <<<"$dynamic")"
    fi
    if [[ $file == *.so.* ]] && ! grep -q SONAME <<<"$dynamic"; then
        fail "$file has no soname"
    fi
    missing=$(run ldd "$file" 2>&1 | grep -E 'not found|'"$build" || true)
    [[ -z $missing ]] || fail "$file does not find what it links, or finds it in the build folder: $missing"
done < <(find "$prefix" -type f -print0)
[[ -e $prefix/$libdir/libcomrt.so && -e $prefix/$libdir/libcomrt.so.1 ]] || fail "libcomrt.so is not installed with its links"
[[ -f $private/Korax3300Messages.ini ]] || fail "Korax3300Messages.ini is not beside the driver"
[[ -f $private/libflashwright_qt.so ]] || fail "flashwright's Qt module is not in $private"

# 3. Registration by the installed regsvr, under the soname links.
paths=()
for server in $servers; do
    [[ -L $private/$server ]] || fail "the soname link $private/$server is missing"
    paths+=("$private/$server")
done
run regsvr "${paths[@]}" >"$work/regsvr.log" 2>&1 || {
    cat "$work/regsvr.log" >&2
    fail "regsvr of the installed servers failed"
}
for path in "${paths[@]}"; do
    grep -qF "@=\"$path\"" "$work/registry" || fail "the registry does not name $path: $(cat "$work/registry")"
done
! grep -qF "$build" "$work/registry" || fail "the registry names the build folder"

# 4. A simulated mainframe, listed through the registered driver.
# env executes the simulator in its own process, so sim_pid is the simulator.
start_simulator "$work" "${user_env[@]}" korax3300-sim --simbus "$work/bus" --serial IES1234567 --control "$work/sim.ctl"
listed=$(run korax3300ctl list 2>&1) || fail "korax3300ctl list failed: $listed"
grep -q IES1234567 <<<"$listed" || fail "korax3300ctl list does not show the mainframe: $listed"

# 5. The example client, built against the installed suite alone.
cmake -S "$example" -B "$work/example" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$cxxflags" \
    -DCMAKE_PREFIX_PATH="$prefix" >"$work/example.log" 2>&1 &&
    cmake --build "$work/example" >>"$work/example.log" 2>&1 || {
    cat "$work/example.log" >&2
    fail "the example client does not build against the installed suite"
}
info=$(run "$work/example/mainframe_info" IES1234567 2>&1) || fail "the example client failed: $info"
grep -q "IES1234567: .*, firmware [0-9]" <<<"$info" || fail "the example client says: $info"

# 6. What else the install brings.
for file in include/comrt/activation.h include/korax3300/SorvaneDriver.h include/korax3300/Korax3300Driver.h \
    share/bash-completion/completions/korax3300ctl share/applications/com.tarkon.flashwright.desktop \
    share/metainfo/com.tarkon.flashwright.metainfo.xml share/mime/packages/com.tarkon.flashwright.xml \
    share/icons/hicolor/scalable/apps/com.tarkon.flashwright.svg; do
    [[ -f $prefix/$file ]] || fail "$file is not installed"
done
grep -qx "prefix=$prefix" "$prefix/$libdir/pkgconfig/comrt.pc" || fail "comrt.pc does not name the prefix"
if command -v help2man >/dev/null; then
    for program in $programs; do
        [[ -f $prefix/share/man/man1/$program.1.gz ]] || fail "the man page of $program is not installed"
    done
fi
echo "install test: the tree installed in a private prefix works without the build folder"
