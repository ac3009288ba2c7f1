#!/usr/bin/python3
"""Loads a page in Debian's headless Chromium, driven over the DevTools
protocol on a pipe (no port, no download), waits until the page's script has
applied a few updates (and, with --until, until a script expression on the
page is true), clicking first, once the page has drawn, the elements that
--click names (by id, in the order given), prints what the page shows as JSON, with the geometry of its
graph as the browser laid it out, and optionally saves a screenshot.

usage: browser_check.py URL [--screenshot FILE] [--updates N] [--timeout S]
                        [--size WIDTHxHEIGHT] [--until EXPRESSION]
                        [--click ID]...
Exit status: 0, 1 when the page never got there, 77 when chromium is absent."""
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

# What the page shows, read in the page: the rows, rs's services, the cycles, the graph's
# nodes on a cycle, the message lines, the updates applied so far; and as
# laid out: each node's label against its shape, each edge's ends and
# arrowhead length, the page's and the diagram's box's width.
SUMMARY = """(() => {
const inside = (a, b) => a.left >= b.left - 0.5 && a.right <= b.right + 0.5 &&
                         a.top >= b.top - 0.5 && a.bottom <= b.bottom + 0.5;
const head = p => {
  const id = (p.getAttribute("marker-end") || "").replace(/^url\\(#|\\)$/g, "");
  const m = id && document.getElementById(id);
  if (!m) return 0;
  const scale = m.getAttribute("markerUnits") === "userSpaceOnUse" ? 1 : parseFloat(getComputedStyle(p).strokeWidth);
  return m.markerWidth.baseVal.value * scale;
};
const flowbox = document.getElementById("flowbox");
return JSON.stringify({
  updates: Number(document.body.dataset.updates || 0),
  info: document.getElementById("info").textContent,
  stale: (document.getElementById("stale") || {textContent: ""}).textContent,
  greyed: (document.getElementById("kernelview") || document.body).classList.contains("stale") &&
          getComputedStyle(document.getElementById("procs")).filter.includes("grayscale"),
  nodes: [...document.querySelectorAll("#graph g.proc")].map(g => {
    const shape = g.querySelector("rect, circle");
    return {label: g.dataset.label, inside: inside(g.querySelector("text").getBoundingClientRect(),
                                                   shape.getBoundingClientRect())};
  }),
  edges: [...document.querySelectorAll("#graph path.edge")].map(p => {
    const n = p.getTotalLength(), a = p.getPointAtLength(0), b = p.getPointAtLength(n);
    return {from: p.dataset.from, to: p.dataset.to, start: [a.x, a.y], end: [b.x, b.y], head: head(p)};
  }),
  window_width: window.innerWidth,
  page_width: document.documentElement.scrollWidth,
  flow_box_right: flowbox ? flowbox.getBoundingClientRect().right : null,
  flow_width: document.getElementById("flow").getBoundingClientRect().width,
  flow_lines: document.querySelectorAll("#flow line.msg").length,
  flow_heads: [...document.querySelectorAll("#flow line.msg")].filter(l => head(l) > 0).length,
  flow_since: (document.getElementById("flowsince") || {textContent: ""}).textContent,
  flow_items: [...document.querySelectorAll("#flow text.event, #flow text.mark")]
    .map(t => (t.classList.contains("mark") ? "MARK " : "") + t.textContent),
  error: document.getElementById("error").textContent,
  rows: [...document.querySelectorAll("#procs tbody tr")].map(tr => ({
    label: tr.dataset.label, cls: tr.className,
    cells: [...tr.cells].map(td => td.textContent)})),
  services_shown: Boolean(document.getElementById("servicesbox")) && !document.getElementById("servicesbox").hidden,
  services: [...document.querySelectorAll("#services tbody tr")].map(tr => ({
    name: tr.dataset.service, cls: tr.className,
    cells: [...tr.cells].map(td => td.textContent)})),
  cycles: [...document.querySelectorAll("#cycles .deadlock")].map(d => d.textContent),
  cycle_nodes: [...document.querySelectorAll("#graph g.proc")]
    .filter(g => g.querySelector("rect, circle").classList.contains("cycle"))
    .map(g => g.dataset.label),
  cycle_edges: document.querySelectorAll("#graph path.edge.cycle").length,
  flow_note: document.getElementById("flownote").textContent,
  events: [...document.querySelectorAll("#flow text.event")].map(t => t.textContent),
  step: document.body.dataset.step === undefined ? null : Number(document.body.dataset.step),
  steps: document.body.dataset.steps === undefined ? null : Number(document.body.dataset.steps),
  counter: (document.getElementById("counter") || {textContent: ""}).textContent,
  step_title: (document.getElementById("steptitle") || {textContent: ""}).textContent,
  step_after: (document.getElementById("stepafter") || {textContent: ""}).textContent,
  findings: [...document.querySelectorAll("#finding option")].map(o => o.textContent),
  finding: (document.getElementById("finding") || {value: ""}).value
});
})()"""


