#!/usr/bin/env bash
# The Debian packages as a user gets them: built with cpack from a finished
# build, their file lists and versions, lintian (hardening included), the
# notices of what is compiled in, then both packages unpacked into a scratch
# root and used from there: the programs, their completion files, bash
# completion in a real bash with bash-completion, and the manual page; last,
# cmake --install to /usr/local.
#   package_test.sh <build dir>
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# --- the packages ----------------------------------------------------------
# cpack takes what the build made (it builds nothing itself): what the packages
# hold is built first, as make package does.
cmake --build "$build" --target orva_packaged >"$work/build.log" 2>&1 || { cat "$work/build.log" >&2; fail "build orva_packaged"; }
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; fail "cpack"; }
# Files made from an older build of a program stop cpack.
made=$work/made
mkdir "$made"
echo 1.0 >"$made/version.txt"
touch -d '2 minutes ago' "$made/version.txt"
touch "$made/program"
config=$(sed -n 's/^set(CPACK_PROJECT_CONFIG_FILE "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
stale() {
    cmake -DCPACK_ORVA_VERSION_FILE="$made/version.txt" -DCPACK_ORVA_MADE_FROM="$made/version.txt;$made/program" \
        -P "$config" 2>&1
}
said=$(stale) && fail "cpack would package a version older than its program"
[[ $said == *"version.txt is older than"*"build the target orva_packaged"* ]] || fail "stale version: $said"
touch "$made/version.txt"
said=$(stale) || fail "cpack refuses a version made from its program: $said"
version=$("$build/orva-cmd" --version | sed -n 's/^orva-cmd version v\([^ ]*\).*/\1/p')
[[ -n $version ]] || fail "no version in: $("$build/orva-cmd" --version)"
cmd_deb=$work/pkg/orva-cmd_${version}_amd64.deb
sim_deb=$work/pkg/orva-sim_${version}_amd64.deb
[[ -f $cmd_deb && -f $sim_deb ]] || fail "expected $cmd_deb and $sim_deb, have: $(ls "$work/pkg")"

# What each package holds (files; the directories follow from them).
files() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ { print $6 }' | sort; }
expect_files() {
    local have
    have=$(files "$1")
    [[ $have == "$2" ]] || fail "$(basename "$1") holds:
$have
expected:
$2"
}
expect_files "$cmd_deb" "./etc/default/orva-values
./usr/bin/orva-cmd
./usr/lib/systemd/system/orva-values.service
./usr/lib/udev/rules.d/70-orva-sensors.rules
./usr/share/bash-completion/completions/orva-cmd
./usr/share/doc/orva-cmd/changelog.gz
./usr/share/doc/orva-cmd/copyright
./usr/share/lintian/overrides/orva-cmd
./usr/share/man/man1/orva-cmd.1.gz
./usr/share/zsh/vendor-completions/_orva-cmd"
expect_files "$sim_deb" "./usr/bin/orva-sim
./usr/share/bash-completion/completions/orva-sim
./usr/share/doc/orva-sim/README.md.gz
./usr/share/doc/orva-sim/changelog.gz
./usr/share/doc/orva-sim/copyright
./usr/share/lintian/overrides/orva-sim
./usr/share/man/man1/orva-sim.1.gz
./usr/share/zsh/vendor-completions/_orva-sim"

for deb in "$cmd_deb" "$sim_deb"; do
    [[ $(dpkg-deb -f "$deb" Version) == "$version" ]] || fail "$(basename "$deb"): version $(dpkg-deb -f "$deb" Version)"
done
# Library dependencies come from the binary: hidapi for the HID devices; libcurl,
# libzip, libcrypto and libb2, loaded when first needed, are named by the package.
depends=$(dpkg-deb -f "$cmd_deb" Depends)
[[ $depends == *libhidapi-hidraw0* && $depends == *libc6* ]] || fail "orva-cmd depends on: $depends"
[[ $depends == *libcurl4* && $depends == *libzip4* && $depends == *libssl3* && $depends == *libb2-1* && $depends == *libmosquitto1* ]] ||
    fail "orva-cmd depends on: $depends"

# No errors and no warnings (those on purpose are overridden, with the reason),
# and none of the hardening tags, which lintian gives as information only.
lintian --fail-on error,warning --display-info "$cmd_deb" "$sim_deb" >"$work/lintian.log" 2>&1 ||
    { cat "$work/lintian.log" >&2; fail "lintian"; }
! grep -E ': hardening-' "$work/lintian.log" >&2 || fail "lintian: the programs are built without hardening"

# --- both packages unpacked into a scratch root ----------------------------
root=$work/root
dpkg -x "$cmd_deb" "$root"
dpkg -x "$sim_deb" "$root"

# Hardening lintian does not see: the stack protector. Both programs call the
# fortified libc functions, are position-independent and have their relocations
# read-only, bound at start.
for prog in orva-cmd orva-sim; do
    elf=$root/usr/bin/$prog
    syms=$(readelf --dyn-syms -W "$elf")
    grep -q ' __stack_chk_fail' <<<"$syms" || fail "$prog: no stack protector"
    grep -qE ' __[a-z_]+_chk(@|$)' <<<"$syms" || fail "$prog: no fortified libc functions"
    readelf -h "$elf" | grep -q 'Type: *DYN' || fail "$prog: not position-independent"
    readelf -lW "$elf" | grep -q GNU_RELRO || fail "$prog: no read-only relocations"
    readelf -dW "$elf" | grep -qE 'BIND_NOW|FLAGS_1.* NOW' || fail "$prog: relocations not bound at start"
done

# The notices of what is compiled in: the header-only libraries, fmt, and (with
# orva-cmd, which does not load the C++ library) GCC's runtime libraries.
copyright=$root/usr/share/doc/orva-cmd/copyright
cmp -s "$copyright" "$root/usr/share/doc/orva-sim/copyright" || fail "the two packages' copyright files differ"
for lib in CLI11 fmt "JSON for Modern C++" OpenSSL; do
    grep -q "^Comment: $lib" "$copyright" || fail "$copyright does not name $lib"
done
if ! readelf -dW "$root/usr/bin/orva-cmd" | grep -q 'NEEDED.*libstdc++'; then
    grep -q '^License: GPL-3+ with GCC-Runtime-Library-exception-3.1$' "$copyright" ||
        fail "orva-cmd carries the C++ library; $copyright has not its licence"
fi
grep -q '^ GCC RUNTIME LIBRARY EXCEPTION$' "$copyright" || fail "$copyright lacks the runtime library exception"

# The service: its settings a conffile readable by root only, the unit clean
# for systemd (with the targets it refers to beside it in the scratch root).
dpkg-deb --ctrl-tarfile "$cmd_deb" | tar -xO ./conffiles | grep -qx /etc/default/orva-values ||
    fail "/etc/default/orva-values is not a conffile"
[[ $(stat -c %a "$root/etc/default/orva-values") == 600 ]] || fail "/etc/default/orva-values is readable by others"
unit=$root/usr/lib/systemd/system/orva-values.service
grep -q '^ExecStart=/usr/bin/orva-cmd values \$ORVA_VALUES_ARGS$' "$unit" || fail "$unit runs something else"
for key in 'DynamicUser=yes' 'SupplementaryGroups=plugdev' 'ProtectSystem=strict' 'NoNewPrivileges=yes' \
    'PrivateTmp=yes' 'DeviceAllow=char-hidraw rw' 'EnvironmentFile=/etc/default/orva-values'; do
    grep -qx "$key" "$unit" || fail "$unit lacks $key"
done
if command -v systemd-analyze >/dev/null; then
    cp -n /lib/systemd/system/*.target "$root/usr/lib/systemd/system/" 2>/dev/null || true
    said=$(systemd-analyze verify --man=no --root="$root" orva-values.service 2>&1) || fail "systemd-analyze verify: $said"
    [[ -z $said ]] || fail "systemd-analyze verify: $said"
    rm -f "$root"/usr/lib/systemd/system/*.target
fi

# --- the programs from the scratch root --------------------------------------
bin=$root/usr/bin/orva-cmd
export HOME=$work/home XDG_DATA_DIRS=$root/usr/share PATH=$root/usr/bin:$PATH
mkdir -p "$HOME"

# Each program names itself and has the version of its package; its
# completion files are what it prints.
for prog in orva-cmd orva-sim; do
    said=$("$root/usr/bin/$prog" --version)
    [[ $said == "$prog version v$version"* ]] || fail "installed $prog --version: $said"
    cmp -s <("$root/usr/bin/$prog" completion --bash) "$root/usr/share/bash-completion/completions/$prog" ||
        fail "installed bash completion differs from '$prog completion --bash'"
    # The zsh one holds the script in a function file: "#compdef" first, then
    # the script, then the call of the function it registered.
    zsh_file=$root/usr/share/zsh/vendor-completions/_$prog
    [[ $(head -n 1 "$zsh_file") == "#compdef $prog" ]] || fail "$zsh_file does not start with #compdef $prog"
    cmp -s <("$root/usr/bin/$prog" completion --zsh) <(tail -n +2 "$zsh_file" | head -n -2) ||
        fail "installed zsh completion does not hold what '$prog completion --zsh' prints"
done

# orva-sim's README: compressed, for the installed program (the source tree's
# part, about headers and tests that are not installed, is left out).
readme=$(zcat "$root/usr/share/doc/orva-sim/README.md.gz") || fail "orva-sim's README.md.gz does not decompress"
[[ $readme == "# orva-sim"* ]] || fail "orva-sim's README starts: $(head -n 1 <<<"$readme")"
grep -q 'ORVA_SIM_SCENARIO' <<<"$readme" || fail "orva-sim's README lacks the scenarios"
! grep -qE '^## In the source tree|#include' <<<"$readme" || fail "orva-sim's README refers to the source tree"

# The installed rules give hidraw access to the seat's user and the group
# plugdev, not to everyone, for the sensor that 'orva-cmd udev' names.
rules=$root/usr/lib/udev/rules.d/70-orva-sensors.rules
grep -E '^[^#]*SUBSYSTEM=="hidraw".*ATTRS\{idVendor\}=="0483".*ATTRS\{idProduct\}=="a364".*GROUP="plugdev", MODE="0660", TAG\+="uaccess"' "$rules" >/dev/null ||
    fail "no hidraw rule for the seat and plugdev in $rules"
! grep -E '^[^#]*MODE="0666"' "$rules" >/dev/null || fail "$rules opens the sensor to everyone"
said=$("$bin" udev)
[[ $said == *'ATTRS{idVendor}=="0483", ATTRS{idProduct}=="a364"'* ]] || fail "orva-cmd udev names another sensor: $said"

# Bash completion as the shell finds it: bash-completion loads the installed
# script on first use, then "orva-cmd con" completes to "config".
complete_line() {
    bash --norc --noprofile -c '
        source /usr/share/bash-completion/bash_completion
        prog=${1%% *}
        _completion_loader "$prog"
        registered=$(complete -p "$prog") || { echo "no completion registered for $prog" >&2; exit 1; }
        fn=${registered##*-F }; fn=${fn%% *}
        COMP_LINE=$1; COMP_POINT=${#COMP_LINE}
        read -ra COMP_WORDS <<<"$COMP_LINE"
        [[ $COMP_LINE == *" " ]] && COMP_WORDS+=("")
        COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
        COMPREPLY=()
        "$fn" "$prog" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
        printf "%s\n" "${COMPREPLY[@]}"' bash "$1"
}
got=$(complete_line "orva-cmd con")
[[ $got == config ]] || fail "'orva-cmd con' completes to: '$got'"
got=$(complete_line "orva-cmd config write-c")
[[ $got == write-calibration ]] || fail "'orva-cmd config write-c' completes to: '$got'"
got=$(complete_line "orva-sim con")
[[ $got == config ]] || fail "'orva-sim con' completes to: '$got'"

# Zsh completion as the shell finds it: compinit loads the installed function
# file from its directory, and Tab after "orva-cmd con" in an interactive zsh
# on a pseudo-terminal makes it "orva-cmd config".
zsh_complete() {
    timeout 60 zsh -f -c '
        zmodload zsh/zpty
        dir=$1 home=$2 line=$3
        mkdir -p $home
        zpty z "env -i HOME=$home PATH=$PATH TERM=dumb PS1=%% zsh -f -i"
        zpty -w z "fpath=($dir \$fpath); autoload -Uz compinit; compinit -u -d $home/compdump; echo READY"
        zpty -r z out "*READY*READY*"
        zpty -w -n z "$line"$'"'"'\t'"'"'
        all=""
        for i in {1..50}; do
            sleep 0.1
            while zpty -r -t z chunk; do all+=$chunk; done
            [[ $all == *"$4"* ]] && break
        done
        zpty -d z
        print -r -- "$all"' zsh "$root/usr/share/zsh/vendor-completions" "$work/zsh" "$1" "$2"
}
got=$(zsh_complete "orva-cmd con" "orva-cmd config")
[[ $got == *"orva-cmd config"* ]] || fail "zsh: Tab after 'orva-cmd con' gives: $(cat -v <<<"$got")"

# --- the manual page ------------------------------------------------------
page=$(LC_ALL=C.UTF-8 MANWIDTH=200 MANPAGER=cat PAGER=cat \
    man --warnings -l "$root/usr/share/man/man1/orva-cmd.1.gz" 2>"$work/man.err") || fail "man -l"
[[ ! -s $work/man.err ]] || { cat "$work/man.err" >&2; fail "man reports problems in the page"; }

# The text of the page from the heading of a command (or section) to the next.
section() {
    awk -v h="$1" '
        on && (/^   [^ ]/ || /^[A-Z]/) { exit }
        $0 == h || index($0, h ", ") == 1 { on = 1 }
        on' <<<"$page"
}
# What the installed program offers for completion after the words given:
# its visible commands, or with "-" its visible options.
offered() { "$bin" "$@" --generate-bash-completion; }

global=$(awk '/^GLOBAL OPTIONS/ { on = 1; next } /^[A-Z]/ { on = 0 } on' <<<"$page")
for opt in $(offered -); do
    grep -q -- "$opt\b" <<<"$global" || fail "global option $opt missing from the manual page"
done
check_command() {  # <command words...>
    local text sub opt
    text=$(section "   $*")
    [[ -n $text ]] || fail "command '$*' missing from the manual page"
    for opt in $(offered "$@" -); do
        [[ $opt == --help ]] && continue
        grep -q -- "$opt\b" <<<"$text" || fail "option $opt of '$*' missing from the manual page"
    done
    for sub in $(offered "$@"); do
        check_command "$@" "$sub"
    done
}
commands=$(offered)
[[ -n $commands ]] || fail "the installed program offers no commands"
for c in $commands; do
    check_command "$c"
done
# What help hides, the page hides.
for hidden in discover evbuf udev ft4222 "firmware bootloader"; do
    [[ -z $(section "   $hidden") ]] || fail "hidden command '$hidden' is in the manual page"
done
! grep -q -- --force <<<"$(section "   firmware upgrade")" || fail "internal option --force of 'firmware upgrade' is in the manual page"
for hidden in --internal --exit-after --ft4222; do
    ! grep -q -- "$hidden" <<<"$page" || fail "hidden option $hidden is in the manual page"
done
# --- cmake --install to /usr/local --------------------------------------------
# zsh there looks in site-functions; bash-completion in share/bash-completion.
DESTDIR=$work/local cmake --install "$build" >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; fail "cmake --install"; }
local_share=$work/local/usr/local/share
for f in zsh/site-functions/_orva-cmd zsh/site-functions/_orva-sim bash-completion/completions/orva-cmd \
    bash-completion/completions/orva-sim doc/orva-sim/README.md.gz man/man1/orva-cmd.1.gz; do
    [[ -f $local_share/$f ]] || fail "cmake --install put no $f into /usr/local/share: $(cd "$work/local" && find . -type f)"
done
[[ ! -e $local_share/zsh/vendor-completions ]] || fail "cmake --install to /usr/local filled zsh/vendor-completions"

echo "packages orva-cmd and orva-sim $version: good"
