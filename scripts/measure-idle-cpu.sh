#!/usr/bin/env bash
# CPU used by a window over SECONDS (default 10) on a private Xvfb display, in percent of one
# core: Remote idle, the idle probe, and the probe keeping an animation pending over an
# unchanging frame. Usage: scripts/measure-idle-cpu.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
build=${1:-build}
seconds=${2:-10}
ticks=$(getconf CLK_TCK)

number=$(mktemp)
Xvfb -displayfd 9 -screen 0 1600x1000x24 -nolisten tcp -noreset 9>"$number" &
server=$!
trap 'kill $server 2>/dev/null; rm -f "$number"' EXIT
for _ in $(seq 50); do [ -s "$number" ] && break; sleep 0.1; done
export DISPLAY=":$(cat "$number")"

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

measure() {
    local label=$1; shift
    "$@" >/dev/null 2>&1 &
    local pid=$!
    sleep 2  # start-up and first frames
    local before; before=$(cpu_ticks $pid)
    sleep "$seconds"
    local after; after=$(cpu_ticks $pid)
    kill $pid; wait $pid 2>/dev/null || true
    awk -v used=$((after - before)) -v t="$ticks" -v s="$seconds" -v l="$label" \
        'BEGIN { printf "%-34s %6.2f %% of one core\n", l, 100 * used / t / s }'
}

measure "remote (idle)" "$build/remote"
measure "idle_probe (idle)" "$build/bench/idle_probe"
measure "idle_probe (animation pending)" "$build/bench/idle_probe" animate
