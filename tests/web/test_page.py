"""The web page in a real browser (headless Chromium) against a live mesh:
the stations are drawn, a text sent from the chat panel arrives at the
other node (read there by tarnwick-cli on its shared link), transmissions
show in the live view; and a finished run opens with its time slider, its
counters following a revised reception."""

import json
import os
import signal
import subprocess
import unittest

from browser import Browser
from web_mesh import WebMesh, SIM, wait_for


class LivePage(unittest.TestCase):
    def setUp(self):
        self.mesh = WebMesh()
        self.addCleanup(self.mesh.close)
        self.mesh.introduce()
        self.browser = Browser()
        self.addCleanup(self.browser.close)

    def test_map_chat_and_air(self):
        b = self.browser
        b.open(self.mesh.url + "/")
        b.wait("the page", "document.body.dataset.ready === 'true' || document.body.dataset.error")
        self.assertIsNone(b.eval("document.body.dataset.error || null"))
        names = b.eval("[...document.querySelectorAll('[data-test=map] [data-test=station]')].map(e => e.dataset.name)")
        self.assertEqual(names, ["alice", "bob", "carol"])
        self.assertEqual(b.eval("document.querySelectorAll('[data-test=map] [data-test=link]').length"), 2)

        # Stations without positions (explicit links only) are placed by their
        # links: a chain 1-2-3-4 comes out stretched and a lone 5 apart, inside
        # the map, and the same each time.
        placed = b.eval("""import('/map.js').then((m) => {
            const st = [1, 2, 3, 4, 5].map((id) => ({ id, name: 's' + id }));
            const ln = [[1, 2], [2, 3], [3, 4]].flatMap(([a, b]) => [{ from: a, to: b, hears: true },
                                                                     { from: b, to: a, hears: true }]);
            ln.push({ from: 1, to: 5, hears: false });
            const one = m.layout(st, ln), two = m.layout(st, ln);
            const at = (p, id) => [p.get(id).x, p.get(id).y];
            return { one: st.map((s) => at(one, s.id)), two: st.map((s) => at(two, s.id)) };
        })""")
        self.assertEqual(placed["one"], placed["two"])
        pts = {i + 1: p for i, p in enumerate(placed["one"])}
        for x, y in pts.values():
            self.assertTrue(0 <= x <= 600 and 0 <= y <= 420, pts)
        dist = lambda i, j: ((pts[i][0] - pts[j][0]) ** 2 + (pts[i][1] - pts[j][1]) ** 2) ** 0.5
        hop = max(dist(1, 2), dist(2, 3), dist(3, 4))
        self.assertGreater(dist(1, 4), 2.5 * hop, pts)  # a line, not a ring (a ring gives 1.6)
        self.assertGreater(min(dist(5, i) for i in (1, 2, 3, 4)), hop, pts)

        # Chat: alice (the first node) sends carol a direct text from the panel.
        b.wait("alice's contacts", "[...document.querySelectorAll('[data-test=chat-to] option')]"
                                   ".some(o => o.value === 'carol')")
        b.eval("""(() => {
            document.querySelector('[data-test=chat-to]').value = 'carol';
            document.querySelector('[data-test=chat-text]').value = 'hello from the page';
            document.querySelector('[data-test=chat-send]').click(); })()""")
        status = b.wait("the send", "document.querySelector('[data-test=chat-status]').dataset.state")
        self.assertIn(status, ("sent", "delivered"), b.eval("document.querySelector('[data-test=chat-status]').textContent"))
        # Its acknowledgement comes back on the event stream and the panel says so.
        b.wait("the delivery", "document.querySelector('[data-test=chat-status]').dataset.state === 'delivered'")

        def at_carol():
            code, out, _ = self.mesh.cli("carol", "fetch")
            texts = [json.loads(l).get("text") for l in out.splitlines() if l.strip()]
            return "hello from the page" in texts
        wait_for("the text at carol, through her shared link", at_carol, step=0.5)

        # The live view: the text's transmission and its outcomes are drawn.
        b.wait("a transmission in the air log", "document.querySelectorAll('[data-test=air-log] [data-test=transmission]').length > 0")
        b.wait("a timeline bar", "document.querySelectorAll('[data-test=timeline] [data-test=timeline-tx]').length > 0")
        rows = b.eval("[...document.querySelectorAll('[data-test=counters] [data-test=station-row]')].map(r => r.dataset.name)")
        self.assertEqual(rows, ["alice", "bob", "carol"])
        shot = os.environ.get("BRACKLE_WEB_SCREENSHOT")
        if shot:
            b.screenshot(shot)


