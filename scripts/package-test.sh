#!/usr/bin/env bash
# The Debian package as a lab machine gets it: built (scripts/package.sh), checked by lintian (no
# errors; its warnings are printed), installed with apt-get, used by an ordinary user created
# for the test (no COMRT_REGISTRY, no build folder on any path) against a simulated mainframe on
# a private bus: korax3300ctl --version, man korax3300ctl, completion of "korax3300ctl info ",
# korax3300ctl list and info, and a flashwright --batch upgrade; then purged, after which
# nothing it installed is left, its machine-wide registrations included.
#
# It changes the machine (it installs a package and adds a user), so it runs as root (through
# sudo otherwise) and never from ctest; CI runs it after the tests. Whatever happens, also when
# it fails midway, it leaves the machine as it found it: the trap ends the simulator, purges the
# package and what apt installed with it, and removes the user with everything the user left.
#   scripts/package-test.sh            builds the package, then tests it
#   scripts/package-test.sh FILE.deb   tests that package
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
if [[ $(id -u) -ne 0 ]]; then
    exec sudo --preserve-env=PACKAGE_BUILD_DIR,SOURCE_DATE_EPOCH "$0" "$@"
fi
export DEBIAN_FRONTEND=noninteractive
say() { printf '\n== package test: %s\n' "$*"; }
fail() {
    echo "package test: FAILED: $*" >&2
    exit 1
}

# start_simulator, stop_simulator
source "$top/packaging/tests/simulator.sh"

package=korax3300-suite
if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    fail "$package is installed on this machine already; the test would replace and purge it"
fi

deb=${1:-}
if [[ -z $deb ]]; then
    say "build the package"
    deb=$("$top/scripts/package.sh" | tail -n 1)
fi
deb=$(realpath "$deb")
echo "$deb"

say "lintian"
lintian_out=$(lintian --fail-on error "$deb" 2>&1) || {
    echo "$lintian_out"
    fail "lintian reports errors"
}
echo "${lintian_out:-no findings}"

# ---- What the machine looks like before, and how it is made so again -----------------------

registry=/etc/comrt/registry
snapshot_etc() { if [[ -e /etc/comrt ]]; then find /etc/comrt -printf '%p %m %u %s\n' -exec sha256sum {} \; 2>/dev/null | sort; fi; }
etc_before=$(snapshot_etc)
packages_before=$(dpkg-query -W -f='${Package}\n' | sort)
# Caches that the desktop's dpkg triggers make when they are missing.
trigger_caches=(/usr/share/applications/mimeinfo.cache /usr/share/icons/hicolor/icon-theme.cache)
missing_caches=()
for cache in "${trigger_caches[@]}"; do [[ -e $cache ]] || missing_caches+=("$cache"); done

work=$(mktemp -d /tmp/korax3300-package-test.XXXXXX)
chmod 755 "$work"
user=kxpkg$$
uid=""
sim_pid=""
installed=""
cleanup() {
    local status=$?
    set +e
    stop_simulator
    if [[ -n $installed ]] && dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed"; then
        apt-get purge -y -qq "$package" >/dev/null 2>&1 || dpkg --purge "$package" >/dev/null 2>&1
    fi
    # What apt installed along with the package goes too.
    added=$(comm -13 <(echo "$packages_before") <(dpkg-query -W -f='${Package}\n' | sort))
    # shellcheck disable=SC2086
    [[ -n $added ]] && apt-get purge -y -qq $added >/dev/null 2>&1
    for cache in "${missing_caches[@]}"; do rm -f "$cache"; done
    if [[ -n $uid ]]; then
        # Whatever the test's user still runs was started by this test (the user is its own).
        for pid in $(ps -o pid= -u "$uid"); do kill "$pid" 2>/dev/null; done
        for _ in $(seq 300); do [[ -z $(ps -o pid= -u "$uid") ]] && break; sleep 0.1; done
        for pid in $(ps -o pid= -u "$uid"); do kill -KILL "$pid" 2>/dev/null; done
        find /tmp /var/tmp /dev/shm /run/lock -xdev -user "$uid" -delete 2>/dev/null
        userdel --remove "$user" 2>/dev/null
    fi
    rm -rf "$work"
    exit $status
}
trap cleanup EXIT

# ---- Install -------------------------------------------------------------------------------

say "apt-get install $deb"
installed=yes
apt-get install -y -qq --no-install-recommends "$deb" >"$work/apt.log" 2>&1 || {
    cat "$work/apt.log"
    fail "apt-get install failed"
}
grep -E "registered|unregistered" "$work/apt.log" || true
files=$(dpkg -L "$package")
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
driver=/usr/lib/$multiarch/korax3300-suite/libKorax3300Driver.so.1
[[ -f $registry ]] || fail "the postinst made no machine-wide registry $registry"
[[ $(stat -c '%U %a' "$registry") == "root 644" ]] || fail "$registry is $(stat -c '%U %a' "$registry"), not root's 644"
grep -qF "@=\"$driver\"" "$registry" || fail "the driver is not registered machine-wide under $driver: $(cat "$registry")"

# ---- An ordinary user ----------------------------------------------------------------------

