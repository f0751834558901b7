#!/usr/bin/env bash
# Every program's man page (written by help2man from its --help) renders with man -l without a
# warning from man or groff, and carries the program's name, its options and the shared sections.
#   man_pages_test.sh MAN_DIR PROGRAM...
set -euo pipefail
dir=$1
shift
status=0
for program in "$@"; do
    page=$dir/$program.1.gz
    if [[ ! -f $page ]]; then
        echo "man pages: $page is missing" >&2
        status=1
        continue
    fi
    warnings=$(MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null) || true
    text=$(MANWIDTH=80 LC_ALL=C.UTF-8 MAN_KEEP_FORMATTING= man -l "$page" 2>/dev/null | col -b) || true
    if [[ -n $warnings ]]; then
        echo "man pages: $program: $warnings" >&2
        status=1
    fi
    for expected in NAME "$program" --version ENVIRONMENT COMRT_REGISTRY "SEE ALSO"; do
        if ! grep -qF -- "$expected" <<<"$text"; then
            echo "man pages: $program: the page does not show \"$expected\"" >&2
            status=1
        fi
    done
done
[[ $status -eq 0 ]] && echo "man pages: $# pages render"
exit $status
