#!/usr/bin/env bash
# Starts the dev server on a free port, checks the routes the native windows and the end-to-end
# tests depend on, then stops it with SIGTERM and expects a clean exit.
# usage: devserver_test.sh PATH/TO/orvel-devserver WEBAPP_DIR
set -uo pipefail
server=$1
root=$2

work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

"$server" --root "$root" --port 0 --quiet >"$work/out" 2>"$work/err" &
pid=$!

base=
for _ in $(seq 100); do
  line=$(head -n1 "$work/out" 2>/dev/null)
  if [[ $line == "listening on http://"* ]]; then
    base=${line#listening on }
    break
  fi
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$base" ]; then
  echo "server did not start"; cat "$work/err"
  echo "0 passed, 1 failed"
  exit 1
fi
echo "server at $base"

passed=0
failed=0
check() {  # check NAME COMMAND...: the command's success is the test's
  local name=$1; shift
  if "$@"; then
    passed=$((passed + 1)); echo "ok   $name"
  else
    failed=$((failed + 1)); echo "FAIL $name"
  fi
}

# status URL [curl options...]: prints the HTTP status code
status() { local url=$1; shift; curl -s -o /dev/null -w '%{http_code}' "$@" "$url"; }
# header URL NAME: prints the value of one response header
header() { curl -s -D - -o /dev/null "$1" | tr -d '\r' | awk -v n="$(echo "$2" | tr A-Z a-z)" -F': ' 'tolower($1)==n {print $2}'; }

check "dashboard answers" [ "$(status "$base/")" = 200 ]
check "dashboard is html" grep -q "text/html" <<<"$(header "$base/" content-type)"
check "dashboard page" grep -q 'id="dashboard"' <<<"$(curl -s "$base/")"
check "pill answers" [ "$(status "$base/mac")" = 200 ]
check "pill page" grep -q 'id="pill"' <<<"$(curl -s "$base/mac")"
check "card answers" [ "$(status "$base/mac?view=card")" = 200 ]
check "card page" grep -q 'id="card"' <<<"$(curl -s "$base/mac?view=card")"
check "script type" grep -q "text/javascript" <<<"$(header "$base/common.js" content-type)"
check "style type" grep -q "text/css" <<<"$(header "$base/style.css" content-type)"
check "no caching" grep -q "no-store" <<<"$(header "$base/mac" cache-control)"
check "fixture links" [ "$(status "$base/test/links.html")" = 200 ]
check "fixture frame" [ "$(status "$base/test/frame.html?src=http://127.0.0.1:1/")" = 200 ]
check "fixture call" [ "$(status "$base/test/call.html")" = 200 ]
check "download answers" [ "$(status "$base/download/orvel.dmg")" = 200 ]
check "download is attachment" grep -q 'attachment; filename="orvel.dmg"' \
  <<<"$(header "$base/download/orvel.dmg" content-disposition)"
check "missing page is 404" [ "$(status "$base/no-such-page")" = 404 ]
check "bad download name is 404" [ "$(status "$base/download/..hidden")" = 404 ]
check "no climbing out" [ "$(status "$base/../CMakeLists.txt" --path-as-is)" = 404 ]
check "no encoded climbing" [ "$(status "$base/%2e%2e/CMakeLists.txt" --path-as-is)" = 404 ]
check "no nested climbing" [ "$(status "$base/test/../../CMakeLists.txt" --path-as-is)" = 404 ]
check "no backslash climbing" [ "$(status "$base/..%5cCMakeLists.txt" --path-as-is)" = 404 ]
check "no update by default" [ "$(status "$base/updates/mac.json")" = 204 ]
check "no other update file" [ "$(status "$base/updates/orvel.tar.gz")" = 404 ]

# With a release folder the manifest and its package come from there.
mkdir -p "$work/release"
echo '{"version":"9.9.9"}' >"$work/release/mac.json"
echo package >"$work/release/orvel.tar.gz"
"$server" --root "$root" --port 0 --quiet --updates "$work/release" >"$work/out2" 2>/dev/null &
pid2=$!
base2=
for _ in $(seq 100); do
  line=$(head -n1 "$work/out2" 2>/dev/null)
  [[ $line == "listening on http://"* ]] && { base2=${line#listening on }; break; }
  sleep 0.1
done
check "release manifest" [ "$(curl -s "$base2/updates/mac.json")" = '{"version":"9.9.9"}' ]
check "release manifest type" grep -q "application/json" <<<"$(header "$base2/updates/mac.json" content-type)"
check "release package" [ "$(curl -s "$base2/updates/orvel.tar.gz")" = package ]
check "release folder stays closed" [ "$(status "$base2/updates/../mac.html" --path-as-is)" = 404 ]
kill -TERM "$pid2"; wait "$pid2" 2>/dev/null
check "missing release folder refused" bash -c "! '$server' --root '$root' --port 0 --updates '$work/none' >/dev/null 2>&1"

# A second server on a taken port must fail rather than share it: it has to end by itself within
# 10 s with a status of its own (not 0, and not the shell's 126/127 for a program that did not
# run), saying why. One still running is stopped and fails the check.
port=${base##*:}
"$server" --root "$root" --port "$port" --quiet >/dev/null 2>"$work/taken" &
second=$!
taken=running
for _ in $(seq 100); do
  if ! kill -0 "$second" 2>/dev/null; then
    wait "$second"
    taken=$?
    break
  fi
  sleep 0.1
done
if [ "$taken" = running ]; then
  kill -KILL "$second" 2>/dev/null
  wait "$second" 2>/dev/null
fi
echo "second server on a taken port: exit status $taken"
check "taken port refused" [ "$taken" != running ]
check "taken port exits non-zero" bash -c "[ '$taken' != running ] && [ '$taken' -ne 0 ] && [ '$taken' -lt 126 ]"
check "taken port says why" grep -q "cannot listen on 127.0.0.1:$port" "$work/taken"

kill -TERM "$pid"
code=0
wait "$pid" || code=$?
pid=
check "clean exit on SIGTERM" [ "$code" = 0 ]

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
