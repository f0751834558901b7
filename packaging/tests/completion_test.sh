#!/usr/bin/env bash
# bash completion of korax3300ctl, vsstool and flashwright answers from the programs' --help:
# commands, options, option values, files and folders where the help names them, and the
# serial numbers of the attached mainframes for korax3300ctl's NAME (a simulated mainframe on a
# private bus, the driver in a private registry).
#   completion_test.sh COMPLETION_SCRIPT BIN_DIR LIB_DIR
set -uo pipefail
script=$1 bin=$2 lib=$3

work=$(mktemp -d "${TMPDIR:-/tmp}/korax-completion-test.XXXXXX")
# start_simulator, stop_simulator
source "$(dirname "$0")/simulator.sh"
sim_pid=""
cleanup() {
    stop_simulator
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "completion: $*" >&2
    exit 1
}

export PATH="$bin:$PATH" COMRT_REGISTRY="$work/registry" KORAX3300_USB=simbus KORAX3300_SIMBUS="$work/bus"
export KORAX_LOCK_DIR="$work" XDG_STATE_HOME="$work/state"
# A loaded machine may take long to list the mainframes; and what a sanitizer says at a
# program's exit is not this test's subject.
export KORAX_COMPLETION_TIMEOUT=120 ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
mkdir -p "$work/bus" "$work/files/sub" && chmod 700 "$work/bus"
touch "$work/files/"{a.sesw,b.tkesw,c.txt,firmware.bin}
regsvr "$lib/libSorvaneDriver.so" "$lib/libKorax3300Driver.so" >"$work/regsvr.log" 2>&1 || fail "regsvr: $(cat "$work/regsvr.log")"
start_simulator "$work" korax3300-sim --simbus "$work/bus" --serial IES1234567 --no-control

# shellcheck source=/dev/null
source "$script"

# The candidates for the last word of a command line, one per line, sorted.
complete_line() {
    local line=$1
    read -r -a COMP_WORDS <<<"$line"
    [[ $line == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _korax_complete
    printf '%s\n' "${COMPREPLY[@]}" | sort
}

status=0
# line | words that must be offered | words that must not be
check() {
    local line=$1 want=$2 refuse=${3:-} got word
    got=$(complete_line "$line")
    for word in $want; do
        grep -qxF -- "$word" <<<"$got" || { echo "completion: \"$line\" does not offer $word; it offers: $(echo $got)" >&2; status=1; }
    done
    for word in $refuse; do
        grep -qxF -- "$word" <<<"$got" && { echo "completion: \"$line\" offers $word; it should not" >&2; status=1; }
    done
}

f=$work/files
check "korax3300ctl " "list watch info status settings load reboot acquire send" "--json"
check "korax3300ctl --" "--json --help --version --user --password-file --wait" "--KEY"
check "korax3300ctl info " "IES1234567"
check "korax3300ctl --json info IES" "IES1234567"
check "korax3300ctl load IES1234567 $f/fir" "$f/firmware.bin"
check "korax3300ctl acquire IES1234567 --trigger " "manual"
check "korax3300ctl acquire IES1234567 --csv $f/" "$f/c.txt $f/sub"
check "korax3300ctl --password-file $f/fir" "$f/firmware.bin"
check "vsstool " "ls cat extract check info pack"
check "vsstool cat $f/a.sesw $f/" "" "$f/c.txt"
check "vsstool --table " "16 32"
check "vsstool pack out.sesw $f/" "$f/sub" "$f/c.txt"
check "vsstool check $f/" "$f/a.sesw $f/c.txt"
check "flashwright -export" "-exportbinary= -exportbinary_be= -exportsegmented="
check "flashwright -" "--batch -Engineering -NoWaitReboot --version"
check "flashwright $f/" "$f/a.sesw $f/b.tkesw $f/sub" "$f/c.txt"
check "flashwright --batch $f/a.sesw --json $f/c" "$f/c.txt"
[[ $status -eq 0 ]] && echo "completion: every case completes"
exit $status
