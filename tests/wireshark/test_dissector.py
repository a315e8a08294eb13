"""tools/wireshark/tarnwick.lua as a user meets it: the real tshark reads the
capture a real mesh wrote (alice - bob - carol, bob repeating) and crafted
malformed frames; the fields it shows are checked against what the nodes and
the hub report."""

import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "clients", "python", "tests"))
import mesh  # noqa: E402

TSHARK = os.environ.get("TSHARK_BIN", "tshark")
DISSECTOR = os.environ.get("TARNWICK_DISSECTOR",
                           os.path.join(os.path.dirname(__file__), "..", "..", "tools", "wireshark", "tarnwick.lua"))

FIELDS = ["frame.number", "frame.comment", "tarnwick.sender", "tarnwick.route", "tarnwick.type", "tarnwick.version",
          "tarnwick.path_hash_size", "tarnwick.path_count", "tarnwick.path", "tarnwick.packet_hash",
          "tarnwick.advert.pubkey", "tarnwick.advert.timestamp", "tarnwick.advert.node_type", "tarnwick.advert.name",
          "tarnwick.advert.lat", "tarnwick.dest_hash", "tarnwick.src_hash", "tarnwick.mac", "tarnwick.ack", "tarnwick.ack.attempt",
          "tarnwick.channel_hash", "tarnwick.channel", "tarnwick.group.text", "tarnwick.trace.tag",
          "tarnwick.trace.hop", "tarnwick.trace.snr", "tarnwick.malformed", "tarnwick.unusual"]


def tshark(pcap, fields, *extra):
    """Rows of the fields tshark prints for every frame; fails on any Lua error."""
    args = [TSHARK, "-n", "-X", "lua_script:" + DISSECTOR, "-r", pcap, *extra, "-T", "fields", "-E", "separator=\t",
            "-E", "occurrence=a", "-E", "aggregator=,"]
    for name in fields:
        args += ["-e", name]
    r = subprocess.run(args, capture_output=True, text=True, timeout=120)
    if r.returncode != 0 or "Lua" in r.stderr or "Lua Error" in r.stdout:
        raise AssertionError(f"tshark exited {r.returncode}: {r.stderr}{r.stdout[-2000:]}")
    return [dict(zip(fields, line.split("\t"))) for line in r.stdout.splitlines()]


def verbose(pcap, *extra):
    r = subprocess.run([TSHARK, "-n", "-X", "lua_script:" + DISSECTOR, "-r", pcap, *extra, "-V"], capture_output=True,
                       text=True, timeout=120)
    return r.returncode, r.stdout, r.stderr


