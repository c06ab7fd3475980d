#!/usr/bin/env bash
# Glass-to-glass latency of a device session at 1920×1080, both ends on this machine, each in a
# network namespace of its own (198.18.0.1 the viewer, 198.18.0.2 the target, with the broker
# beside the target). In the same run, the same measure for VNC on the same display: x11vnc in
# the target's namespace and Remote's own VNC client in the viewer's. Also the bitrate of an
# animated desktop, and remote-share's CPU with nobody connected and while it shares an
# unchanging screen. Needs root (namespaces).
#
# Prints "latency p50 A ms p99 B ms vnc p50 C ms ratio R" (R: VNC's p50 over ours) and
# "first picture D ms". Usage: bench/device_latency.sh [BUILD_DIR] [CHANGES]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
changes=${2:-100}
[ "$(id -u)" = 0 ] || { echo "device_latency: needs root for its network namespaces"; exit 1; }
for tool in Xvfb x11vnc mosquitto ip; do
    command -v "$tool" >/dev/null || { echo "device_latency: needs $tool"; exit 1; }
done
cmake --build "$build" --target device_latency remote-share >/dev/null
tag=b
source bench/device_ends.sh

# remote-share with nobody connected, for ten seconds.
ticks() { awk '{ print $14 + $15 }' "/proc/$serve/stat"; }
before=$(ticks)
sleep 10
idle=$(python3 -c "import os,sys; print('%.1f' % (100 * (int(sys.argv[2]) - int(sys.argv[1])) / os.sysconf('SC_CLK_TCK') / 10))" "$before" "$(ticks)")

ip netns exec "$viewer" env XDG_STATE_HOME="$work/viewer" REMOTE_RENDEZVOUS=$rendezvous \
    REMOTE_ICE_ADDRESSES=198.18.0.1 \
    "$build/bench/device_latency" device "$target_id" "$display" "$serve" "$changes" \
    >"$work/device" 2>"$work/device.err" || { cat "$work/device" "$work/device.err" "$work/serve.log"; exit 1; }

start_x11vnc
ip netns exec "$viewer" "$build/bench/device_latency" vnc 198.18.0.2 "$vnc_port" "$display" \
    "$changes" >"$work/vnc" 2>"$work/vnc.err" || { cat "$work/vnc" "$work/vnc.err"; exit 1; }

cat "$work/device"
echo "vnc: $(grep latency "$work/vnc")"
echo "serve cpu $idle % of a core (nobody connected)"
python3 - "$work/device" "$work/vnc" <<'PY'
import re, sys
def field(path, pattern):
    return float(re.search(pattern, open(path).read()).group(1))
p50 = field(sys.argv[1], r"latency p50 ([\d.]+) ms")
p99 = field(sys.argv[1], r"p99 ([\d.]+) ms")
vnc = field(sys.argv[2], r"latency p50 ([\d.]+) ms")
first = field(sys.argv[1], r"first picture ([\d.]+) ms")
print("latency p50 %.1f ms p99 %.1f ms vnc p50 %.1f ms ratio %.2f" % (p50, p99, vnc, vnc / p50))
print("first picture %.0f ms" % first)
PY
