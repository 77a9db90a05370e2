#!/usr/bin/env bash
# Shows the program at work: its commands and options, then readings of the
# simulated sensors. Usage: scripts/demo.sh BUILD_DIR
set -euo pipefail
BUILD="${1:-build}"

echo "== orva-cmd --help"
"$BUILD/orva-cmd" --help
