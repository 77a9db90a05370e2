#!/usr/bin/env bash
# The build stamp's source description in checkouts with and without a release
# tag, and the Debian order of the versions it makes: every later commit sorts
# above the one before, and above the plain 1.0 of the builds before the commit
# count was stamped.
#   version_stamp_test.sh <source dir>
set -euo pipefail
src=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# The description stamped for the checkout <dir> (stderr of the stamp in $work/stamp.err).
describe() {
    rm -f "$work/stamp.h"
    cmake -DSRC="$1" -DOUT="$work/stamp.h" -DCOMPILER="GNU 12" -DGIT="$(command -v git)" -DDEFAULT=1.0 \
        -P "$src/cmake/stamp.cmake" 2>"$work/stamp.err" || { cat "$work/stamp.err" >&2; fail "stamp of $1"; }
    sed -n 's/^#define ORVA_GIT_VERSION "\(.*\)"$/\1/p' "$work/stamp.h"
}
g() { git -C "$work/repo" -c user.name=t -c user.email=t@example.invalid "$@"; }
commit() { g commit -q --allow-empty -m "$1"; }
short() { g rev-parse --short=7 HEAD; }
# The Debian version a stamp without a release tag makes (the program's own
# version string without its "v").
deb() { echo "${1#v}"; }

mkdir "$work/repo"
g init -q
commit one
commit two
first=$(describe "$work/repo")
[[ $first == "v1.0+git2.$(short)" ]] || fail "two commits, no tag: '$first'"
[[ ! -s $work/stamp.err ]] || fail "stamp says: $(cat "$work/stamp.err")"
commit three
second=$(describe "$work/repo")
[[ $second == "v1.0+git3.$(short)" ]] || fail "three commits, no tag: '$second'"

# apt upgrades from the build before, and from the version of builds that
# were all 1.0; a first release tag above 1.0 upgrades from them all.
dpkg --compare-versions "$(deb "$second")" gt "$(deb "$first")" || fail "$second does not sort above $first"
dpkg --compare-versions "$(deb "$first")" gt 1.0 || fail "$first does not sort above 1.0"
dpkg --compare-versions 1.1 gt "$(deb "$second")" || fail "1.1 does not sort above $second"

# A release tag gives the tag's description; commits after it are counted there.
g tag v1.1
[[ $(describe "$work/repo") == "v1.1-0-g$(short)" ]] || fail "on the tag: '$(describe "$work/repo")'"
commit four
[[ $(describe "$work/repo") == "v1.1-1-g$(short)" ]] || fail "after the tag: '$(describe "$work/repo")'"

# A shallow clone counts only the commits it has, and the stamp says so.
g tag -d v1.1 >/dev/null
git clone -q --depth 1 "file://$work/repo" "$work/shallow-untagged" 2>/dev/null
got=$(describe "$work/shallow-untagged")
[[ $got == v1.0+git1.* ]] || fail "shallow clone: '$got'"
grep -q "shallow clone" "$work/stamp.err" || fail "no word about the shallow clone: $(cat "$work/stamp.err")"

# Outside a checkout: no description (the program says its default version).
mkdir "$work/plain"
[[ -z $(describe "$work/plain") ]] || fail "no checkout: '$(describe "$work/plain")'"
grep -q '^#define ORVA_DEFAULT_VERSION "v1.0"$' "$work/stamp.h" || fail "default version: $(cat "$work/stamp.h")"
echo "version stamps: good"
