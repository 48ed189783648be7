#!/usr/bin/env bash
# Times the updater's verify, unpack and download steps against minisign, tar and curl on the
# same inputs, and prints each figure with its ratio. Run by hand, not by ctest:
#   bench/updater_vs_tools.sh [build-dir]     (default: build/dev; needs the updater_bench and
#                                              updater_bench_http targets built)
# Each figure is the best of $RUNS wall-clock runs of the whole process, the two sides taking
# turns. Paths must not contain spaces (the commands are split on them).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/dev}
bench=$build/bench/updater_bench
http=$build/bench/updater_bench_http
RUNS=${RUNS:-5}
SIZE_MIB=${SIZE_MIB:-256}
FILES=${FILES:-3000}
for b in "$bench" "$http"; do
  [ -x "$b" ] || { echo "no $b (build the updater_bench and updater_bench_http targets)"; exit 1; }
done

work=$(mktemp -d /tmp/orvel-updater-bench-XXXXXX)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  rm -rf -- "$work"
}
trap cleanup EXIT

now_ns() { date +%s%N; }

# time_once CMD...: wall-clock seconds of one run; `before_each` runs untimed first.
before_each() { :; }
time_once() {
  local t0 t1
  before_each
  t0=$(now_ns)
  "$@" >"$work/last.out"
  t1=$(now_ns)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", (b - a) / 1e9 }'
}
min() { awk -v x="$1" -v y="$2" 'BEGIN { print (y == "" || x < y) ? x : y }'; }

# pair "OURS CMD" "THEIR CMD": alternates the two $RUNS times, so that load from other work on
# the machine falls on both alike, and sets $ours and $theirs to the best of each.
pair() {
  ours= theirs=
  for _ in $(seq "$RUNS"); do
    ours=$(min "$(time_once $1)" "$ours")
    theirs=$(min "$(time_once $2)" "$theirs")
  done
}

report() {  # name ours theirs goal
  awk -v n="$1" -v o="$2" -v t="$3" -v g="$4" 'BEGIN {
    r = o / t
    printf "%-10s updater %8.3f s   tool %8.3f s   ratio %5.2fx   goal <= %.2fx   %s\n",
           n, o, t, r, g, (r <= g ? "ok" : "OVER")
  }'
}

echo "== inputs: ${SIZE_MIB} MiB package, ${FILES}-file bundle, best of ${RUNS} =="
head -c $((SIZE_MIB * 1024 * 1024)) /dev/urandom > "$work/pkg"
minisign -G -W -p "$work/key.pub" -s "$work/key.sec" >/dev/null
minisign -S -s "$work/key.sec" -m "$work/pkg" -x "$work/pkg.minisig" -t "version:1.0.0" >/dev/null

python3 - "$work/src/Orvel.app" "$FILES" <<'PY'
import os, random, sys
root, count = sys.argv[1], int(sys.argv[2])
rng = random.Random(7)
words = [b"timer", b"focus", b"session", b"break", b"orvel", b"pill", b"window", b"\n"]
for i in range(count):
    d = os.path.join(root, "Contents", "Resources", "r%02d" % (i % 40), "s%d" % (i % 7))
    os.makedirs(d, exist_ok=True)
    size = rng.choice([300, 2000, 8000, 30000]) if i % 50 else 400000
    # Half text (compresses like code and markup), half noise (like images).
    if i % 2:
        data = b" ".join(rng.choice(words) for _ in range(size // 6))[:size]
    else:
        data = rng.randbytes(size)
    with open(os.path.join(d, "f%05d" % i), "wb") as f:
        f.write(data)
os.makedirs(os.path.join(root, "Contents", "MacOS"), exist_ok=True)
with open(os.path.join(root, "Contents", "MacOS", "Orvel"), "wb") as f:
    f.write(rng.randbytes(8 << 20))
os.chmod(os.path.join(root, "Contents", "MacOS", "Orvel"), 0o755)
PY
tar -C "$work/src" -czf "$work/bundle.tgz" Orvel.app
echo "bundle tarball: $(du -m "$work/bundle.tgz" | cut -f1) MiB packed, $(du -sm "$work/src" | cut -f1) MiB unpacked"

echo "== verify (prehashed signature) =="
cat "$work/pkg" >/dev/null  # both sides read from the page cache
pair "$bench verify $work/pkg $work/pkg.minisig $work/key.pub" \
     "minisign -V -q -m $work/pkg -x $work/pkg.minisig -p $work/key.pub"
report verify "$ours" "$theirs" 1.0
# The same run also reports the time spent in the check itself, without reading the file.
check=
for _ in $(seq "$RUNS"); do
  "$bench" verify "$work/pkg" "$work/pkg.minisig" "$work/key.pub" >"$work/last.out"
  check=$(min "$(sed -n 's/verify_check_s=//p' "$work/last.out")" "$check")
done
report "  (check)" "$check" "$theirs" 1.0

echo "== unpack =="
before_each() { rm -rf -- "$work/out"; mkdir -p -- "$work/out"; sync; }
pair "$bench unpack $work/bundle.tgz $work/out" "tar -xzf $work/bundle.tgz -C $work/out"
before_each() { :; }
report unpack "$ours" "$theirs" 1.1

echo "== download over loopback =="
"$http" serve "$work/pkg" "$work/port" &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
url="http://127.0.0.1:$(cat "$work/port")/pkg"
before_each() { rm -f -- "$work/curl.out"; }
pair "$http download $url" "curl -s -o $work/curl.out $url"
before_each() { :; }
report download "$ours" "$theirs" 1.1
hwm=$("$http" download "$url" | sed -n 's/.*vmhwm_kib=\([0-9]*\).*/\1/p')
limit=$(( (SIZE_MIB + 32) * 1024 ))
awk -v h="$hwm" -v l="$limit" -v s="$SIZE_MIB" 'BEGIN {
  printf "%-10s peak memory %.1f MiB   limit %.1f MiB (package + 32 MiB)   %s\n",
         "download", h / 1024, l / 1024, (h <= l ? "ok" : "OVER")
}'
