"""The Python client against real nodes (see mesh.py): typed results, the
same decoding as tarnwick-cli's --json, pushes as an async iterator,
contacts by name with ambiguity errors, retries, and the three kinds of link."""

import asyncio
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.dirname(__file__))
import mesh  # noqa: E402
from tarnwick import AmbiguousName, Client, NodeError, decode, frames  # noqa: E402


class MeshTest(unittest.IsolatedAsyncioTestCase):
    @classmethod
    def setUpClass(cls):
        cls.mesh = mesh.Mesh()
        cls.mesh.introduce()
        cls.alice, cls.bob, cls.carol = cls.mesh.alice, cls.mesh.bob, cls.mesh.carol

    @classmethod
    def tearDownClass(cls):
        cls.mesh.close()

    async def connect(self, node):
        c = await Client.connect(node.address, timeout=mesh.EVENT_S)
        self.addAsyncCleanup(c.close)
        return c

    async def test_typed_results(self):
        a = await self.connect(self.alice)
        info = await a.hello()
        self.assertIsInstance(info, frames.NodeInfo)
        self.assertEqual((info.name, info.key, info.sf, info.bw_hz), ("alice", self.alice.key, 7, 500000))
        dev = await a.query_device()
        self.assertRegex(dev.firmware_version, r"^v\d+\.\d+\.\d+$")
        contacts = await a.list_contacts()
        self.assertEqual({c.name for c in contacts}, {"bob", "carol"})
        self.assertTrue(all(isinstance(c, frames.Contact) for c in contacts))
        own = await a.own_telemetry()
        self.assertEqual(own.readings[0]["kind"], "voltage")
        counters = await a.read_counters(2)
        self.assertGreater(counters.values["sent"], 0)
        ch = await a.read_channel(0)
        self.assertEqual(ch.name, "Public")
        with self.assertRaises(NodeError) as e:
            await a.read_channel(40)
        self.assertEqual(e.exception.error, "no_entry")
        sig = await a.sign(b"x" * 1000)
        self.assertEqual(len(sig.signature), 128)

    async def test_same_decoding_as_the_cli(self):
        # The CLI prints each answer's bytes and its decoding; ours must be the same object.
        for frame in ["05", "16 03".replace(" ", ""), "0100000000000000", "3800", "3801", "3802", "14", "2b", "3b",
                      "3c", "40", "1f00", "11"]:
            with self.subTest(frame=frame):
                out = self.alice.cli_json("raw", frame)
                self.assertEqual(decode(bytes.fromhex(out["answer"])).to_dict(), out["decoded"])
        code, out, _ = self.alice.cli("--json", "raw", "2c")  # an error answer: exit 1, still decoded
        self.assertEqual(code, 1)
        self.assertEqual(decode(bytes.fromhex(json.loads(out)["answer"])).to_dict(), json.loads(out)["decoded"])
        cli_contacts = self.alice.cli_json("contacts", "list")["contacts"]
        a = await self.connect(self.alice)
        self.assertEqual([c.to_dict() for c in await a.list_contacts()], cli_contacts)

    async def test_names_resolve_like_the_cli(self):
        a = await self.connect(self.alice)
        self.assertEqual((await a.find_contact("CAR")).name, "carol")
        self.assertEqual((await a.find_contact(self.bob.key[:6].upper())).name, "bob")
        ghost = frames.Contact(key="ab" * 32, name="carla", kind="chat", node_type=1, flags=0, path=None,
                               last_advert=0, lat=0.0, lon=0.0, lastmod=int(time.time()))
        await a.write_contact(ghost)
        try:
            with self.assertRaises(AmbiguousName) as e:
                await a.find_contact("car")
            self.assertEqual({c.name for c in e.exception.candidates}, {"carol", "carla"})
            self.assertIn("carla (abababababab)", str(e.exception))
            with self.assertRaises(LookupError):
                await a.find_contact("zed")
        finally:
            await a.drop_contact(ghost.key)

    async def test_text_is_delivered_and_pushed(self):
        a = await self.connect(self.alice)
        c = await self.connect(self.carol)
        await c.query_device()
        await c.list_contacts()
        await c.fetch_all()
        carol = await a.find_contact("carol")
        delivered = await a.send_and_confirm(carol.key, "hi from python", retries=2)
        self.assertIsInstance(delivered, frames.Delivered)
        async for push in c.pushes():
            if isinstance(push, frames.MailWaiting):
                break
        msg = await c.fetch_next()
        self.assertIsInstance(msg, frames.DirectText)
        self.assertEqual((msg.text, msg.name, msg.key_prefix), ("hi from python", "alice", self.alice.key[:12]))
        self.assertIsNone(await c.fetch_next())

    async def test_retries_reset_the_path_and_flood_once(self):
        a = await self.connect(self.alice)
        ghost = frames.Contact(key="ee" * 32, name="ghost", kind="chat", node_type=1, flags=0,
                               path=frames.Path(1, 1, ["77"]), last_advert=0, lat=0.0, lon=0.0, lastmod=int(time.time()))
        await a.write_contact(ghost)
        try:
            sent = []
            real = a.send_text

            async def spy(*args, **kw):
                s = await real(*args, **kw)
                sent.append((args[2], s.route))
                return s
            a.send_text = spy
            with self.assertRaises(asyncio.TimeoutError):
                await a.send_and_confirm(ghost.key, "anyone?", retries=1, slack=0.2)
            self.assertEqual(sent, [(0, "direct"), (1, "direct"), (2, "flood")])
            self.assertIsNone((await a.read_contact(ghost.key)).path)
        finally:
            await a.drop_contact(ghost.key)

    async def test_serial_device_link(self):
        if not os.path.exists("/usr/bin/socat"):
            self.skipTest("socat missing")
        tty = os.path.join(self.mesh.dir, "bob.tty")
        socat = subprocess.Popen(["socat", f"PTY,link={tty},raw,echo=0", f"TCP:127.0.0.1:{self.bob.port}"],
                                 preexec_fn=mesh._die_with_parent)
        try:
            mesh.wait_for(lambda: os.path.exists(tty), "the pty link")
            async with await Client.connect(tty) as b:
                self.assertEqual((await b.hello()).name, "bob")
        finally:
            socat.terminate()
            socat.wait()


