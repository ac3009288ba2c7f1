#!/usr/bin/env bash
# The live page in a real browser: with the kernel, vekpm, vekweb, two
# samples (getpid_demo and vektest, which sleep bound for a minute), a
# deliberate deadlock of two (vekdeadlock a b) and one of three with long
# names running, headless Chromium loads the page and the test checks what
# the page shows once its script has applied updates: a row per bound
# process with its state, both cycles named and drawn, the message flow; at
# 1400x1000 (a projector), every label inside its node, no arrowhead meeting
# another edge's end, nothing wider than the window, arrowheads on the
# messages. Then the kernel ends: the page greys out its last table and
# graph and says since when; a new kernel starts: the message diagram marks
# the gap; vekrs runs a service that is killed: the page shows its restart.
# Also: only the address with the token answers (403 with a word
# on where the address is printed, a redirect for a missing slash), only to
# a Host of 127.0.0.1 or localhost, on 127.0.0.1 alone; eight slow
# connections without a token neither hold the owner's page nor stay open.
# Skipped (77) without vekweb or chromium. Starts everything in the
# caller's network namespace (ctest runs it in a private one) and stops it
# by pid.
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
# page NAME [browser_check options]: what the page shows, in $work/NAME.json.
page() {
  local name=$1; shift
  /usr/bin/python3 "$here/browser_check.py" "$url" "$@" >"$work/$name.json" 2>"$work/$name.err"
  local rc=$?
  [ "$rc" = 77 ] && { cat "$work/$name.json"; exit 77; }
  [ "$rc" = 0 ] || fail "the page did not get there ($name, browser_check exit $rc): $(cat "$work/$name.err" "$work/$name.json")"
}
# check NAME ARGS...: the checks of the Python snippet on stdin over
# $work/NAME.json, with ARGS after it; a failure counts once.
check() { /usr/bin/python3 - "$work/$1.json" "${@:2}" || failures=$((failures + 1)); }

start kernel "$bin/vekkernel"
kernel_pid=$!
until_ok 100 "$bin/vekps" >/dev/null 2>&1 || { fail "the kernel did not come up"; exit 1; }
start pm "$bin/vekpm"
pm_pid=$!
bound() { [ "$("$bin/vekps" 2>/dev/null | grep -c -E "$1")" = "$2" ]; }
until_ok 100 bound '^pm ' 1 || fail "vekpm did not bind"
start web "$bin/vekweb"
until_ok 100 grep -q 'http://' "$work/web.out" || { fail "vekweb printed no address: $(cat "$work/web.err")"; exit 1; }
url=$(grep -o 'http://[^ ]*' "$work/web.out")
old=("$pm_pid")
start getpid_demo "$bin/vekrun" "$bin/getpid_demo"; old+=($!)
start vektest "$bin/vekrun" "$bin/vektest"; old+=($!)
start deadlock "$bin/vekdeadlock" a b; old+=($!)
start deadlock3 "$bin/vekdeadlock" producer consumer recorder; old+=($!)
until_ok 100 bound '^MX' 2 || fail "the two samples did not bind"
deadlocked() { "$bin/vekps" >"$work/ps" 2>&1; [ $? = 3 ] && [ "$(grep -c '^deadlock: ' "$work/ps")" = 2 ]; }
until_ok 100 deadlocked || fail "vekps saw no two deadlocks: $(cat "$work/ps")"

