#!/usr/bin/env bash
# vek web --explore: the explorer's traces replayed in a real browser. No
# kernel runs: vekweb explores the 2-cycle example through the kernel's own
# handlers, and headless Chromium steps through its finding's trace with the
# page's buttons. At the last step the wait-for graph shows the cycle of a
# and b and the diagram the two sendrecs; at the first, nobody waits; after
# one step, one edge and one sendrec. The page lists the findings that
# `vekexplore --all` prints and keeps the live page's access rules (token,
# Host). A bad file, a clean scenario and a finding that is not there are
# refused before anything listens. Skipped (77) without vekweb or chromium.
#
# usage: explore_web_test.sh BIN_DIR EXAMPLES_DIR SCREENSHOT_FILE
set -u
bin=$1
examples=$2
shot=$3
here="$(cd "$(dirname "$0")" && pwd)"
[ -x "$bin/vekweb" ] || { echo "SKIPPED: vekweb is not built (needs libcpp-httplib-dev)"; exit 77; }
command -v chromium >/dev/null || { echo "SKIPPED: chromium is not installed (apt-get install chromium)"; exit 77; }
work=$(mktemp -d "${TMPDIR:-/tmp}/vek-explore-web-test.XXXXXX")
web_pid=
cleanup() {
  [ -n "$web_pid" ] && { kill "$web_pid" 2>/dev/null; wait "$web_pid" 2>/dev/null; }
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
until_ok() { local n=$1; shift; while ! "$@"; do n=$((n - 1)); [ "$n" -gt 0 ] || return 1; sleep 0.1; done; }
page() {
  local name=$1; shift
  /usr/bin/python3 "$here/browser_check.py" "$url" "$@" >"$work/$name.json" 2>"$work/$name.err"
  local rc=$?
  [ "$rc" = 77 ] && { cat "$work/$name.json"; exit 77; }
  [ "$rc" = 0 ] || fail "the page did not get there ($name, browser_check exit $rc): $(cat "$work/$name.err" "$work/$name.json")"
}
check() { /usr/bin/python3 - "$work/$1.json" "${@:2}" || failures=$((failures + 1)); }
two="$examples/sendrec_2cycle.txt"

# Refused before listening: exit status and what the message names.
printf 'process a\n  sendrec nobody\n' >"$work/bad.txt"
while read -r want words file finding; do
  args=(--explore "${file/BAD/$work/bad.txt}")
  [ "$finding" != - ] && args+=(--finding "$finding")
  [ "$file" = NONE ] && args=(--finding 1)
  timeout 30 "$bin/vekweb" "${args[@]/EX\//$examples/}" >"$work/refused.out" 2>&1 </dev/null
  rc=$?
  [ "$rc" = "$want" ] || fail "vekweb ${args[*]}: exit $rc, not $want: $(cat "$work/refused.out")"
  grep -q -- "${words//_/ }" "$work/refused.out" || fail "vekweb ${args[*]} does not say '${words//_/ }': $(cat "$work/refused.out")"
done <<EOT
2 bad.txt:2: BAD -
1 the_scenario_is_clean EX/server_two_clients.txt -
2 not_a_finding_99 EX/sendrec_2cycle.txt 99
2 --finding_goes_with_--explore NONE -
EOT

"$bin/vekweb" --explore "$two" >"$work/web.out" 2>"$work/web.err" </dev/null &
web_pid=$!
until_ok 300 grep -q 'http://' "$work/web.out" || { fail "vekweb printed no address: $(cat "$work/web.err")"; exit 1; }
url=$(grep -o 'http://[^ ]*' "$work/web.out")
port=${url#http://127.0.0.1:}; port=${port%%/*}

# The live page's access rules hold for the replay too.
[ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/replay")" = 403 ] || fail "the traces answer without the token"
[ "$(curl -s -o /dev/null -w '%{http_code}' -H "Host: example.com:$port" "${url}replay")" = 421 ] || fail "the traces answer to another Host"
[ "$(curl -s -o "$work/replay.json" -w '%{http_code}' "${url}replay")" = 200 ] || fail "the traces do not answer under the token"
"$bin/vekexplore" --all "$two" >"$work/explore.out"

# The last step: the cycle drawn and named, the two sendrecs in the diagram.
page end --size 1400x1000 --screenshot "$shot" --click last --updates 2 \
  --until 'document.body.dataset.step !== undefined && document.body.dataset.step === document.body.dataset.steps'
check end "$work/explore.out" <<'PY'
import json, re, sys
page, bad = json.load(open(sys.argv[1])), []
listed = re.findall(r"^finding \d+: (.*)$", open(sys.argv[2]).read(), re.M)
if [f.split(". ", 1)[1] for f in page["findings"]] != listed:
    bad.append("the page lists %s, vekexplore --all %s" % (page["findings"], listed))
if page["steps"] != 2 or page["step"] != 2 or page["counter"] != "step 2 of 2":
    bad.append("not at step 2 of 2: %s, %s" % (page["step"], page["counter"]))
if not page["step_title"].startswith("2. b: sendrec a"): bad.append("step 2 reads %r" % page["step_title"])
cyc = page["cycles"]
if len(cyc) != 1 or not re.search(r"\ba\(\d+\).*\bb\(\d+\)|\bb\(\d+\).*\ba\(\d+\)", cyc[0]):
    bad.append("the cycle of a and b is not named: %s" % cyc)
if sorted(n.split("(")[0] for n in page["cycle_nodes"]) != ["a", "b"] or page["cycle_edges"] != 2:
    bad.append("the graph does not draw the cycle: nodes %s, %d cycle edges" % (page["cycle_nodes"], page["cycle_edges"]))
sendrecs = [e for e in page["events"] if "SENDREC" in e]
if len(page["events"]) != 2 or len(sendrecs) != 2 or page["flow_lines"] != 2:
    bad.append("the diagram does not show the two sendrecs alone: %s" % page["events"])
if len(page["rows"]) != 2 or not all("cycle" in r["cls"] for r in page["rows"]):
    bad.append("the table does not mark both rows in the cycle: %s" % page["rows"])
for x in bad: print("FAIL (end): " + x)
sys.exit(1 if bad else 0)
PY
[ -s "$shot" ] || fail "no screenshot"

# Back to the start: nobody waits, no message; one step on: one edge, one sendrec.
page start --click last --click first --updates 3 --until 'document.body.dataset.step === "0"'
page one --click last --click first --click next --updates 4 --until 'document.body.dataset.step === "1"'
check start <<'PY'
import json, sys
page, bad = json.load(open(sys.argv[1])), []
if page["step"] != 0 or page["counter"] != "step 0 of 2": bad.append("not at the start: %s" % page["counter"])
if page["cycles"] or page["edges"] or page["events"]:
    bad.append("the start shows waits or messages: %s %s %s" % (page["cycles"], page["edges"], page["events"]))
if len(page["rows"]) != 2 or any("cycle" in r["cls"] for r in page["rows"]):
    bad.append("the table at the start: %s" % page["rows"])
for x in bad: print("FAIL (start): " + x)
sys.exit(1 if bad else 0)
PY
check one <<'PY'
import json, sys
page, bad = json.load(open(sys.argv[1])), []
edges = [(e["from"].split("(")[0], e["to"].split("(")[0]) for e in page["edges"]]
if page["step"] != 1 or edges != [("a", "b")] or page["cycles"] or page["cycle_edges"]:
    bad.append("after step 1 a should wait for b, no cycle: %s, %s" % (edges, page["cycles"]))
if len(page["events"]) != 1 or "SENDREC" not in page["events"][0]:
    bad.append("after step 1 the diagram should hold a's sendrec: %s" % page["events"])
for x in bad: print("FAIL (step 1): " + x)
sys.exit(1 if bad else 0)
PY

[ "$failures" = 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "vek web --explore: the 2-cycle replayed step by step, cycle at the end, none at the start"
