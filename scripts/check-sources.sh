#!/usr/bin/env bash
# Source hygiene, run as a test: formatting follows .clang-format, and the layering holds
# (only src/platform/ includes the toolkit; the toolkit includes nothing of src/).
set -uo pipefail
cd "$(dirname "$0")/.."
status=0

mapfile -t sources < <(git ls-files -co --exclude-standard -- \
    'src/*.cpp' 'src/*.hpp' 'toolkit/*.cpp' 'toolkit/*.hpp' 'tests/*.cpp' 'tests/*.hpp' \
    'bench/*.cpp' 'fuzz/*.cpp' 'tools/*.cpp' | sort -u)

if [ ${#sources[@]} -eq 0 ]; then
    echo "check-sources: no sources found (run from a git checkout)"
    exit 1
fi
if ! clang-format --dry-run --Werror "${sources[@]}"; then
    echo "check-sources: formatting differs from .clang-format (fix with: make format)"
    status=1
fi

if grep -rn --include='*.cpp' --include='*.hpp' '#include "toolkit/' src | grep -v '^src/platform/'; then
    echo "check-sources: only src/platform/ may include the toolkit"
    status=1
fi
if grep -rn --include='*.cpp' --include='*.hpp' '#include "' toolkit | grep -v '#include "toolkit/'; then
    echo "check-sources: the toolkit includes only its own headers"
    status=1
fi

[ $status -eq 0 ] && echo "check-sources: ${#sources[@]} files formatted and layered correctly"
exit $status