# The address is the key: the page answers at the token's path only, only
# to a request that names it by its loopback address, and only on 127.0.0.1.
port=${url#http://127.0.0.1:}; port=${port%%/*}
token=${url%/}; token=${token##*/}
root="http://127.0.0.1:$port"
wrong=$(printf '%s' "$token" | tr '0-9a-f' '1-9a-f0')
while read -r want path host what; do
  code=$(curl -s -o "$work/body" -D "$work/head" -w '%{http_code}' -H "Host: ${host/PORT/$port}" "$root$path")
  [ "$code" = "$want" ] || { fail "$what: $code, not $want"; continue; }
  if [ "$want" = 403 ]; then
    grep -q 'wrong or missing token' "$work/body" && grep -q 'printed' "$work/body" ||
      fail "$what: the 403 page does not say what is wrong and where the address is printed: $(head -c 300 "$work/body")"
    grep -q "$token" "$work/body" && fail "$what: the 403 page gives the token away"
  fi
  [ "$want" = 302 ] && ! grep -qi "^location: /$token/"$'\r'"\$" "$work/head" &&
    fail "$what: redirected to $(grep -i '^location' "$work/head")"
done <<EOT
200 /$token/          127.0.0.1:PORT        the page
200 /$token/          localhost:PORT        the page by localhost
403 /                 127.0.0.1:PORT        no token
403 /$wrong/          127.0.0.1:PORT        a wrong token
403 /${token:0:16}/   127.0.0.1:PORT        a part of the token
302 /$token           127.0.0.1:PORT        the token without its slash
404 /$token/nothing   127.0.0.1:PORT        an unknown path under it
421 /$token/          vek.example.com:PORT  another site's name
421 /$token/          127.0.0.1:1           another port
421 /$token/state     vek.example.com:PORT  the state by another name
EOT
ss -Hltn "sport = :$port" | grep -q '127.0.0.1:' || fail "vekweb does not listen on 127.0.0.1 alone: $(ss -Hltn "sport = :$port")"
curl -s "$url" | grep -q -E '(src|href)="?https?:' && fail "the page loads something from outside"

# What the page shows, against what vekps says: at 1280x1000 with the
# screenshot, then at 1400x1000 with the layout checked.
grep '^deadlock: ' "$work/ps" >"$work/cycles"
page wide --screenshot "$shot" --updates 4 --size 1280x1000
page projector --screenshot "${shot%.png}-1400x1000.png" --updates 4 --size 1400x1000
for name in wide projector; do
check "$name" "$work/ps" "$work/cycles" <<'PY'
import json, math, re, sys
page = json.load(open(sys.argv[1]))
ps = open(sys.argv[2]).read()
want_cycles = sorted(open(sys.argv[3]).read().splitlines())
bad = []
rows = {r["label"]: r for r in page["rows"]}
def row(name): return next((l for l in rows if l.startswith(name + "(")), None)
a, b = row("a"), row("b")
three = [row(n) for n in ("producer", "consumer", "recorder")]
mx = [l for l in rows if l.startswith("MX")]
for label in ("system(-2)", "pm(0)"):
    if label not in rows: bad.append("no row for " + label)
if len(mx) != 2: bad.append("rows of the two samples: %s" % mx)
if not a or not b or None in three:
    bad.append("no rows for both cycles: %s" % list(rows))
else:
    for me, other in ((a, b), (b, a)) + tuple(zip(three, three[1:] + three[:1])):
        state = rows[me]["cells"][5]
        if not state.startswith("in sendrec to " + other): bad.append(me + " shows '" + state + "'")
        if "cycle" not in rows[me]["cls"].split(): bad.append(me + "'s row is not marked as on a cycle")
    if sorted(page["cycle_nodes"]) != sorted([a, b] + three): bad.append("graph nodes on a cycle: %s" % page["cycle_nodes"])
    if page["cycle_edges"] != 5: bad.append("%d cycle edges drawn, not 5" % page["cycle_edges"])
if rows.get("pm(0)", {}).get("cells", [""] * 6)[5] != "receiving from ANY": bad.append("pm's state: %s" % rows.get("pm(0)"))
if sorted(page["cycles"]) != want_cycles: bad.append("cycles shown %s, vekps says %s" % (page["cycles"], want_cycles))
for other in mx:
    if "running" not in rows[other]["cls"].split(): bad.append(other + " not shown running: " + rows[other]["cls"])
if a and b and not any(re.search(r"SENDREC→ " + re.escape(b), e) for e in page["events"]):
    bad.append("no SENDREC to %s in the message flow: %s" % (b, page["events"][-5:]))
if page["flow_note"]: bad.append("flow note with capture rights: " + page["flow_note"])
if page.get("services_shown", True): bad.append("a Services box without vekrs running")
if "since" not in str(page["flow_since"]): bad.append("the page does not say since when it captures: %r" % page["flow_since"])
# The layout as the browser made it.
for key in ("nodes", "edges", "flow_since", "flow_heads", "page_width"):
    if key not in page: bad.append("the page has no " + key); page[key] = [] if key in ("nodes", "edges") else 0
if page.get("flow_box_right") is None: bad.append("the message diagram has no box of its own")
for n in page["nodes"]:
    if not n["inside"]: bad.append("the label %s spills out of its node" % n["label"])
for e in page["edges"]:
    near = [f["start"] for f in page["edges"] if f.get("from") == e.get("to")] + \
           [f["end"] for f in page["edges"] if f.get("to") == e.get("to") and f is not e]
    gap = min((math.dist(e["end"], p) for p in near), default=math.inf)
    if gap < 1.5 * e["head"]:
        bad.append("the arrowhead of %s→%s (%.0f px) meets another edge %.0f px away" % (e.get("from"), e.get("to"), e["head"], gap))
if page["page_width"] > page["window_width"]: bad.append("the page is %d px wide in a window of %d" % (page["page_width"], page["window_width"]))
if (page.get("flow_box_right") or 0) > page["window_width"]: bad.append("the message diagram's box ends at %d px, past the window" % page["flow_box_right"])
if page["flow_lines"] == 0 or page["flow_heads"] != page["flow_lines"]:
    bad.append("%d of %d messages have an arrowhead" % (page["flow_heads"], page["flow_lines"]))
for x in bad: print("FAIL (%s): %s" % (sys.argv[1].rsplit("/", 1)[-1], x))
sys.exit(1 if bad else 0)
PY
done
[ -s "$shot" ] || fail "no screenshot"

# Eight slow connections without a token, from another user where the
# test can be one: the owner's page still answers while they are open, no
# other user gets more than four of them waiting (the rest are refused at
# once with 429), and every one ends (408) though it keeps sending.
as_other=()
[ "$(id -u)" = 0 ] && as_other=(setpriv --reuid=65534 --regid=65534 --clear-groups)
"${as_other[@]}" /usr/bin/python3 "$here/slow_clients.py" "$port" 8 20 >"$work/slow.out" 2>&1 &
slow_pid=$!
pids+=($slow_pid)
until_ok 100 grep -q '^open' "$work/slow.out" || fail "the slow connections did not open: $(cat "$work/slow.out")"
[ "$(curl -s -m 10 -o /dev/null -w '%{http_code}' "$url")" = 200 ] || fail "the owner's page did not answer beside eight slow connections"
wait "$slow_pid"
answers=$(tail -n 1 "$work/slow.out")
if [ ${#as_other[@]} -gt 0 ]; then
  want='["408", "408", "408", "408", "429", "429", "429", "429"]'
else
  want='["408", "408", "408", "408", "408", "408", "408", "408"]'
fi
got=$(/usr/bin/python3 -c 'import json, sys; print(json.dumps(sorted(json.loads(sys.argv[1]))))' "$answers" 2>&1)
[ "$got" = "$want" ] || fail "the slow connections got $got, not $want"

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

# The kernel ends: its last table and graph stay, greyed out, with since
# when; the message diagram marks where its messages end.
kill "$kernel_pid"; wait "$kernel_pid" 2>/dev/null
page gone --updates 2 --size 1400x1000 --until 'document.getElementById("kernelview").classList.contains("stale")'
check gone <<'PY'
import json, sys
page = json.load(open(sys.argv[1]))
bad = []
if not page.get("greyed"): bad.append("the last table is not greyed out")
if "gone since" not in page.get("stale", ""): bad.append("the page does not say since when the kernel is gone: %r" % page["stale"])
if len(page.get("cycles", [])) != 2 or not any(r["label"].startswith("producer(") for r in page.get("rows", [])):
    bad.append("the last table and cycles are not kept: %s %s" % (page.get("cycles"), [r["label"] for r in page.get("rows", [])]))
if not any(i.startswith("MARK") and "no longer answers" in i for i in page.get("flow_items", [])):
    bad.append("no mark where the kernel's messages end: %s" % page.get("flow_items", [])[-5:])
for x in bad: print("FAIL (kernel gone): " + x)
sys.exit(1 if bad else 0)
PY

# The next kernel: live again, and the gap between the two kernels'
# messages marked in between them.
for p in "${old[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
start kernel2 "$bin/vekkernel"
until_ok 100 "$bin/vekps" >/dev/null 2>&1 || fail "the second kernel did not come up"
start pm2 "$bin/vekpm"
until_ok 100 bound '^pm ' 1 || fail "vekpm did not bind to the second kernel"
page next --updates 2 --size 1400x1000 --until '!document.getElementById("kernelview").classList.contains("stale") && [...document.querySelectorAll("#flow text.mark")].some(t => t.textContent.includes("started"))'
check next <<'PY'
import json, sys
page = json.load(open(sys.argv[1]))
items = page.get("flow_items", [])
bad = []
gone = next((i for i, x in enumerate(items) if x.startswith("MARK") and "no longer answers" in x), None)
started = next((i for i, x in enumerate(items) if x.startswith("MARK") and "started" in x), None)
if page.get("greyed") or page.get("stale"): bad.append("the page is still greyed out with a kernel running")
if gone is None or started is None or not gone < started:
    bad.append("the marks are not in order: %s" % items)
elif not any(not x.startswith("MARK") for x in items[:gone]) or not any("BIND" in x for x in items[started:]):
    bad.append("the marks do not stand between the two kernels' messages: %s" % items)
for x in bad: print("FAIL (next kernel): " + x)
sys.exit(1 if bad else 0)
PY

# vekrs with one service: the page shows it in a Services box; killed with
# SIGKILL, it comes back, and the page shows its restart (count, how it
# ended, the new pid) and marks it in the message diagram.
printf 'ds %s\n' "$(cd "$bin" && pwd)/vekds" >"$work/one.services"
start rs "$bin/vekrs" "$work/one.services"
# service NAME RESTARTS: the pid of NAME when rs's list (under vek ps's table) shows it with a pid and RESTARTS.
service() { "$bin/vekps" 2>/dev/null | awk -v n="$1" -v r="$2" '/^SERVICE/ { s = 1; next } s && $1 == n && $2 > 0 && $5 == r { print $2 }' | grep .; }
until_ok 200 service ds 0 >"$work/ds.pid" || fail "vek ps does not list rs's ds running: $("$bin/vekps" 2>&1)"
ds_pid=$(cat "$work/ds.pid")
page services --updates 2 --size 1400x1000 --until '[...document.querySelectorAll("#services tbody tr")].some(r => r.dataset.service === "ds" && r.cells[1].textContent !== "-")'
kill -9 "$ds_pid"
until_ok 200 service ds 1 >"$work/ds2.pid" || fail "rs's list shows no restart of ds: $("$bin/vekps" 2>&1)"
page restarted --updates 2 --size 1400x1000 --screenshot "${shot%.png}-restart.png" --until '[...document.querySelectorAll("#services tbody tr")].some(r => r.dataset.service === "ds" && r.cells[4].textContent === "1")'
check services "$work/restarted.json" "$ds_pid" "$(cat "$work/ds2.pid")" <<'PY'
import json, sys
before, after = json.load(open(sys.argv[1])), json.load(open(sys.argv[2]))
old_pid, new_pid = sys.argv[3], sys.argv[4]
bad = []
def ds(page): return next((r["cells"] for r in page.get("services", []) if r["name"] == "ds"), None)
if not before.get("services_shown") or ds(before) is None: bad.append("no Services box with ds: %s" % before.get("services"))
elif ds(before)[:6] != ["ds", old_pid, "6", "running", "0", "-"]: bad.append("ds before its kill: %s" % ds(before))
row = ds(after)
if row is None: bad.append("ds is not shown after its restart: %s" % after.get("services"))
elif row[1] != new_pid or row[4] != "1" or row[5] != "signal 9" or row[3] not in ("starting", "running"):
    bad.append("ds after its kill: %s (want pid %s, restarts 1, last end signal 9)" % (row, new_pid))
if not any(i.startswith("MARK") and "rs restarted ds (restart 1" in i for i in after.get("flow_items", [])):
    bad.append("no restart mark in the message diagram: %s" % after.get("flow_items", [])[-5:])
if any("vekweb" in e for e in after.get("events", [])): bad.append("vekweb's own requests to rs are in the diagram: %s" % [e for e in after["events"] if "vekweb" in e][:4])
for x in bad: print("FAIL (services): " + x)
sys.exit(1 if bad else 0)
PY

[ "$failures" = 0 ] || { for f in wide projector gone next services restarted; do echo "--- page $f"; cat "$work/$f.json" 2>/dev/null; done; echo "--- vekps"; cat "$work/ps"; exit 1; }
echo "ok: the page showed $(wc -l <"$work/cycles") deadlocks as vekps names them, fit 1400x1000, greyed out after the kernel ended, marked the next kernel and showed a killed service of vekrs restarted"
