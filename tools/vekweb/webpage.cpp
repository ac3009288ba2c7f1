// The page. Live, its script opens the update stream (server-sent events,
// four a second) at "events" beside the page's own address, which carries
// the token, and redraws the table, the wait-for graph and the sequence
// diagram of the last messages from each update, and vekrs's services
// when it runs. Replaying, it reads the
// explored traces once at "replay" and draws the step its controls choose
// with the same functions. Sized for a projector (1400x1000): what is wider
// than the window scrolls inside its own box.
#include "webpage.h"

namespace vekweb {

namespace {

// A raw string, so the quotes, backslashes and newlines below reach the browser as written; a
// closing parenthesis followed by PAGE and a quote would end it early. Markup, style and script
// lean on each other: the script finds elements by id, drawTable's cells follow the order of the
// header's columns, and the replay rule hides columns from the ninth on, so a column added before
// heard must move that number too. In drawGraph neighbours on a circle stand widest + 60 apart:
// two nodes 100 wide give R = 160 / 2 = 80, leaving 60 between their boxes.
const char *const kPage = R"PAGE(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<title>vek: the kernel live</title>
<style>
body { font: 14px/1.4 sans-serif; margin: 1em 2em; color: #222; background: #fafafa; }
h1 { font-size: 1.3em; margin: 0 0 .2em; } h2 { font-size: 1.05em; margin: 1.2em 0 .4em; }
#info, .note { color: #555; } #error { color: #b00; font-weight: bold; }
#stale { color: #7a4f00; background: #fff3cd; border: 1px solid #e0c060; padding: 4px 8px; margin: .4em 0; }
#stale:empty { display: none; }
#kernelview.stale table, #kernelview.stale svg, #kernelview.stale #cycles { filter: grayscale(1); opacity: .5; }
.box { overflow: auto; max-width: 100%; }
#flowbox { max-height: 55vh; border: 1px solid #ddd; background: #fff; }
#flowbox svg { border: none; display: block; }
#flowhead { position: sticky; top: 0; z-index: 1; border-bottom: 1px solid #ddd !important; }
table { border-collapse: collapse; background: #fff; }
th, td { border: 1px solid #ddd; padding: 2px 8px; text-align: left; white-space: nowrap; }
th { background: #eee; } td.num { text-align: right; font-variant-numeric: tabular-nums; }
tr.running td.state { background: #e8f5e9; } tr.receiving td.state { background: #e3f2fd; }
tr.sending td.state { background: #fff3e0; } tr.sendrec td.state { background: #ffe0b2; }
tr.reply td.state { background: #ede7f6; } tr.cycle td { background: #ffcdd2 !important; }
.deadlock { color: #b00; font-weight: bold; margin: .2em 0; }
svg { background: #fff; border: 1px solid #ddd; }
svg text { font: 12px sans-serif; } .lane { stroke: #bbb; stroke-dasharray: 4 3; }
.node { fill: #e3f2fd; stroke: #1565c0; } .node.cycle { fill: #ffcdd2; stroke: #b00; }
.edge { stroke: #555; fill: none; stroke-width: 1.5; } .edge.cycle { stroke: #b00; stroke-width: 2.5; }
.msg { stroke: #1565c0; stroke-width: 1.5; } .msg.answer { stroke: #2e7d32; stroke-dasharray: 5 3; }
.msg.error { stroke: #b00; stroke-width: 2; } text.error { fill: #b00; font-weight: bold; }
.gap { fill: #eceff1; } text.gap { fill: #455a64; font-style: italic; }
#services tr.restarted td { background: #fff59d; font-weight: bold; }
#services td.restart-note { color: #7a4f00; } #services tr.gone td.state { background: #ffcdd2; }
rect.gap.restart { fill: #fff59d; } text.gap.restart { fill: #7a4f00; font-weight: bold; }
#replay { background: #fff; border: 1px solid #ddd; padding: 6px 10px; margin: .4em 0; }
#replay button { font-size: 1em; margin-right: 4px; } #counter { display: inline-block; min-width: 8em; margin: 0 8px; font-weight: bold; }
/* A replay has no liveness: heard, hello and dead are left out. */
body[data-mode=replay] #procs th:nth-child(n+9), body[data-mode=replay] #procs td:nth-child(n+9) { display: none; }
#steptitle { font-family: monospace; font-size: 1.1em; margin-top: 6px; } #stepafter { color: #555; }
</style></head>
<body>
<h1>vek: the kernel live</h1>
<div id="info">connecting…</div><div id="error"></div>
<div id="replay" hidden>
<label>Finding <select id="finding"></select></label>
<div style="margin-top:6px"><button id="first" title="Home">« first</button><button id="prev" title="←">◀ previous</button><span id="counter"></span><button id="next" title="→">next ▶</button><button id="last" title="End">last »</button></div>
<div id="steptitle"></div><div id="stepafter"></div>
</div>
<div id="kernelview">
<div id="stale"></div>
<h2>Processes</h2>
<div class="box"><table id="procs"><thead><tr><th>name</th><th>pid</th><th>slot</th><th>endpoint</th><th>gen</th>
<th>state</th><th>queue</th><th>notify</th><th>heard</th><th>hello</th><th>dead</th></tr></thead>
<tbody></tbody></table></div>
<div id="servicesbox" hidden>
<h2>Services (vekrs)</h2>
<div id="serviceserror" class="note"></div>
<div class="box"><table id="services"><thead><tr><th>service</th><th>pid</th><th>endpoint</th><th>state</th>
<th>restarts</th><th>last end</th><th></th></tr></thead><tbody></tbody></table></div>
</div>
<h2>Who waits for whom</h2>
<div id="cycles"></div>
<div class="box"><svg id="graph" width="520" height="60"></svg></div>
</div>
<h2 id="flowtitle">Last messages</h2>
<div id="flowsince" class="note"></div>
<div id="flownote"></div>
<div id="flowbox" class="box"><svg id="flowhead" width="900" height="24"></svg><svg id="flow" width="900" height="60"></svg></div>
<script>
"use strict";
const NS = "http://www.w3.org/2000/svg";
function el(tag, attrs, text) {
  const e = document.createElementNS(NS, tag);
  for (const k in attrs) e.setAttribute(k, attrs[k]);
  if (text !== undefined) e.textContent = text;
  return e;
}
function hms(t) { return new Date(t * 1000).toTimeString().slice(0, 8); }
// Arrowheads of a fixed size whatever the line's width, so that a thick
// cycle edge does not grow a head that reaches the next edge.
function markers(svg, kinds) {
  const defs = el("defs", {});
  for (const [id, color] of kinds) {
    const m = el("marker", {id, viewBox: "0 0 10 10", refX: 10, refY: 5, markerWidth: 10, markerHeight: 10,
                            markerUnits: "userSpaceOnUse", orient: "auto"});
    m.appendChild(el("path", {d: "M0,0 L10,5 L0,10 z", fill: color}));
    defs.appendChild(m);
  }
  svg.appendChild(defs);
}
function cell(tr, text, cls) {
  const td = document.createElement("td");
  td.textContent = text;
  if (cls) td.className = cls;
  tr.appendChild(td);
}
function drawTable(procs) {
  const body = document.querySelector("#procs tbody");
  body.replaceChildren();
  for (const p of procs) {
    const tr = document.createElement("tr");
    tr.className = p.kind + (p.cycle ? " cycle" : "");
    tr.dataset.label = p.label;
    cell(tr, p.name); cell(tr, p.pid, "num"); cell(tr, p.nr, "num"); cell(tr, p.endpoint, "num");
    cell(tr, p.gen, "num"); cell(tr, p.state, "state"); cell(tr, p.queue.join(", ") || "-");
    cell(tr, p.pending.join(", ") || "-"); cell(tr, p.heard.toFixed(1) + " s", "num");
    cell(tr, p.hello, "num"); cell(tr, p.dead, "num");
    body.appendChild(tr);
  }
}
// vekrs's services, when it runs: a row is highlighted for a few seconds
// after its restart count has grown, so that a restart shows as it happens.
const RESTART_SHOWN_S = 5;
function drawServices(services) {
  const box = document.getElementById("servicesbox");
  box.hidden = services === null || services === undefined;
  if (box.hidden) return;
  document.getElementById("serviceserror").textContent = services.error || "";
  if (services.error) return;
  const body = document.querySelector("#services tbody"), now = Date.now() / 1000;
  body.replaceChildren();
  for (const s of services.list) {
    const tr = document.createElement("tr");
    const fresh = s.restarted !== null && now - s.restarted < RESTART_SHOWN_S;
    tr.className = (fresh ? "restarted" : "") + (s.state === "given up" ? " gone" : "");
    tr.dataset.service = s.name;
    cell(tr, s.name); cell(tr, s.pid || "-", "num"); cell(tr, s.endpoint, "num"); cell(tr, s.state, "state");
    cell(tr, s.restarts, "num restarts"); cell(tr, s.last_end);
    cell(tr, fresh ? "↻ restarted at " + hms(s.restarted) : "", "restart-note");
    body.appendChild(tr);
  }
}
function drawCycles(cycles) {
  const box = document.getElementById("cycles");
  box.replaceChildren();
  if (cycles.length === 0) { box.textContent = "no deadlock"; return; }
  for (const c of cycles) {
    const d = document.createElement("div");
    d.className = "deadlock"; d.textContent = c; box.appendChild(d);
  }
}
// The processes of the graph in groups that wait on each other, each group
// in the order of its waits: a cycle's members one after the other, then
// the others in the table's order.
function groups(shown) {
  const byNr = new Map(shown.map(p => [p.nr, p])), near = new Map(shown.map(p => [p.nr, []]));
  for (const p of shown)
    if (p.waits !== null && byNr.has(p.waits) && p.waits !== p.nr) {
      near.get(p.nr).push(p.waits); near.get(p.waits).push(p.nr);
    }
  const done = new Set(), out = [];
  for (const p of shown) {
    if (done.has(p.nr)) continue;
    const members = new Set([p.nr]), todo = [p.nr];
    while (todo.length) for (const q of near.get(todo.pop())) if (!members.has(q)) { members.add(q); todo.push(q); }
    const order = [], start = shown.find(q => members.has(q.nr) && q.cycle);
    for (let q = start; q && !order.includes(q.nr); q = byNr.get(q.waits)) order.push(q.nr);
    for (const q of shown) if (members.has(q.nr) && !order.includes(q.nr)) order.push(q.nr);
    order.forEach(nr => done.add(nr));
    out.push(order);
  }
  return out;
}
// Where the line from a node's centre towards (dx, dy) leaves its box.
function boundary(nd, dx, dy) {
  const d = Math.hypot(dx, dy) || 1, ux = dx / d, uy = dy / d;
  const t = Math.min(nd.w / 2 / Math.max(Math.abs(ux), 1e-9), NODE_H / 2 / Math.max(Math.abs(uy), 1e-9));
  return [nd.x + ux * t, nd.y + uy * t];
}
const NODE_H = 28, PAD_X = 12;
// Every process that waits for someone, or is waited for: each group on a
// circle of its own, in its waiting order, groups side by side. A node is as
// wide as its label; an edge bows to its left, so that two processes
// waiting for each other show two arrows and, around a cycle, an arrow's
// head and the next arrow's tail leave a node apart.
function drawGraph(procs) {
  const svg = document.getElementById("graph");
  svg.replaceChildren();
  const byNr = new Map(procs.map(p => [p.nr, p]));
  const shown = procs.filter(p => (p.waits !== null && byNr.has(p.waits)) ||
                                  procs.some(q => q.waits === p.nr));
  if (shown.length === 0) {
    svg.setAttribute("width", 520); svg.setAttribute("height", 60);
    svg.appendChild(el("text", {x: 20, y: 34}, "nobody waits for anybody in particular"));
    return;
  }
  markers(svg, [["arrow", "#555"], ["arrowc", "#b00"]]);
  const nodes = new Map(), edgeLayer = el("g", {});
  svg.appendChild(edgeLayer);
  for (const p of shown) {
    const g = el("g", {class: "proc", "data-label": p.label});
    const box = el("rect", {rx: NODE_H / 2, ry: NODE_H / 2, height: NODE_H, class: "node" + (p.cycle ? " cycle" : "")});
    const text = el("text", {"text-anchor": "middle", "dominant-baseline": "central"}, p.label);
    g.append(box, text, el("title", {}, p.label + ": " + p.state));
    svg.appendChild(g);
    nodes.set(p.nr, {box, text, w: text.getComputedTextLength() + 2 * PAD_X, x: 0, y: 0});
  }
  let left = 10, height = 0;
  for (const order of groups(shown)) {
    const n = order.length, widest = Math.max(...order.map(nr => nodes.get(nr).w));
    const R = n < 2 ? 0 : (widest + 60) / (2 * Math.sin(Math.PI / n));
    const a0 = n === 2 ? Math.PI : -Math.PI / 2;
    const at = order.map((nr, i) => [R * Math.cos(a0 + 2 * Math.PI * i / n), R * Math.sin(a0 + 2 * Math.PI * i / n)]);
    const x0 = Math.min(...at.map(([x], i) => x - nodes.get(order[i]).w / 2)) - 30;
    const x1 = Math.max(...at.map(([x], i) => x + nodes.get(order[i]).w / 2)) + 30;
    const y0 = Math.min(...at.map(([, y]) => y)) - NODE_H / 2 - 40;
    const y1 = Math.max(...at.map(([, y]) => y)) + NODE_H / 2 + 40;
    order.forEach((nr, i) => Object.assign(nodes.get(nr), {x: left + at[i][0] - x0, y: at[i][1] - y0}));
    left += x1 - x0;
    height = Math.max(height, y1 - y0);
  }
  svg.setAttribute("width", left + 10); svg.setAttribute("height", height);
  for (const nd of nodes.values()) {
    for (const [k, v] of [["x", nd.x - nd.w / 2], ["y", nd.y - NODE_H / 2], ["width", nd.w]]) nd.box.setAttribute(k, v);
    nd.text.setAttribute("x", nd.x); nd.text.setAttribute("y", nd.y);
  }
  for (const p of shown) {
    if (p.waits === null || !nodes.has(p.waits) || p.waits === p.nr) continue;
    const a = nodes.get(p.nr), b = nodes.get(p.waits);
    const d = Math.hypot(b.x - a.x, b.y - a.y) || 1, ux = (b.x - a.x) / d, uy = (b.y - a.y) / d;
    const bow = Math.max(24, 0.22 * d);
    const cx = (a.x + b.x) / 2 + uy * bow, cy = (a.y + b.y) / 2 - ux * bow;
    const [sx, sy] = boundary(a, cx - a.x, cy - a.y), [ex, ey] = boundary(b, cx - b.x, cy - b.y);
    const cyc = p.cycle && byNr.get(p.waits).cycle;
    const line = el("path", {d: `M${sx},${sy} Q${cx},${cy} ${ex},${ey}`, class: "edge" + (cyc ? " cycle" : ""),
                             "marker-end": cyc ? "url(#arrowc)" : "url(#arrow)",
                             "data-from": p.label, "data-to": byNr.get(p.waits).label});
    line.appendChild(el("title", {}, p.label + ": " + p.state));
    edgeLayer.appendChild(line);
  }
}
// The last messages and the marks between kernels, in time order: one lane
// per process (the latest of its labels), the kernel first; a request is a
// solid arrow to the kernel, an answer a dashed one back, a refusal red.
function drawFlow(flow) {
  document.getElementById("flownote").textContent = flow.note;
  document.getElementById("flowsince").textContent = flow.since === null ? "" :
    "Messages seen since " + hms(flow.since) + ", when vek web began capturing (the kernel keeps no " +
    "history): processes bound before then are in the table and the graph but not here.";
  const box = document.getElementById("flowbox");
  const atBottom = box.scrollTop + box.clientHeight >= box.scrollHeight - 4;
  const svg = document.getElementById("flow");
  svg.replaceChildren();
  markers(svg, [["m-req", "#1565c0"], ["m-ans", "#2e7d32"], ["m-err", "#b00"]]);
  const items = flow.events.map(e => ({when: e.when, e}))
    .concat(flow.marks.map(m => ({when: m.when, mark: m.text})))
    .sort((x, y) => x.when - y.when);
  const lanes = ["kernel"], caption = new Map([["kernel", "kernel"]]);
  for (const {e} of items) {
    if (!e) continue;
    if (!lanes.includes(e.key)) lanes.push(e.key);
    caption.set(e.key, e.process);
  }
  // The lanes' names stay in sight above the messages as the box scrolls.
  const LW = 130, top = 8, step = 22, width = 70 + LW * lanes.length + 420;
  const height = top + step * (items.length + 1), head = document.getElementById("flowhead");
  head.replaceChildren();
  for (const s of [svg, head]) s.setAttribute("width", width);
  svg.setAttribute("height", height);
  lanes.forEach((key, i) => {
    const x = 70 + LW * i;
    head.appendChild(el("text", {x, y: 16, "text-anchor": "middle"}, caption.get(key)));
    svg.appendChild(el("line", {x1: x, y1: 0, x2: x, y2: height, class: "lane"}));
  });
  items.forEach((it, i) => {
    const y = top + step * (i + 1);
    if (it.mark) {
      const restart = it.mark.startsWith("rs restarted ") ? " restart" : "";
      svg.appendChild(el("rect", {x: 0, y: y - 10, width, height: 20, class: "gap" + restart}));
      const t = el("text", {x: 8, y: y + 4, class: "gap mark" + restart}, "── " + hms(it.when) + "  " + it.mark + " ──");
      svg.appendChild(t);
      return;
    }
    const e = it.e, xk = 70, xp = 70 + LW * lanes.indexOf(e.key);
    const [x1, x2] = e.to_kernel ? [xp, xk] : [xk, xp];
    const cls = "msg" + (e.to_kernel ? "" : " answer") + (e.error ? " error" : "");
    const head = e.error ? "url(#m-err)" : e.to_kernel ? "url(#m-req)" : "url(#m-ans)";
    svg.appendChild(el("line", {x1, y1: y, x2, y2: y, class: cls, "marker-end": head}));
    const t = el("text", {x: xp + 8, y: y + 4, class: e.error ? "error" : ""},
                 (e.ipc ? "ipc " : "ctl ") + e.text + (e.error ? "  ✗ refused" : ""));
    t.classList.add("event");
    svg.appendChild(t);
  });
  if (atBottom) box.scrollTop = box.scrollHeight;
}
// The kernel's table now; once the kernel is gone, its last table greyed
// out under a line that says since when.
function drawKernel(st) {
  const view = document.getElementById("kernelview"), stale = document.getElementById("stale");
  const info = document.getElementById("info"), err = document.getElementById("error");
  let shown = st;
  if (st.error && st.last) {
    shown = st.last;
    err.textContent = "";
    info.textContent = "No kernel answers: " + st.error;
    stale.textContent = "vekkernel pid " + st.kpid + " is gone since " + hms(st.since) +
      ": greyed out below, its table and wait-for graph as last seen at " + hms(st.seen) + ".";
    view.classList.add("stale");
  } else if (st.error) {
    err.textContent = st.error;
    return;
  } else {
    err.textContent = ""; stale.textContent = "";
    view.classList.remove("stale");
    info.textContent = "vekkernel pid " + st.kpid + ", " + st.procs.length + " processes bound; updated " +
      new Date().toLocaleTimeString();
  }
  drawTable(shown.procs);
  drawCycles(shown.cycles);
  drawGraph(shown.procs);
}
function update(data) {
  document.body.dataset.updates = Number(document.body.dataset.updates || 0) + 1;
  drawKernel(data.status);
  drawServices(data.services);
  drawFlow(data.flow);
}
// Replaying: the explorer's findings, each its shortest trace as one
// page-state per step (steps[0] the start); the buttons, or Home, ←, → and
// End, choose the step, the list the finding.
function startReplay() {
  const title = "vek: a trace replayed";
  document.title = title;
  document.querySelector("h1").textContent = title;
  document.getElementById("flowtitle").textContent = "Messages of the trace so far";
  document.getElementById("replay").hidden = false;
  const select = document.getElementById("finding");
  let data = null, f = 0, k = 0;
  const last = () => data.findings[f].steps.length - 1;
  function show() {
    const s = data.findings[f].steps[k];
    document.body.dataset.updates = Number(document.body.dataset.updates || 0) + 1;
    document.body.dataset.step = k;
    document.body.dataset.steps = last();
    document.getElementById("counter").textContent = "step " + k + " of " + last();
    document.getElementById("steptitle").textContent = s.title;
    document.getElementById("stepafter").textContent = s.after;
    for (const [id, off] of [["first", k === 0], ["prev", k === 0], ["next", k === last()], ["last", k === last()]])
      document.getElementById(id).disabled = off;
    document.getElementById("error").textContent = s.status.error || "";
    if (!s.status.error) {
      drawTable(s.status.procs);
      drawCycles(s.status.cycles);
      drawGraph(s.status.procs);
    }
    drawFlow(s.flow);
    document.getElementById("flowsince").textContent =
      "Every datagram of the trace up to this step (the binds before step 1 left out).";
  }
  const go = to => { k = Math.max(0, Math.min(last(), to)); show(); };
  document.getElementById("first").onclick = () => go(0);
  document.getElementById("prev").onclick = () => go(k - 1);
  document.getElementById("next").onclick = () => go(k + 1);
  document.getElementById("last").onclick = () => go(last());
  select.onchange = () => { f = Number(select.value); go(0); };
  document.addEventListener("keydown", e => {
    if (!data || e.target === select) return;
    const to = {Home: 0, ArrowLeft: k - 1, ArrowRight: k + 1, End: last()}[e.key];
    if (to !== undefined) { e.preventDefault(); go(to); }
  });
  fetch("replay").then(r => r.ok ? r.json() : Promise.reject(new Error("HTTP " + r.status))).then(d => {
    data = d;
    f = d.finding;
    d.findings.forEach((x, i) => select.appendChild(new Option((i + 1) + ". " + x.kind + ": " + x.text, i)));
    select.value = f;
    document.getElementById("info").textContent = d.file + ": " + d.findings.length + " finding" +
      (d.findings.length === 1 ? "" : "s") + " in " + d.states + " states explored through the kernel's " +
      "own handlers; each replayed along its shortest trace, no kernel running.";
    go(0);
  }).catch(e => { document.getElementById("error").textContent = "cannot read the traces: " + e.message; });
}
if (document.body.dataset.mode === "replay") {
  startReplay();
} else {
  const source = new EventSource("events");
  source.onmessage = m => update(JSON.parse(m.data));
  source.onerror = () => { document.getElementById("info").textContent = "vekweb is not answering; retrying…"; };
}
</script>
</body></html>
)PAGE";

}  // namespace

// One text serves both modes, and the body tag's data-mode attribute alone chooses between them:
// the style uses it to hide the liveness columns, and the script's last lines call startReplay
// when it is set to replay and open the event stream otherwise. The script asks for "events" and
// "replay" by relative address, so the browser looks for them beside the address this page came
// from, and a page served one directory deeper would ask there instead. The text returned holds no
// kernel data: the tables stay empty until the first update, or until the traces have arrived.
std::string page_html(bool replay)
{
    // A copy for this call, because kPage points to a constant literal and the replacement below
    // edits in place. Calls share nothing but that constant, so they need no lock, and a replay
    // page made by one call leaves the next live page unchanged. The copy runs to the first zero
    // byte, so the page's text must hold none.
    std::string page = kPage;
    // The 6 is the length of "<body>", and the search takes the first place where exactly those
    // characters stand. The tables' "<tbody>" does not match, since a t follows its bracket, nor
    // does the closing tag with its slash. The tag in kPage must therefore stay without
    // attributes, and the same characters must not appear earlier, in the style or a comment, say.
    // If they were not found at all, find would give npos and replace would throw
    // std::out_of_range. The quotes are escaped here because this is an ordinary literal, unlike
    // the page itself.
    if (replay)
        page.replace(page.find("<body>"), 6, "<body data-mode=\"replay\">");
    // With replay false the text goes out as it stands: the body has no data-mode, so dataset.mode
    // is undefined in the script, its comparison with "replay" fails and the page runs live. Live
    // is thus the mode of the bare text, and its replay box stays hidden because only startReplay
    // clears that attribute.
    return page;
}

}  // namespace vekweb
