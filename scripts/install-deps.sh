#!/usr/bin/env bash
# Installs the Debian packages that a goal needs, when missing; each goal takes
# in the ones before it:
#   programs  building orva-cmd and orva-sim (make demo)
#   package   making their Debian packages (make package)
#   test      every test and benchmark (make test, build, faults, soak)
#   bench     the benchmark summary (make bench)
# and apart from them:
#   fuzz      the fuzz targets with clang 14 and libFuzzer (make fuzz)
# Usage: scripts/install-deps.sh [programs|package|test|bench|fuzz]   (default: test)
set -euo pipefail
goal="${1:-test}"
programs=(
  build-essential dpkg-dev cmake pkg-config git
  libfmt-dev nlohmann-json3-dev libcli11-dev
  libhidapi-dev libssl-dev libb2-dev libzip-dev zlib1g-dev libcurl4-openssl-dev
)
package=(file)
test=(
  libgtest-dev libgmock-dev libbenchmark-dev libyaml-cpp-dev umockdev libumockdev-dev
  bash bash-completion zsh bsdutils
  lintian man-db
)
bench=(python3)
fuzz=(clang-14 libclang-rt-14-dev)
case "$goal" in
  programs) pkgs=("${programs[@]}") ;;
  package) pkgs=("${programs[@]}" "${package[@]}") ;;
  test) pkgs=("${programs[@]}" "${package[@]}" "${test[@]}") ;;
  bench) pkgs=("${programs[@]}" "${package[@]}" "${test[@]}" "${bench[@]}") ;;
  fuzz) pkgs=("${programs[@]}" "${fuzz[@]}") ;;
  *)
    echo "usage: $0 [programs|package|test|bench|fuzz]" >&2
    exit 2
    ;;
esac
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
