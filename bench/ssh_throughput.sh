#!/usr/bin/env bash
# SSH session throughput against the OpenSSH client, on a private sshd on 127.0.0.1 started for
# the run (root makes a throwaway login user for it). Ends with one line per cipher:
#   ratio R (worker X MB/s, openssh Y MB/s, cipher C)
# usage: bench/ssh_throughput.sh [BUILD_DIR] [BYTES]
set -euo pipefail
build=${1:-build}
bytes=${2:-200000000}
cmake --build "$build" --target ssh_bench >/dev/null
exec "$build/bench/ssh_bench" "$bytes"
