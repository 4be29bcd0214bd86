"""Draws the downloads of one benchmark run as a plain SVG: per body and client, speed, CPU per GiB
and peak RSS as ratios to curl's (curl = 1.0), with the CPU floor and clipfetch's targets marked,
and under the plots the report's list of targets, met or missed. The figures and the targets are the
ones report.py computes for its text; this only lays them out."""
import math
from datetime import datetime
from xml.sax.saxutils import escape

FONT = "DejaVu Sans, Verdana, Arial, Helvetica, sans-serif"
COLOURS = {"clipfetch": "#1f66b0", "clipfetch-before": "#8db9e3", "wget": "#e08a1e"}
OTHER = "#8c8c8c"  # a client with no colour of its own
FLOOR = "#c62828"
TARGET = "#7b2fa8"
MET, MISSED = "#2e7d32", "#b3261e"
BAND = "#f2f5f9"  # behind every other body, to tell the rows apart
# (title, axis label, figure): each figure is a ratio to curl's in the same scenario.
PANELS = [
    ("Speed  (higher is faster)", "x curl: throughput; 4 KiB: curl's wall time / wall time", "speed"),
    ("CPU per GiB  (lower is cheaper)", "x curl's user+sys CPU per GiB of decoded output", "cpu_x"),
    ("Peak RSS  (lower is smaller)", "x curl's peak resident set (wait4)", "rss_x"),
]
LABEL_W, PANEL_W, GAP, MARGIN = 290, 290, 36, 20
BAR, STEP, PAD = 16, 20, 36  # bar height, bar pitch, space above each body's bars (two lines of marks)
LEGEND_TOP, LEGEND_STEP = 84, 18
LIST_STEP = 17  # the pitch of the targets' list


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


def width_of(s, size):
    """About how wide s is in DejaVu Sans at size: enough to keep labels apart and inside the canvas."""
    return 0.62 * size * len(s)


def fit(s, chars):
    """s, or its end after an ellipsis when longer than chars: a path keeps its most telling part."""
    return s if len(s) <= chars else "\u2026" + s[len(s) - chars + 1:]


def shown(s):
    """The report's ASCII comparisons as the signs a reader expects."""
    return s.replace(">=", "\u2265").replace("<=", "\u2264")


def version(limits, prefix, words):
    """The first words of the tool's version in limits.tsv's versions, or the prefix alone."""
    found = [v for v in limits.get("versions", "").split("; ") if v.startswith(prefix)]
    return " ".join(found[0].split()[:words]) if found else prefix.strip()


def text(x, y, s, size=12, anchor="start", fill="#222", weight="normal"):
    return (f'<text x="{x:.1f}" y="{y:.1f}" font-size="{size}" text-anchor="{anchor}" fill="{fill}" '
            f'font-weight="{weight}">{escape(s)}</text>')


def named(x, y, name, rest, size=12, fill="#222"):
    """A line of text whose first words are bold: a name and what it means."""
    return (f'<text x="{x:.1f}" y="{y:.1f}" font-size="{size}" fill="{fill}"><tspan font-weight="bold">'
            f'{escape(name)}</tspan>{escape(rest)}</text>')


def line(x1, y1, x2, y2, stroke, width=1, dash=""):
    dash = f' stroke-dasharray="{dash}"' if dash else ""
    return (f'<line x1="{x1:.1f}" y1="{y1:.1f}" x2="{x2:.1f}" y2="{y2:.1f}" stroke="{stroke}" '
            f'stroke-width="{width}"{dash}/>')


def target_mark(x, top, end):
    """The target's line down a body's bars, a small downward triangle on its top."""
    return (line(x, top, x, end, TARGET, 2.5) +
            f'<polygon points="{x - 5:.1f},{top - 5:.1f} {x + 5:.1f},{top - 5:.1f} {x:.1f},{top + 1:.1f}" '
            f'fill="{TARGET}"/>')


def clients_legend(legend, limits):
    """Per client shown, the lines that name it and say what it is: (colour or None, bold name, rest)."""
    before = limits.get("clipfetch_before")
    about = {
        "clipfetch": [": the build measured, " + fit(limits.get("clipfetch", "?"), 56)],
        "clipfetch-before": [": an older clipfetch build, measured beside it (CLIPFETCH_BEFORE)",
                             "which build: " + (fit(before, 62) if before else "not recorded by this run")],
        "wget": [f": {version(limits, 'GNU Wget ', 3)}, HTTP/1.1 only"],
    }
    rows = []
    for c in legend:
        first, *more = about.get(c, [": another client"])
        rows.append((COLOURS.get(c, OTHER), c, first))
        rows.extend((None, "", m) for m in more)
    return rows


