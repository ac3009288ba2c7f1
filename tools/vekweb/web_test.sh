#!/usr/bin/env bash
# The live page in a real browser: with the kernel, vekpm, vekweb, two
# samples (getpid_demo and vektest, which sleep bound for a minute) and a
# deliberate deadlock (vekdeadlock a b) running, headless Chromium loads the
# page and the test checks what the page shows once its script has applied
# updates: a row per bound process with its state, the cycle named and
# drawn, the message flow. Also: only the address with the token answers,
# and vekweb listens on 127.0.0.1 only. Skipped (77) without vekweb or
# chromium. Starts everything in the caller's network namespace (ctest runs
# it in a private one) and stops it by pid.
#
# usage: web_test.sh BIN_DIR SCREENSHOT_FILE
set -u
bin=$1
shot=$2
here="$(cd "$(dirname "$0")" && pwd)"
[ -x "$bin/vekweb" ] || { echo "SKIPPED: vekweb is not built (needs libcpp-httplib-dev)"; exit 77; }
command -v chromium >/dev/null || { echo "SKIPPED: chromium is not installed (apt-get install chromium)"; exit 77; }
work=$(mktemp -d "${TMPDIR:-/tmp}/vek-web-test.XXXXXX")
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
start() { local name=$1; shift; "$@" >"$work/$name.out" 2>"$work/$name.err" </dev/null & pids+=($!); }
# until TENTHS CMD...: runs CMD every tenth of a second until it succeeds.
until_ok() { local n=$1; shift; while ! "$@"; do n=$((n - 1)); [ "$n" -gt 0 ] || return 1; sleep 0.1; done; }

start kernel "$bin/vekkernel"
until_ok 100 "$bin/vekps" >/dev/null 2>&1 || { fail "the kernel did not come up"; exit 1; }
start pm "$bin/vekpm"
bound() { [ "$("$bin/vekps" 2>/dev/null | grep -c -E "$1")" = "$2" ]; }
until_ok 100 bound '^pm ' 1 || fail "vekpm did not bind"
start web "$bin/vekweb"
until_ok 100 grep -q 'http://' "$work/web.out" || { fail "vekweb printed no address: $(cat "$work/web.err")"; exit 1; }
url=$(grep -o 'http://[^ ]*' "$work/web.out")
start getpid_demo "$bin/vekrun" "$bin/getpid_demo"
start vektest "$bin/vekrun" "$bin/vektest"
start deadlock "$bin/vekdeadlock" a b
until_ok 100 bound '^MX' 2 || fail "the two samples did not bind"
deadlocked() { "$bin/vekps" >"$work/ps" 2>&1; [ $? = 3 ]; }
until_ok 100 deadlocked || fail "vekps saw no deadlock"

# The address is the key: the page answers at the token's path only, and
# only on 127.0.0.1.
port=${url#http://127.0.0.1:}; port=${port%%/*}
[ "$(curl -s -o /dev/null -w '%{http_code}' "$url")" = 200 ] || fail "the page did not answer at $url"
[ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/")" = 404 ] || fail "the page answered without the token"
[ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/${url: -10}")" = 404 ] || fail "a wrong token was served"
ss -Hltn "sport = :$port" | grep -q '127.0.0.1:' || fail "vekweb does not listen on 127.0.0.1 alone: $(ss -Hltn "sport = :$port")"
curl -s "$url" | grep -q -E '(src|href)="?https?:' && fail "the page loads something from outside"

/usr/bin/python3 "$here/browser_check.py" "$url" --screenshot "$shot" --updates 4 >"$work/page.json" 2>"$work/browser.err"
rc=$?
[ "$rc" = 77 ] && { cat "$work/page.json"; exit 77; }
[ "$rc" = 0 ] || fail "the page applied no updates (browser_check exit $rc): $(cat "$work/browser.err" "$work/page.json")"

# What the page shows, against what vekps says.
dl=$(grep '^deadlock: ' "$work/ps")
/usr/bin/python3 - "$work/page.json" "$work/ps" "$dl" <<'PY' || failures=$((failures + 1))
import json, re, sys
page = json.load(open(sys.argv[1]))
ps = open(sys.argv[2]).read()
want_cycle = sys.argv[3]
bad = []
rows = {r["label"]: r for r in page["rows"]}
a = next((l for l in rows if l.startswith("a(")), None)
b = next((l for l in rows if l.startswith("b(")), None)
mx = [l for l in rows if l.startswith("MX")]
for label in ("system(-2)", "pm(0)"):
    if label not in rows: bad.append("no row for " + label)
if len(mx) != 2: bad.append("rows of the two samples: %s" % mx)
if not a or not b:
    bad.append("no rows for a and b: %s" % list(rows))
else:
    for me, other in ((a, b), (b, a)):
        state = rows[me]["cells"][5]
        if not state.startswith("in sendrec to " + other): bad.append(me + " shows '" + state + "'")
        if "cycle" not in rows[me]["cls"].split(): bad.append(me + "'s row is not marked as on a cycle")
    if sorted(page["cycle_nodes"]) != sorted([a, b]): bad.append("graph nodes on the cycle: %s" % page["cycle_nodes"])
    if page["cycle_edges"] != 2: bad.append("%d cycle edges drawn, not 2" % page["cycle_edges"])
if rows.get("pm(0)", {}).get("cells", [""] * 6)[5] != "receiving from ANY": bad.append("pm's state: %s" % rows.get("pm(0)"))
if page["cycles"] != [want_cycle]: bad.append("cycles shown %s, vekps says %r" % (page["cycles"], want_cycle))
for other in mx:
    if "running" not in rows[other]["cls"].split(): bad.append(other + " not shown running: " + rows[other]["cls"])
events = page["events"]
if a and b and not any(re.search(r"SENDREC→ " + re.escape(b), e) for e in events):
    bad.append("no SENDREC to %s in the message flow: %s" % (b, events[-5:]))
if page["flow_note"]: bad.append("flow note with capture rights: " + page["flow_note"])
for x in bad: print("FAIL: " + x)
sys.exit(1 if bad else 0)
PY
[ -s "$shot" ] || fail "no screenshot"

# Without the right to capture, the page still shows the table and says
# why the flow is empty.
if [ "$(id -u)" = 0 ]; then
  start web2 setpriv --reuid=65534 --regid=65534 --clear-groups "$bin/vekweb"
  until_ok 100 grep -q 'http://' "$work/web2.out" || fail "vekweb as nobody printed no address"
  url2=$(grep -o 'http://[^ ]*' "$work/web2.out")
  curl -s "${url2}state" >"$work/state2.json"
  grep -q 'needs root or the CAP_NET_RAW capability' "$work/state2.json" || fail "no word about CAP_NET_RAW: $(head -c 300 "$work/state2.json")"
  grep -q '"error":"the kernel refused' "$work/state2.json" || fail "another user read the kernel's table: $(head -c 300 "$work/state2.json")"
fi

[ "$failures" = 0 ] || { echo "--- page"; cat "$work/page.json"; echo "--- vekps"; cat "$work/ps"; exit 1; }
echo "ok: the page showed $(grep -c '"label"' "$work/page.json") rows and '$dl'"
