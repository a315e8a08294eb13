"""tarnwick-cli as a user meets it: the real program against a real mesh
(alice - bob - carol in a line, bob repeating; see clients/python/tests/mesh.py).
Each group of subcommands has a table of cases: exit code, decoded text or
JSON parsed by a JSON parser, error texts. A few cases need a node of their
own (it restarts, is wiped, or goes away)."""

import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "clients", "python", "tests"))
import mesh  # noqa: E402

CLI = mesh.CLI_BIN


def run(*args, input=None):
    r = subprocess.run([CLI, *args], capture_output=True, text=True, input=input, timeout=60)
    return r.returncode, r.stdout, r.stderr


def start_watch(node, *args):
    """Runs `tarnwick-cli -c NODE ARGS` (a watch) and returns (process, path of
    its stderr) once it says it watches: from then on every push reaches it."""
    err_path = os.path.join(node.mesh.dir, "watch-%d.err" % time.monotonic_ns())
    with open(err_path, "w") as err:
        watch = subprocess.Popen([CLI, "-c", node.address, *args], stdout=subprocess.PIPE, stderr=err, text=True)

    def watching():
        with open(err_path) as f:
            said = f.read()
        if watch.poll() is not None:
            raise AssertionError("watch ended early: " + said)
        return "tarnwick-cli: watching" in said
    try:
        mesh.wait_for(watching, "watch to say it watches")
    except BaseException:
        watch.kill()
        watch.communicate()
        raise
    return watch, err_path


class CommandLine(unittest.TestCase):
    """What needs no node: usage errors are 2, unreachable nodes 1, help 0."""

    def test_usage_errors_exit_2_with_one_line(self):
        cases = [
            ([], "subcommand is required"),
            (["bogus"], "unknown subcommand bogus"),
            (["-t", "0", "info"], "--timeout"),
            (["-t", "-5", "info"], "--timeout"),
            (["-t", "soon", "info"], "--timeout"),
            (["send", "carol"], "text"),
            (["set", "tx-power", "30"], "not in range -9 to 22"),
            (["channel", "set", "40", "x", "--random"], "slot"),
            (["get", "colour"], "colour"),
            (["contacts", "show"], "contact"),
            (["-c", "nohost", "info"], "HOST:PORT"),
            (["-c", "::1:5001", "info"], "HOST:PORT"),
            (["-c", "[::1:5001", "info"], "HOST:PORT"),
            (["-c", "127.0.0.1:70000", "info"], "HOST:PORT"),
        ]
        for args, needle in cases:
            with self.subTest(args=args):
                code, out, err = run(*args)
                self.assertEqual(code, 2, err)
                self.assertIn(needle, err)
                self.assertEqual(out, "")

    def test_help_has_examples_and_exits_0(self):
        for args in [["--help"], ["contacts", "--help"], ["send", "--help"], ["set", "--help"], ["remote", "--help"]]:
            with self.subTest(args=args):
                code, out, _ = run(*args)
                self.assertEqual(code, 0)
                self.assertIn("Examples:", out)

    def test_unreachable_node_exits_1(self):
        port = mesh.free_port()
        for target in [f"127.0.0.1:{port}", f"localhost:{port}", f"[::1]:{port}"]:
            with self.subTest(target=target):
                code, _, err = run("-c", target, "-t", "300", "info")
                self.assertEqual(code, 1)
                self.assertIn("cannot connect to " + target, err)
        code, _, err = run("-c", "/nonexistent/tty", "info")
        self.assertEqual((code, "cannot open /nonexistent/tty" in err), (1, True), err)
        with tempfile.NamedTemporaryFile() as f:
            code, _, err = run("-c", f.name, "info")
            self.assertEqual(code, 1)
            self.assertIn("not a serial device", err)


class MeshCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.mesh = mesh.Mesh()
        cls.alice, cls.bob, cls.carol = cls.mesh.alice, cls.mesh.bob, cls.mesh.carol
        cls.mesh.introduce()

    @classmethod
    def tearDownClass(cls):
        cls.mesh.close()

    def run(self, result=None):
        r = super().run(result)
        if result and not result.wasSuccessful() and os.environ.get("SHOW_LOGS"):
            print(self.mesh.logs(), file=sys.stderr)
        return r

    def ok(self, node, *args):
        code, out, err = node.cli(*args)
        self.assertEqual(code, 0, f"{args}: {err}")
        return out

    def fails(self, node, *args, code=1):
        got, out, err = node.cli(*args)
        self.assertEqual(got, code, f"{args}: {out} {err}")
        return err

    def over_the_air(self, node, *args):
        """JSON of a command whose answer crosses the radio: a frame lost on a
        loaded machine is the node's business, so try up to three times."""
        for attempt in range(3):
            code, out, err = node.cli("--json", *args)
            if code == 0 or attempt == 2:
                self.assertEqual(code, 0, f"{args}: {err}")
                return json.loads(out)

    def lines(self, node, *args):
        return [json.loads(l) for l in self.ok(node, "--json", *args).splitlines()]


class Info(MeshCase):
    def test_info_labels_both_versions(self):
        out = self.ok(self.alice, "info")
        self.assertRegex(out, r"firmware version:\s+v\d+\.\d+\.\d+ \(built .*as the node reports it")
        self.assertRegex(out, r"product version:\s+tarnwick-cli \d+\.\d+\.\d+")
        self.assertIn("name:              alice", out)
        j = self.alice.cli_json("info")
        self.assertEqual((j["type"], j["name"], j["key"]), ("info", "alice", self.alice.key))
        for field in ["firmware_version", "product_version", "freq_khz", "bw_hz", "sf", "cr", "repeat"]:
            self.assertIn(field, j)
        self.assertEqual((j["freq_khz"], j["bw_hz"], j["sf"]), (869525, 500000, 7))

    def test_host_names_and_devices_reach_the_node(self):
        port = self.alice.port
        self.assertEqual(json.loads(run("-c", f"localhost:{port}", "--json", "info")[1])["name"], "alice")
        if not os.path.exists("/usr/bin/socat"):
            self.skipTest("socat missing")
        # A pseudo-terminal in front of the node's TCP link: the CLI opens it as a serial device.
        tty = os.path.join(self.mesh.dir, "alice.tty")
        socat = subprocess.Popen(["socat", f"PTY,link={tty},raw,echo=0", f"TCP:127.0.0.1:{port}"],
                                 preexec_fn=mesh._die_with_parent)
        try:
            mesh.wait_for(lambda: os.path.exists(tty), "the pty link")
            code, out, err = run("-c", tty, "--json", "info")
            self.assertEqual(code, 0, err)
            self.assertEqual(json.loads(out)["name"], "alice")
        finally:
            socat.terminate()
            socat.wait()

    def test_an_ipv6_address_in_brackets_reaches_the_node(self):
        if not os.path.exists("/usr/bin/socat"):
            self.skipTest("socat missing")
        try:
            probe = socket.socket(socket.AF_INET6)
            probe.bind(("::1", 0))
        except OSError:
            self.skipTest("no IPv6 loopback")
        port6 = probe.getsockname()[1]
        probe.close()
        # The node listens on IPv4; socat offers its link on [::1].
        socat = subprocess.Popen(["socat", f"TCP6-LISTEN:{port6},bind=[::1],reuseaddr",
                                  f"TCP:127.0.0.1:{self.alice.port}"], preexec_fn=mesh._die_with_parent)
        try:
            # Until socat listens the connection is refused; its first answer is the one checked.
            def through_socat():
                r = run("-c", f"[::1]:{port6}", "--json", "info")
                return None if r[0] == 1 and "cannot connect" in r[2] else r
            code, out, err = mesh.wait_for(through_socat, "socat to listen on [::1]")
            self.assertEqual(code, 0, err)
            self.assertEqual(json.loads(out)["name"], "alice")
        finally:
            socat.terminate()
            socat.wait()


