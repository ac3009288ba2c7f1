#!/usr/bin/python3
"""Loads a page in Debian's headless Chromium, driven over the DevTools
protocol on a pipe (no port, no download), waits until the page's script has
applied a few updates, prints what the page shows as JSON and optionally
saves a screenshot.

usage: browser_check.py URL [--screenshot FILE] [--updates N] [--timeout S]
Exit status: 0, 1 when the page never updated, 77 when chromium is absent."""
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

# What the page shows, read in the page: the rows, the cycles, the graph's
# nodes on a cycle, the message lines, the updates applied so far.
SUMMARY = """JSON.stringify({
  updates: Number(document.body.dataset.updates || 0),
  error: document.getElementById("error").textContent,
  rows: [...document.querySelectorAll("#procs tbody tr")].map(tr => ({
    label: tr.dataset.label, cls: tr.className,
    cells: [...tr.cells].map(td => td.textContent)})),
  cycles: [...document.querySelectorAll("#cycles .deadlock")].map(d => d.textContent),
  cycle_nodes: [...document.querySelectorAll("#graph g.proc")]
    .filter(g => g.querySelector("circle").classList.contains("cycle"))
    .map(g => g.dataset.label),
  cycle_edges: document.querySelectorAll("#graph path.edge.cycle").length,
  flow_note: document.getElementById("flownote").textContent,
  events: [...document.querySelectorAll("#flow text.event")].map(t => t.textContent)
})"""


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
    url, shot, updates, timeout = args[0], None, 3, 30.0
    i = 1
    while i < len(args):
        if args[i] == "--screenshot":
            shot = args[i + 1]
        elif args[i] == "--updates":
            updates = int(args[i + 1])
        elif args[i] == "--timeout":
            timeout = float(args[i + 1])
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
            b.call("Emulation.setDeviceMetricsOverride", {"width": 1280, "height": 1000,
                   "deviceScaleFactor": 1, "mobile": False}, session)
            b.call("Page.navigate", {"url": url}, session)
            deadline = time.monotonic() + timeout
            summary = {}
            while time.monotonic() < deadline:
                value = b.call("Runtime.evaluate", {"expression": SUMMARY, "returnByValue": True},
                               session)["result"].get("value")
                summary = json.loads(value) if value else {}
                if summary.get("updates", 0) >= updates:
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
    return 0 if summary.get("updates", 0) >= updates else 1


if __name__ == "__main__":
    sys.exit(main())
