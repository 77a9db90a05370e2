#!/usr/bin/env bash
# Prints apt source entries (deb822) for Debian's source packages: every enabled
# "deb" entry of this system's Debian release, again as "deb-src", with the same
# archive, suites, components and key. Entries of other archives are left out.
set -euo pipefail
. /etc/os-release
codename=${VERSION_CODENAME:?no release code name in /etc/os-release}

# deb822 files: one entry per paragraph.
for f in /etc/apt/sources.list.d/*.sources; do
  [ -e "$f" ] || continue
  awk -v codename="$codename" '
    function flush(   i, keep, ok, n, s, t) {
      if (nlines == 0) return
      ok = (types ~ /(^|[ \t])deb([ \t]|$)/) && tolower(enabled) != "no"
      n = split(suites, s, /[ \t]+/)
      keep = 0
      for (i = 1; i <= n; i++) if (s[i] == codename || index(s[i], codename "-") == 1) keep = 1
      if (ok && keep) {
        print "Types: deb-src"
        for (i = 1; i <= nlines; i++) if (lines[i] !~ /^Types:/) print lines[i]
        print ""
      }
      nlines = 0; types = ""; suites = ""; enabled = ""
    }
    /^[ \t]*$/ { flush(); next }
    /^#/ { next }
    {
      lines[++nlines] = $0
      if ($0 ~ /^Types:/) { types = $0; sub(/^Types:[ \t]*/, "", types) }
      if ($0 ~ /^Suites:/) { suites = $0; sub(/^Suites:[ \t]*/, "", suites) }
      if ($0 ~ /^Enabled:/) { enabled = $0; sub(/^Enabled:[ \t]*/, "", enabled) }
    }
    END { flush() }
  ' "$f"
done

# One-line files: "deb [options] uri suite components...".
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -e "$f" ] || continue
  awk -v codename="$codename" '
    $1 != "deb" { next }
    {
      i = 2; opts = ""
      if ($2 ~ /^\[/) {
        while (i <= NF) { opts = opts " " $i; if ($i ~ /\]$/) { i++; break } i++ }
        gsub(/[\[\]]/, "", opts)
      }
      uri = $i; suite = $(i + 1)
      if (suite != codename && index(suite, codename "-") != 1) next
      comps = ""
      for (j = i + 2; j <= NF; j++) comps = comps (comps == "" ? "" : " ") $j
      print "Types: deb-src"
      print "URIs: " uri
      print "Suites: " suite
      print "Components: " comps
      n = split(opts, o, /[ \t]+/)
      for (j = 1; j <= n; j++) if (o[j] ~ /^signed-by=/) { sub(/^signed-by=/, "", o[j]); print "Signed-By: " o[j] }
      print ""
    }
  ' "$f"
done
