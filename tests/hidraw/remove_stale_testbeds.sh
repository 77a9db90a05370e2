#!/bin/bash
# Run after the hidraw tests: removes the testbed folders of test processes that
# ended without removing them (killed at a time-out, crashed) and names them.
# Folders of processes that still run (other test runs) stay.
dir=${TMPDIR:-/tmp}
for d in "$dir"/orva-testbed-*; do
  [ -d "$d" ] || continue
  pid=${d##*/orva-testbed-}
  [[ $pid =~ ^[0-9]+$ ]] || continue
  [ -e "/proc/$pid" ] && continue
  echo "removed the testbed folder of ended test process $pid: $d"
  rm -rf -- "$d"
done
exit 0
