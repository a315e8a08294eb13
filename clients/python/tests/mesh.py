"""Real meshes for tests: the ether hub and tarnwick node processes, each with
its own temporary root and free ports. Every process is stopped when the mesh
closes, and killed with the test runner if that dies first. Waits are on
events with deadlines, never fixed sleeps.

Binaries come from the environment (set by CTest): BRACKLE_ETHER_BIN,
TARNWICK_BIN, TARNWICK_CLI_BIN."""

import ctypes
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time

EVENT_S = 20.0  # patience for one expected event on a loaded machine

ETHER_BIN = os.environ.get("BRACKLE_ETHER_BIN", "build/bin/brackle-ether")
NODE_BIN = os.environ.get("TARNWICK_BIN", "build/bin/tarnwick")
CLI_BIN = os.environ.get("TARNWICK_CLI_BIN", "build/bin/tarnwick-cli")

_libc = ctypes.CDLL(None, use_errno=True)


def _die_with_parent():
    _libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, what, timeout=EVENT_S, step=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(step)


def fast_prefs(name, repeat, lat=0.0, lon=0.0):
    return ('{name:"%s",lat:%.6f,lon:%.6f,radio:{freq:869.5250,bw:500.0000,sf:7,cr:5,tx:22},repeat:{disable:%d}}'
            % (name, lat, lon, 0 if repeat else 1))


class Process:
    def __init__(self, argv, env, log_path):
        self.log_path = log_path
        self._log = open(log_path, "wb")
        self.proc = subprocess.Popen(argv, env={**os.environ, **env}, stdin=subprocess.DEVNULL, stdout=self._log,
                                     stderr=subprocess.STDOUT, preexec_fn=_die_with_parent)

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def running(self):
        return self.proc.poll() is None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._log.close()
        return self.proc.returncode


class Node:
    def __init__(self, mesh, name, station_id, repeat, env=None):
        self.mesh, self.name, self.id, self.repeat = mesh, name, station_id, repeat
        self.env = env or {}
        self.root = os.path.join(mesh.dir, name)
        os.makedirs(self.root)
        with open(os.path.join(self.root, "prefs.json"), "w") as f:
            f.write(fast_prefs(name, repeat))
        self.proc = None
        self.port = None
        self.key = None

    @property
    def address(self):
        return f"127.0.0.1:{self.port}"

    def identity_key(self):
        try:
            with open(os.path.join(self.root, "identity", "_main.id"), "rb") as f:
                return f.read(32).hex()
        except OSError:
            return None

    def start(self):
        # A port taken between free_port and the node's bind ends the node; try another.
        for _ in range(4):
            self.port = free_port()
            env = {"TARNWICK_SERIAL_LISTEN": self.address, "BRACKLE_NODE_ID": str(self.id),
                   "BRACKLE_BIND_ADDR": "127.0.0.1", "BRACKLE_ETHER": self.mesh.ether,
                   "TARNWICK_SIM_FIRMWARE": "scenario", **self.env}
            self.proc = Process([NODE_BIN, "-d", self.root], env, os.path.join(self.mesh.dir, self.name + ".log"))
            info = self._probe()
            if info and info.get("key") == self.identity_key():
                self.key = info["key"]
                return
            self.proc.stop()
        raise AssertionError(f"{self.name} did not start; its log:\n{self.proc.log()}")

    def _probe(self):
        deadline = time.monotonic() + EVENT_S
        while self.proc.running() and time.monotonic() < deadline:
            r = subprocess.run([CLI_BIN, "-c", self.address, "-t", "2000", "--json", "info"], capture_output=True,
                               text=True)
            if r.returncode == 0:
                return json.loads(r.stdout)
            time.sleep(0.1)
        return None

    def stop(self):
        return self.proc.stop() if self.proc else None

    def cli(self, *args, input=None, timeout=EVENT_S + 30):
        """Runs tarnwick-cli against this node: (exit code, stdout, stderr)."""
        r = subprocess.run([CLI_BIN, "-c", self.address, *args], capture_output=True, text=True, input=input,
                           timeout=timeout)
        return r.returncode, r.stdout, r.stderr

    def cli_json(self, *args):
        code, out, err = self.cli("--json", *args)
        if code != 0:
            raise AssertionError(f"{self.name}: tarnwick-cli {' '.join(args)} exited {code}: {err}")
        return json.loads(out)

    def contact_names(self):
        return {c["name"] for c in self.cli_json("contacts", "list")["contacts"]}


