"""The HTTP API as an app meets it: real brackle-sim, hub and nodes; every
endpoint's JSON, its refusals, and the shared companion links used by
tarnwick-cli side by side with the API."""

import json
import socket
import subprocess
import threading
import time
import unittest
import urllib.request

from web_mesh import WebMesh, wait_for, CLI


class Api(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.mesh = WebMesh()
        try:
            cls.mesh.introduce()
        except BaseException:
            cls.mesh.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.mesh.close()

    def test_topology_nodes_and_stations(self):
        code, topo = self.mesh.get("/api/topology")
        self.assertEqual(code, 200)
        self.assertEqual([(s["id"], s["name"], s["x_m"]) for s in topo["stations"]],
                         [(1, "alice", 0), (2, "bob", 500), (3, "carol", 1000)])
        pairs = {(l["from"], l["to"]) for l in topo["links"]}
        self.assertEqual(pairs, {(1, 2), (2, 1), (2, 3), (3, 2)})
        for l in topo["links"]:
            self.assertIsInstance(l["margin_db"], float)
            self.assertTrue(l["hears"])
        self.assertFalse(topo["finished"])

        code, nodes = self.mesh.get("/api/nodes")
        self.assertEqual(code, 200)
        self.assertEqual([(n["name"], n["state"]) for n in nodes["nodes"]],
                         [("alice", "running"), ("bob", "running"), ("carol", "running")])
        self.assertEqual({n["name"]: n["shared"] for n in nodes["nodes"]}, self.mesh.shared)

        code, st = self.mesh.get("/api/stations")
        self.assertEqual(code, 200)
        by_id = {s["id"]: s for s in st["stations"]}
        self.assertEqual(set(by_id), {1, 2, 3})
        self.assertGreater(by_id[1]["sent"], 0)  # alice's adverts
        for key in ("airtime_us", "received", "collided", "too_weak"):
            self.assertIn(key, by_id[2])

    def test_contacts_channels_send_and_messages(self):
        code, c = self.mesh.get("/api/nodes/alice/contacts")
        self.assertEqual(code, 200)
        names = {x["name"] for x in c["contacts"]}
        self.assertLessEqual({"bob", "carol"}, names)
        self.assertTrue(all(x["type"] == "contact" and len(x["key"]) == 64 for x in c["contacts"]))

        code, ch = self.mesh.get("/api/nodes/alice/channels")
        self.assertEqual(code, 200)
        self.assertIsInstance(ch["channels"], list)
        self.assertTrue(all("secret" not in x for x in ch["channels"]))

        code, sent = self.mesh.post("/api/nodes/alice/send", {"to": "carol", "text": "hello over the api"})
        self.assertEqual(code, 200, sent)
        self.assertEqual(sent["type"], "sending")
        self.assertIsInstance(sent["tag"], int)

        def arrived():
            _, m = self.mesh.get("/api/nodes/carol/messages")
            return [x for x in m["messages"] if x.get("text") == "hello over the api" and x["direction"] == "in"]
        got = wait_for("the text at carol", arrived, step=0.5)
        self.assertEqual(got[0]["type"], "direct_text")
        self.assertEqual(got[0]["name"], "alice")
        _, m = self.mesh.get("/api/nodes/alice/messages")
        self.assertIn({"direction": "out", "to": "carol", "text": "hello over the api"},
                      [{k: x[k] for k in ("direction", "to", "text")} for x in m["messages"] if "to" in x])

        # Its delivery: the acknowledgement with the tag the send answered comes
        # back to alice, in her history and as a record on the event stream.
        def delivered():
            _, m = self.mesh.get("/api/nodes/alice/messages")
            return [x for x in m["messages"] if x.get("tag") == sent["tag"] and x.get("delivered")]
        self.assertGreater(wait_for("the delivery in alice's history", delivered, step=0.5)[0]["round_trip_ms"], 0)
        with urllib.request.urlopen(self.mesh.url + "/api/events", timeout=60) as r:
            kind, deadline = None, time.monotonic() + 60
            while True:
                self.assertLess(time.monotonic(), deadline, "no delivery record on the event stream")
                line = r.readline().decode().rstrip("\n")
                if line.startswith("event: "):
                    kind = line[7:]
                elif line.startswith("data: ") and kind == "delivered":
                    rec = json.loads(line[6:])
                    if rec["tag"] == sent["tag"]:
                        break
                elif not line:
                    kind = None
        self.assertEqual((rec["event"], rec["name"], rec["to"]), ("delivered", "alice", "carol"))

        code, r = self.mesh.post("/api/nodes/bob/channel", {"channel": 0, "text": "to everyone"})
        self.assertEqual((code, r["type"]), (200, "ok"), r)

        def on_channel():
            _, m = self.mesh.get("/api/nodes/carol/messages")
            return [x for x in m["messages"] if x.get("text") == "to everyone" and x["type"] == "channel_text"]
        self.assertEqual(wait_for("the channel text at carol", on_channel, step=0.5)[0]["channel"], 0)

    def test_refusals_are_json_errors(self):
        cases = [
            ("GET", "/api/nodes/dave/contacts", None, 404, "no node"),
            ("POST", "/api/nodes/alice/send", {"to": "carol"}, 400, "text"),
            ("POST", "/api/nodes/alice/send", {"to": "nobody", "text": "x"}, 404, "nobody"),
            ("POST", "/api/nodes/alice/send", {"to": "carol", "text": "x" * 161}, 400, "160"),
            ("POST", "/api/nodes/alice/send", b"{not json", 400, "JSON object"),
            ("POST", "/api/nodes/alice/send", b"[1]", 400, "JSON object"),
            ("POST", "/api/nodes/alice/channel", {"channel": 40, "text": "x"}, 400, "0..39"),
            ("POST", "/api/nodes/alice/move", {"x_m": "far"}, 400, "x_m"),
            ("POST", "/api/links", {"a": "alice", "b": "bob", "action": "melt"}, 400, "action"),
            ("POST", "/api/links", {"a": "alice", "b": "bob", "action": "cut", "oneway": "x"}, 400, "oneway"),
            ("POST", "/api/nodes/alice/advert", {"flood": "yes"}, 400, "flood"),
            ("POST", "/api/links", {"a": "alice", "b": "dave", "action": "cut"}, 409, "dave"),
            ("GET", "/api/nothing", None, 404, "no such endpoint"),
        ]
        for method, path, body, status, needle in cases:
            with self.subTest(path=path, body=body):
                code, r = self.mesh.request(method, path, body)
                self.assertEqual(code, status, r)
                self.assertIn(needle, r["error"])

    def test_link_changes_and_node_control(self):
        for body in ({"a": "alice", "b": "bob", "action": "loss", "loss_db": 120},
                     {"a": "alice", "b": "bob", "action": "cut", "oneway": True},
                     {"a": "alice", "b": "bob", "action": "restore"}):
            with self.subTest(body=body):
                self.assertEqual(self.mesh.post("/api/links", body), (200, {"ok": True}))
        # Explicit links: the hub refuses a move, and says why.
        code, r = self.mesh.post("/api/nodes/carol/move", {"x_m": 1, "y_m": 2})
        self.assertEqual(code, 409)
        self.assertIn("links", r["error"])
        self.assertEqual(self.mesh.post("/api/nodes/bob/restart"), (200, {"ok": True}))
        _, nodes = self.mesh.get("/api/nodes")
        self.assertEqual({n["name"]: n["state"] for n in nodes["nodes"]}["bob"], "running")
        # Its shared link follows the new node process.
        code, c = self.mesh.get("/api/nodes/bob/contacts")
        self.assertEqual(code, 200, c)

    def test_a_node_moved_to_another_port_keeps_its_shared_link(self):
        # Another program takes bob's direct port while he is stopped: his next
        # start moves him to a free port, and his shared link follows him there.
        def bob():
            _, nodes = self.mesh.get("/api/nodes")
            return {n["name"]: n for n in nodes["nodes"]}["bob"]
        old = bob()["companion"]
        self.assertEqual(self.mesh.post("/api/nodes/bob/stop"), (200, {"ok": True}))
        host, port = old.rsplit(":", 1)
        with socket.socket() as squatter:
            squatter.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            squatter.bind((host, int(port)))
            squatter.listen()
            code, r = self.mesh.post("/api/nodes/bob/start")
            self.assertEqual(code, 200, r)
            self.assertEqual(bob()["state"], "running")
            self.assertNotEqual(bob()["companion"], old)
            code, out, err = self.mesh.cli("bob", "info")
            self.assertEqual(code, 0, err)
            self.assertEqual(json.loads(out)["name"], "bob")
            code, c = self.mesh.get("/api/nodes/bob/contacts")
            self.assertEqual(code, 200, c)

    def test_events_stream_is_server_sent_records(self):
        with urllib.request.urlopen(self.mesh.url + "/api/events", timeout=60) as r:
            self.assertEqual(r.headers["Content-Type"], "text/event-stream")
            records = []
            while len(records) < 3:
                line = r.readline().decode()
                if line.startswith("data: "):
                    records.append(json.loads(line[6:]))
        self.assertEqual(records[0]["event"], "start")
        self.assertTrue(all("t_us" in e for e in records))

    def test_commands_on_standard_input(self):
        # One command per line on the launcher's standard input, each answered
        # by one JSON line on its standard output (the same set as its socket).
        def reply(word):
            with open(self.mesh.log.name) as f:  # a reader of its own: the launcher writes this file
                lines = f.read().splitlines()
            for line in lines:
                if line.startswith("{") and word in line:
                    return json.loads(line)
            return None
        self.mesh.proc.stdin.write(b"help\nnodes\nstop nobody\n")
        self.mesh.proc.stdin.flush()
        self.assertIn("restart NODE", wait_for("the help reply", lambda: reply('"help"'))["help"])
        nodes = wait_for("the nodes reply", lambda: reply('"nodes"'))
        self.assertEqual([n["name"] for n in nodes["nodes"]], ["alice", "bob", "carol"])
        self.assertFalse(wait_for("the refusal", lambda: reply("nobody"))["ok"])

    def test_shared_link_serves_many_clients_at_once(self):
        # A watcher holds bob's shared link open while other clients ask it;
        # each gets its own answer, listings included.
        watch = subprocess.Popen([CLI, "-c", self.mesh.shared["bob"], "--json", "watch", "--no-fetch"],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            results = {}

            def ask(i):
                results[i] = self.mesh.cli("bob", "contacts", "list") if i % 2 else self.mesh.cli("bob", "info")
            threads = [threading.Thread(target=ask, args=(i,)) for i in range(6)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            for i, (code, out, err) in results.items():
                self.assertEqual(code, 0, err)
                doc = json.loads(out.splitlines()[0])
                if i % 2:
                    self.assertLessEqual({"alice", "carol"}, {c["name"] for c in doc["contacts"]})
                else:
                    self.assertEqual(doc["name"], "bob")
            # The watcher hears pushes: an advert from alice reaches bob.
            self.mesh.post("/api/nodes/alice/advert", {"flood": False})
            line = watch.stdout.readline()
            self.assertIn("advert", json.loads(line)["type"])
        finally:
            watch.terminate()
            watch.communicate(timeout=30)


class Options(unittest.TestCase):
    def test_address_errors_stop_before_anything_starts(self):
        import os
        import socket
        import tempfile
        from web_mesh import SIM, TOPOLOGY
        taken = socket.socket()
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        self.addCleanup(taken.close)
        busy = f"127.0.0.1:{taken.getsockname()[1]}"
        with tempfile.TemporaryDirectory() as d:
            topo = d + "/mesh.json"
            with open(topo, "w") as f:
                json.dump(TOPOLOGY, f)
            for args, needle in [(["--http", "nonsense"], "not ADDR:PORT"),
                                 (["--http", "127.0.0.1:99999"], "not ADDR:PORT"),
                                 (["--http", busy], "cannot listen"),
                                 (["--metrics", busy], f"--metrics {busy}: cannot listen there")]:
                with self.subTest(args=args):
                    run = d + "/run-" + args[0][2:]
                    r = subprocess.run([SIM, topo, "--run-dir", run, "--base-port", "auto", *args],
                                       capture_output=True, text=True, timeout=60)
                    self.assertEqual(r.returncode, 1, r.stdout)
                    self.assertIn(needle, r.stderr)
                    self.assertNotIn("ready", r.stdout)
                    if args[0] == "--metrics":  # checked with the companion ports: no hub started, no files
                        self.assertFalse(os.path.exists(run), os.listdir(run) if os.path.exists(run) else "")

    def test_a_run_without_its_web_view_opens_in_view_afterwards(self):
        import os
        import signal
        import tempfile
        from web_mesh import SIM, TOPOLOGY
        with tempfile.TemporaryDirectory() as d:
            topo, run, ready = d + "/mesh.json", d + "/run", d + "/ready.json"
            with open(topo, "w") as f:
                json.dump(TOPOLOGY, f)
            sim = subprocess.Popen([SIM, topo, "--run-dir", run, "--base-port", "auto", "--http", "off",
                                    "--metrics", "off", "--ready-file", ready],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            try:
                wait_for("the ready file", lambda: os.path.exists(ready) or sim.poll() is not None)
                self.assertIsNone(sim.poll(), sim.stderr.read() if sim.poll() is not None else "")
            finally:
                sim.send_signal(signal.SIGTERM)
                sim.communicate(timeout=60)
            view = subprocess.Popen([SIM, "view", run, "--http", "127.0.0.1:0"], stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, text=True)
            try:
                line = view.stdout.readline()
                self.assertIn("web view http://", line, view.stderr.read() if view.poll() is not None else "")
                url = line.split("web view ")[1].split()[0].rstrip("/")
                with urllib.request.urlopen(url + "/api/topology", timeout=30) as r:
                    t = json.loads(r.read())
                self.assertEqual([s["name"] for s in t["stations"]], ["alice", "bob", "carol"])
                self.assertTrue(t["finished"])
            finally:
                view.terminate()
                view.communicate(timeout=30)


if __name__ == "__main__":
    unittest.main()
