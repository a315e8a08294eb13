#!/usr/bin/env python3
"""Idle cost of a mesh, thread by thread: starts brackle-ether (open ether,
no topology) and N tarnwick nodes, lets them settle, then reads every
thread's schedstat (CPU time and times it ran) over a window. Prints, per
thread of a node (in creation order: 0 main loop, 1 chip library, ...), the
mean CPU in microseconds per second and the runs per second, and the hub's
share of a core. Extra arguments go to brackle-ether.

  bench/scale/idle_threads.py build/bin 1000 30
  bench/scale/idle_threads.py build/bin 1000 30 --pings-per-second 100
"""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time


def main():
    if len(sys.argv) < 4:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    bindir, n, window = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    root = tempfile.mkdtemp(prefix="idle-threads-")
    hub = subprocess.Popen([bindir + "/brackle-ether", "--listen", "127.0.0.1:0"] + sys.argv[4:],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    nodes = []
    try:
        port = hub.stdout.readline().strip().rsplit(":", 1)[1]
        for i in range(1, n + 1):
            d = f"{root}/n{i}"
            os.makedirs(d)
            s = socket.socket()
            s.bind(("127.0.0.1", 0))
            companion = s.getsockname()[1]
            s.close()
            env = dict(os.environ, BRACKLE_ETHER="127.0.0.1:" + port, BRACKLE_NODE_ID=str(i),
                       TARNWICK_SERIAL_LISTEN=f"127.0.0.1:{companion}")
            nodes.append(subprocess.Popen([bindir + "/tarnwick", "-d", d], env=env,
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        time.sleep(20)

        def snap():
            threads = {}
            for nd in nodes:
                try:
                    tids = sorted(os.listdir(f"/proc/{nd.pid}/task"), key=int)
                except OSError:
                    continue
                for i, t in enumerate(tids):
                    try:
                        cpu, _, runs = map(int, open(f"/proc/{nd.pid}/task/{t}/schedstat").read().split())
                    except OSError:
                        continue
                    threads[(nd.pid, i)] = (cpu, runs)
            hub_cpu = int(open(f"/proc/{hub.pid}/schedstat").read().split()[0])
            return threads, hub_cpu, time.monotonic()

        a, hub0, t0 = snap()
        time.sleep(window)
        b, hub1, t1 = snap()
        dt = t1 - t0
        per = {}
        for k, (cpu, runs) in b.items():
            if k in a:
                e = per.setdefault(k[1], [0, 0])
                e[0] += cpu - a[k][0]
                e[1] += runs - a[k][1]
        total = sum(e[0] for e in per.values())
        print(f"{n} nodes over {dt:.1f} s: CPU per node {total / n / dt / 1e9 * 100:.4f} % of a core, "
              f"hub {(hub1 - hub0) / dt / 1e9 * 100:.3f} %")
        for i, (cpu, runs) in sorted(per.items()):
            print(f"  thread {i}: {cpu / n / dt / 1e3:.1f} us/s, {runs / n / dt:.2f} runs/s")
    finally:
        for nd in nodes:
            nd.send_signal(signal.SIGTERM)
        for nd in nodes:
            nd.wait()
        hub.send_signal(signal.SIGINT)
        hub.wait()
        shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