home=$work/home
useradd --create-home --home-dir "$home" --shell /bin/bash --user-group "$user"
uid=$(id -u "$user")
# The user's own environment: nothing of the build or of root's, the mainframes on a private
# simulated bus, the driver's machine-wide lock in a private folder (a test must not take the
# machine's), and the program's upgrader password given to the driver as the demo does.
user_env=(env -i HOME="$home" USER="$user" LOGNAME="$user" SHELL=/bin/bash PATH=/usr/local/bin:/usr/bin:/bin
    LANG=C.UTF-8 KORAX3300_USB=simbus KORAX3300_SIMBUS="$home/bus" KORAX_LOCK_DIR="$home/lock"
    KORAX3300_UPGRADER_PASSWORD=BrindleyZ)
as_user() { (cd "$home" && runuser -u "$user" -- "${user_env[@]}" "$@"); }
as_user mkdir -m 700 "$home/bus" "$home/lock"

say "korax3300ctl --version"
version=$(as_user korax3300ctl --version) || fail "korax3300ctl --version failed"
echo "$version"
[[ $version == "korax3300ctl (Korax3300 firmware suite) $(dpkg-query -W -f='${Version}' "$package")" ]] ||
    fail "korax3300ctl --version does not give the package's version"

say "man korax3300ctl"
page=/usr/share/man/man1/korax3300ctl.1.gz
if [[ -f $page ]]; then
    man_out=$(as_user env MANPAGER=cat MANWIDTH=80 man korax3300ctl 2>&1 | col -b) || fail "man korax3300ctl failed: $man_out"
    grep -qE "^ +korax3300ctl +- +talk +to" <<<"$man_out" || fail "man korax3300ctl shows: $man_out"
    head -n 8 <<<"$man_out"
elif grep -rqs '^path-exclude=/usr/share/man' /etc/dpkg/dpkg.cfg.d; then
    echo "dpkg on this machine leaves man pages out (path-exclude in /etc/dpkg/dpkg.cfg.d); not checked"
else
    fail "$page is not installed"
fi

say "a simulated mainframe on the user's private bus"
serial=IES7654321
# runuser passes the cleanup's SIGTERM on to the simulator it runs.
start_simulator "$work" runuser -u "$user" -- "${user_env[@]}" korax3300-sim --simbus "$home/bus" --serial "$serial" \
    --reboot-delay 1500 --control "$home/sim.ctl"
cat "$work/sim.out"

say "korax3300ctl list"
listed=$(as_user korax3300ctl list 2>&1) || fail "korax3300ctl list failed: $listed"
echo "$listed"
grep -q "$serial" <<<"$listed" || fail "korax3300ctl list does not show $serial"

say "completion of \"korax3300ctl info \""
completed=$(as_user bash -c '
    source /usr/share/bash-completion/completions/korax3300ctl
    COMP_WORDS=(korax3300ctl info ""); COMP_CWORD=2
    _korax_complete
    printf "%s\n" "${COMPREPLY[@]}"' 2>&1) || fail "the completion failed: $completed"
echo "$completed"
grep -qx "$serial" <<<"$completed" || fail "completing \"korax3300ctl info \" does not offer $serial"

say "a firmware package, and flashwright --batch upgrading the mainframe with it"
"$top/scripts/firmware-folder.sh" "$work/package" 4
as_user vsstool pack "$home/upgrade.sesw" "$work/package" || fail "vsstool pack failed"
before=$(as_user korax3300ctl info "$serial" 2>&1) || fail "korax3300ctl info failed: $before"
as_user flashwright --batch "$home/upgrade.sesw" --json "$home/report.json" || fail "flashwright --batch failed (exit $?)"
after=$(as_user korax3300ctl info "$serial" 2>&1) || fail "korax3300ctl info after the upgrade failed: $after"
grep -i -m 3 "version" <<<"$after" || true
grep -q "2\.11\.00200" <<<"$after" || fail "the mainframe does not run the package's firmware 2.11.00200 after the upgrade"
grep -q "2\.11\.00200" <<<"$before" && fail "the mainframe ran 2.11.00200 already before the upgrade"
[[ ! -e $home/.config/comrt/registry ]] || fail "the user's programs wrote a per-user registry"

# ---- Purge ---------------------------------------------------------------------------------

say "apt-get purge $package"
stop_simulator
apt-get purge -y -qq "$package" >"$work/purge.log" 2>&1 || {
    cat "$work/purge.log"
    fail "apt-get purge failed"
}
installed=""
left=()
while IFS= read -r path; do
    [[ -e $path || -L $path ]] || continue
    # Folders the package shares with the system (/usr/bin, ...) stay; its own go.
    if [[ -d $path && ! -L $path ]]; then
        if [[ -z $(find "$path" -mindepth 1 -maxdepth 1 2>/dev/null | head -n 1) ]] && ! dpkg -S "$path" >/dev/null 2>&1; then
            left+=("$path (empty)")
        fi
        case $path in */korax3300-suite | */korax3300 | */include/comrt) left+=("$path") ;; esac
        continue
    fi
    left+=("$path")
done <<<"$files"
[[ ${#left[@]} -eq 0 ]] || fail "the purge left: ${left[*]}"
[[ $(snapshot_etc) == "$etc_before" ]] || fail "the machine-wide registry is not as before: $(ls -la /etc/comrt 2>&1; cat "$registry" 2>&1)"
echo "nothing of the package is left; /etc/comrt is as it was"
say "passed"
