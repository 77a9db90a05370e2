#!/usr/bin/env bash
# `make demo` builds without make's directory chatter and then runs the demo.
# The build and the demo are stand-ins here: a cmake that runs a make calling
# itself (as the makefiles cmake writes do) and an orva-sim that only answers.
# Usage: quiet_build_test.sh SOURCE_DIR
set -euo pipefail
SRC="$1"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

mkdir -p "$WORK/bin" "$WORK/build"
touch "$WORK/build/CMakeCache.txt"
cat > "$WORK/build/inner.mk" <<'MK'
all:
	@$(MAKE) -C . -f inner.mk targets
targets:
	@echo "[100%] Built target orva-sim"
MK
cat > "$WORK/bin/cmake" <<SH
#!/usr/bin/env bash
exec make -C "$WORK/build" -f inner.mk
SH
cat > "$WORK/build/orva-sim" <<'SH'
#!/usr/bin/env bash
echo "orva-sim $*"
SH
chmod +x "$WORK/bin/cmake" "$WORK/build/orva-sim"

# As a user types it in the source folder (not from within another make).
out="$(cd "$SRC" && env -u MAKEFLAGS -u MAKELEVEL PATH="$WORK/bin:$PATH" make BUILD="$WORK/build" demo 2>&1)" || { echo "$out"; exit 1; }
fail=0
if grep -q "directory '" <<< "$out"; then echo "make's directory lines are shown:"; fail=1; fi
grep -q "Built target orva-sim" <<< "$out" || { echo "no build progress shown:"; fail=1; }
grep -q '^\$ orva-sim list$' <<< "$out" || { echo "the demo did not run:"; fail=1; }
[ "$fail" -eq 0 ] || { echo "$out"; exit 1; }
