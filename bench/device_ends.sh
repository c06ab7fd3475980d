# Sourced by the device benchmarks: the two ends of a device session on this machine, each in a
# network namespace of its own (198.18.0.1 the viewer, 198.18.0.2 the target, the broker beside
# the target), a 1920×1080 Xvfb screen, and `remote-share serve` sharing it with the viewer's
# key. Sets work, viewer, target, viewer_link, target_link, display, rendezvous, viewer_id,
# target_id and serve; `cleanup` (run on exit) stops everything and removes the namespaces.
# Needs: build (the build folder), tag (a short name of the benchmark's own).
pids=()
display=
work=$(mktemp -d)
chmod 0700 "$work"
viewer=rmt-${tag}v-$$
target=rmt-${tag}t-$$
viewer_link=${tag}v$$
target_link=${tag}t$$
cleanup() {
    [ -z "$display" ] || pkill -f "x11vnc -display $display " 2>/dev/null || true
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    ip netns del "$viewer" 2>/dev/null || true
    ip netns del "$target" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$viewer"
ip netns add "$target"
ip link add "$viewer_link" netns "$viewer" type veth peer name "$target_link" netns "$target"
ip -n "$viewer" addr add 198.18.0.1/24 dev "$viewer_link"
ip -n "$target" addr add 198.18.0.2/24 dev "$target_link"
for space in "$viewer" "$target"; do ip -n "$space" link set lo up; done
ip -n "$viewer" link set "$viewer_link" up
ip -n "$target" link set "$target_link" up

Xvfb -displayfd 9 -screen 0 1920x1080x24 -nolisten tcp 9>"$work/display" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
display=":$(head -n1 "$work/display")"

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

# x11vnc on the same display, in the target's namespace, on 198.18.0.2:$vnc_port.
vnc_port=5901
start_x11vnc() {
    ip netns exec "$target" x11vnc -display "$display" -rfbport "$vnc_port" -listen 198.18.0.2 \
        -nopw -forever -shared -quiet -bg -o "$work/x11vnc.log" >/dev/null 2>&1
    for _ in $(seq 100); do
        ip netns exec "$target" bash -c "exec 3<>/dev/tcp/198.18.0.2/$vnc_port" 2>/dev/null &&
            return 0
        sleep 0.1
    done
}
