"""Draws the downloads of one benchmark run as a plain SVG: per body and client, speed, CPU per GiB
and peak RSS as ratios to curl's (curl = 1.0), with the CPU floor marked. The figures are the ones
report.py computes for its tables; this only lays them out."""
from datetime import datetime
from xml.sax.saxutils import escape

FONT = "DejaVu Sans, Verdana, Arial, Helvetica, sans-serif"
COLOURS = {"clipfetch": "#1f66b0", "clipfetch-before": "#8db9e3", "wget": "#e08a1e"}
OTHER = "#8c8c8c"  # a client with no colour of its own
FLOOR = "#c62828"
BAND = "#f2f5f9"  # behind every other body, to tell the rows apart
# (title, axis label, figure): each figure is a ratio to curl's in the same scenario.
PANELS = [
    ("Speed  (higher is faster)", "x curl: throughput; 4 KiB: curl's wall time / wall time", "speed"),
    ("CPU per GiB  (lower is cheaper)", "x curl's user+sys CPU per GiB of decoded output", "cpu_x"),
    ("Peak RSS  (lower is smaller)", "x curl's peak resident set (wait4)", "rss_x"),
]
LABEL_W, PANEL_W, GAP, MARGIN = 290, 290, 36, 20
BAR, STEP, PAD = 16, 20, 24  # bar height, bar pitch, space above each body's bars
TOP = 150  # where the plots start, below the title, the legend and the panel titles


def size_text(n):
    for unit, shift in (("GiB", 30), ("MiB", 20), ("KiB", 10)):
        if n >= 1 << shift:
            return f"{n >> shift} {unit}"
    return f"{n} B"


def labels(scenario, size, curl):
    """Two lines naming a body: what and how it travels; curl's own figures, the base of the ratios."""
    kind, _, proto = scenario.partition("-")
    proto = {"h1": "HTTP/1.1", "h2": "HTTP/2"}.get(proto, proto)
    what = {"big": " identity", "gzip": " gzip text", "small": ""}.get(kind, " " + kind)
    first = f"{size_text(size)}{what}, {proto}" + (", full trust store" if kind == "small" else "")
    if curl.cpu is None:
        return first, f"curl: {curl.wall * 1000:.1f} ms, {curl.rss:.1f} MiB"
    return first, f"curl: {curl.mib_s:.0f} MiB/s, {curl.cpu * 1000:.0f} ms/GiB, {curl.rss:.1f} MiB"


def tick_step(top):
    """A round tick spacing giving at most about six ticks up to top."""
    for step in (0.1, 0.2, 0.25, 0.5, 1, 2, 2.5, 5, 10):
        if top / step <= 6:
            return step
    return 20


def text(x, y, s, size=12, anchor="start", fill="#222", weight="normal"):
    return (f'<text x="{x:.1f}" y="{y:.1f}" font-size="{size}" text-anchor="{anchor}" fill="{fill}" '
            f'font-weight="{weight}">{escape(s)}</text>')


def line(x1, y1, x2, y2, stroke, width=1, dash=""):
    dash = f' stroke-dasharray="{dash}"' if dash else ""
    return (f'<line x1="{x1:.1f}" y1="{y1:.1f}" x2="{x2:.1f}" y2="{y2:.1f}" stroke="{stroke}" '
            f'stroke-width="{width}"{dash}/>')


