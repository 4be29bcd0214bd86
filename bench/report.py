"""Turns the raw results of bench/run.sh into the report: tables and targets.

Usage: python3 bench/report.py RESULTS_DIR
"""
import collections
import json
import statistics
import sys
from pathlib import Path

MIB = 1 << 20


def read_tsv(path):
    if not path.exists():
        return []
    return [line.rstrip("\n").split("\t") for line in path.read_text().splitlines() if line.strip()]


def size_text(n):
    return f"{n // (1 << 30)} GiB" if n >= 1 << 30 else f"{n // MIB} MiB" if n >= MIB else f"{n // 1024} KiB"


class Runs:
    """Timed runs of one client in one scenario: wall seconds and peak RSS in MiB."""

    def __init__(self):
        self.walls, self.rss = [], []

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
    """rows: [..., label, round, wall_ns, maxrss_kib, status]; warm-up rounds (< 0) are dropped."""
    runs = collections.OrderedDict()
    for *key, rnd, wall, rss, status in rows:
        if int(rnd) < 0:
            continue
        if int(status) != 0:
            raise SystemExit(f"a timed run failed: {key} round {rnd} status {status}")
        r = runs.setdefault(tuple(key), Runs())
        r.walls.append(int(wall) / 1e9)
        r.rss.append(int(rss) / 1024)
    return runs


def table(header, rows):
    widths = [max(len(str(x)) for x in col) for col in zip(header, *rows)]
    fmt = lambda row: "  ".join(str(x).ljust(w) if i < 2 else str(x).rjust(w) for i, (x, w) in enumerate(zip(row, widths)))
    return "\n".join([fmt(header), fmt(["-" * w for w in widths])] + [fmt(r) for r in rows])


def main():
    results = Path(sys.argv[1])
    limits = dict(read_tsv(results / "limits.tsv"))
    sizes = {name: int(n) for name, n in read_tsv(results / "sizes.tsv")}
    downloads = load_runs(read_tsv(results / "downloads.tsv"))
    launches = load_runs(read_tsv(results / "kindler.tsv"))
    out = []
    p = out.append

    quick = limits.get("mode") == "quick"
    big = size_text(sizes.get("big-h1", 0))
    reps = {s: len(r.walls) for (s, _), r in downloads.items()}
    p(f"clipfetch / kindler benchmarks ({limits.get('mode')} mode)")
    p(f"machine: {limits.get('cpu')}, {limits.get('cores')} cores, kernel {limits.get('kernel')}")
    p(f"tools: {limits.get('versions')}")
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
              "gzip-h2": f"{size_text(sizes.get('gzip-h2', 0))} text gzip-coded "
                         f"({size_text(int(limits.get('text_gzip_bytes', 0)))} on the wire), HTTP/2",
              "small-h2": "4 KiB, HTTP/2, full system trust store"}
    rows = []
    for (scenario, client), r in downloads.items():
        curl = downloads.get((scenario, "curl"))
        mib = sizes[scenario] / MIB
        small = scenario == "small-h2"
        wall = (lambda s: f"{s * 1000:.1f} ms") if small else (lambda s: f"{s:.3f} s")
        rows.append([titles.get(scenario, scenario), client, wall(r.wall), wall(r.wall_min),
                     "-" if small else f"{mib / r.wall:.0f}", "-" if small else f"{mib / r.wall_min:.0f}",
                     f"{curl.wall / r.wall:.2f}x", f"{curl.wall_min / r.wall_min:.2f}x",
                     f"{r.rss_median:.1f}", f"{r.rss_median / curl.rss_median:.2f}x"])
    p(table(["scenario", "client", "wall med", "wall min", "MiB/s med", "MiB/s max", "x curl med",
             "x curl min", "RSS MiB", "RSS/curl"], rows))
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
    if trust:
        p("Trust-store load (Google Benchmark, 5 repetitions, SSL_CERT_FILE/SSL_CERT_DIR unset):")
        ref = statistics.median(trust["OpenSslLoadBundle"]["times"])
        rows = [[name, "", f"{statistics.median(t['times']):.2f}", f"{min(t['times']):.2f}",
                 f"{statistics.median(t['times']) / ref:.2f}x", f"{t['certs']:.0f}"] for name, t in trust.items()]
        p(table(["load", "", "ms med", "ms min", "/bundle", "certs"], rows))
        p("")

    # Targets, each from the medians of this run.
    def d(scenario, client="clipfetch"):
        return downloads.get((scenario, client))

    checks = []

    def check(text, value, ok, shown):
        checks.append((ok, text, shown))

    for s, proto in (("big-h1", "HTTP/1.1"), ("big-h2", "HTTP/2")):
        ratio = d(s, "curl").wall / d(s).wall
        check(f"clipfetch {big} {proto} throughput >= 1.10x curl", ratio, ratio >= 1.10, f"{ratio:.2f}x")
    for s in dict.fromkeys(k[0] for k in downloads):
        ratio = d(s).rss_median / d(s, "curl").rss_median
        check(f"clipfetch peak RSS <= 0.8x curl's ({s})", ratio, ratio <= 0.8,
              f"{ratio:.2f}x ({d(s).rss_median:.1f} vs {d(s, 'curl').rss_median:.1f} MiB)")
    for s in ("big-h1", "big-h2"):
        diff = abs(d(s).rss_median - d("small-h2").rss_median)
        check(f"clipfetch RSS {big} ({s}) vs 4 KiB differ by < 2 MiB", diff, diff < 2.0,
              f"{diff:.1f} MiB ({d(s).rss_median:.1f} vs {d('small-h2').rss_median:.1f})")
    ratio = d("gzip-h2", "curl").wall / d("gzip-h2").wall
    check("gzip throughput >= 1.0x curl --compressed", ratio, ratio >= 1.0, f"{ratio:.2f}x")
    ratio = d("small-h2").wall / d("small-h2", "curl").wall
    check("4 KiB wall time <= 1.0x curl's", ratio, ratio <= 1.0, f"{ratio:.2f}x")
    k = launches[("kindler",)].wall
    ratio = k / launches[("launcher-dyn",)].wall
    check("kindler wall <= 1.05x dynamic C launcher", ratio, ratio <= 1.05, f"{ratio:.2f}x")
    ratio = k / launches[("launcher-static",)].wall
    check("kindler wall <= static C launcher (stretch)", ratio, ratio <= 1.0, f"{ratio:.2f}x")

    p("Targets (medians of this run" + ("; QUICK MODE: smaller bodies, not the real targets" if quick else "") + "):")
    width = max(len(t) for _, t, _ in checks)
    for ok, text, shown in checks:
        p(f"  {'PASS' if ok else 'MISS'}  {text.ljust(width)}  {shown}")
    print("\n".join(out))


if __name__ == "__main__":
    main()
