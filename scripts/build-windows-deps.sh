#!/usr/bin/env bash
# Builds the libraries of the Windows programs from Debian's source packages with
# the MinGW-w64 cross compilers, static, into BUILD/windows-deps/prefix: zlib,
# OpenSSL (only what the program and libcurl use), libcurl (HTTPS only), libzip,
# libb2, hidapi's Windows back-end and the MQTT client library libmosquitto. What is built stays built: a library is
# built again only when apt offers a newer version of its source package.
#   scripts/build-windows-deps.sh BUILD [library...]
# The source packages come through apt-get source (scripts/install-deps.sh windows
# turns on apt's source entries); downloads are kept in BUILD/windows-deps/src.
set -euo pipefail

usage() { echo "usage: $0 BUILD_DIR [zlib|openssl|curl|libzip|libb2|hidapi|mosquitto ...]" >&2; exit 2; }
[ $# -ge 1 ] || usage
repo=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$1"
build=$(cd "$1" && pwd)
shift
all=(zlib openssl curl libzip libb2 hidapi mosquitto)
wanted=("$@")
[ ${#wanted[@]} -gt 0 ] || wanted=("${all[@]}")

root=$build/windows-deps
src=$root/src
obj=$root/build
prefix=$root/prefix
logs=$root/logs
stamps=$prefix/stamps
mkdir -p "$src" "$obj" "$prefix/include" "$prefix/lib" "$logs" "$stamps"

host=x86_64-w64-mingw32
jobs=${JOBS:-2}
launcher=()
command -v ccache >/dev/null && launcher=(ccache)
cc="${launcher[*]:+${launcher[*]} }$host-gcc-posix"
cflags="-O2 -g0"
cmake_common=(-G "Unix Makefiles" -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64.cmake"
              -DORVA_WINDOWS_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix"
              -DCMAKE_PREFIX_PATH="$prefix" -DBUILD_SHARED_LIBS=OFF -DCMAKE_C_FLAGS_RELEASE="$cflags -DNDEBUG")
[ ${#launcher[@]} -gt 0 ] && cmake_common+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache)

for tool in "$host-gcc-posix" apt-get dpkg-source perl make cmake; do
  command -v "$tool" >/dev/null || { echo "$tool missing: run scripts/install-deps.sh windows" >&2; exit 1; }
done
if ! apt-get indextargets --format '$(IDENTIFIER)' | grep -qx Sources; then
  echo "apt has no source entries: run scripts/install-deps.sh windows" >&2
  exit 1
fi

# The versions of a source package that apt knows, newest first.
versions() {
  local v list=()
  while read -r v; do list+=("$v"); done < <(apt-cache showsrc --only-source "$1" | sed -n 's/^Version: //p' | sort -u)
  # Insertion sort by Debian's version order.
  local sorted=() i j
  for v in "${list[@]}"; do
    sorted+=("$v")
    for ((i = ${#sorted[@]} - 1; i > 0; i--)); do
      j=$((i - 1))
      dpkg --compare-versions "${sorted[i]}" gt "${sorted[j]}" || break
      local t=${sorted[i]}; sorted[i]=${sorted[j]}; sorted[j]=$t
    done
  done
  printf '%s\n' "${sorted[@]}"
}

# The folder a source package unpacks into: name-upstream version.
unpacked() {
  local v=${2#*:}
  echo "$src/$1-${v%-*}"
}

# Fetches and unpacks the newest version of source package $1 that the archive
# serves, unless the stamp names that version already; sets `version` and `dir`,
# or returns 1 when the library is built and nothing newer can be had.
fetch() {
  local pkg=$1 built="" v
  [ -f "$stamps/$pkg" ] && built=$(cat "$stamps/$pkg")
  while read -r v; do
    [ -n "$v" ] || continue
    if [ "$v" = "$built" ]; then return 1; fi
    if [ -n "$built" ] && dpkg --compare-versions "$v" lt "$built"; then return 1; fi
    # A version the archive did not serve is not asked for again in this folder.
    if grep -qxF "$v" "$stamps/$pkg.unavailable" 2>/dev/null; then continue; fi
    dir=$(unpacked "$pkg" "$v")
    rm -rf "$dir"
    if (cd "$src" && apt-get source -qq --only-source "$pkg=$v" >>"$logs/$pkg.fetch.log" 2>&1) && [ -d "$dir" ]; then
      version=$v
      return 0
    fi
    echo "  $pkg $v cannot be fetched; trying an older version" >&2
    echo "$v" >>"$stamps/$pkg.unavailable"
  done < <(versions "$pkg")
  if [ -n "$built" ]; then return 1; fi
  echo "no version of the source package $pkg can be fetched (see $logs/$pkg.fetch.log)" >&2
  exit 1
}

# Runs a build step with its output in the library's log; on failure shows the end of it.
run() {
  local pkg=$1
  shift
  if ! "$@" >>"$logs/$pkg.log" 2>&1; then
    echo "building $pkg failed: $*" >&2
    tail -n 30 "$logs/$pkg.log" >&2
    exit 1
  fi
}

# A C library made of the given source files, compiled as they are.
archive() {
  local pkg=$1 lib=$2 flags=$3
  shift 3
  local out=$obj/$pkg objs=() f o
  rm -rf "$out"
  mkdir -p "$out"
  for f in "$@"; do
    o=$out/$(basename "${f%.c}").o
    # shellcheck disable=SC2086
    run "$pkg" $cc $cflags $flags -c "$f" -o "$o"
    objs+=("$o")
  done
  # A new archive: ar would keep the members of an earlier build beside the new ones.
  rm -f "$prefix/lib/$lib"
  run "$pkg" "$host-ar" rcs "$prefix/lib/$lib" "${objs[@]}"
}

# Licences of what the programs link in, for the Windows package.
licence() {
  mkdir -p "$prefix/licences/$1"
  cp "$2" "$prefix/licences/$1/"
}

build_zlib() {
  local files=()
  for f in adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast inflate inftrees trees uncompr \
    zutil; do files+=("$dir/$f.c"); done
  archive zlib libz.a "-I$dir" "${files[@]}"
  cp "$dir/zlib.h" "$dir/zconf.h" "$prefix/include/"
  licence zlib "$dir/LICENSE"
}

# OpenSSL as Debian configures it (security level 2; no IDEA, MDC2, RC5, SSL 3,
# CAPI engine, RDRAND-only randomness, compression), static, without what neither
# the program (SHA-256, ECDSA P-256, Ed25519, PEM, PKCS#8, SubjectPublicKeyInfo)
# nor libcurl's TLS 1.2/1.3 client uses. No configuration file is read unless the
# program asks for one, and nothing is loaded at run time; the folder compiled in
# for them is the one OpenSSL's own Windows builds use, which only administrators
# can write.
build_openssl() {
  local out=$obj/openssl
  rm -rf "$out"
  mkdir -p "$out"
  (
    cd "$out"
    export CC="$cc" AR="$host-ar" RANLIB="$host-ranlib" RC="$host-windres"
    run openssl perl "$dir/Configure" mingw64 --prefix="$prefix" --libdir=lib --openssldir="C:/Program Files/Common Files/SSL" \
      no-shared no-tests no-module no-engine no-dso no-legacy no-autoload-config no-ui-console no-async \
      no-idea no-mdc2 no-rc5 no-zlib no-ssl3 no-ssl3-method no-capieng no-rdrand \
      no-aria no-bf no-blake2 no-camellia no-cast no-cmp no-cms no-comp no-ct no-des no-dsa no-dtls no-ec2m no-gost \
      no-md2 no-md4 no-nextprotoneg no-ocb no-ocsp no-rc2 no-rc4 no-rfc3779 no-rmd160 no-scrypt no-sctp no-seed \
      no-siphash no-siv no-sm2 no-sm3 no-sm4 no-srp no-srtp no-ssl-trace no-ts no-whirlpool \
      -DOPENSSL_TLS_SECURITY_LEVEL=2 $cflags
    run openssl make -j"$jobs" build_libs
    run openssl make install_dev
  )
  licence openssl "$dir/LICENSE.txt"
}

# libcurl for HTTPS GETs on OpenSSL; the certificates the program trusts are its
# own setting or Windows' certificate store, never a bundle at a fixed path.
# Built with curl's own makefile for MinGW: its CMake configuration spends
# minutes on checks whose answers for Windows are known.
build_curl() {
  local lib=$dir/lib
  rm -rf "$lib/$host" "$lib/libcurl.a"
  mkdir -p "$lib/$host"
  run curl make -C "$lib" -f Makefile.mk -j"$jobs" libcurl.a \
    CC="$cc" AR="$host-ar" TRIPLET="$host" CFG=-ssl-ipv6 OPENSSL_PATH="$prefix" \
    CFLAGS="$cflags -DCURL_STATICLIB -DHTTP_ONLY -DCURL_DISABLE_LDAP -DCURL_DISABLE_LDAPS -DCURL_DISABLE_NTLM \
            -DCURL_DISABLE_COOKIES -DCURL_DISABLE_ALTSVC -DCURL_DISABLE_HSTS -DCURL_DISABLE_NETRC -DCURL_DISABLE_MIME"
  cp "$lib/libcurl.a" "$prefix/lib/"
  mkdir -p "$prefix/include/curl"
  cp "$dir"/include/curl/*.h "$prefix/include/curl/"
  licence curl "$dir/COPYING"
}

# libzip over zlib; AES-encrypted entries through Windows' own cryptography.
build_libzip() {
  local out=$obj/libzip
  rm -rf "$out"
  run libzip cmake -S "$dir" -B "$out" "${cmake_common[@]}" \
    -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF \
    -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF \
    -DENABLE_OPENSSL=OFF -DENABLE_COMMONCRYPTO=OFF -DENABLE_WINDOWS_CRYPTO=ON \
    -DZLIB_INCLUDE_DIR="$prefix/include" -DZLIB_LIBRARY="$prefix/lib/libz.a"
  run libzip cmake --build "$out" -j"$jobs"
  run libzip cmake --install "$out"
  licence libzip "$dir/LICENSE"
}

# libb2's portable BLAKE2 code (the same digests as its SSE variants).
build_libb2() {
  # What its configure finds on x86-64.
  mkdir -p "$obj/libb2-config"
  echo "#define NATIVE_LITTLE_ENDIAN 1" >"$obj/libb2-config/config.h"
  archive libb2 libb2.a "-I$obj/libb2-config -I$dir/src -DSUFFIX=" "$dir/src/blake2s-ref.c" "$dir/src/blake2b-ref.c"
  cp "$dir/src/blake2.h" "$prefix/include/"
  licence libb2 "$dir/COPYING"
}

# hidapi's Windows back-end: one C file over the Windows HID API.
build_hidapi() {
  archive hidapi libhidapi.a "-I$dir/hidapi -I$dir/windows" "$dir/windows/hid.c"
  mkdir -p "$prefix/include/hidapi"
  cp "$dir/hidapi/hidapi.h" "$dir/windows/hidapi_winapi.h" "$prefix/include/hidapi/"
  licence hidapi "$dir/LICENSE.txt"
  cp "$dir/LICENSE-bsd.txt" "$dir/LICENSE-orig.txt" "$dir/LICENSE-gpl3.txt" "$prefix/licences/hidapi/"
}

# The MQTT client library of the broker's source package, without its broker and
# tools, on the same OpenSSL. What it refers to of OpenSSL's OCSP (only used when
# a client asks for OCSP stapling) and console prompt (only for keys held by an
# engine), both left out above, comes from stand-ins that refuse and answer nothing.
build_mosquitto() {
  local v files=()
  v=$(sed -n 's/^set (VERSION \([0-9.]*\))$/\1/p' "$dir/CMakeLists.txt")
  [ -n "$v" ] || { echo "building mosquitto failed: no version in its CMakeLists.txt" >&2; exit 1; }
  # The library's sources as its CMakeLists.txt lists them (alias_mosq.c is the broker's).
  for f in "$dir"/lib/*.c; do
    case $(basename "$f") in net_mosq_ocsp.c | alias_mosq.c) ;; *) files+=("$f") ;; esac
  done
  files+=("$repo/scripts/windows/mosquitto_stand_ins.c")
  archive mosquitto libmosquitto.a "-I$dir -I$dir/lib -I$dir/include -I$dir/deps -I$prefix/include -DCMAKE \
    -DLIBMOSQUITTO_STATIC -DVERSION=\"$v\" -DWITH_EC -DWITH_TLS -DWITH_TLS_PSK" "${files[@]}"
  cp "$dir/include/mosquitto.h" "$dir/include/mqtt_protocol.h" "$prefix/include/"
  licence mosquitto "$dir/LICENSE.txt"
  cp "$dir/epl-v20" "$dir/edl-v10" "$prefix/licences/mosquitto/"
}

# Header-only libraries come from the build machine's Debian packages as they are.
for h in fmt nlohmann CLI; do
  [ -e "$prefix/include/$h" ] || ln -s "/usr/include/$h" "$prefix/include/$h"
done

# The processor time of the finished child processes so far, in seconds, in cpu_now.
times_file=$(mktemp)
trap 'rm -f "$times_file"' EXIT
cpu() {
  times >"$times_file"
  cpu_now=$(awk 'NR == 2 { s = 0; for (i = 1; i <= 2; i++) { split($i, a, /[ms]/); s += a[1] * 60 + a[2] }
                           printf "%d", s }' "$times_file")
}

for pkg in "${all[@]}"; do
  [[ " ${wanted[*]} " == *" $pkg "* ]] || continue
  fetch "$pkg" || { echo "$pkg $(cat "$stamps/$pkg"): built"; continue; }
  echo "building $pkg $version ..."
  : >"$logs/$pkg.log"
  start=$SECONDS
  cpu
  cpu0=$cpu_now
  "build_$pkg"
  echo "$version" >"$stamps/$pkg"
  cpu
  echo "$pkg $version: built in $((SECONDS - start)) s ($((cpu_now - cpu0)) s of processor time)"
done
