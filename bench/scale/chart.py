#!/usr/bin/env python3
"""Draws the scale bench's figures as one SVG: a panel per figure, a bar per
run (its node count below it), and the goal as a dashed line.

    bench/scale/chart.py bench/scale/results/scale-*.json > docs/performance-scale.svg

Plain SVG written by hand: no plotting library to install."""
import json
import sys
from xml.sax.saxutils import escape

# (title, unit, how to read the figure from a run, goal or None)
PANELS = [
    ("Start-up: launch to every node answering", "s", lambda r: r["startup"]["seconds"], 30),
    ("Private memory per node (median)", "kB", lambda r: r["memory"]["private_kb"]["median"], 500),
    ("Idle CPU per node (mean)", "% of a core", lambda r: r["idle_cpu_percent_of_a_core_per_node"]["mean"], 0.01),
    ("Direct texts acknowledged", "% of sent",
     lambda r: 100.0 * r["texts"]["delivered"] / max(1, r["texts"]["sent"]), None),
    ("Stations seen sending a flood advert", "% of nodes",
     lambda r: 100.0 * r["adverts"]["stations_that_transmitted"] / r["nodes"], None),
    ("Hub transmissions during traffic", "tx/s", lambda r: r["hub"]["tx_per_s_during_traffic"], None),
]

PANEL_W, PANEL_H, COLS = 300, 200, 3
PLOT_X, PLOT_Y, PLOT_W, PLOT_H = 50, 40, 230, 120


def fmt(v):
    if v == 0:
        return "0"
    if abs(v) >= 100:
        return f"{v:.0f}"
    if abs(v) >= 1:
        return f"{v:.1f}"
    return f"{v:.4f}".rstrip("0")


def panel(x0, y0, title, unit, values, goal):
    out = [f'<g transform="translate({x0},{y0})">',
           f'<text x="{PANEL_W / 2}" y="18" text-anchor="middle" font-weight="bold">{escape(title)}</text>',
           f'<text x="{PLOT_X}" y="{PLOT_Y - 8}" font-size="10">{escape(unit)}</text>']
    top = max([v for _, v in values] + ([goal * 1.2] if goal else []) + [1e-9]) * 1.1
    def y(v):
        return PLOT_Y + PLOT_H - PLOT_H * v / top
    out.append(f'<line x1="{PLOT_X}" y1="{PLOT_Y + PLOT_H}" x2="{PLOT_X + PLOT_W}" y2="{PLOT_Y + PLOT_H}" stroke="#444"/>')
    out.append(f'<line x1="{PLOT_X}" y1="{PLOT_Y}" x2="{PLOT_X}" y2="{PLOT_Y + PLOT_H}" stroke="#444"/>')
    slot = PLOT_W / max(1, len(values))
    for i, (label, v) in enumerate(values):
        bx = PLOT_X + i * slot + slot * 0.2
        bw = slot * 0.6
        over = goal is not None and v > goal
        colour = "#c0504d" if over else "#4f81bd"
        out.append(f'<rect x="{bx:.1f}" y="{y(v):.1f}" width="{bw:.1f}" height="{PLOT_Y + PLOT_H - y(v):.1f}" fill="{colour}"/>')
        out.append(f'<text x="{bx + bw / 2:.1f}" y="{y(v) - 4:.1f}" text-anchor="middle" font-size="11">{fmt(v)}</text>')
        out.append(f'<text x="{bx + bw / 2:.1f}" y="{PLOT_Y + PLOT_H + 14}" text-anchor="middle" font-size="11">{escape(label)}</text>')
    if goal is not None:
        out.append(f'<line x1="{PLOT_X}" y1="{y(goal):.1f}" x2="{PLOT_X + PLOT_W}" y2="{y(goal):.1f}" '
                   'stroke="#2a2" stroke-dasharray="5,3"/>')
        out.append(f'<text x="{PLOT_X + PLOT_W}" y="{y(goal) - 3:.1f}" text-anchor="end" font-size="10" fill="#2a2">'
                   f'goal {fmt(goal)}</text>')
    out.append(f'<text x="{PLOT_X + PLOT_W / 2}" y="{PLOT_Y + PLOT_H + 30}" text-anchor="middle" font-size="10">nodes</text>')
    out.append("</g>")
    return out


def main(paths):
    if not paths:
        print("usage: chart.py RESULT.json ... > chart.svg", file=sys.stderr)
        return 2
    runs = []
    for p in paths:
        try:
            with open(p) as f:
                r = json.load(f)
            if "startup" not in r:
                continue  # a --startups file holds no traffic figures
            runs.append(r)
        except (OSError, ValueError) as e:
            print(f"chart.py: {p}: {e}", file=sys.stderr)
            return 1
    runs.sort(key=lambda r: r["nodes"])
    rows = (len(PANELS) + COLS - 1) // COLS
    w, h = PANEL_W * COLS, PANEL_H * rows + 30
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{w}" height="{h}" viewBox="0 0 {w} {h}" '
           'font-family="sans-serif" font-size="12">',
           f'<rect width="{w}" height="{h}" fill="white"/>']
    for i, (title, unit, get, goal) in enumerate(PANELS):
        values = []
        for r in runs:
            try:
                values.append((f"{r['nodes']:,}", float(get(r))))
            except (KeyError, TypeError, ZeroDivisionError):
                pass
        out += panel((i % COLS) * PANEL_W, (i // COLS) * PANEL_H, title, unit, values, goal)
    out.append(f'<text x="10" y="{h - 10}" font-size="10">bench/scale on {escape(runs[0]["machine"]["cpu"]) if runs else ""}'
               f', {runs[0]["machine"]["cores"] if runs else ""} cores; red: above the goal (dashed)</text>')
    out.append("</svg>")
    print("\n".join(out))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
