#!/usr/bin/env bash
# The soak of values: 16 simulated sensors read 10 times a second, each
# unplugged for a second every 6 s, for 10 minutes; threads, open files and
# resident memory sampled every 10 s must not grow. Writes bench/SOAK.md
# (included at the end of bench/RESULTS.md by the next `make bench`).
#   bash bench/soak.sh [build-dir] [seconds]   (defaults: "build", 600)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-build}
seconds=${2:-600}
[[ $build = /* ]] || build=$PWD/$build
if [[ ! -f $build/CMakeCache.txt ]]; then
    echo "soak.sh: $build is not a configured build directory (run make build first)" >&2
    exit 1
fi
cmake --build "$build" -j "$(nproc)" --target orva-sim bench_values >&2

tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
echo "== values soak, $seconds s" >&2
status=0
"$build/bench/bench_values" "$build/orva-sim" --soak --sensors 16 --rate 10 --seconds "$seconds" --sample 10 \
    --churn-period 6 --down 1 >"$tmp" || status=$?
{
    cat "$tmp"
    echo
    echo "(Soak run $(date -u '+%Y-%m-%d %H:%M UTC'), commit $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown), load average before: $load_before; \`make soak\`.)"
} >"$root/bench/SOAK.md"
cat "$root/bench/SOAK.md"
exit "$status"