class Contacts(MeshCase):
    def test_list_and_show_decode_every_field(self):
        listed = {c["name"]: c for c in self.alice.cli_json("contacts", "list")["contacts"]}
        self.assertEqual(set(listed), {"bob", "carol"})
        carol = listed["carol"]
        self.assertEqual((carol["type"], carol["key"], carol["kind"]), ("contact", self.carol.key, "chat"))
        self.assertGreater(carol["last_advert"], 1_600_000_000)
        text = self.ok(self.alice, "contacts")  # list is the default
        self.assertRegex(text, r"contact carol  %s  chat  path " % self.carol.key[:12])
        self.assertNotRegex(text, r"[0-9a-f]{40}")  # no hex dumps
        shown = self.ok(self.alice, "contacts", "show", "carol")
        self.assertIn("key:         " + self.carol.key, shown)
        self.assertRegex(shown, r"(?m)^path:        (none \(messages flood\)|direct neighbour|1 hop via [0-9a-f]+|\d+ hops via [0-9a-f,]+)$")
        self.assertNotIn("{", shown)  # decoded, not a JSON dump

    def test_names_and_key_prefixes_resolve(self):
        # "car" is no hex, so it can only be a name prefix ("ca" would match a key starting with it).
        cases = [("carol", "carol"), ("CAROL", "carol"), (self.carol.key[:6].upper(), "carol"),
                 (self.bob.key[:8], "bob"), ("car", "carol")]
        for who, name in cases:
            with self.subTest(who=who):
                self.assertEqual(self.alice.cli_json("contacts", "show", who)["name"], name)

    def test_unknown_and_ambiguous_names(self):
        err = self.fails(self.alice, "contacts", "show", "zed")
        self.assertIn('no contact "zed"', err)
        # Two more contacts: another "bob" and a "carla", so that "bob" and "car" are ambiguous.
        other_bob, carla = "ab" * 32, "cd" * 32
        self.ok(self.alice, "contacts", "add", other_bob, "bob")
        self.ok(self.alice, "contacts", "add", carla, "carla")
        try:
            for who, candidates in [("bob", ["bob (%s)" % self.bob.key[:12], "bob (abababababab)"]),
                                    ("car", ["carol (%s)" % self.carol.key[:12], "carla (cdcdcdcdcdcd)"])]:
                with self.subTest(who=who):
                    err = self.fails(self.alice, "send", who, "hi", code=2)
                    self.assertIn(f'"{who}" is ambiguous; candidates:', err)
                    for c in candidates:
                        self.assertIn(c, err)
            self.assertEqual(self.alice.cli_json("contacts", "show", "abab")["name"], "bob")
        finally:
            self.ok(self.alice, "contacts", "remove", "abab")
            self.ok(self.alice, "contacts", "remove", "cdcd")
        self.assertEqual(self.alice.contact_names(), {"bob", "carol"})

    def test_node_refusals_name_the_error(self):
        cases = [
            (["contacts", "add", "00" * 32, "x" * 32], 2, "at most 31"),
            (["contacts", "import", "00" * 100], 1, "invalid argument"),
            (["contacts", "import", "0g"], 2, "not hex"),
        ]
        for args, code, needle in cases:
            with self.subTest(args=args):
                self.assertIn(needle, self.fails(self.alice, *args, code=code))

    def test_cards_export_and_import(self):
        own = self.alice.cli_json("contacts", "export")
        self.assertEqual((own["type"], own["advert"]["key"], own["advert"]["name"]), ("card", self.alice.key, "alice"))
        card = self.ok(self.alice, "contacts", "export").strip()
        # Each export is a fresh advert: on a slow run the second can carry the next second's
        # time stamp, and with it another signature. Header, key and app data stay the same.
        self.assertEqual((len(card), card[:68], card[-12:]), (len(own["card"]), own["card"][:68], own["card"][-12:]))
        self.assertEqual(self.ok(self.carol, "contacts", "import", card).strip(), "ok")
        theirs = self.alice.cli_json("contacts", "export", "carol")
        self.assertEqual(theirs["advert"]["key"], self.carol.key)

    def test_forget_path_and_heard(self):
        self.ok(self.alice, "contacts", "forget-path", "bob")
        self.assertIsNone(self.alice.cli_json("contacts", "show", "bob")["path"])
        heard = self.alice.cli_json("contacts", "heard", "bob")
        self.assertEqual((heard["type"], heard["path"]["hops"]), ("heard_path", 0))
        self.assertEqual(self.ok(self.alice, "contacts", "share", "bob").strip(), "ok")


