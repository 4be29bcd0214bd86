"""Turns the raw results of bench/run.sh into the report: tables and targets, printed; and, given
a path, a chart of the downloads' ratios to curl written there as SVG.

Usage: python3 bench/report.py RESULTS_DIR [CHART.svg]
"""
import collections
import json
import statistics
import sys
import types
from pathlib import Path

import chart

MIB = 1 << 20
GIB = 1 << 30
SERVER_BOUND = 90  # server's share of its core, in percent, from which the server set the pace

# The targets, each met or missed by the medians of one run. Those that bound a ratio of clipfetch's
# to curl's are drawn on the chart too, from these same values.
SPEED_MIN = {"big": 1.5, "gzip": 2.0}  # throughput / curl's: the 1 GiB identity bodies, the gzip body
CPU_MAX = {"big": 0.85, "gzip": 0.45}  # CPU per GiB / curl's, the same bodies
RSS_MAX = 0.7  # peak RSS / curl's, every body
SMALL_WALL_MAX = 0.45  # wall time / curl's, the 4 KiB body
H2_CPU_MAX = 1.10  # CPU per GiB over HTTP/2 / over HTTP/1.1, the 1 GiB identity body
FLOOR_MAX = 1.05  # CPU per GiB over HTTP/1.1 / the CPU floor
KINDLER_DYN_MAX = 1.05  # kindler's launch wall time / the dynamic C launcher's
KINDLER_STATIC_MAX = 1.0  # the same / the static C launcher's (a stretch)

# ok: met; text: the target; shown: this run's figure. mark: for a target on a ratio the chart plots,
# where it draws the target: (scenario, figure's name, value on that axis, label); else None.
Target = collections.namedtuple("Target", "ok text shown mark")


def read_tsv(path):
    if not path.exists():
        return []
    return [line.rstrip("\n").split("\t") for line in path.read_text().splitlines() if line.strip()]


def size_text(n):
    return f"{n // (1 << 30)} GiB" if n >= 1 << 30 else f"{n // MIB} MiB" if n >= MIB else f"{n // 1024} KiB"


class Runs:
    """Timed runs of one client in one scenario: wall seconds, peak RSS in MiB, the client's CPU
    seconds (user, system) and the server's CPU seconds over the same run."""

    def __init__(self):
        self.walls, self.rss, self.users, self.systems, self.servers = [], [], [], [], []

    @property
    def cpus(self):
        return [u + s for u, s in zip(self.users, self.systems)]

    @property
    def server_shares(self):
        """The server's CPU over each run as a percent of one core."""
        return [100 * s / w for s, w in zip(self.servers, self.walls)]

    @property
    def client_shares(self):
        return [100 * c / w for c, w in zip(self.cpus, self.walls)]

    @property
    def wall(self):
        return statistics.median(self.walls)

    @property
    def wall_min(self):
        return min(self.walls)

    @property
    def rss_median(self):
        return statistics.median(self.rss)


def load_runs(rows):
    """rows: [..., label, round, wall_ns, maxrss_kib, status, user_ns, sys_ns, server_ns] (timeit's
    lines, maybe with the scenario before them); warm-up rounds (< 0) are dropped."""
    runs = collections.OrderedDict()
    for *key, rnd, wall, rss, status, user, system, server in rows:
        if int(rnd) < 0:
            continue
        if int(status) != 0:
            raise SystemExit(f"a timed run failed: {key} round {rnd} status {status}")
        r = runs.setdefault(tuple(key), Runs())
        r.walls.append(int(wall) / 1e9)
        r.rss.append(int(rss) / 1024)
        r.users.append(int(user) / 1e9)
        r.systems.append(int(system) / 1e9)
        r.servers.append(int(server) / 1e9)
    return runs


def load_floor(rows):
    """rows: [part, bytes, user_ns, sys_ns, wall_ns] from cpu_floor; per part, the CPU seconds per
    GiB of each round."""
    parts = collections.OrderedDict()
    for part, moved, user, system, _ in rows:
        parts.setdefault(part, []).append((int(user) + int(system)) / 1e9 * GIB / int(moved))
    return parts


