#!/usr/bin/env python3
"""Draws the benchmark's ratios as an SVG chart from the results measure.py writes (--json).

One block per scenario that has ratios, in the order of KNOWN_ORDER and then by name, so that a
scenario added to measure.py shows up without a change here. Each command is a bar at the median
of its per-round ratios to its baseline, with a whisker from the smallest to the largest ratio;
the line at 1 is the baseline itself. All blocks share one scale.

Usage: chart.py RESULTS.json OUT.svg
"""
import json
import math
import sys
from xml.sax.saxutils import escape

KNOWN_ORDER = ["warm-large", "warm-small", "cold-small", "sshfs", "progress", "threads-local"]
WIDTH = 860
LABEL_W = 330
PLOT_X = LABEL_W + 10
PLOT_W = WIDTH - PLOT_X - 70
ROW_H = 20
HEAD_H = 38
OURS = "#2b6cb0"
OTHERS = "#a0aec0"


def ordered(scenarios):
    keys = [k for k in KNOWN_ORDER if k in scenarios]
    keys += sorted(k for k in scenarios if k not in KNOWN_ORDER)
    return [(k, scenarios[k]) for k in keys if any("ratio_median" in c for c in scenarios[k].get("commands", []))]


def text(x, y, content, size=12, anchor="start", weight="normal", fill="#1a202c"):
    return ('<text x="%.1f" y="%.1f" font-size="%d" text-anchor="%s" font-weight="%s" fill="%s">%s</text>'
            % (x, y, size, anchor, weight, fill, escape(content)))


def draw(blocks):
    top = max(max(c["ratio_max"] for c in s["commands"] if "ratio_max" in c) for _, s in blocks)
    limit = max(1.5, math.ceil(top * 2) / 2)
    scale = PLOT_W / limit
    rows = sum(sum(1 for c in s["commands"] if "ratio_median" in c) for _, s in blocks)
    height = 40 + len(blocks) * HEAD_H + rows * ROW_H + 30
    out = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" viewBox="0 0 %d %d" '
           'font-family="DejaVu Sans, Verdana, sans-serif">' % (WIDTH, height, WIDTH, height),
           '<rect width="100%" height="100%" fill="white"/>',
           text(10, 22, "Wall time as a ratio to each scenario's baseline (median of alternating rounds; "
                "whisker: smallest to largest)", 13, weight="bold")]
    y = 40
    grid_top = y
    for key, s in blocks:
        commands = [c for c in s["commands"] if "ratio_median" in c]
        baselines = list(dict.fromkeys(c["baseline"] for c in commands))
        out.append(text(10, y + 18, s["title"], 12, weight="bold"))
        out.append(text(10, y + 33, "%s; ratio to %s; %d rounds, %d cores, load %s to %s"
                        % (s["date"][:10], " / ".join(baselines), s["rounds"], s["cores"],
                           s["load_before"].split()[0], s["load_after"].split()[0]), 11, fill="#4a5568"))
        y += HEAD_H
        for c in commands:
            colour = OURS if c["name"].startswith("mordavine") else OTHERS
            mid = y + ROW_H / 2
            out.append(text(LABEL_W, mid + 4, c["name"], 11, anchor="end"))
            out.append('<rect x="%.1f" y="%.1f" width="%.1f" height="%.1f" fill="%s"/>'
                       % (PLOT_X, y + 4, c["ratio_median"] * scale, ROW_H - 8, colour))
            out.append('<line x1="%.1f" y1="%.1f" x2="%.1f" y2="%.1f" stroke="#1a202c" stroke-width="1.2"/>'
                       % (PLOT_X + c["ratio_min"] * scale, mid, PLOT_X + c["ratio_max"] * scale, mid))
            for end in ("ratio_min", "ratio_max"):
                x = PLOT_X + c[end] * scale
                out.append('<line x1="%.1f" y1="%.1f" x2="%.1f" y2="%.1f" stroke="#1a202c" stroke-width="1.2"/>'
                           % (x, mid - 4, x, mid + 4))
            out.append(text(PLOT_X + c["ratio_max"] * scale + 6, mid + 4, "%.2f" % c["ratio_median"], 11))
            y += ROW_H
    # The scale, with the line at 1 (the baseline) stronger than the others.
    steps = int(round(limit / 0.5))
    for i in range(steps + 1):
        value = i * 0.5
        x = PLOT_X + value * scale
        stroke = "#e53e3e" if value == 1.0 else "#e2e8f0"
        out.insert(2, '<line x1="%.1f" y1="%d" x2="%.1f" y2="%d" stroke="%s" stroke-width="1"/>'
                   % (x, grid_top, x, y, stroke))
        out.append(text(x, y + 16, ("%.1f" % value).rstrip("0").rstrip("."), 11, anchor="middle"))
    out.append("</svg>")
    return "\n".join(out) + "\n"


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    with open(sys.argv[1]) as f:
        scenarios = json.load(f).get("scenarios", {})
    blocks = ordered(scenarios)
    if not blocks:
        sys.exit("chart: no scenario with ratios in %s" % sys.argv[1])
    with open(sys.argv[2], "w") as f:
        f.write(draw(blocks))
    print("chart written to %s" % sys.argv[2])


if __name__ == "__main__":
    main()