def svg(figures, sizes, limits, stamp):
    """figures: report.py's download_figures, {(scenario, client): figures}; returns the SVG text."""
    scenarios = list(dict.fromkeys(s for s, _ in figures))
    clients = {s: [c for t, c in figures if t == s and c != "curl"] for s in scenarios}
    legend = list(dict.fromkeys(c for s in scenarios for c in clients[s]))
    groups, y = [], TOP  # per body: its top, where its bars start, its bottom
    for s in scenarios:
        groups.append((y, y + PAD, y + PAD + STEP * len(clients[s])))
        y = groups[-1][2] + 6
    bottom = y
    width = MARGIN * 2 + LABEL_W + 3 * PANEL_W + 2 * GAP
    height = bottom + 62
    try:
        when = datetime.strptime(stamp, "%Y%m%d-%H%M%S").strftime("%Y-%m-%d %H:%M:%S")
    except ValueError:
        when = stamp
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
           f'viewBox="0 0 {width} {height}" font-family="{FONT}">',
           f'<rect width="{width}" height="{height}" fill="#ffffff"/>']
    o = out.append
    o(text(MARGIN, 30, f"clipfetch downloads as ratios to curl: run {when} ({limits.get('mode')} mode)", 18,
           weight="bold"))
    o(text(MARGIN, 50, f"{limits.get('cpu')}, {limits.get('cores')} cores. Medians of the timed runs, the "
                       "figures of report.txt; curl = 1.0 on every axis.", 12, fill="#555"))
    busy = max(int(limits.get(k, "0%").split("%")[0]) for k in ("load_start", "load_end"))
    o(text(MARGIN, 68, f"Other load: before the run {limits.get('load_start')}; after it {limits.get('load_end')}"
                       + ("  (a busy machine: noisy figures)" if busy > 10 else ""), 12,
           fill=FLOOR if busy > 10 else "#555"))

    # The legend: the clients' colours, curl's reference line, the floor's marker.
    x = MARGIN
    for c in legend:
        o(f'<rect x="{x}" y="84" width="14" height="14" fill="{COLOURS.get(c, OTHER)}"/>')
        o(text(x + 20, 96, c))
        x += 34 + 7.5 * len(c)
    o(line(x, 91, x + 26, 91, "#222", 2))
    o(text(x + 32, 96, "curl = 1.0"))
    x += 120
    o(line(x, 91, x + 26, 91, FLOOR, 2, "5,3"))
    o(text(x + 32, 96, "CPU floor: decrypt + receive + write (gzip: + inflate), measured in the run"))

    for i, s in enumerate(scenarios):  # bands behind the bodies, their names on the left
        top, _, end = groups[i]
        if i % 2 == 0:
            o(f'<rect x="{MARGIN - 8}" y="{top}" width="{width - 2 * MARGIN + 16}" height="{end - top}" '
              f'fill="{BAND}"/>')
        first, second = labels(s, sizes[s], figures[(s, "curl")])
        o(text(MARGIN, (top + end) / 2 - 2, first, 13, weight="bold"))
        o(text(MARGIN, (top + end) / 2 + 14, second, 11, fill="#555"))

    for p, (title, axis, name) in enumerate(PANELS):
        x0 = MARGIN + LABEL_W + p * (PANEL_W + GAP)
        values = [getattr(f, name) for f in figures.values() if getattr(f, name) is not None]
        if name == "cpu_x":
            values += [f.floor_x_curl for f in figures.values() if f.floor_x_curl is not None]
        vmax = max(values + [1.0]) * 1.05
        scale = (PANEL_W - 48) / vmax  # room for the value written after the longest bar
        step = tick_step(vmax)
        o(text(x0, TOP - 14, title, 14, weight="bold"))
        k = 0
        while k * step <= vmax:
            tx = x0 + k * step * scale
            o(line(tx, TOP, tx, bottom, "#d5d9de"))
            o(text(tx, bottom + 16, f"{k * step:g}", 11, "middle", "#555"))
            k += 1
        o(line(x0, bottom, x0 + PANEL_W - 20, bottom, "#888"))
        o(text(x0 + (PANEL_W - 20) / 2, bottom + 36, axis, 11, "middle", "#333"))
        marks = []  # the values and the floor's name, written last, over the lines
        for i, s in enumerate(scenarios):
            _, bars, end = groups[i]
            band = BAND if i % 2 == 0 else "#ffffff"
            if name == "cpu_x" and figures[(s, "curl")].cpu is None:
                marks.append(text(x0 + 6, (bars + end) / 2 + 4, "not per GiB: start-up dominates 4 KiB", 11,
                                  fill="#777"))
                continue
            for j, c in enumerate(clients[s]):
                v = getattr(figures[(s, c)], name)
                by = bars + j * STEP
                o(f'<rect x="{x0}" y="{by}" width="{v * scale:.1f}" height="{BAR}" fill="{COLOURS.get(c, OTHER)}">'
                  f'<title>{escape(c)}: {v:.2f}x curl</title></rect>')
                label = f"{v:.2f}x"
                marks.append(f'<rect x="{x0 + v * scale + 2:.1f}" y="{by + 1}" width="{7 * len(label)}" '
                             f'height="{BAR - 2}" fill="{band}"/>')  # hides the lines behind the value
                marks.append(text(x0 + v * scale + 4, by + BAR - 3, label, 11))
            floor = figures[(s, "curl")].floor_x_curl
            if name == "cpu_x" and floor is not None:
                fx = x0 + floor * scale
                o(line(fx, bars - 4, fx, end, FLOOR, 2, "5,3"))
                marks.append(text(fx, bars - 7, f"floor {floor:.2f}x", 10, "middle", FLOOR))
        o(line(x0 + scale, TOP, x0 + scale, bottom, "#222", 2))  # curl
        out.extend(marks)
    o("</svg>")
    return "\n".join(out) + "\n"
