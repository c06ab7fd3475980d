#!/usr/bin/env bash
# Builds one glibc locale into a private directory (used through LOCPATH), so tests can run
# under it without changing the system's locales. Usage: make-test-locale.sh DIR NAME CHARSET
set -euo pipefail
dir=$1 name=$2 charset=$3
mkdir -p "$dir"
# localedef exits 1 for mere warnings; what matters is that the locale was written.
localedef -i "$name" -f "$charset" "$dir/$name.$charset" || true
test -f "$dir/$name.$charset/LC_CTYPE"
