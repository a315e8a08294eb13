"""A three-node mesh run by the real brackle-sim with its web view on a free
port (alice - bob - carol, bob repeating), for the HTTP API and browser tests.
Every wait has a deadline; the launcher is stopped even when a test fails."""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

SIM = os.environ["BRACKLE_SIM_BIN"]
CLI = os.environ["TARNWICK_CLI_BIN"]

TOPOLOGY = {
    "seed": 3,
    "launcher": {"radio": {"freq": 869.525, "bw": 250, "sf": 7, "cr": 5, "tx": 14}},
    "stations": [
        {"id": 1, "name": "alice", "x": 0, "y": 0},
        {"id": 2, "name": "bob", "x": 500, "y": 0, "repeat": True},
        {"id": 3, "name": "carol", "x": 1000, "y": 0},
    ],
    "links": [{"a": 1, "b": 2, "loss_db": 105}, {"a": 2, "b": 3, "loss_db": 110}],
}


def wait_for(what, check, timeout=60.0, step=0.1):
    deadline = time.monotonic() + timeout
    while True:
        got = check()
        if got:
            return got
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(step)


class WebMesh:
    def __init__(self, extra_args=(), sim=SIM):
        self.dir = tempfile.mkdtemp(prefix="brackle-web-")
        self.topology = os.path.join(self.dir, "mesh.json")
        with open(self.topology, "w") as f:
            json.dump(TOPOLOGY, f)
        self.run_dir = os.path.join(self.dir, "run")
        ready = os.path.join(self.dir, "ready.json")
        self.log = open(os.path.join(self.dir, "sim.log"), "w+")
        self.proc = subprocess.Popen(
            [sim, self.topology, "--run-dir", self.run_dir, "--base-port", "auto", "--metrics", "off",
             "--http", "127.0.0.1:0", "--ready-file", ready, *extra_args],
            stdin=subprocess.PIPE, stdout=self.log, stderr=subprocess.STDOUT)
        try:
            wait_for("the ready file", lambda: os.path.exists(ready) or self.proc.poll() is not None)
            if self.proc.poll() is not None:
                raise AssertionError("brackle-sim ended: " + self.output())
            with open(ready) as f:
                self.table = json.load(f)
            self.url = self.table["http"].rstrip("/")
            self.shared = {n["name"]: n["shared"] for n in self.table["nodes"]}
        except BaseException:
            self.close()
            raise

    def output(self):
        self.log.flush()
        self.log.seek(0)
        return self.log.read()

    def close(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def request(self, method, path, body=None):
        """(status, parsed JSON) of one API call."""
        data = None if body is None else (body if isinstance(body, bytes) else json.dumps(body).encode())
        req = urllib.request.Request(self.url + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=60) as r:
                return r.status, json.loads(r.read())
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read())

    def get(self, path):
        return self.request("GET", path)

    def post(self, path, body=None):
        return self.request("POST", path, body if body is not None else {})

    def contact_names(self, node):
        code, r = self.get(f"/api/nodes/{node}/contacts")
        return {c["name"] for c in r.get("contacts", [])} if code == 200 else set()

    def introduce(self):
        """Each node in turn floods its advert until the others know it (one
        at a time: adverts sent together collide)."""
        names = ("alice", "bob", "carol")
        for node in names:
            others = [o for o in names if o != node]
            for attempt in range(3):
                code, r = self.post(f"/api/nodes/{node}/advert", {"flood": True})
                assert code == 200, r
                try:
                    for o in others:
                        wait_for(f"{o} to know {node}", lambda: node in self.contact_names(o), timeout=5, step=0.3)
                    break
                except AssertionError:
                    if attempt == 2:
                        raise

    def cli(self, node, *args, timeout=60):
        r = subprocess.run([CLI, "-c", self.shared[node], "--json", *args], capture_output=True, text=True,
                           timeout=timeout)
        return r.returncode, r.stdout, r.stderr
