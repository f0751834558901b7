#!/usr/bin/env bash
# Runs a command on a private Xvfb server. The server picks a free display number itself
# (-displayfd) and tells it when it is ready, so runs side by side on one machine never share a
# display or race for one; it listens on no TCP port and ends with the command.
set -euo pipefail
work=$(mktemp -d "${TMPDIR:-/tmp}/fw-xvfb.XXXXXX")
Xvfb -displayfd 3 -screen 0 1600x1200x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
server=$!
cleanup() {
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
# The server writes its display number once it accepts connections; a loaded machine may take
# a while, so the bound is generous.
for _ in $(seq 1200); do
    [[ -s $work/display ]] && break
    if ! kill -0 "$server" 2>/dev/null; then
        echo "run_under_xvfb: Xvfb did not start:" >&2
        cat "$work/xvfb.log" >&2
        exit 1
    fi
    sleep 0.1
done
[[ -s $work/display ]] || { echo "run_under_xvfb: Xvfb gave no display in 120 s" >&2; exit 1; }
DISPLAY=":$(head -n 1 "$work/display")" QT_QPA_PLATFORM=xcb "$@"
