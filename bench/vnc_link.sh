#!/usr/bin/env bash
# Remote's VNC client (windowless: vnc_view) against TigerVNC's viewer on the same busy 1920×1080
# Xvnc through the same slow link: a proxy of our own on loopback, 20 Mbit/s with 20 ms of delay
# each way, that counts the bytes the server sent and the client's update requests. Prints
# "ratio fps R bytes B", ours over theirs. Usage: bench/vnc_link.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
seconds=${2:-20}
command -v xtigervncviewer >/dev/null || { echo "vnc_link: needs xtigervncviewer (tigervnc-viewer)"; exit 1; }
cmake --build "$build" --target vnc_view rfb_record >/dev/null
work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
# Waits until something listens on the port, without connecting to it (the proxy serves the
# first connection it gets, and that must be the client's).
wait_port() {
    for _ in $(seq 100); do
        python3 -c 'import socket, sys; socket.socket().bind(("127.0.0.1", int(sys.argv[1])))' \
            "$1" 2>/dev/null || return 0
        sleep 0.1
    done
    echo "vnc_link: nothing listens on $1"; exit 1
}
# An X server (the program and its arguments): its display goes into $display. Started in this
# shell, never in a command substitution, which would wait for the server to end.
start_x() {
    local file
    file=$(mktemp -p "$work")
    "$@" 9>"$file" >/dev/null 2>&1 &
    pids+=($!)
    for _ in $(seq 100); do [ -s "$file" ] && break; sleep 0.1; done
    display=":$(head -n1 "$file")"
}
server_port=$(free_port)
start_x Xvnc -displayfd 9 -geometry 1920x1080 -depth 24 -rfbport "$server_port" -localhost \
    -interface 127.0.0.1 -SecurityTypes None -AlwaysShared -nolisten tcp
server=$display
start_x Xvfb -displayfd 9 -screen 0 1920x1080x24 -nolisten tcp
viewer=$display
wait_port "$server_port"

# One client through a fresh link while the desktop keeps changing; the proxy's counts go into
# the file $work/NAME.
measure() {
    local name=$1; shift
    local port
    port=$(free_port)
    python3 bench/link_proxy.py "$port" "$server_port" 20e6 0.020 >"$work/$name" \
        2>"$work/$name.proxy" &
    local proxy=$!
    pids+=("$proxy")
    wait_port "$port"
    "$build/bench/rfb_record" "$server" animate $((seconds + 5)) >/dev/null 2>&1 &
    local animation=$!
    pids+=("$animation")
    sleep 1
    "$@" "$port" >"$work/$name.client" 2>&1 || true
    # The proxy reports once the client has left; a client that never came is given up on.
    for _ in $(seq 50); do kill -0 "$proxy" 2>/dev/null || break; sleep 0.1; done
    kill "$proxy" 2>/dev/null || true
    wait "$proxy" 2>/dev/null || true
    [ -s "$work/$name" ] || {
        echo "vnc_link: $name never got through:"
        cat "$work/$name.client" "$work/$name.proxy"
        exit 1
    }
    kill "$animation" 2>/dev/null || true
    wait "$animation" 2>/dev/null || true
}
ours_client() { "$build/bench/vnc_view" 127.0.0.1 "$1" "$seconds"; }
their_client() {
    timeout -s TERM "$seconds" xtigervncviewer -display "$viewer" -SecurityTypes None \
        "127.0.0.1::$1"
}
measure ours ours_client
measure theirs their_client
ours=$(cat "$work/ours")
theirs=$(cat "$work/theirs")
echo "ours:   $ours"
echo "theirs: $theirs"
python3 - "$ours" "$theirs" <<'PY'
import sys
def parse(line):
    words = line.split()
    return {words[i]: float(words[i + 1]) for i in range(0, len(words) - 1, 2)}
ours, theirs = parse(sys.argv[1]), parse(sys.argv[2])
fps = (ours["requests"] / ours["seconds"]) / (theirs["requests"] / theirs["seconds"])
size = (ours["bytes"] / ours["seconds"]) / (theirs["bytes"] / theirs["seconds"])
print("ratio fps %.2f bytes %.2f" % (fps, size))
PY
