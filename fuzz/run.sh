#!/usr/bin/env bash
# Runs every fuzz target for a set time and keeps a tally of executions.
#   bash fuzz/run.sh <fuzz-build-dir> [seconds-per-target] [target...]
# FUZZ_WORKERS=N runs N processes of each target side by side, on the same
# corpus (each takes up what the others found every few minutes): a target that
# spends its time waiting (the command line's) then keeps the cores busy.
# Each target starts from its seed corpus (fuzz/corpus/<name>, read only) and
# from what earlier runs found (<build>/corpus/<name>). A finding leaves its input
# in <build>/findings/ and makes the script exit non-zero after all targets ran.
# Executions of every run are appended to <build>/fuzz-log.tsv
# (date, target, seconds, executions, result); the totals per target are printed.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:?fuzz build directory}
seconds=${2:-60}
workers=${FUZZ_WORKERS:-1}
shift 2 2>/dev/null || shift $#
[[ $build = /* ]] || build=$PWD/$build

targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
    for f in "$root"/fuzz/targets/*.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi

mkdir -p "$build/findings"
log=$build/fuzz-log.tsv
status=0
for t in "${targets[@]}"; do
    exe=$build/fuzz/fuzz_$t
    if [[ ! -x $exe ]]; then
        echo "run.sh: $exe missing (build the target orva_fuzz_targets)" >&2
        status=1
        continue
    fi
    mkdir -p "$build/corpus/$t"
    echo "== $t: ${seconds}s" >&2
    # -timeout: one input taking that long counts as a hang. Inputs of a few
    # hundred answers reach every parser state.
    # A target may add libFuzzer flags of its own (fuzz/targets/<name>.flags).
    flags=()
    [[ -f $root/fuzz/targets/$t.flags ]] && read -r -a flags < <(grep -v '^#' "$root/fuzz/targets/$t.flags" | tr '\n' ' ')
    pids=()
    for ((w = 1; w <= workers; w++)); do
        out=$build/fuzz-$t.log
        [[ $workers -gt 1 ]] && out=$build/fuzz-$t.$w.log
        "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 -reload=300 \
            -print_final_stats=1 -artifact_prefix="$build/findings/$t-" "${flags[@]}" \
            "$build/corpus/$t" "$root/fuzz/corpus/$t" >"$out" 2>&1 &
        pids+=($!)
    done
    execs=0
    result=clean
    for ((w = 1; w <= workers; w++)); do
        out=$build/fuzz-$t.log
        [[ $workers -gt 1 ]] && out=$build/fuzz-$t.$w.log
        wait "${pids[w - 1]}"
        rc=$?
        n=$(grep -m1 'stat::number_of_executed_units' "$out" | awk '{print $2}')
        execs=$((execs + ${n:-0}))
        if [[ $rc -ne 0 ]] && grep -q 'libFuzzer: run interrupted' "$out"; then
            [[ $result = clean ]] && result=stopped  # SIGTERM or SIGINT: no finding
        elif [[ $rc -ne 0 ]]; then
            result=finding
            status=1
            grep -m3 -E 'ERROR|property broken|runtime error' "$out" >&2
            echo "   input kept in $build/findings/ (log: $out)" >&2
        fi
    done
    printf '%s\t%s\t%s\t%s\t%s\n' "$(date -u +%FT%TZ)" "$t" "$seconds" "$execs" "$result" >>"$log"
done

echo "executions per target (all runs in $log):"
awk -F'\t' '{n[$2]+=$4; if ($5=="finding") f[$2]++} END {for (t in n) printf "  %-16s %12d%s\n", t, n[t], f[t] ? "  (" f[t] " runs with findings)" : ""}' "$log" | sort
exit $status
