"""The node's debug log as a user meets it: TARNWICK_LOG=debug on a real
repeater in a real mesh. alice, bob and carol all hear each other and bob and
carol both repeat, so bob hears alice's flood twice: once from alice, whose
copy he forwards, and once from carol, which he drops as seen."""

import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "clients", "python", "tests"))
import mesh  # noqa: E402

STAMP = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z "


class DebugLog(unittest.TestCase):
    def test_repeater_logs_receive_forward_and_duplicate_drop(self):
        m = mesh.Mesh(repeaters=("bob", "carol"), links=[(1, 2), (2, 3), (1, 3)],
                      node_env={"bob": {"TARNWICK_LOG": "debug"}, "carol": {"TARNWICK_LOG": "info"}})
        try:
            code, _, err = m.alice.cli("advert", "--flood")
            self.assertEqual(code, 0, err)
            advert = r"flood advert ([0-9a-f]{16}) hops "
            drop = mesh.wait_for(lambda: re.search(STAMP + r"packet drop " + advert + r"1: seen$", m.bob.proc.log(), re.M),
                                 "bob to drop carol's copy as seen")
            h = drop.group(1)
            log = m.bob.proc.log()
            self.assertRegex(log, rf"(?m)^{STAMP}packet recv flood advert {h} hops 0 len \d+ snr [-\d.]+ score [\d.]+$")
            self.assertRegex(log, rf"(?m)^{STAMP}packet forward flood advert {h} hops 1 priority 1 in \d+ ms$")
            mesh.wait_for(lambda: re.search(rf"(?m)^{STAMP}packet sent flood advert {h} hops 1 len \d+$", m.bob.proc.log()),
                          "bob to send his forward")
            # A packet of bob's own: queued, then sent.
            code, _, err = m.bob.cli("advert")
            self.assertEqual(code, 0, err)
            queued = mesh.wait_for(lambda: re.search(rf"(?m)^{STAMP}packet queue (\w+) advert ([0-9a-f]{{16}}) hops 0 "
                                                     rf"priority \d+ in \d+ ms$", m.bob.proc.log()),
                                   "bob to queue his own advert")
            route, own = queued.group(1), queued.group(2)
            mesh.wait_for(lambda: re.search(rf"(?m)^{STAMP}packet sent {route} advert {own} hops 0 len \d+$", m.bob.proc.log()),
                          "bob to send his own advert")
            # At this level every line has its time, the banner included.
            for line in m.bob.proc.log().splitlines():
                self.assertRegex(line, "^" + STAMP)
            # The default level (unset or info) prints what it always did: no packet lines, no times.
            for node in (m.alice, m.carol):
                self.assertNotIn("packet ", node.proc.log())
                self.assertNotRegex(node.proc.log(), STAMP)
        finally:
            m.close()

    def test_unknown_level_ends_the_node_naming_the_variable(self):
        r = subprocess.run([mesh.NODE_BIN, "-d", "/nonexistent/never-made"], env={**os.environ, "TARNWICK_LOG": "loud"},
                           capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 1)
        self.assertIn("TARNWICK_LOG=loud: expected info or debug", r.stderr)


if __name__ == "__main__":
    unittest.main()
