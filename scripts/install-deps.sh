#!/usr/bin/env bash
# Installs the Debian packages that a goal needs, when missing; each goal takes
# in the ones before it:
#   programs  building orva-cmd and orva-sim (make demo)
#   package   making their Debian packages (make package)
#   test      every test and benchmark (make test, build, faults, soak)
#   bench     the benchmark summary (make bench)
# and apart from them:
#   fuzz      the fuzz targets with clang 14 and libFuzzer (make fuzz)
#   windows   the Windows programs cross-built with MinGW-w64 (make windows)
# Usage: scripts/install-deps.sh [programs|package|test|bench|fuzz|windows]   (default: test)
set -euo pipefail
goal="${1:-test}"
programs=(
  build-essential dpkg-dev cmake pkg-config git
  libfmt-dev nlohmann-json3-dev libcli11-dev
  libhidapi-dev libssl-dev libb2-dev libzip-dev zlib1g-dev libcurl4-openssl-dev libmosquitto-dev
)
package=(file)
test=(
  libgtest-dev libgmock-dev libbenchmark-dev libyaml-cpp-dev umockdev libumockdev-dev
  bash bash-completion zsh bsdutils
  lintian man-db
  mosquitto mosquitto-clients openssl systemd
)
bench=(python3)
fuzz=(clang-14 libclang-rt-14-dev)
# The Windows programs: Debian's MinGW-w64 cross tool-chain with POSIX threads
# (std::thread), wine to run them headless, and Debian's source packages of the
# libraries they link statically (scripts/build-windows-deps.sh fetches them with
# apt-get source, which needs deb-src entries in apt's sources); the test programs
# build GoogleTest from its Debian sources.
windows=(g++-mingw-w64-x86-64-posix wine wine64 perl make googletest)
case "$goal" in
  programs) pkgs=("${programs[@]}") ;;
  package) pkgs=("${programs[@]}" "${package[@]}") ;;
  test) pkgs=("${programs[@]}" "${package[@]}" "${test[@]}") ;;
  bench) pkgs=("${programs[@]}" "${package[@]}" "${test[@]}" "${bench[@]}") ;;
  fuzz) pkgs=("${programs[@]}" "${fuzz[@]}") ;;
  windows) pkgs=("${programs[@]}" "${windows[@]}") ;;
  *)
    echo "usage: $0 [programs|package|test|bench|fuzz|windows]" >&2
    exit 2
    ;;
esac
if [ "$goal" = windows ] && ! apt-get indextargets --format '$(IDENTIFIER)' | grep -qx Sources; then
  echo "enabling Debian's source packages in apt's sources"
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  bash "$(dirname "$0")/deb-src-entries.sh" | $sudo tee /etc/apt/sources.list.d/orva-deb-src.sources >/dev/null
  $sudo apt-get update -qq
fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing for $goal (as root, with apt-get): ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
$sudo apt-get update -qq
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
