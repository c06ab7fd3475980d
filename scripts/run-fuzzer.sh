#!/usr/bin/env bash
# Runs one libFuzzer target briefly: usage run-fuzzer.sh FUZZER SEED_CORPUS WORK_CORPUS SECONDS
# New inputs go to WORK_CORPUS (in the build tree); the checked-in seeds are only read.
set -euo pipefail
fuzzer=$1 seeds=$2 work=$3 seconds=$4
mkdir -p "$work"
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
exec "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    "$work" "$seeds"