class Browser:
    def __init__(self, chromium, profile):
        # Chromium reads commands on fd 3 and writes answers on fd 4.
        cmd_r, self.cmd_w = os.pipe()
        self.ans_r, ans_w = os.pipe()
        os.set_inheritable(cmd_r, True)
        os.set_inheritable(ans_w, True)
        args = [chromium, "--headless", "--no-sandbox", "--disable-gpu",
                "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--no-first-run", "--user-data-dir=" + profile,
                "--remote-debugging-pipe", "about:blank"]
        def fds():
            os.dup2(cmd_r, 3)
            os.dup2(ans_w, 4)
        self.proc = subprocess.Popen(args, pass_fds=(3, 4), preexec_fn=fds,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(cmd_r)
        os.close(ans_w)
        self.next_id = 0
        self.buffer = b""

    def call(self, method, params=None, session=None):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = session
        os.write(self.cmd_w, json.dumps(msg).encode() + b"\0")
        while True:
            answer = self.read_message()
            if answer.get("id") == self.next_id:
                if "error" in answer:
                    raise RuntimeError(method + ": " + json.dumps(answer["error"]))
                return answer["result"]

    def read_message(self):
        while b"\0" not in self.buffer:
            chunk = os.read(self.ans_r, 65536)
            if not chunk:
                raise RuntimeError("chromium ended")
            self.buffer += chunk
        raw, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(raw)

    def close(self):
        # Asked first, so that its helper processes leave the profile too.
        try:
            self.call("Browser.close")
            self.proc.wait(timeout=10)
        except (RuntimeError, OSError, subprocess.TimeoutExpired):
            self.proc.kill()
            self.proc.wait()


def main():
    args = sys.argv[1:]
    if not args:
        print(__doc__, file=sys.stderr)
        return 2
    url, shot, updates, timeout, size, until, clicks = args[0], None, 3, 30.0, "1280x1000", "true", []
    i = 1
    while i < len(args):
        if args[i] == "--screenshot":
            shot = args[i + 1]
        elif args[i] == "--updates":
            updates = int(args[i + 1])
        elif args[i] == "--timeout":
            timeout = float(args[i + 1])
        elif args[i] == "--size":
            size = args[i + 1]
        elif args[i] == "--until":
            until = args[i + 1]
        elif args[i] == "--click":
            clicks.append(args[i + 1])
        i += 2
    chromium = shutil.which("chromium")
    if not chromium:
        print("SKIPPED: chromium is not installed (apt-get install chromium)")
        return 77
    with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as profile:
        b = Browser(chromium, profile)
        try:
            target = b.call("Target.createTarget", {"url": "about:blank"})["targetId"]
            session = b.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
            width, height = (int(n) for n in size.split("x"))
            b.call("Emulation.setDeviceMetricsOverride", {"width": width, "height": height,
                   "deviceScaleFactor": 1, "mobile": False}, session)
            b.call("Page.navigate", {"url": url}, session)
            deadline = time.monotonic() + timeout
            summary, there = {}, False
            probe = "[%s, Boolean(%s)]" % (SUMMARY, until)
            while time.monotonic() < deadline:
                value = b.call("Runtime.evaluate", {"expression": probe, "returnByValue": True},
                               session)["result"].get("value")
                summary, there = (json.loads(value[0]), value[1]) if value else ({}, False)
                if clicks and summary.get("updates", 0) >= 1:
                    for c in clicks:
                        b.call("Runtime.evaluate", {"expression": "document.getElementById(%s).click()"
                                                    % json.dumps(c)}, session)
                    clicks = []
                    continue
                if summary.get("updates", 0) >= updates and there:
                    break
                time.sleep(0.2)
            if shot:
                data = b.call("Page.captureScreenshot", {"format": "png", "captureBeyondViewport": True},
                              session)["data"]
                with open(shot, "wb") as f:
                    f.write(base64.b64decode(data))
        finally:
            b.close()
    print(json.dumps(summary, ensure_ascii=False, indent=1))
    return 0 if summary.get("updates", 0) >= updates and there else 1


if __name__ == "__main__":
    sys.exit(main())
