#!/usr/bin/env bash
# A device session on a busy 1920×1080 desktop through links that cannot carry everything: the
# target's side of the link limited to 2, 8 and 20 Mbit/s (tc tbf), and 5 % of its packets lost
# at random. Each end is in a network namespace of its own (198.18.0.1 the viewer, 198.18.0.2 the
# target, the broker beside the target). In the same run and through the same link, VNC:
# x11vnc on the same display and Remote's own VNC client. Needs root (namespaces, tc, iptables).
#
# Prints one line a condition:
#   "2 Mbit/s: fps F p50 A ms p99 B ms kbit/s K vnc fps G p50 C ms"
# then the ratios "fps ×X p50 ×Y" (ours over VNC's fps, VNC's p50 over ours: above 1 is better).
# Usage: bench/device_link.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
seconds=${2:-15}
[ "$(id -u)" = 0 ] || { echo "device_link: needs root for its network namespaces"; exit 1; }
for tool in Xvfb x11vnc mosquitto ip tc iptables; do
    command -v "$tool" >/dev/null || { echo "device_link: needs $tool"; exit 1; }
done
cmake --build "$build" --target device_latency remote-share >/dev/null
tag=l
source bench/device_ends.sh
start_x11vnc

# What leaves the target toward the viewer: a rate, or random loss.
shape() {
    ip netns exec "$target" tc qdisc del dev "$target_link" root 2>/dev/null || true
    ip netns exec "$target" iptables -F OUTPUT
    case "$1" in
        loss) ip netns exec "$target" iptables -A OUTPUT -o "$target_link" \
                  -m statistic --mode random --probability 0.05 -j DROP ;;
        *) ip netns exec "$target" tc qdisc add dev "$target_link" root tbf rate "${1}mbit" \
               burst $(($1 < 8 ? 32 : $1 * 4))kbit latency 100ms ;;
    esac
}

run() {
    local label=$1 condition=$2
    shape "$condition"
    ip netns exec "$viewer" env XDG_STATE_HOME="$work/viewer" REMOTE_RENDEZVOUS=$rendezvous \
        REMOTE_ICE_ADDRESSES=198.18.0.1 \
        "$build/bench/device_latency" device-link "$target_id" "$display" "$serve" "$seconds" \
        >"$work/device" 2>"$work/device.err" ||
        { cat "$work/device" "$work/device.err" "$work/serve.log"; exit 1; }
    ip netns exec "$viewer" "$build/bench/device_latency" vnc-link 198.18.0.2 "$vnc_port" \
        "$display" "$seconds" >"$work/vnc" 2>"$work/vnc.err" ||
        { cat "$work/vnc" "$work/vnc.err"; exit 1; }
    python3 - "$label" "$work/device" "$work/vnc" <<'PY'
import re, sys
label, device, vnc = sys.argv[1], open(sys.argv[2]).read(), open(sys.argv[3]).read()
def field(text, name):
    return float(re.search(name + r" ([\d.]+)", text).group(1))
fps, p50, p99, kbps = (field(device, n) for n in ("fps", "p50", "p99", "kbit/s"))
most = field(device, "max")
vfps, vp50 = field(vnc, "fps"), field(vnc, "p50")
print("%s: fps %.1f p50 %.0f ms p99 %.0f ms kbit/s %.0f vnc fps %.1f p50 %.0f ms"
      " (fps x%.2f, p50 x%.2f; oldest picture %.0f ms)"
      % (label, fps, p50, p99, kbps, vfps, vp50, fps / max(vfps, 0.01), vp50 / max(p50, 0.01),
         most))
PY
}

run "2 Mbit/s" 2
run "8 Mbit/s" 8
run "20 Mbit/s" 20
run "5 % loss" loss