class StdioTest(unittest.IsolatedAsyncioTestCase):
    async def test_a_node_on_stdio(self):
        with tempfile.TemporaryDirectory() as root:
            with open(os.path.join(root, "prefs.json"), "w") as f:
                f.write(mesh.fast_prefs("solo", False))
            env = {"BRACKLE_ETHER": "", "BRACKLE_NODE_ID": "9", "TARNWICK_SIM_FIRMWARE": "scenario"}
            env = {k: v for k, v in env.items()}
            os.environ.pop("TARNWICK_SERIAL_LISTEN", None)
            node = await Client.spawn([mesh.NODE_BIN, "-d", root], env, timeout=mesh.EVENT_S)
            try:
                self.assertEqual((await node.hello()).name, "solo")
                self.assertEqual(await node.fetch_all(), [])
                await node.restart()
                self.assertTrue(node.closed)
            finally:
                await node.close()


class PtyTest(unittest.IsolatedAsyncioTestCase):
    async def test_a_node_on_a_pseudo_terminal(self):
        node = mesh.PtyNode("ptyname")
        try:
            self.assertTrue(node.proc.running(), node.proc.log())
            for _ in range(2):
                async with await Client.connect(node.path, timeout=mesh.EVENT_S) as c:
                    self.assertEqual((await c.hello()).name, "ptyname")
                    self.assertEqual((await c.read_channel(0)).name, "Public")
        finally:
            node.close()


class PipInstallTest(unittest.TestCase):
    def test_pip_installs_it_offline(self):
        try:
            import pip  # noqa: F401
        except ImportError:
            self.skipTest("pip missing")
        source = os.path.join(os.path.dirname(__file__), "..")
        with tempfile.TemporaryDirectory() as target:
            r = subprocess.run([sys.executable, "-m", "pip", "install", "--no-index", "--no-cache-dir",
                                "--disable-pip-version-check", "--target", target, source],
                               capture_output=True, text=True, timeout=120)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            r = subprocess.run([sys.executable, "-c", "import tarnwick; print(tarnwick.__file__, tarnwick.Client.__name__)"],
                               capture_output=True, text=True, timeout=30, cwd=target, env={**os.environ, "PYTHONPATH": target})
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stdout.split(), [os.path.join(target, "tarnwick", "__init__.py"), "Client"])


if __name__ == "__main__":
    unittest.main()