class MeshCapture(unittest.TestCase):
    """An advert of each node, a direct text with its acknowledgement, a text on
    the public channel and a trace through bob, all in the hub's capture."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="tarnwick-dissector-test-")
        cls.pcap = os.path.join(cls.dir, "capture.pcap")
        m = mesh.Mesh(hub_args=["--pcap", cls.pcap])
        try:
            m.introduce()
            cls.keys = {n.name: n.key for n in m.nodes}
            m.alice.cli_json("send", "carol", "first, by flood", "--retries", "2")
            sent = m.alice.cli_json("send", "carol", "hello through bob", "--retries", "2")
            assert sent["delivered"], sent
            cls.ack = sent["ack"]
            code, _, err = m.alice.cli("channel", "send", "0", "hi everyone")
            assert code == 0, err
            # alice's channel text and bob's relay of it, as the hub logs them.
            mesh.wait_for(lambda: cls.transmissions(m, "group_text") >= 2, "the relayed channel text")
            for attempt in range(3):  # a trace is not retried by the node; one can be lost on a loaded host
                code, out, err = m.alice.cli("--json", "remote", "trace", m.bob.key[:2])
                if code == 0:
                    break
            assert code == 0, err
            cls.trace = json.loads(out)
        except BaseException:
            print(m.logs())
            m.close()
            raise
        m.close()
        cls.rows = tshark(cls.pcap, FIELDS)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    @staticmethod
    def transmissions(m, packet_type):
        with open(os.path.join(m.dir, "events.jsonl")) as f:
            return sum(1 for line in f if '"event":"tx"' in line and f'"packet_type":"{packet_type}"' in line)

    def of_type(self, name):
        return [r for r in self.rows if r["tarnwick.type"] == name]

    def test_every_frame_matches_the_hubs_header_view(self):
        # The hub's comment ("tx 3 from station 2: flood advert HASH") comes from its own C++ parser.
        self.assertGreater(len(self.rows), 8)
        for r in self.rows:
            with self.subTest(frame=r["frame.number"]):
                sender, _, header = r["frame.comment"].partition(": ")
                route, ptype, phash = header.split(" ")
                self.assertEqual(r["tarnwick.route"], route.replace("_", " "))
                self.assertEqual(r["tarnwick.type"], ptype.replace("_", " "))
                self.assertEqual(r["tarnwick.packet_hash"], phash)
                self.assertEqual(r["tarnwick.version"], "0")
                self.assertEqual(r["tarnwick.sender"], sender.split(" from ")[1])
                self.assertEqual((r["tarnwick.malformed"], r["tarnwick.unusual"]), ("", ""))

    def test_adverts_show_key_time_type_name_and_the_repeaters_hop(self):
        adverts = self.of_type("advert")
        names = {r["tarnwick.advert.name"] for r in adverts}
        self.assertEqual(names, {"alice", "bob", "carol"})
        for r in adverts:
            with self.subTest(frame=r["frame.number"]):
                self.assertEqual(r["tarnwick.advert.pubkey"], self.keys[r["tarnwick.advert.name"]])
                self.assertLess(abs(int(r["tarnwick.advert.timestamp"]) - time.time()), 600)
                self.assertEqual(r["tarnwick.advert.node_type"], "1")
                self.assertEqual(r["tarnwick.advert.lat"], "")  # the nodes send no position
        relayed = [r for r in adverts if r["tarnwick.advert.name"] == "alice" and r["tarnwick.path_count"] == "1"]
        self.assertTrue(relayed)
        self.assertEqual((relayed[0]["tarnwick.path"], relayed[0]["tarnwick.path_hash_size"], relayed[0]["tarnwick.route"]),
                         (self.keys["bob"][:2], "1", "flood"))

    def test_direct_text_and_its_acknowledgement(self):
        texts = self.of_type("text")
        self.assertTrue(texts)
        for r in texts:
            self.assertEqual((r["tarnwick.src_hash"], r["tarnwick.dest_hash"]),
                             ("0x" + self.keys["alice"][:2], "0x" + self.keys["carol"][:2]))
            self.assertEqual(len(r["tarnwick.mac"]), 4)
        # carol acknowledges the direct text with the value alice awaited (the first came back in a path)
        acks = [(int(r["tarnwick.ack"], 16), r["tarnwick.ack.attempt"]) for r in self.of_type("ack")]
        self.assertIn((self.ack, "0"), acks)

    def test_public_channel_text_is_decrypted_and_other_keys_are_not(self):
        group = self.of_type("group text")
        self.assertTrue(group)
        for r in group:
            self.assertEqual((r["tarnwick.channel"], r["tarnwick.group.text"]), ("Public", "alice: hi everyone"))
        # Without the public key the text stays opaque; a key given in the preference decodes it.
        off = tshark(self.pcap, ["tarnwick.type", "tarnwick.group.text"], "-o", "tarnwick.public_channel:FALSE")
        self.assertEqual({r["tarnwick.group.text"] for r in off if r["tarnwick.type"] == "group text"}, {""})
        given = tshark(self.pcap, ["tarnwick.type", "tarnwick.channel", "tarnwick.group.text"],
                       "-o", "tarnwick.public_channel:FALSE",
                       "-o", "tarnwick.channel_keys:mine=Qm7vTfL2xWk9RdZ4pHc3Bg==;junk=abc")
        rows = [r for r in given if r["tarnwick.type"] == "group text"]
        self.assertEqual({(r["tarnwick.channel"], r["tarnwick.group.text"]) for r in rows}, {("mine", "alice: hi everyone")})

    def test_trace_shows_tag_hops_and_collected_snr(self):
        traces = [r for r in self.of_type("trace") if int(r["tarnwick.trace.tag"], 16) == self.trace["tag"]]
        self.assertEqual(len(traces), 2)  # alice's and bob's on its way back
        for r in traces:
            self.assertEqual(r["tarnwick.trace.hop"], self.keys["bob"][:2])
        self.assertEqual([r["tarnwick.path_count"] for r in traces], ["0", "1"])
        self.assertAlmostEqual(float(traces[1]["tarnwick.trace.snr"]), self.trace["hops"][0]["snr_db"], delta=0.3)


def pcap_of(frames):
    """A classic pcap file (link type 270, LoRaTap) of mesh frames."""
    out = [struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 270)]
    for i, frame in enumerate(frames):
        loratap = struct.pack(">BBHIBBBBBbB", 0, 0, 15, 869525000, 2, 7, 100, 100, 100, 20, 0x12)
        data = loratap + frame
        out.append(struct.pack("<IIII", 1700000000 + i, 0, len(data), len(data)) + data)
    return b"".join(out)


class Malformed(unittest.TestCase):
    """Short and inconsistent frames get expert info naming the fault, never a Lua error."""

    CASES = [
        (b"\x11", "before its path-length byte"),
        (b"\x00\x01\x02", "inside its transport codes"),
        (b"\x11\xc1\x00", "size code 3 is reserved"),
        (b"\x11\x05\xaa\xbb", "runs past the frame's end"),
        (b"\x11\x7f" + b"\x00" * 70, "more than 64"),
        (b"\x11\x00" + b"\x01" * 50, "shorter than key, timestamp and signature"),
        (b"\x11\x00" + b"\x01" * 100 + b"\x91\x01\x02", "ends inside its latitude"),
        (b"\x11\x00" + b"\x01" * 100 + b"\x81" + b"n" * 40, "more than 32"),
        (b"\x26\x00\x01\x02\x03", "shorter than its tag, code and flags"),
        (b"\x26\x00" + b"\x00" * 8 + b"\x01\xaa\xbb\xcc", "ends with 1 bytes of a 2-byte entry"),
        (b"\x0a\x00\x01", "shorter than its two hashes"),
        (b"\x0e\x00\x01\x02\x03", "acknowledgement of 3 bytes"),
        (b"\x0e\x00\x01\x02\x03\x04\x05", "acknowledgement of 5 bytes (4 or 6)"),
        (b"\x2a\x00\x13", "acknowledgement of 0 bytes"),
        (b"\x15\x00\x11", "shorter than its 2-byte MAC"),
        (b"\x51\x00\x01\x02", "payload version 1"),
        (b"\x31\x00\x01", "unused payload type 12"),
        (b"\x11\x00", "empty payload"),
    ]

    def test_each_fault_is_named_and_the_dissector_survives(self):
        d = tempfile.mkdtemp(prefix="tarnwick-malformed-")
        try:
            path = os.path.join(d, "bad.pcap")
            with open(path, "wb") as f:
                f.write(pcap_of([frame for frame, _ in self.CASES] + [b""]))
            rows = tshark(path, ["frame.number", "tarnwick.type", "_ws.expert.message"])
            self.assertEqual(len(rows), len(self.CASES) + 1)
            for (frame, needle), row in zip(self.CASES, rows):
                with self.subTest(frame=frame.hex()):
                    self.assertIn(needle, row["_ws.expert.message"])
            code, out, err = verbose(path)
            self.assertEqual(code, 0, err)
            self.assertNotIn("Lua Error", out + err)
        finally:
            shutil.rmtree(d, ignore_errors=True)


class Crypto(unittest.TestCase):
    """The dissector's own AES-128, SHA-256 and HMAC-SHA-256 against the published vectors."""

    def test_published_vectors(self):
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "crypto_vectors.lua")
        r = subprocess.run([TSHARK, "-G", "protocols", "-X", "lua_script:" + script,
                            "-X", "lua_script1:" + os.path.abspath(DISSECTOR)], capture_output=True, text=True,
                           timeout=120)
        self.assertIn("vectors ok", r.stdout, r.stdout[-500:] + r.stderr)
        self.assertNotIn("FAIL", r.stdout)


if __name__ == "__main__":
    unittest.main()