class Messages(MeshCase):
    def test_send_fetch_decode_names_hops_and_snr(self):
        self.ok(self.carol, "fetch")
        sent = self.alice.cli_json("send", "carol", "hello through bob", "--retries", "2")
        self.assertEqual((sent["type"], sent["delivered"]), ("sent", True))
        self.assertEqual(sent["attempts"][0]["attempt"], 0)
        self.assertIn(sent["ack"], [a["tag"] for a in sent["attempts"]])
        msgs = self.lines(self.carol, "fetch")
        self.assertGreaterEqual(len(msgs), 1)  # more when a late acknowledgement let a resend go
        for m in msgs:
            self.assertEqual((m["type"], m["name"], m["key_prefix"], m["text"], m["text_type"]),
                             ("direct_text", "alice", self.alice.key[:12], "hello through bob", "plain"))
        m = msgs[0]
        self.assertEqual((m["route"], m["hops"]) if m["route"] == "flood" else ("flood", 1), ("flood", 1))
        self.assertIsInstance(m["snr_db"], float)
        self.assertLess(abs(m["timestamp"] - time.time()), 120)
        self.assertEqual(self.ok(self.carol, "fetch").strip(), "no messages waiting")
        self.assertEqual(self.lines(self.carol, "fetch"), [])
        # Text form: time, name, route and text; no hex dump.
        self.ok(self.alice, "send", "carol", "second", "--retries", "2")
        text = self.ok(self.carol, "fetch")
        # A resend whose acknowledgement was late arrives as a second copy.
        self.assertRegex(text, r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC  alice \(%s\) \((direct|flood, 1 hop), SNR "
                         r"[-\d.]+ dB\): second\n)+$" % self.alice.key[:12])

    def watch(self, node, args, action, until):
        """Runs `tarnwick-cli --json watch ARGS` on `node`, does `action` once it
        is connected, reads events until one satisfies `until`, then stops it
        with Ctrl-C. Returns the events and the exit code."""
        watch, _ = start_watch(node, "--json", "watch", *args)
        killer = threading.Timer(mesh.EVENT_S * 2, watch.kill)
        killer.start()
        try:
            action()
            events = []
            for line in watch.stdout:
                events.append(json.loads(line))
                if until(events[-1]):
                    break
            watch.send_signal(signal.SIGINT)
            return events, watch.wait()
        finally:
            killer.cancel()
            watch.kill()
            watch.wait()

    def test_watch_fetches_messages_as_they_come(self):
        self.ok(self.carol, "fetch")
        events, code = self.watch(self.carol, [], lambda: self.ok(self.alice, "send", "carol", "watched", "--retries", "2"),
                                  lambda e: e["type"] == "direct_text")
        self.assertEqual(code, 0)
        self.assertEqual((events[-1]["text"], events[-1]["name"]), ("watched", "alice"))
        self.assertNotIn("mail_waiting", [e["type"] for e in events])

    def test_watch_no_fetch_leaves_messages_queued(self):
        self.ok(self.carol, "fetch")
        events, code = self.watch(self.carol, ["--no-fetch"], lambda: self.ok(self.alice, "send", "carol", "kept", "--retries", "2"),
                                  lambda e: e["type"] == "mail_waiting")
        self.assertEqual(code, 0)
        self.assertNotIn("direct_text", [e["type"] for e in events])
        self.assertEqual([m["text"] for m in self.lines(self.carol, "fetch")], ["kept"])

    def test_watch_starts_with_waiting_messages_and_count_stops_it(self):
        self.ok(self.carol, "fetch")
        self.ok(self.alice, "send", "carol", "queued", "--retries", "2")
        events = self.lines(self.carol, "watch", "-n", "1")
        self.assertEqual([(e["type"], e["text"]) for e in events], [("direct_text", "queued")])

    def test_retries_use_next_attempts_then_reset_path_and_flood(self):
        # A contact with a path through a hop that does not exist: every direct attempt fails.
        sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "clients", "python"))
        import asyncio
        from tarnwick import Client, frames

        async def add_ghost():
            async with await Client.connect(self.alice.address) as c:
                await c.write_contact(frames.Contact(key="ee" * 32, name="ghost", kind="chat", node_type=1, flags=0,
                                                     path=frames.Path(1, 1, ["77"]), last_advert=0, lat=0, lon=0,
                                                     lastmod=int(time.time())))
        asyncio.run(add_ghost())
        try:
            code, out, err = self.alice.cli("--json", "-t", "300", "send", "ghost", "anyone?", "--retries", "1")
            self.assertEqual(code, 1)
            self.assertIn("not delivered to ghost after 3 attempts", err)
            r = json.loads(out)
            self.assertFalse(r["delivered"])
            self.assertEqual([(a["attempt"], a["route"]) for a in r["attempts"]],
                             [(0, "direct"), (1, "direct"), (2, "flood")])
            self.assertIsNone(self.alice.cli_json("contacts", "show", "ghost")["path"])
        finally:
            self.ok(self.alice, "contacts", "remove", "ghost")

    def test_send_errors(self):
        cases = [(["send", "carol", "x" * 161], 2, "at most 160"), (["send", "nobody", "hi"], 1, 'no contact "nobody"')]
        for args, code, needle in cases:
            with self.subTest(args=args):
                self.assertIn(needle, self.fails(self.alice, *args, code=code))


