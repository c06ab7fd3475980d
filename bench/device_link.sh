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
work=$(mktemp -d)
chmod 0700 "$work"
viewer=rmt-lv-$$
target=rmt-lt-$$
link=lt$$
pids=()
cleanup() {
    pkill -f "x11vnc -display $display " 2>/dev/null || true
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    ip netns del "$viewer" 2>/dev/null || true
    ip netns del "$target" 2>/dev/null || true
    rm -rf "$work"
}
display=
trap cleanup EXIT

ip netns add "$viewer"
ip netns add "$target"
ip link add "lv$$" netns "$viewer" type veth peer name "$link" netns "$target"
ip -n "$viewer" addr add 198.18.0.1/24 dev "lv$$"
ip -n "$target" addr add 198.18.0.2/24 dev "$link"
for space in "$viewer" "$target"; do ip -n "$space" link set lo up; done
ip -n "$viewer" link set "lv$$" up
ip -n "$target" link set "$link" up

file=$work/display
Xvfb -displayfd 9 -screen 0 1920x1080x24 -nolisten tcp 9>"$file" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$file" ] && break; sleep 0.1; done
display=":$(head -n1 "$file")"

cat >"$work/mosquitto.conf" <<CONF
listener 1883 198.18.0.2
persistence false
allow_anonymous true
user $(id -un)
CONF
ip netns exec "$target" mosquitto -c "$work/mosquitto.conf" >/dev/null 2>&1 &
pids+=($!)
rendezvous=mqtt://198.18.0.2:1883

mkdir -m 0700 "$work/viewer" "$work/target"
share() { XDG_STATE_HOME=$work/$1 "$build/remote-share" "${@:2}"; }
viewer_id=$(share viewer id)
target_id=$(share target id)
share target allow "$viewer_id" bench >/dev/null
DISPLAY=$display XDG_STATE_HOME=$work/target REMOTE_RENDEZVOUS=$rendezvous \
    REMOTE_ICE_ADDRESSES=198.18.0.2 \
    ip netns exec "$target" "$build/remote-share" serve >"$work/serve.log" 2>&1 &
serve=$!
pids+=("$serve")
for _ in $(seq 200); do grep -q "waiting for a viewer" "$work/serve.log" && break; sleep 0.1; done
grep -q "waiting for a viewer" "$work/serve.log" || { cat "$work/serve.log"; exit 1; }

vnc_port=5901
ip netns exec "$target" x11vnc -display "$display" -rfbport "$vnc_port" -listen 198.18.0.2 \
    -nopw -forever -shared -quiet -bg -o "$work/x11vnc.log" >/dev/null 2>&1
for _ in $(seq 100); do
    ip netns exec "$target" bash -c "exec 3<>/dev/tcp/198.18.0.2/$vnc_port" 2>/dev/null && break
    sleep 0.1
done

# What leaves the target toward the viewer: a rate, or random loss.
shape() {
    ip netns exec "$target" tc qdisc del dev "$link" root 2>/dev/null || true
    ip netns exec "$target" iptables -F OUTPUT
    case "$1" in
        loss) ip netns exec "$target" iptables -A OUTPUT -o "$link" \
                  -m statistic --mode random --probability 0.05 -j DROP ;;
        *) ip netns exec "$target" tc qdisc add dev "$link" root tbf rate "${1}mbit" \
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