class FinishedRun(unittest.TestCase):
    def test_view_opens_a_finished_run_with_a_time_slider(self):
        mesh = WebMesh()
        self.addCleanup(mesh.close)
        mesh.post("/api/nodes/alice/advert", {"flood": True})
        wait_for("an advert on the air", lambda: '"tx"' in open(os.path.join(mesh.run_dir, "events.jsonl")).read())
        events = os.path.join(mesh.run_dir, "events.jsonl")
        wait_for("the advert received", lambda: '"outcome":"received"' in open(events).read())
        mesh.proc.send_signal(signal.SIGTERM)
        mesh.proc.wait(60)
        # A chip's late refusal revises one reception; the view counts it as the hub did.
        recs = [json.loads(l) for l in open(events) if l.endswith("\n")]
        got = next(r for r in recs if r["event"] == "rx" and r["outcome"] == "received")
        names = {r["station"]: r.get("name") for r in recs if r["event"] == "join"}
        receiver = names[got["station"]]
        received = sum(1 for r in recs if r["event"] == "rx" and r["outcome"] == "received"
                       and r["station"] == got["station"])
        # The hub writes it when the refusal comes, after every earlier record.
        with open(events, "a") as f:
            f.write(json.dumps({"event": "rx_revised", "t_us": max(r["t_us"] for r in recs), "tx": got["tx"],
                                "from": got["from"], "station": got["station"], "was": "received",
                                "outcome": "refused_by_radio", "reason": "late"}) + "\n")
        view = subprocess.Popen([SIM, "view", mesh.run_dir, "--http", "127.0.0.1:0"], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (view.poll() is None and view.terminate(), view.communicate(timeout=30)))
        line = view.stdout.readline()
        self.assertIn("web view http://", line, view.stderr.read() if view.poll() is not None else "")
        url = line.split("web view ")[1].split()[0].rstrip("/")
        browser = Browser()
        self.addCleanup(browser.close)
        browser.open(url + "/")
        browser.wait("the page", "document.body.dataset.ready === 'true'")
        browser.wait("the slider", "!document.getElementById('slider-box').hidden")
        self.assertEqual(browser.eval("document.querySelector('[data-test=mode]').textContent"), "finished run")
        self.assertEqual(browser.eval("document.querySelectorAll('[data-test=station]').length"), 3)
        # At the end of the run alice's advert is counted; at time 0 nothing is.
        sent = "document.querySelector('[data-test=station-row][data-name=alice]').children[1].textContent"
        self.assertNotEqual(browser.eval(sent), "0")
        row = f"document.querySelector('[data-test=station-row][data-name={receiver}]')"
        self.assertEqual(browser.eval(row + ".children[4].textContent"), str(received - 1))
        self.assertIn("refused_by_radio 1", browser.eval(row + ".children[5].textContent"))
        browser.eval("(() => { const s = document.querySelector('[data-test=time-slider]'); s.value = 0;"
                     " s.dispatchEvent(new Event('input')); })()")
        self.assertEqual(browser.eval(sent), "0")

    def test_view_refuses_a_directory_without_a_run(self):
        r = subprocess.run([SIM, "view", "/nonexistent-run"], capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 1)
        self.assertIn("topology.json", r.stderr)


if __name__ == "__main__":
    unittest.main()
