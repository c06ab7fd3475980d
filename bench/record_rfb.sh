#!/usr/bin/env bash
# Records the replays rfb_bench decodes: a private 1920×1080 Xvnc on 127.0.0.1, a busy desktop
# painted on it, and what the server sends for Tight, ZRLE and Hextile, gzipped into
# bench/recordings/. Usage: bench/record_rfb.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cmake --build "$build" --target rfb_record >/dev/null
work=$(mktemp -d)
trap 'kill "$server" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
exec 9> "$work/display"
Xvnc -displayfd 9 -geometry 1920x1080 -depth 24 -rfbport "$port" -localhost -interface 127.0.0.1 \
    -SecurityTypes None -AlwaysShared -nolisten tcp 2>"$work/xvnc.log" &
server=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
display=":$(head -n1 "$work/display")"
for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
mkdir -p bench/recordings
for encoding in tight zrle hextile; do
    "$build/bench/rfb_record" "$display" "$port" "$encoding" "$work/$encoding.rfb"
    gzip -9 -n -c "$work/$encoding.rfb" > "bench/recordings/$encoding.rfb.gz"
done
ls -l bench/recordings
