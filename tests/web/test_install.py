"""An installed brackle-sim (cmake --install into a fresh prefix) runs a mesh
and serves its web page from the files installed with it: the programs find
each other, the node its chip library, the launcher the page and Chart.js."""

import os
import shutil
import subprocess
import tempfile
import unittest
import urllib.request

from web_mesh import WebMesh


class Installed(unittest.TestCase):
    def test_installed_programs_run_a_mesh_and_serve_the_page(self):
        prefix = tempfile.mkdtemp(prefix="brackle-install-")
        self.addCleanup(shutil.rmtree, prefix, True)
        r = subprocess.run([os.environ["CMAKE_COMMAND"], "--install", os.environ["BUILD_DIR"], "--prefix", prefix],
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        for name in ("bin/tarnwick", "bin/brackle-ether", "bin/brackle-sim", "bin/tarnwick-cli",
                     "lib/libplimsey-sx1262.so", "share/brackle-sim/web/index.html"):
            self.assertTrue(os.path.exists(os.path.join(prefix, name)), name)
        mesh = WebMesh(sim=os.path.join(prefix, "bin/brackle-sim"))
        self.addCleanup(mesh.close)
        self.assertEqual([n["state"] for n in mesh.table["nodes"]], ["running"] * 3)
        with urllib.request.urlopen(mesh.url + "/", timeout=30) as page:
            self.assertIn("Brackle mesh", page.read().decode())
        with urllib.request.urlopen(mesh.url + "/lib/chart.js/chart.min.js", timeout=30) as chart:
            self.assertEqual(chart.status, 200)
        # The nodes are the installed ones: they run from the prefix, with its chip library.
        pid = mesh.table["nodes"][0]["pid"]
        self.assertEqual(os.readlink(f"/proc/{pid}/exe"), os.path.join(prefix, "bin/tarnwick"))
        with open(f"/proc/{pid}/maps") as maps:
            self.assertIn(os.path.join(prefix, "lib/libplimsey-sx1262.so"), maps.read())


if __name__ == "__main__":
    unittest.main()
