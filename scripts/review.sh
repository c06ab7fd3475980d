#!/usr/bin/env bash
# Pictures of Remote for visual review: the plain list and every named review state, each at
# 1280x800 and at 700x800 (the narrow layout), written as BUILD_DIR/review/<state>-<W>x<H>.png.
# Every picture is a snapshot of the real `remote` in sample mode, on a throwaway store, without
# live sessions, at scale 1, with animations off and only the DejaVu faces (the tests' font
# configuration), so the same sources give the same pictures on every machine.
# Usage: scripts/review.sh [BUILD_DIR]
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
if [ ! -x "$build/remote" ]; then
    echo "review: $build/remote is missing (make review builds it)" >&2
    exit 1
fi
build=$(cd "$build" && pwd)
fonts=$repo/tests/fixtures/fonts.conf
if [ ! -f "$fonts" ]; then
    echo "review: $fonts is missing" >&2
    exit 1
fi

# The review states of src/app/launch.hpp (review_state_names), in its order.
states=(
    narrow narrow-open form form-mavo
    session-ssh session-vnc session-rdp session-mavo session-connecting session-failed
    confirm-connect confirm-delete confirm-ssh-trust
)
sizes=(1280x800 700x800)

listed=$(awk 'index($0, "review_state_names") { on = 1; next }
              on && index($0, "};") { exit }
              on { gsub(/[", \t]/, ""); if ($0 != "") print }' "$repo/src/app/launch.hpp" |
         paste -sd ' ' -)
if [ "$listed" != "${states[*]}" ]; then
    echo "review: the review states in src/app/launch.hpp differ from this script's list" >&2
    echo "  launch.hpp: $listed" >&2
    echo "  script:     ${states[*]}" >&2
    exit 1
fi

out=$build/review
mkdir -p "$out"
rm -f "$out"/*.png
scratch=$(mktemp -d "${TMPDIR:-/tmp}/remote-review.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# render NAME STATE SIZE: one snapshot; an empty STATE is the plain list.
render() {
    local name=$1 state=$2 size=$3
    local file=$out/$name-$size.png
    local home
    home=$(mktemp -d "$scratch/run.XXXXXX")  # a fresh store per picture
    mkdir -m 0700 "$home/runtime"
    local review=(-u MAVO_UI_REVIEW_STATE)
    if [ -n "$state" ]; then review=("MAVO_UI_REVIEW_STATE=$state"); fi
    if ! env -u REMOTE_LIVE_SESSIONS -u MAVO_UI_ACCESS_TREE "${review[@]}" \
        MAVO_REMOTE_SAMPLE=1 \
        MAVO_UI_SIZE="$size" MAVO_UI_SCALE=1 MAVO_UI_ANIMATIONS=0 \
        MAVO_UI_SNAPSHOT="$file" \
        XDG_DATA_HOME="$home" XDG_STATE_HOME="$home" XDG_RUNTIME_DIR="$home/runtime" \
        FONTCONFIG_FILE="$fonts" \
        "$build/remote"; then
        echo "review: the snapshot of ${state:-the list} at $size failed" >&2
        exit 1
    fi
    if [ ! -s "$file" ]; then
        echo "review: the snapshot of ${state:-the list} at $size wrote no picture" >&2
        exit 1
    fi
    echo "$file"
}

count=0
for name in list "${states[@]}"; do
    state=$name
    if [ "$name" = list ]; then state=; fi
    for size in "${sizes[@]}"; do
        render "$name" "$state" "$size"
        count=$((count + 1))
    done
done
echo "review: $count pictures in $out"