def cpu_floor(rows, limits, sizes):
    """The CPU floor from cpu_floor's rows: what decrypting, receiving and writing cost on their own,
    in CPU seconds per GiB, each part's median and min; the sums for an identity body, and for the
    gzip body, which crosses the wire and is decrypted at its coded size and is inflated on top;
    and per scenario with a big body, the median floor of its body. None when nothing was measured."""
    parts = load_floor(rows)
    if not parts:
        return None
    f = types.SimpleNamespace(rounds=len(parts["decrypt"]))
    f.med = {k: statistics.median(v) for k, v in parts.items()}
    f.low = {k: min(v) for k, v in parts.items()}
    gzip_size = next((n for s, n in sizes.items() if s.startswith("gzip")), 0)
    f.wire = int(limits.get("text_gzip_bytes", 0)) / gzip_size if gzip_size else 0
    f.identity_med = f.med["decrypt"] + f.med["receive"] + f.med["write"]
    f.identity_min = f.low["decrypt"] + f.low["receive"] + f.low["write"]
    f.gzip_med = (f.med["decrypt"] + f.med["receive"]) * f.wire + f.med["inflate"] + f.med["write"]
    f.gzip_min = (f.low["decrypt"] + f.low["receive"]) * f.wire + f.low["inflate"] + f.low["write"]
    f.scenarios = {s: f.gzip_med if s.startswith("gzip") else f.identity_med for s in sizes if s != "small-h2"}
    return f


def download_figures(downloads, sizes, floor):
    """Per (scenario, client), the figures the tables, the targets and the chart show, from the
    medians (and minima) of the timed runs; each ratio is to curl's figure in the same scenario.
    CPU per GiB (seconds) is left out (None) for the 4 KiB body: there it would be start-up cost."""
    figures = collections.OrderedDict()
    for (scenario, client), r in downloads.items():
        curl = downloads[(scenario, "curl")]
        mib = sizes[scenario] / MIB
        f = types.SimpleNamespace(
            wall=r.wall, wall_min=r.wall_min, mib_s=mib / r.wall, mib_s_max=mib / r.wall_min,
            speed=curl.wall / r.wall, speed_min=curl.wall_min / r.wall_min,
            rss=r.rss_median, rss_x=r.rss_median / curl.rss_median, cpu=None, cpu_x=None, floor_x=None,
            floor_x_curl=None)
        if scenario != "small-h2":
            per_gib = GIB / sizes[scenario]
            cpu, cpu_min = statistics.median(r.cpus), min(r.cpus)
            f.cpu, f.cpu_min = cpu * per_gib, cpu_min * per_gib
            f.user = statistics.median(r.users) * per_gib
            f.system = statistics.median(r.systems) * per_gib
            f.cpu_x, f.cpu_x_min = cpu / statistics.median(curl.cpus), cpu_min / min(curl.cpus)
            f.client_share = statistics.median(r.client_shares)
            f.server_share = statistics.median(r.server_shares)
            if floor and scenario in floor.scenarios:
                f.floor_x = f.cpu / floor.scenarios[scenario]
                f.floor_x_curl = floor.scenarios[scenario] / (statistics.median(curl.cpus) * per_gib)
        figures[(scenario, client)] = f
    return figures


def ms(seconds):
    return f"{seconds * 1000:.0f}"


def table(header, rows):
    widths = [max(len(str(x)) for x in col) for col in zip(header, *rows)]
    fmt = lambda row: "  ".join(str(x).ljust(w) if i < 2 else str(x).rjust(w) for i, (x, w) in enumerate(zip(row, widths))).rstrip()
    return "\n".join([fmt(header), fmt(["-" * w for w in widths])] + [fmt(r) for r in rows])