class PtyNode:
    """A node alone in its own ether whose companion link is a pseudo-terminal at `path`."""

    def __init__(self, name="tty-node"):
        self.dir = tempfile.mkdtemp(prefix="tarnwick-pty-test-")
        self.path = os.path.join(self.dir, "node.tty")
        with open(os.path.join(self.dir, "prefs.json"), "w") as f:
            f.write(fast_prefs(name, False))
        env = {"TARNWICK_SERIAL_PTY": self.path, "BRACKLE_ETHER": "", "BRACKLE_NODE_ID": "1",
               "TARNWICK_SIM_FIRMWARE": "scenario"}
        env_clean = {k: v for k, v in os.environ.items() if k != "TARNWICK_SERIAL_LISTEN"}
        self.proc = Process([NODE_BIN, "-d", self.dir], {**env_clean, **env}, os.path.join(self.dir, "node.log"))
        wait_for(lambda: "serial: pty at" in self.proc.log() or not self.proc.running(), "the node's pty")

    def close(self):
        self.proc.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


class Mesh:
    """alice - bob - carol in a line by default (bob repeats): only neighbours hear each other.
    `hub_args` are added to the hub's command line; `node_env` maps a node's name to extra
    environment variables for it."""

    def __init__(self, names=("alice", "bob", "carol"), repeaters=("bob",), links=None, hub_args=(), node_env=None):
        self.dir = tempfile.mkdtemp(prefix="tarnwick-cli-test-")
        self.nodes = []
        self.hub = None
        try:
            n = len(names)
            links = links if links is not None else [(i, i + 1) for i in range(1, n)]
            topo = {"seed": 7, "stations": [{"id": i + 1} for i in range(n)],
                    "links": [{"a": a, "b": b, "loss_db": 110} for a, b in links]}
            topo_path = os.path.join(self.dir, "topology.json")
            with open(topo_path, "w") as f:
                json.dump(topo, f)
            self.hub = Process([ETHER_BIN, "--listen", "127.0.0.1:0", "--topology", topo_path, "--seed", "7",
                                "--events", os.path.join(self.dir, "events.jsonl"), *hub_args], {},
                               os.path.join(self.dir, "ether.log"))
            m = wait_for(lambda: re.search(r"brackle-ether: listening on (\S+)", self.hub.log()), "the hub")
            self.ether = m.group(1)
            for i, name in enumerate(names):
                node = Node(self, name, i + 1, name in repeaters, (node_env or {}).get(name))
                self.nodes.append(node)
                setattr(self, name, node)
            for node in self.nodes:
                node.start()
        except BaseException:
            self.close()
            raise

    def introduce(self):
        """Every node floods its advert until every other node has it as a contact."""
        for node in self.nodes:
            others = [o for o in self.nodes if o is not node]
            for attempt in range(3):
                code, _, err = node.cli("advert", "--flood")
                assert code == 0, err
                try:
                    for o in others:
                        wait_for(lambda: node.name in o.contact_names(), f"{o.name} to know {node.name}", timeout=5)
                    break
                except AssertionError:
                    if attempt == 2:
                        raise

    def logs(self):
        parts = [f"---- {n.name}:\n{n.proc.log()}" for n in self.nodes if n.proc]
        if self.hub:
            parts.append(f"---- ether:\n{self.hub.log()}")
        return "\n".join(parts)

    def close(self):
        for n in self.nodes:
            n.stop()
        if self.hub:
            self.hub.stop()
        if not os.environ.get("SCENARIO_KEEP_FILES"):
            shutil.rmtree(self.dir, ignore_errors=True)
