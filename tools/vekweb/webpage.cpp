// The live page. Its script opens the update stream (server-sent events,
// four a second) at "events" beside the page's own address, which carries
// the token, and redraws the table, the wait-for graph and the sequence
// diagram of the last messages from each update.
#include "webpage.h"

namespace vekweb {

// Holds the whole page as one string, whose script redraws everything from each update it
// receives. The relative address "events" resolves below the page's own path, which ends in a
// slash, so the token goes along unmentioned. Each message is parsed and given to update, which
// passes the process list to the table and the graph, the cycle texts to their box and the flow to
// the diagram. When the status carries an error, the table and graph keep their last contents
// while the flow is still redrawn. After a lost connection EventSource retries by itself, so
// onerror only changes the text.
const char *const kPage = R"PAGE(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<title>vek: the kernel live</title>
<style>
body { font: 14px/1.4 sans-serif; margin: 1em 2em; color: #222; background: #fafafa; }
h1 { font-size: 1.3em; margin: 0 0 .2em; } h2 { font-size: 1.05em; margin: 1.2em 0 .4em; }
#info { color: #555; } #error { color: #b00; font-weight: bold; }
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
.edge { stroke: #555; fill: none; } .edge.cycle { stroke: #b00; stroke-width: 2.5; }
.msg { stroke: #1565c0; } .msg.answer { stroke: #2e7d32; stroke-dasharray: 5 3; }
.msg.error { stroke: #b00; stroke-width: 2; } text.error { fill: #b00; font-weight: bold; }
</style></head>
<body>
<h1>vek: the kernel live</h1>
<div id="info">connecting…</div><div id="error"></div>
<h2>Processes</h2>
<table id="procs"><thead><tr><th>name</th><th>pid</th><th>slot</th><th>endpoint</th><th>gen</th>
<th>state</th><th>queue</th><th>notify</th><th>heard</th><th>hello</th><th>dead</th></tr></thead>
<tbody></tbody></table>
<h2>Who waits for whom</h2>
<div id="cycles"></div>
<svg id="graph" width="520" height="360"></svg>
<h2>Last messages</h2>
<div id="flownote"></div>
<svg id="flow" width="900" height="60"></svg>
<script>
"use strict";
const NS = "http://www.w3.org/2000/svg";
function el(tag, attrs, text) {
  const e = document.createElementNS(NS, tag);
  for (const k in attrs) e.setAttribute(k, attrs[k]);
  if (text !== undefined) e.textContent = text;
  return e;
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
function drawCycles(cycles) {
  const box = document.getElementById("cycles");
  box.replaceChildren();
  if (cycles.length === 0) { box.textContent = "no deadlock"; return; }
  for (const c of cycles) {
    const d = document.createElement("div");
    d.className = "deadlock"; d.textContent = c; box.appendChild(d);
  }
}
// Every process that waits for someone, or is waited for, around a circle.
function drawGraph(procs) {
  const svg = document.getElementById("graph");
  svg.replaceChildren();
  const byNr = new Map(procs.map(p => [p.nr, p]));
  const shown = procs.filter(p => p.waits !== null ||
                                  procs.some(q => q.waits === p.nr));
  if (shown.length === 0) {
    svg.appendChild(el("text", {x: 20, y: 30}, "nobody waits for anybody in particular"));
    return;
  }
  const W = 520, H = 360, R = Math.min(W, H) / 2 - 50, pos = new Map();
  shown.forEach((p, i) => {
    const a = 2 * Math.PI * i / shown.length - Math.PI / 2;
    pos.set(p.nr, [W / 2 + R * Math.cos(a), H / 2 + R * Math.sin(a)]);
  });
  const defs = el("defs", {});
  for (const [id, color] of [["arrow", "#555"], ["arrowc", "#b00"]]) {
    const m = el("marker", {id, viewBox: "0 0 10 10", refX: 10, refY: 5, markerWidth: 8,
                            markerHeight: 8, orient: "auto-start-reverse"});
    m.appendChild(el("path", {d: "M0,0 L10,5 L0,10 z", fill: color}));
    defs.appendChild(m);
  }
  svg.appendChild(defs);
  for (const p of shown) {
    if (p.waits === null || !pos.has(p.waits)) continue;
    const [x1, y1] = pos.get(p.nr), [x2, y2] = pos.get(p.waits);
    // A bow to one side, so that two processes waiting for each other
    // show two arrows.
    const d = Math.hypot(x2 - x1, y2 - y1) || 1, r = 30, bow = 30;
    const ux = (x2 - x1) / d, uy = (y2 - y1) / d;
    const cx = (x1 + x2) / 2 - uy * bow, cy = (y1 + y2) / 2 + ux * bow;
    const cyc = p.cycle && byNr.get(p.waits).cycle;
    const sx = x1 + ux * r - uy * 8, sy = y1 + uy * r + ux * 8;
    const ex = x2 - ux * r - uy * 8, ey = y2 - uy * r + ux * 8;
    const line = el("path", {d: `M${sx},${sy} Q${cx},${cy} ${ex},${ey}`,
                             class: "edge" + (cyc ? " cycle" : ""),
                             "marker-end": cyc ? "url(#arrowc)" : "url(#arrow)"});
    line.appendChild(el("title", {}, p.label + ": " + p.state));
    svg.appendChild(line);
  }
  for (const p of shown) {
    const [x, y] = pos.get(p.nr);
    const g = el("g", {class: "proc", "data-label": p.label});
    g.appendChild(el("circle", {cx: x, cy: y, r: 28, class: "node" + (p.cycle ? " cycle" : "")}));
    g.appendChild(el("text", {x, y: y + 4, "text-anchor": "middle"}, p.label));
    g.appendChild(el("title", {}, p.state));
    svg.appendChild(g);
  }
}
// The last messages: one lane per process (the latest of its labels), the
// kernel first; a request is a solid arrow to the kernel, an answer a dashed
// one back, a refusal red.
function drawFlow(flow) {
  document.getElementById("flownote").textContent = flow.note;
  const svg = document.getElementById("flow");
  svg.replaceChildren();
  const events = flow.events.slice(-30);
  const lanes = ["kernel"], caption = new Map([["kernel", "kernel"]]);
  for (const e of events) {
    if (!lanes.includes(e.key)) lanes.push(e.key);
    caption.set(e.key, e.process);
  }
  const LW = 130, top = 30, step = 22;
  const height = top + step * (events.length + 1);
  svg.setAttribute("width", Math.max(900, LW * lanes.length + 380));
  svg.setAttribute("height", height);
  lanes.forEach((key, i) => {
    const x = 70 + LW * i;
    svg.appendChild(el("text", {x, y: 16, "text-anchor": "middle"}, caption.get(key)));
    svg.appendChild(el("line", {x1: x, y1: 22, x2: x, y2: height, class: "lane"}));
  });
  events.forEach((e, i) => {
    const y = top + step * (i + 1), xk = 70, xp = 70 + LW * lanes.indexOf(e.key);
    const [x1, x2] = e.to_kernel ? [xp, xk] : [xk, xp];
    const cls = "msg" + (e.to_kernel ? "" : " answer") + (e.error ? " error" : "");
    svg.appendChild(el("line", {x1, y1: y, x2, y2: y, class: cls}));
    svg.appendChild(el("circle", {cx: x2, cy: y, r: 3, fill: e.error ? "#b00" : "#1565c0"}));
    const t = el("text", {x: xp + 8, y: y + 4, class: e.error ? "error" : ""},
                 (e.ipc ? "ipc " : "ctl ") + e.text + (e.error ? "  ✗ refused" : ""));
    t.classList.add("event");
    svg.appendChild(t);
  });
}
function update(data) {
  document.body.dataset.updates = Number(document.body.dataset.updates || 0) + 1;
  const err = document.getElementById("error");
  if (data.status.error) {
    err.textContent = data.status.error;
  } else {
    err.textContent = "";
    document.getElementById("info").textContent = "vekkernel pid " + data.status.kpid +
      ", " + data.status.procs.length + " processes bound; updated " +
      new Date().toLocaleTimeString();
    drawTable(data.status.procs);
    drawCycles(data.status.cycles);
    drawGraph(data.status.procs);
  }
  drawFlow(data.flow);
}
const source = new EventSource("events");
source.onmessage = m => update(JSON.parse(m.data));
source.onerror = () => { document.getElementById("info").textContent = "vekweb is not answering; retrying…"; };
</script>
</body></html>
)PAGE";

}  // namespace vekweb
