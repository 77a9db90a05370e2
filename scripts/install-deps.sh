#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need, when missing.
set -euo pipefail
pkgs=(
  build-essential cmake pkg-config git
  libfmt-dev nlohmann-json3-dev libcli11-dev
  libhidapi-dev libssl-dev libb2-dev libzip-dev zlib1g-dev libcurl4-openssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev libyaml-cpp-dev umockdev libumockdev-dev
  bash bash-completion zsh bsdutils
  dpkg-dev file lintian man-db
  clang-14 libclang-rt-14-dev
)

# ---- goal "windows" (scripts/install-deps.sh windows) ------------------------
# The Windows programs: Debian's MinGW-w64 cross tool-chain with POSIX threads
# (std::thread), wine to run them headless, and Debian's source packages of the
# libraries they link statically (scripts/build-windows-deps.sh fetches them with
# apt-get source, which needs deb-src entries in apt's sources).
goal_windows=0
for goal in "$@"; do [ "$goal" = windows ] && goal_windows=1; done
if [ "$goal_windows" = 1 ]; then
  pkgs+=(g++-mingw-w64-x86-64-posix wine wine64 perl make)
  if ! apt-get indextargets --format '$(IDENTIFIER)' | grep -qx Sources; then
    echo "enabling Debian's source packages in apt's sources"
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    bash "$(dirname "$0")/deb-src-entries.sh" | $sudo tee /etc/apt/sources.list.d/orva-deb-src.sources >/dev/null
    $sudo apt-get update -qq
  fi
fi
# ---- end of goal "windows" ---------------------------------------------------

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