def lines_legend(limits):
    """The marks that are lines, their look and what they mean."""
    return [
        (lambda x, y: line(x, y, x + 26, y, "#222", 2), "curl = 1.0",
         f": {version(limits, 'curl ', 2)} (curl -sS --compressed), the base of every ratio"),
        (lambda x, y: line(x, y, x + 26, y, FLOOR, 2, "5,3"), "CPU floor",
         ": decrypt + receive + write (gzip: + inflate), measured in the run"),
        (lambda x, y: line(x, y, x + 26, y, TARGET, 2.5) +
         f'<polygon points="{x + 8},{y - 5} {x + 18},{y - 5} {x + 13},{y + 1}" fill="{TARGET}"/>',
         "target", ": clipfetch's, from the report's list below; met or missed in this run"),
    ]


def svg(figures, sizes, limits, stamp, targets):
    """figures: report.py's download_figures, {(scenario, client): figures}; targets: report.py's
    targets, in the report's order. Returns the SVG text."""
    scenarios = list(dict.fromkeys(s for s, _ in figures))
    clients = {s: [c for t, c in figures if t == s and c != "curl"] for s in scenarios}
    legend = list(dict.fromkeys(c for s in scenarios for c in clients[s]))
    marks_of = {(t.mark[0], t.mark[1]): t for t in targets if t.mark}
    width = MARGIN * 2 + LABEL_W + 3 * PANEL_W + 2 * GAP
    legend_rows = [clients_legend(legend, limits), lines_legend(limits)]
    top = LEGEND_TOP + LEGEND_STEP * max(len(r) for r in legend_rows) + 40  # the plots, below the panel titles
    groups, y = [], top  # per body: its top, where its bars start, its bottom
    for s in scenarios:
        groups.append((y, y + PAD, y + PAD + STEP * len(clients[s])))
        y = groups[-1][2] + 6
    bottom = y
    list_top = bottom + 70
    per_column = math.ceil(len(targets) / 2)
    height = list_top + 16 + LIST_STEP * per_column + 8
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

    # The legend: on the left the clients, their colours and what each one is; on the right the lines.
    for i, (colour, c, about) in enumerate(legend_rows[0]):
        y = LEGEND_TOP + i * LEGEND_STEP
        if colour:
            o(f'<rect x="{MARGIN}" y="{y}" width="14" height="14" fill="{colour}"/>')
        o(named(MARGIN + 20, y + 12, c, about, fill="#222" if colour else "#555"))
    x = MARGIN + LABEL_W + PANEL_W + GAP
    for i, (draw, name, about) in enumerate(legend_rows[1]):
        y = LEGEND_TOP + i * LEGEND_STEP
        o(draw(x, y + 7))
        o(named(x + 32, y + 12, name, about))

    for i, s in enumerate(scenarios):  # bands behind the bodies, their names on the left
        row_top, _, end = groups[i]
        if i % 2 == 0:
            o(f'<rect x="{MARGIN - 8}" y="{row_top}" width="{width - 2 * MARGIN + 16}" height="{end - row_top}" '
              f'fill="{BAND}"/>')
        first, second = labels(s, sizes[s], figures[(s, "curl")])
        o(text(MARGIN, (row_top + end) / 2 - 2, first, 13, weight="bold"))
        o(text(MARGIN, (row_top + end) / 2 + 14, second, 11, fill="#555"))

    for p, (title, axis, name) in enumerate(PANELS):
        x0 = MARGIN + LABEL_W + p * (PANEL_W + GAP)
        values = [getattr(f, name) for f in figures.values() if getattr(f, name) is not None]
        if name == "cpu_x":
            values += [f.floor_x_curl for f in figures.values() if f.floor_x_curl is not None]
        values += [t.mark[2] for t in marks_of.values() if t.mark[1] == name]
        vmax = max(values + [1.0]) * 1.05
        scale = (PANEL_W - 48) / vmax  # room for the value written after the longest bar
        step = tick_step(vmax)
        o(text(x0, top - 14, title, 14, weight="bold"))
        k = 0
        while k * step <= vmax:
            tx = x0 + k * step * scale
            o(line(tx, top, tx, bottom, "#d5d9de"))
            o(text(tx, bottom + 16, f"{k * step:g}", 11, "middle", "#555"))
            k += 1
        o(line(x0, bottom, x0 + PANEL_W - 20, bottom, "#888"))
        o(text(x0 + (PANEL_W - 20) / 2, bottom + 36, axis, 11, "middle", "#333"))
        marks = []  # the values and the marks' labels, written last, over the lines
        for i, s in enumerate(scenarios):
            _, bars, end = groups[i]
            band = BAND if i % 2 == 0 else "#ffffff"
            if name == "cpu_x" and figures[(s, "curl")].cpu is None:
                marks.append(text(x0 + 6, (bars + end) / 2 + 4, "not per GiB: start-up dominates 4 KiB", 11,
                                  fill="#777"))
                continue
            t = marks_of.get((s, name))
            tx = x0 + t.mark[2] * scale if t else None
            for j, c in enumerate(clients[s]):
                v = getattr(figures[(s, c)], name)
                by = bars + j * STEP
                o(f'<rect x="{x0}" y="{by}" width="{v * scale:.1f}" height="{BAR}" fill="{COLOURS.get(c, OTHER)}">'
                  f'<title>{escape(c)}: {v:.2f}x curl</title></rect>')
                label = f"{v:.2f}x"
                lx = x0 + v * scale + 4
                if tx is not None and lx - 4 < tx < lx + 7 * len(label):
                    lx = tx + 5  # past the target's line rather than over it
                marks.append(f'<rect x="{lx - 2:.1f}" y="{by + 1}" width="{7 * len(label)}" '
                             f'height="{BAR - 2}" fill="{band}"/>')  # hides the grid and curl's line
                marks.append(text(lx, by + BAR - 3, label, 11))
            floor = figures[(s, "curl")].floor_x_curl
            if name == "cpu_x" and floor is not None:
                fx = x0 + floor * scale
                o(line(fx, bars - 4, fx, end, FLOOR, 2, "5,3"))
                label = f"floor {floor:.2f}x"
                half = width_of(label, 10) / 2
                lx = fx
                if tx is not None and abs(tx - fx) < half + 7:  # beside the target's line, not across it
                    # on the floor's side of it; to the left that may reach into the gap between panels,
                    # which is empty at this height
                    lx = max(tx - 7 - half, x0 - GAP + 4 + half) if fx < tx else tx + 7 + half
                marks.append(text(lx, bars - 7, label, 10, "middle", FLOOR))
            if t:  # the target on the upper line of marks, the floor's on the lower one
                o(target_mark(tx, bars - 15, end))
                label = shown(t.mark[3]) + (": met" if t.ok else ": missed")
                half = width_of(label, 11) / 2
                lx = min(max(tx, x0 + half), x0 + PANEL_W - half)  # inside the panel
                marks.append(f'<rect x="{lx - half:.1f}" y="{bars - 32}" width="{2 * half:.1f}" height="12" '
                             f'fill="{band}"/>')  # hides curl's line and the grid behind the label
                marks.append(text(lx, bars - 22, label, 11, "middle", TARGET if t.ok else MISSED, "bold"))
        o(line(x0 + scale, top, x0 + scale, bottom, "#222", 2))  # curl
        out.extend(marks)

    # The report's targets, every one with this run's figure, in two columns.
    met = sum(t.ok for t in targets)
    o(text(MARGIN, list_top, f"Targets, from this run's medians (report.txt's list): met {met} of {len(targets)}"
                             + (f"; missed {len(targets) - met}" if met < len(targets) else "")
                             + ("  (quick mode: smaller bodies, not the real targets)"
                                if limits.get("mode") == "quick" else ""), 13, weight="bold"))
    column_w = (width - 2 * MARGIN) / 2
    text_w = max(width_of(shown(t.text), 11) for t in targets)
    for i, t in enumerate(targets):
        x = MARGIN + (i // per_column) * column_w
        y = list_top + 20 + (i % per_column) * LIST_STEP
        o(text(x, y, "met" if t.ok else "MISSED", 11, fill=MET if t.ok else MISSED, weight="bold"))
        o(text(x + 56, y, shown(t.text), 11, fill="#222" if t.ok else MISSED))
        o(text(x + 56 + text_w + 8, y, t.shown, 11, fill="#555"))
    o("</svg>")
    return "\n".join(out) + "\n"