def targets(figures, floor, launches, big):
    """Every target with this run's figure, as Targets in the report's order; big names the size of
    the identity bodies."""
    def d(scenario, client="clipfetch"):
        return figures.get((scenario, client))

    out = []

    def check(text, ok, shown, mark=None):
        out.append(Target(ok, text, shown, mark))

    def cpu_shown(ratio, s):
        return f"{ratio:.2f}x ({ms(d(s).cpu)} vs {ms(d(s, 'curl').cpu)} ms/GiB)"

    bound = SPEED_MIN["big"]
    for s, proto in (("big-h1", "HTTP/1.1"), ("big-h2", "HTTP/2")):
        ratio = d(s).speed
        check(f"clipfetch {big} {proto} throughput >= {bound:g}x curl", ratio >= bound, f"{ratio:.2f}x",
              (s, "speed", bound, f">= {bound:g}x"))
    bound = CPU_MAX["big"]
    for s, what in (("big-h1", "HTTP/1.1 identity"), ("big-h2", "HTTP/2 identity")):
        ratio = d(s).cpu_x
        check(f"clipfetch CPU per GiB <= {bound:g}x curl's ({what})", ratio <= bound, cpu_shown(ratio, s),
              (s, "cpu_x", bound, f"<= {bound:g}x"))
    for s, proto in (("gzip-h1", "HTTP/1.1"), ("gzip-h2", "HTTP/2")):
        if not d(s):
            continue
        bound = CPU_MAX["gzip"]
        ratio = d(s).cpu_x
        check(f"clipfetch CPU per GiB <= {bound:g}x curl's (gzip, {proto})", ratio <= bound, cpu_shown(ratio, s),
              (s, "cpu_x", bound, f"<= {bound:g}x"))
        bound = SPEED_MIN["gzip"]
        ratio = d(s).speed
        check(f"clipfetch gzip {proto} throughput >= {bound:.1f}x curl", ratio >= bound, f"{ratio:.2f}x",
              (s, "speed", bound, f">= {bound:.1f}x"))
    ratio = d("big-h2").cpu / d("big-h1").cpu
    check(f"clipfetch HTTP/2 CPU per GiB <= {H2_CPU_MAX:.2f}x its HTTP/1.1's", ratio <= H2_CPU_MAX,
          f"{ratio:.2f}x ({ms(d('big-h2').cpu)} vs {ms(d('big-h1').cpu)} ms/GiB)")
    if d("big-h1").floor_x is not None:
        ratio = d("big-h1").floor_x
        check(f"clipfetch HTTP/1.1 CPU per GiB <= {FLOOR_MAX:.2f}x the floor", ratio <= FLOOR_MAX,
              f"{ratio:.2f}x ({ms(d('big-h1').cpu)} vs {ms(floor.identity_med)} ms/GiB)")
    for s in dict.fromkeys(s for s, _ in figures):
        ratio = d(s).rss_x
        check(f"clipfetch peak RSS <= {RSS_MAX:g}x curl's ({s})", ratio <= RSS_MAX,
              f"{ratio:.2f}x ({d(s).rss:.1f} vs {d(s, 'curl').rss:.1f} MiB)",
              (s, "rss_x", RSS_MAX, f"<= {RSS_MAX:g}x"))
    # The chart plots speed, curl's wall time / clipfetch's, so there the bound is its inverse.
    ratio = d("small-h2").wall / d("small-h2", "curl").wall
    check(f"4 KiB wall time <= {SMALL_WALL_MAX:g}x curl's", ratio <= SMALL_WALL_MAX, f"{ratio:.2f}x",
          ("small-h2", "speed", 1 / SMALL_WALL_MAX,
           f">= {1 / SMALL_WALL_MAX:.2f}x, i.e. wall <= {SMALL_WALL_MAX:g}x curl's"))
    k = launches[("kindler",)].wall
    ratio = k / launches[("launcher-dyn",)].wall
    check(f"kindler wall <= {KINDLER_DYN_MAX:.2f}x dynamic C launcher", ratio <= KINDLER_DYN_MAX, f"{ratio:.2f}x")
    ratio = k / launches[("launcher-static",)].wall
    check("kindler wall <= static C launcher (stretch)", ratio <= KINDLER_STATIC_MAX, f"{ratio:.2f}x")
    return out


