#!/usr/bin/env bash
# What the macOS job's scripts do when the network or a runner misbehaves, run here with stand-in
# commands on PATH (scripts/apple-build runs it): scripts/mac-deps's download passes over a URL
# that does not answer or answers with other bytes, and fails when none gives the file; mac-ci's
# hdiutil detach is tried again while the volume is busy, forced only on its last try. The
# functions are the scripts' own, taken out of them. Prints one summary line.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin"
fail() { echo "[script-checks] $*" >&2; exit 1; }

# curl: copies a file:// URL to -o, or fails for any other URL, as one that does not answer.
cat >"$work/bin/curl" <<'SH'
#!/bin/sh
while [ $# -gt 1 ]; do case $1 in -o) out=$2; shift 2 ;; *) shift ;; esac; done
case $1 in file://*) cp "${1#file://}" "$out" ;; *) exit 22 ;; esac
SH
# shasum -a 256 -c -, as macOS has it.
cat >"$work/bin/shasum" <<'SH'
#!/bin/sh
shift 2
exec sha256sum "$@"
SH
# hdiutil detach: busy (status 16) for the first BUSY calls; every call logged.
cat >"$work/bin/hdiutil" <<'SH'
#!/bin/sh
echo "$*" >>"$HDIUTIL_LOG"
n=$(wc -l <"$HDIUTIL_LOG")
[ "$n" -gt "$BUSY" ] || { echo "hdiutil: couldn't unmount: Resource busy" >&2; exit 16; }
SH
printf '#!/bin/sh\n' >"$work/bin/sleep"
chmod +x "$work/bin/"*
echo good >"$work/good"
echo other >"$work/other"
sha=$(sha256sum "$work/good" | cut -d' ' -f1)
sed -n '/^fetch() {/,/^}/p' "$root/scripts/mac-deps" >"$work/fetch.sh"
sed -n '/^say() {/p; /^detach() {/,/^}/p' "$root/scripts/mac-ci" >"$work/detach.sh"
[ -s "$work/fetch.sh" ] && [ -s "$work/detach.sh" ] || fail "fetch or detach not found in the scripts"

good=file://$work/good other=file://$work/other
# URLs, and whether the good file must come of them.
while read -r urls want; do
  rm -f "$work/got"
  if PATH="$work/bin:$PATH" bash -c 'set -euo pipefail; source "$1"; shift; fetch "$@"' _ \
    "$work/fetch.sh" "$sha" "$work/got" ${urls//,/ } >"$work/fetch.log" 2>&1; then
    got=yes
    [ "$(cat "$work/got")" = good ] || fail "fetch $urls returned other bytes"
  else
    got=no
    [ ! -e "$work/got" ] || fail "fetch $urls failed and left a file"
  fi
  [ "$got" = "$want" ] || { cat "$work/fetch.log"; fail "fetch $urls: got the file: $got, wanted $want"; }
done <<EOF_CASES
$other,$good yes
unanswered,$good yes
$good,$other yes
$other,unanswered no
$other,$other no
EOF_CASES

# Busy calls, then what detach must have run and whether it succeeds.
while read -r busy calls forced want; do
  : >"$work/hdiutil.log"
  if HDIUTIL_LOG=$work/hdiutil.log BUSY=$busy PATH="$work/bin:$PATH" bash -c \
    'set -euo pipefail; job=arm64; source "$1"; detach /Volumes/Orvel' _ "$work/detach.sh" \
    >/dev/null 2>&1; then ok=yes; else ok=no; fi
  [ "$ok" = "$want" ] && [ "$(wc -l <"$work/hdiutil.log")" -eq "$calls" ] &&
    [ "$(grep -c -- '-force' "$work/hdiutil.log" || true)" -eq "$forced" ] ||
    { cat "$work/hdiutil.log"; fail "detach with $busy busy calls: ok $ok, calls above"; }
done <<'EOF_CASES'
0 1 0 yes
2 3 0 yes
4 5 1 yes
5 5 1 no
EOF_CASES
echo "mac-deps downloads: a URL with other bytes or none passed over (5 cases); hdiutil detach: retried, forced last (4 cases)"