class Channels(MeshCase):
    def test_set_send_receive_show_remove(self):
        secret = "00112233445566778899aabbccddeeff"
        for node in (self.alice, self.carol):
            slot = node.cli_json("channel", "set", "3", "friends", "--secret", secret)
            self.assertEqual(slot, {"type": "channel", "channel": 3, "name": "friends", "secret": secret})
        listed = self.alice.cli_json("channel", "list")["channels"]
        self.assertEqual([(c["channel"], c["name"]) for c in listed], [(0, "Public"), (3, "friends")])
        self.ok(self.carol, "fetch")
        self.ok(self.alice, "channel", "send", "friends", "hello friends")
        msgs = mesh.wait_for(lambda: self.lines(self.carol, "fetch"), "the channel text")
        m = msgs[0]
        self.assertEqual((m["type"], m["channel"], m["sender"], m["text"], m["route"], m["hops"]),
                         ("channel_text", 3, "alice", "hello friends", "flood", 1))
        self.assertEqual(self.alice.cli_json("channel", "show", "3")["name"], "friends")
        for node in (self.alice, self.carol):
            self.ok(node, "channel", "remove", "friends")
        self.assertIn('no channel "friends"', self.fails(self.alice, "channel", "send", "friends", "x"))

    def test_channel_errors(self):
        cases = [(["channel", "set", "1", "x"], 2, "--secret HEX or --random"),
                 (["channel", "set", "1", "x", "--secret", "00"], 2, "16 bytes"),
                 (["channel", "send-data", "0", "0", "00"], 2, "type")]
        for args, code, needle in cases:
            with self.subTest(args=args):
                self.assertIn(needle, self.fails(self.alice, *args, code=code))