def main():
    results = Path(sys.argv[1])
    limits = dict(read_tsv(results / "limits.tsv"))
    sizes = {name: int(n) for name, n in read_tsv(results / "sizes.tsv")}
    downloads = load_runs(read_tsv(results / "downloads.tsv"))
    launches = load_runs(read_tsv(results / "kindler.tsv"))
    floor = cpu_floor(read_tsv(results / "floor.tsv"), limits, sizes)
    figures = download_figures(downloads, sizes, floor)
    out = []
    p = out.append

    quick = limits.get("mode") == "quick"
    big = size_text(sizes.get("big-h1", 0))
    reps = {s: len(r.walls) for (s, _), r in downloads.items()}
    p(f"clipfetch / kindler benchmarks ({limits.get('mode')} mode)")
    p(f"machine: {limits.get('cpu')}, {limits.get('cores')} cores, kernel {limits.get('kernel')}")
    p(f"tools: {limits.get('versions')}")
    p(f"clipfetch measured: {limits.get('clipfetch')}")
    if "clipfetch_before" in limits:
        p(f"clipfetch-before (CLIPFETCH_BEFORE): {limits['clipfetch_before']}")
    p(f"other load: before the run {limits.get('load_start')}; after it {limits.get('load_end')}")
    if any(int(limits.get(k, "0%").split("%")[0]) > 10 for k in ("load_start", "load_end")):
        p("WARNING: other processes were using the machine; these figures are noisy. Run again on an idle machine.")
    p(f"limits measured in this run: AES-128-GCM {limits.get('aes-128-gcm_mib_s')} MiB/s, "
      f"AES-256-GCM {limits.get('aes-256-gcm_mib_s')} MiB/s (openssl speed -evp, 16 KiB blocks, one core); "
      f"tmpfs write {limits.get('tmpfs_write_mib_s')} MiB/s (dd bs=1M, best of 3)")

    # What each client negotiated, from the server's log.
    seen = collections.OrderedDict()
    log = results / "access.log"
    for line in (log.read_text().splitlines() if log.exists() else []):
        fields = line.split(" ", 6)
        if len(fields) == 7:
            name, proto, cipher, http, status, _, agent = fields
            agent = agent.strip('"').split("/")[0] or "?"
            seen.setdefault(name, collections.Counter())[f"{proto} {cipher} {http} {status} ({agent})"] += 1
    p("negotiated (nginx log, all runs): " + "; ".join(
        f"{name}: " + ", ".join(f"{k} x{v}" for k, v in c.items()) for name, c in seen.items()))
    p("")

    p("Downloads: the built-in address from nginx on loopback, output on tmpfs, clients on their own core.")
    p("wall = start to exit; MiB/s = decoded body / wall; x curl = curl's wall / client's wall (higher is")
    p(f"faster), RSS = peak resident set (wait4). Timed runs per client: "
      + ", ".join(f"{s} {n}" for s, n in reps.items()) + "; each after an untimed, checked warm-up; interleaved.")
    titles = {"big-h1": f"{big} identity, HTTP/1.1", "big-h2": f"{big} identity, HTTP/2",
              **{f"gzip-{h}": f"{size_text(sizes.get(f'gzip-{h}', 0))} text gzip-coded "
                              f"({size_text(int(limits.get('text_gzip_bytes', 0)))} on the wire), {proto}"
                 for h, proto in (("h1", "HTTP/1.1"), ("h2", "HTTP/2"))},
              "small-h2": "4 KiB, HTTP/2, full system trust store"}
    rows = []
    for (scenario, client), f in figures.items():
        small = scenario == "small-h2"
        wall = (lambda s: f"{s * 1000:.1f} ms") if small else (lambda s: f"{s:.3f} s")
        rows.append([titles.get(scenario, scenario), client, wall(f.wall), wall(f.wall_min),
                     "-" if small else f"{f.mib_s:.0f}", "-" if small else f"{f.mib_s_max:.0f}",
                     f"{f.speed:.2f}x", f"{f.speed_min:.2f}x", f"{f.rss:.1f}", f"{f.rss_x:.2f}x"])
    p(table(["scenario", "client", "wall med", "wall min", "MiB/s med", "MiB/s max", "x curl med",
             "x curl min", "RSS MiB", "RSS/curl"], rows))
    p("")

    if floor:
        med, low = floor.med, floor.low
        p(f"CPU floor per GiB, measured in this run on the clients' core (bench/cpu_floor, user+sys of the "
          f"part alone, {floor.rounds} rounds):")
        rows = [
            ["decrypt", "AES-128-GCM, 16 KiB records, tag checked (EVP)", ms(med["decrypt"]), ms(low["decrypt"])],
            ["receive", "TCP on 127.0.0.1, recv into 64 KiB; the receiver's CPU", ms(med["receive"]), ms(low["receive"])],
            ["write", "to the output tmpfs, 128 KiB writes; the writer's CPU", ms(med["write"]), ms(low["write"])],
            ["floor", "identity body: decrypt + receive + write", ms(floor.identity_med), ms(floor.identity_min)],
            ["inflate", "ISA-L, this run's text body, per GiB decoded", ms(med["inflate"]), ms(low["inflate"])],
            ["floor gzip", f"per GiB decoded: (decrypt + receive) x {floor.wire:.2f} on the wire + inflate + write",
             ms(floor.gzip_med), ms(floor.gzip_min)],
        ]
        p(table(["part", "what", "ms/GiB med", "ms/GiB min"], rows))
        p("")

    p("CPU per GiB of decoded output: the client's user+sys (wait4). x curl = client's / curl's (lower is")
    p("cheaper); x floor = client's / the floor above. %core = CPU over the run / wall, in percent of one")
    p("core: the client's, and nginx's (process clocks of master and worker, read before and after each run).")
    p(f"At {SERVER_BOUND}% or more the server's core set the pace; with both well below 100%, the transfer waited")
    p("on something else (flow-control windows, other work on the same core).")
    rows = []
    for (scenario, client), f in figures.items():
        if f.cpu is None:
            continue
        rows.append([titles.get(scenario, scenario), client, ms(f.cpu), ms(f.cpu_min), ms(f.user), ms(f.system),
                     f"{f.cpu_x:.2f}x", f"{f.cpu_x_min:.2f}x",
                     f"{f.floor_x:.2f}x" if f.floor_x is not None else "-",
                     f"{f.client_share:.0f}%", f"{f.server_share:.0f}%",
                     "server-bound" if f.server_share >= SERVER_BOUND else ""])
    p(table(["scenario", "client", "ms/GiB med", "ms/GiB min", "user med", "sys med", "x curl med",
             "x curl min", "x floor med", "client %core", "server %core", ""], rows))
    p("")

    p(f"Launches of 'true' (start to the launcher's exit, child not waited for, stdout /dev/null), "
      f"{len(next(iter(launches.values())).walls) if launches else 0} each, interleaved:")
    base = launches.get(("launcher-dyn",))
    rows = [[label, "", f"{r.wall * 1e6:.0f}", f"{r.wall_min * 1e6:.0f}", f"{r.wall / base.wall:.2f}x",
             f"{r.wall_min / base.wall_min:.2f}x", f"{r.rss_median:.1f}"] for (label,), r in launches.items()]
    p(table(["launcher", "", "us med", "us min", "/C dyn med", "/C dyn min", "RSS MiB"], rows))
    p("(sh-bg runs the shell's builtin true in a background subshell: no exec of a program at all.)")
    p("")

    trust = {}
    tfile = results / "trust_store.json"
    if tfile.exists():
        for b in json.loads(tfile.read_text())["benchmarks"]:
            if b.get("run_type") == "iteration":
                t = trust.setdefault(b["run_name"], {"times": [], "certs": b.get("certs")})
                t["times"].append(b["real_time"])
    if limits.get("trust_store") == "not built":
        p("Trust-store load: not measured (bench/trust_store_bench did not build against this tree).")
        p("")
    if trust:
        p("Trust-store load (Google Benchmark, 5 repetitions, SSL_CERT_FILE/SSL_CERT_DIR unset):")
        ref = statistics.median(trust["OpenSslLoadBundle"]["times"])
        rows = [[name, "", f"{statistics.median(t['times']):.2f}", f"{min(t['times']):.2f}",
                 f"{statistics.median(t['times']) / ref:.2f}x", f"{t['certs']:.0f}"] for name, t in trust.items()]
        p(table(["load", "", "ms med", "ms min", "/bundle", "certs"], rows))
        p("")

    checks = targets(figures, floor, launches, big)
    p("Targets (medians of this run" + ("; QUICK MODE: smaller bodies, not the real targets" if quick else "") + "):")
    width = max(len(t.text) for t in checks)
    for t in checks:
        p(f"  {'PASS' if t.ok else 'MISS'}  {t.text.ljust(width)}  {t.shown}")
    print("\n".join(out))
    if len(sys.argv) > 2:
        Path(sys.argv[2]).write_text(chart.svg(figures, sizes, limits, results.name, checks))


if __name__ == "__main__":
    main()
