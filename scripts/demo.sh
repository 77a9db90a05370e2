#!/usr/bin/env bash
# Shows the program at work on the simulated sensors of orva-sim: the sensors
# and where they are plugged in, the exchange of one discover request, readings
# in the human and JSON forms, a short fast stream, all sensors read at once for
# a few seconds, the event buffer, the user configuration, and a firmware check
# followed by the upgrade of the outdated sensor and a check again.
# Usage: scripts/demo.sh BUILD_DIR
set -euo pipefail
BUILD="${1:-build}"
SIM="$BUILD/orva-sim"
# A state directory of the demo's own, so the demo leaves nothing behind.
ORVA_SIM_STATE="$(mktemp -d)"
export ORVA_SIM_STATE
trap 'rm -rf "$ORVA_SIM_STATE"' EXIT

run() {
    echo
    echo "\$ orva-sim $*"
    "$SIM" "$@"
}

run list
run -vvv discover
run value
run value --count 3 --interval 1s
run --serial 100517 value --format json --quiet
run --serial 100517 value --fast --count 5 --quiet
run --exit-after 3s values --all --quiet
run --internal evbuf
run --pretty config read-user
run firmware check
# The upgrade prints a line per chunk; the demo shows the first and the last of each step.
echo
echo "\$ orva-sim --no-progress-bar --serial 100234 firmware upgrade    (first and last line of each step)"
"$SIM" --no-progress-bar --serial 100234 firmware upgrade |
    awk -F'[;/]' '$1 != s { if (last != "") print last; print; s = $1; last = ""; next } { last = $0 } END { if (last != "") print last }'
run firmware check
echo
echo "orva-cmd runs the same commands on real sensors; see '$BUILD/orva-cmd --help'."