class Settings(MeshCase):
    def test_set_then_get_round_trips(self):
        cases = [
            (["set", "name", "bobby"], ["get", "name"], {"name": "bobby"}),
            (["set", "name", "bob"], ["get", "name"], {"name": "bob"}),
            (["set", "tx-power", "10"], ["get", "tx-power"], {"tx_power_dbm": 10}),
            (["set", "tx-power", "22"], ["get", "tx-power"], {"tx_power_dbm": 22}),
            (["set", "position", "51.5", "-0.125"], ["get", "position"], {"lat": 51.5, "lon": -0.125}),
            (["set", "repeat", "off"], ["get", "repeat"], {"repeat": False}),
            (["set", "repeat", "on"], ["get", "repeat"], {"repeat": True}),
            (["set", "options", "--manual-add", "on", "--telemetry-base", "2"], ["get", "options"],
             {"manual_add_contacts": 1, "telemetry_modes": {"base": 2, "loc": 0, "env": 0}}),
            (["set", "options", "--manual-add", "off"], ["get", "options"], {"manual_add_contacts": 0}),
            (["set", "auto-add", "--types", "chat,room", "--max-hops", "3"], ["get", "auto-add"],
             {"kinds": ["chat", "room"], "max_hops": 3, "overwrite_oldest": False}),
            (["set", "timing", "0", "1.5"], ["get", "timing"], {"rx_delay_base": 0.0, "airtime_factor": 1.5}),
            (["set", "timing", "0", "1"], ["get", "timing"], {"airtime_factor": 1.0}),
            (["set", "pin", "123456"], ["get", "pin"], {"ble_pin": 123456}),
            (["set", "radio", "869.525", "500", "7", "5"], ["get", "radio"],
             {"freq_khz": 869525, "bw_hz": 500000, "sf": 7, "cr": 5}),
        ]
        for change, read, expected in cases:
            with self.subTest(change=change):
                self.assertEqual(self.ok(self.bob, *change).strip(), "ok")
                got = self.bob.cli_json(*read)
                self.assertEqual({k: got[k] for k in expected}, expected)
        everything = self.bob.cli_json("get")
        self.assertEqual((everything["name"], everything["repeat"], everything["ble_pin"]), ("bob", True, 123456))
        text = self.ok(self.bob, "get")  # decoded for a person, nested settings too
        self.assertIn("telemetry_modes: base 2, loc 0, env 0\n", text)
        self.assertNotIn("{", text)

    def test_refusals_exit_1_with_the_node_error(self):
        cases = [(["set", "pin", "12345"], "invalid argument (invalid)"),
                 (["clock", "set", "1000"], "invalid argument (invalid)"),
                 (["set", "sensor", "x", "1"], "invalid argument (invalid)")]
        for args, needle in cases:
            with self.subTest(args=args):
                self.assertIn(needle, self.fails(self.bob, *args))

    def test_clock_and_stats(self):
        synced = self.bob.cli_json("clock", "sync")
        self.assertLess(abs(synced["timestamp"] - time.time()), 5)
        self.assertRegex(self.ok(self.bob, "clock", "get"), r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC \(\d+\)\n$")
        stats = self.bob.cli_json("stats")
        self.assertEqual(set(stats), {"type", "core", "radio", "packets"})
        self.assertGreater(stats["packets"]["sent"], 0)
        self.assertIn("uptime_secs", stats["core"])
        self.assertEqual(set(self.bob.cli_json("stats", "radio")), {"type", "radio"})
        power = self.bob.cli_json("get", "power")
        self.assertEqual(power["type"], "power_storage")
        bands = self.bob.cli_json("get", "repeat-bands")["bands"]
        self.assertEqual(bands, [{"lower_khz": 150000, "upper_khz": 2500000}])


class Remote(MeshCase):
    def test_own_and_remote_telemetry(self):
        own = self.alice.cli_json("remote", "telemetry")
        self.assertEqual(own["type"], "telemetry_reply")
        self.assertEqual(own["readings"][0]["kind"], "voltage")
        self.assertRegex(self.ok(self.alice, "remote", "telemetry"), r"^telemetry from [0-9a-f]{12}: ch1 voltage 4\.20 V\n$")
        self.ok(self.carol, "set", "options", "--telemetry-base", "2")
        got = self.over_the_air(self.alice, "remote", "telemetry", "carol")
        self.assertEqual((got["type"], got["name"], got["key_prefix"]), ("telemetry_reply", "carol", self.carol.key[:12]))
        self.assertEqual(got["sending"]["type"], "sending")
        self.ok(self.carol, "set", "options", "--telemetry-base", "0")
        err = self.fails(self.alice, "-t", "300", "remote", "telemetry", "carol")
        self.assertIn("no answer within", err)

    def test_discover_and_trace(self):
        # Discovery rides on a telemetry request: carol answers only when she shares basic telemetry.
        self.ok(self.carol, "set", "options", "--telemetry-base", "2")
        found = self.over_the_air(self.alice, "remote", "discover", "carol")
        self.ok(self.carol, "set", "options", "--telemetry-base", "0")
        self.assertEqual((found["type"], found["name"]), ("path_found", "carol"))
        self.assertEqual(found["out_path"]["hashes"], [self.bob.key[:2]])
        trace = self.over_the_air(self.alice, "remote", "trace", self.bob.key[:2])
        self.assertEqual(trace["type"], "trace_result")
        self.assertEqual([h["hash"] for h in trace["hops"]], [self.bob.key[:2]])
        self.assertIsInstance(trace["snr_db"], float)

    def test_connected_logout_and_packets(self):
        self.assertIn("no such entry", self.fails(self.alice, "remote", "connected", "carol"))
        self.assertEqual(self.ok(self.alice, "remote", "logout", "carol").strip(), "ok")
        cases = [(["remote", "control", "7f"], 2, "80 or above"), (["remote", "raw-data", "00"], 2, "at least 4"),
                 (["remote", "inject", "00"], 1, "unsupported"), (["remote", "trace", "aa,bbcc"], 2, "same size")]
        for args, code, needle in cases:
            with self.subTest(args=args):
                self.assertIn(needle, self.fails(self.alice, *args, code=code))
        self.assertEqual(self.ok(self.alice, "remote", "control", "80aa").strip(), "ok")

    def test_login_and_status_hand_over_requests(self):
        # carol is a companion, not a server: she answers neither; --no-wait shows the hand-over.
        code, out, err = self.alice.cli("--json", "remote", "--no-wait", "login", "carol", "--password-stdin",
                                        input="pw\n")
        self.assertEqual((code, json.loads(out)["type"]), (0, "sending"), err)
        code, _, err = self.alice.cli("-t", "300", "remote", "login", "carol", "--password-stdin", input="pw\n")
        self.assertEqual(code, 1)
        self.assertIn("remote login: no answer within", err)
        self.assertEqual(self.alice.cli_json("remote", "--no-wait", "status", "carol")["type"], "sending")


class Maintenance(MeshCase):
    def test_raw_prints_hex_and_decoded_and_fails_on_error_frames(self):
        j = self.alice.cli_json("raw", "05")
        self.assertEqual((j["type"], j["decoded"]["type"]), ("raw", "clock"))
        self.assertEqual(j["answer"][:2], "09")
        code, out, err = self.alice.cli("raw", "2c")
        self.assertEqual(code, 1)
        self.assertEqual(out.splitlines()[0], "0101")
        self.assertIn("unsupported", out.splitlines()[1])
        for bad in ["", "0", "zz", "00" * 177]:
            with self.subTest(frame=bad):
                self.assertEqual(self.alice.cli("raw", bad)[0], 2)

    def test_key_sign_advert(self):
        key = self.alice.cli_json("key", "export")["private_key"]
        self.assertRegex(key, r"^[0-9a-f]{128}$")
        self.assertEqual(self.ok(self.alice, "key", "import", key).strip(), "ok")
        code, out, err = self.alice.cli("key", "import", "-", input=key + "\n")  # kept out of the process list
        self.assertEqual((code, out.strip()), (0, "ok"), err)
        self.assertEqual(self.alice.cli_json("info")["key"], self.alice.key)
        sig = self.alice.cli_json("sign", "--text", "hello")["signature"]
        self.assertRegex(sig, r"^[0-9a-f]{128}$")
        self.assertEqual(self.alice.cli_json("sign", "--text", "hello")["signature"], sig)  # Ed25519 is deterministic
        code, out, err = self.alice.cli("--json", "sign", "-", input="hello")
        self.assertEqual((code, json.loads(out)["signature"] if code == 0 else None), (0, sig), err)  # same bytes
        code, out, err = self.alice.cli("--json", "sign", "-", input="x" * 1000)
        self.assertEqual(code, 0, err)
        self.assertIn("key: must be 64 bytes", self.fails(self.alice, "key", "import", "00", code=2))
        self.assertEqual(self.ok(self.alice, "advert").strip(), "ok")


class OwnNode(unittest.TestCase):
    """Cases that end or restart their node."""

    def setUp(self):
        self.mesh = mesh.Mesh(names=("dora",), repeaters=())
        self.dora = self.mesh.dora

    def tearDown(self):
        self.mesh.close()

    def test_watch_exits_1_when_the_node_goes_away(self):
        watch, err_path = start_watch(self.dora, "watch")
        try:
            self.dora.stop()
            watch.communicate(timeout=mesh.EVENT_S)
        finally:
            watch.kill()
        with open(err_path) as f:
            err = f.read()
        self.assertEqual(watch.returncode, 1, err)
        self.assertIn(f"the node at {self.dora.address} went away", err)

    def test_a_node_on_a_pseudo_terminal(self):
        node = mesh.PtyNode("ptyname")
        try:
            self.assertTrue(node.proc.running(), node.proc.log())
            for _ in range(2):  # a closed and reopened device is a new connection
                code, out, err = run("-c", node.path, "--json", "info")
                self.assertEqual(code, 0, err + node.proc.log())
                self.assertEqual(json.loads(out)["name"], "ptyname")
            self.assertEqual(run("-c", node.path, "clock", "sync")[0], 0)
        finally:
            node.close()

    def test_reboot_and_factory_reset(self):
        self.assertEqual(self.dora.cli("reboot")[:2], (0, "the node is restarting\n"))
        self.assertEqual(self.dora.proc.proc.wait(mesh.EVENT_S), 0)
        self.dora.start()
        code, _, err = self.dora.cli("factory-reset", input="no\n")
        self.assertEqual(code, 1)
        self.assertIn("not confirmed", err)
        old_key = self.dora.key
        self.assertEqual(self.dora.cli_json("factory-reset", "--yes"), {"type": "restarting"})
        self.dora.proc.proc.wait(mesh.EVENT_S)
        self.dora.start()
        self.assertNotEqual(self.dora.key, old_key)


if __name__ == "__main__":
    unittest.main()
