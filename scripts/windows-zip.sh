#!/usr/bin/env bash
# The Windows zip: orva-cmd.exe and orva-sim.exe with the README and the
# licences of everything compiled into them (this program's notice with those of
# the header libraries, the libraries built from Debian's source packages, and
# MinGW-w64's runtime: GCC's runtime library, the C++ library and winpthreads).
#   bash scripts/windows-zip.sh WINDOWS_BUILD_DIR
set -euo pipefail

build=${1:?usage: $0 WINDOWS_BUILD_DIR}
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
name=orva-cmd-windows
stage=$build/zip/$name

for f in "$build/orva-cmd.exe" "$build/orva-sim.exe" "$build/windows-deps/prefix/licences"; do
  [[ -e $f ]] || { echo "windows-zip.sh: $f is missing (make windows builds it)" >&2; exit 1; }
done
rm -rf "$build/zip"
mkdir -p "$stage/licences/orva-cmd" "$stage/licences/mingw-w64-runtime"
cp "$build/orva-cmd.exe" "$build/orva-sim.exe" "$stage/"
cp "$src/README.md" "$stage/"
sed "s/@YEAR@/$(date -u +%Y)/" "$src/packaging/copyright.in" >"$stage/licences/orva-cmd/copyright"
cp -r "$build/windows-deps/prefix/licences/." "$stage/licences/"
for pkg in gcc-mingw-w64-x86-64-posix-runtime mingw-w64-common; do
  [[ -f /usr/share/doc/$pkg/copyright ]] && cp "/usr/share/doc/$pkg/copyright" "$stage/licences/mingw-w64-runtime/$pkg.copyright"
done
(cd "$build/zip" && cmake -E tar cf "../$name.zip" --format=zip "$name")
rm -rf "$build/zip"
echo "$build/$name.zip"
