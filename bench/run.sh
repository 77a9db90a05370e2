#!/usr/bin/env bash
# Runs the measurements (exchange rate of the stack against a bare loop, a
# firmware upgrade against the protocol minimum, fast-mode streaming, many
# sensors at once through values), prints the summary and writes it to
# bench/RESULTS.md, with the last soak (bench/SOAK.md, made by
# `make soak`) at its end.
#   bash bench/run.sh [build-dir]        (build-dir defaults to "build")
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-build}
[[ $build = /* ]] || build=$PWD/$build
if [[ ! -f $build/CMakeCache.txt ]]; then
    echo "run.sh: $build is not a configured build directory (run make build first)" >&2
    exit 1
fi
command -v python3 >/dev/null || { echo "run.sh: python3 is needed for the summary" >&2; exit 1; }

cmake --build "$build" -j "$(nproc)" --target orva-cmd orva-sim bench_exchange bench_stream bench_values \
    bench_firmware bench_startup >&2

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

echo "== exchanges: stack against bare loop" >&2
"$build/bench/bench_exchange" --benchmark_out="$tmp/exchange.json" --benchmark_out_format=json >&2

python3 - "$tmp/exchange.json" >"$tmp/exchange.md" <<'EOF'
import json, sys
doc = json.load(open(sys.argv[1]))
rows = {}
for b in doc["benchmarks"]:
    if b.get("aggregate_name") != "median":
        continue
    name = b["run_name"]
    kind = name.split("/")[0].removeprefix("BM_")
    lat = int(name.split("latency_us:")[1].split("/")[0])
    scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[b["time_unit"]]
    rows.setdefault(lat, {})[kind] = (b["items_per_second"], b["real_time"] * scale, b["cpu_us_per_exchange"],
                                      b.get("max_us"))
print("### Exchanges: Discover through the stack against a bare write-and-read loop\n")
print("Median of 3 repetitions of at least 1 s each. CPU is the whole process's CPU time per exchange")
print("(all threads: the links' I/O watch and the simulated sensor included).\n")
print("| bus latency | bare: exchanges/s | bare: real µs | bare: CPU µs | stack: exchanges/s | stack: real µs | stack: CPU µs | stack/bare (real time) | slowest µs bare / stack |")
print("|---|---|---|---|---|---|---|---|---|")
slow = lambda v: "-" if v is None else f"{v:.0f}"
for lat in sorted(rows):
    r = rows[lat]
    if "Bare" not in r or "Stack" not in r:
        continue
    (bi, br, bc, bm), (si, sr, sc, sm) = r["Bare"], r["Stack"]
    print(f"| {lat / 1000:g} ms | {bi:,.0f} | {br:.2f} | {bc:.2f} | {si:,.0f} | {sr:.2f} | {sc:.2f} | {sr / br:.3f} | {slow(bm)} / {slow(sm)} |")
EOF

echo "== firmware upgrade of a 256 KB image" >&2
"$build/bench/bench_firmware" --benchmark_out="$tmp/firmware.json" --benchmark_out_format=json >&2

python3 - "$tmp/firmware.json" >"$tmp/firmware.md" <<'EOF'
import json, sys
doc = json.load(open(sys.argv[1]))
print("### Firmware upgrade: a 256 KB image against the protocol minimum at 1 ms latency\n")
print("Mean of 5 upgrades (description, image, apply, leave) of a simulated bootloader without \"Ok_Wait\" pauses.")
print("Minimum: the upgrade's exchanges times one bare exchange measured just before; floor: the exchanges times the latency.\n")
print("| exchanges | upgrade s | bare exchange µs | minimum s | over minimum | latency floor s | over floor | image KB/s |")
print("|---|---|---|---|---|---|---|---|")
for b in doc["benchmarks"]:
    print(f"| {b['exchanges']:.0f} | {b['upgrade_s']:.2f} | {b['bare_exchange_us']:.0f} | {b['minimum_s']:.2f} | "
          f"{b['over_minimum_pct']:+.1f} % | {b['latency_floor_s']:.2f} | {b['over_floor_pct']:+.1f} % | {b['bytes_per_second'] / 1024:.1f} |")
EOF

echo "== fast-mode stream" >&2
stream_status=0
"$build/bench/bench_stream" "$build/orva-sim" >"$tmp/stream.md" || stream_status=$?

echo "== values: 64 and 120 sensors at 10 readings/s, printed and through a broker; 8 in fast mode" >&2
values_status=0
{
    "$build/bench/bench_values" "$build/orva-sim" --sensors 64 --rate 10 --seconds 30 --latency-ms 1 || values_status=$?
    echo
    "$build/bench/bench_values" "$build/orva-sim" --sensors 64 --rate 10 --seconds 30 --latency-ms 0 || values_status=$?
    echo
    "$build/bench/bench_values" "$build/orva-sim" --sensors 64 --rate 0.1 --seconds 30 --latency-ms 1 || values_status=$?
    # The plant's load: printed, then published through a broker on loopback
    # (also with the broker down for 20 s in the middle), and a fast stream.
    echo
    "$build/bench/bench_values" "$build/orva-sim" --sensors 120 --rate 10 --seconds 60 --latency-ms 1 || values_status=$?
    echo
    "$build/bench/bench_values" "$build/orva-sim" --sensors 120 --rate 10 --seconds 60 --latency-ms 1 --mqtt || values_status=$?
    echo
    "$build/bench/bench_values" "$build/orva-sim" --sensors 120 --rate 10 --seconds 60 --latency-ms 1 --broker-down 20 ||
        values_status=$?
    echo
    "$build/bench/bench_values" "$build/orva-sim" --sensors 8 --rate 1000 --seconds 30 --latency-ms 1 --fast || values_status=$?
    echo
    "$build/bench/bench_values" "$build/orva-sim" --sensors 8 --rate 1000 --seconds 30 --latency-ms 1 --fast --mqtt ||
        values_status=$?
} >"$tmp/values.md"

echo "== start-up: orva-cmd against jq" >&2
startup_cmds=("orva-cmd --version=$build/orva-cmd --version" "orva-cmd discover=$build/orva-cmd discover")
if command -v jq >/dev/null; then
    startup_cmds=("jq --version=jq --version" "${startup_cmds[@]}")
else
    echo "run.sh: jq not found, start-up is measured without it" >&2
fi
"$build/bench/bench_startup" --runs 30 --markdown "${startup_cmds[@]}" >"$tmp/startup-table.md"
{
    echo "### Start-up: short commands side by side with jq"
    echo
    echo "30 rounds after one warm-up, the commands taking turns; wall time from fork to the end of wait4,"
    echo "CPU time (user + system) and peak resident memory from wait4. \`discover\` runs without a sensor"
    echo "plugged in: it looks, finds none and says so (exit status 1)."
    echo "Goal: median wall time at most 1.5 times jq's, peak RSS at most 6 MB."
    echo
    cat "$tmp/startup-table.md"
} >"$tmp/startup.md"

python3 "$root/bench/summary.py" "$tmp" >"$tmp/summary.md"

cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')
buildtype=$(grep -m1 '^CMAKE_BUILD_TYPE:' "$build/CMakeCache.txt" | cut -d= -f2)
{
    echo "# Benchmark results"
    echo
    echo "- Date: $(date -u '+%Y-%m-%d %H:%M UTC')"
    echo "- Machine: $(nproc) cores ($cpu), load average before the run: $load_before (shared machine)"
    echo "- Build: $buildtype, commit $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)"
    echo "- Reproduce: \`make bench\` (or \`bash bench/run.sh <build-dir>\`)"
    echo "- What is measured and how to read it: bench/README.md"
    echo
    cat "$tmp/summary.md"
    echo
    cat "$tmp/exchange.md"
    echo
    cat "$tmp/firmware.md"
    echo
    cat "$tmp/stream.md"
    echo
    cat "$tmp/values.md"
    echo
    cat "$tmp/startup.md"
    if [[ -f $root/bench/SOAK.md ]]; then
        echo
        cat "$root/bench/SOAK.md"
    fi
} >"$root/bench/RESULTS.md"

echo
cat "$tmp/summary.md"
echo
echo "Details: bench/RESULTS.md"
[[ $stream_status -eq 0 ]] || exit "$stream_status"
exit "$values_status"
