#!/usr/bin/env bash
# Runs a command on a session bus of its own with a Secret Service on it: a keyring daemon whose
# login keyring lives in a throwaway home, unlocked. The bus and the daemon end with the command.
set -euo pipefail
if [ -z "${REMOTE_PRIVATE_BUS:-}" ]; then
    exec env REMOTE_PRIVATE_BUS=1 dbus-run-session -- "$0" "$@" 2> >(grep -v "fd limit" >&2)
fi
home=$(mktemp -d)
# The daemon may outlive the bus: it is stopped here, found by the bus it was started on.
stop_daemon() {
    local pid
    for pid in $(pgrep gnome-keyring || true); do
        if tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null |
            grep -qxF "DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS"; then
            kill "$pid" 2>/dev/null || true
        fi
    done
    rm -rf "$home"
}
trap stop_daemon EXIT
export HOME="$home"
unset XDG_RUNTIME_DIR
eval "$(printf 'keyring-test' | gnome-keyring-daemon --unlock --components=secrets)" >/dev/null
"$@"
