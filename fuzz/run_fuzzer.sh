#!/bin/sh
# run_fuzzer.sh FUZZER CORPUS [SEEDS [OPTION...]]: one smoke run of a libFuzzer target for
# $FUZZ_SECONDS, with the target's own libFuzzer options (such as -max_len) after the seeds.
fuzzer=$1 corpus=$2 seeds=${3:-}
shift $(( $# < 3 ? $# : 3 ))
mkdir -p "$corpus"
set -- -max_total_time="${FUZZ_SECONDS:-10}" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "$@" "$corpus"
[ -n "$seeds" ] && [ -d "$seeds" ] && set -- "$@" "$seeds"
exec "$fuzzer" "$@"
