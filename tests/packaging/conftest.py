"""Builds what a user installs, once per run: the installed tree and the Debian package."""
import os
import re
import subprocess
from datetime import datetime, timezone
from pathlib import Path

import pytest

BUILD_DIR = Path(os.environ["BUILD_DIR"])
SOURCE_DIR = Path(os.environ["SOURCE_DIR"])
KINDLER = Path(os.environ["KINDLER"])
CLIPFETCH = Path(os.environ["CLIPFETCH"])
CAUSE_LIST = Path(os.environ["CAUSE_LIST"])
CAUSE_MARKER = '.\\" the cause catalogue goes here'


def project_version():
    """The version that the top CMakeLists.txt gives in project(), the one place it is written."""
    text = (SOURCE_DIR / "CMakeLists.txt").read_text()
    return re.search(r"^project\(clipfetch-kindler VERSION (\S+) ", text, re.MULTILINE).group(1)


def project_date():
    """The version's day, YYYY-MM-DD, that the top CMakeLists.txt gives beside the version."""
    text = (SOURCE_DIR / "CMakeLists.txt").read_text()
    return re.search(r"^set\(PROJECT_DATE (\S+)\)", text, re.MULTILINE).group(1)


def project_time():
    """What dates the package's files: the version's day at midnight UTC."""
    return int(datetime.fromisoformat(project_date()).replace(tzinfo=timezone.utc).timestamp())


def manual_page(name, scratch):
    """The manual page of `name` as it should be installed: its source with the project's version
    and day in the footer, and, where the source asks for it, the list of causes that the cause
    catalogue's tool writes (`scratch`: a directory for its input and output)."""
    source = (SOURCE_DIR / f"{name}/{name}.1.in").read_text()
    page = source.replace("@VERSION@", project_version()).replace("@DATE@", project_date())
    if CAUSE_MARKER not in page.splitlines():
        return page.encode()
    (scratch / f"{name}.1.configured").write_text(page)
    run([CAUSE_LIST, "page", scratch / f"{name}.1.configured", scratch / f"{name}.1"])
    return (scratch / f"{name}.1").read_bytes()


def catalogued_causes():
    """Every cause pattern of the engine's catalogue, in its order."""
    return run([CAUSE_LIST, "patterns"]).stdout.decode().splitlines()


def owner_package(path):
    """The package that installed `path`, looked up as given and in its other /usr form."""
    alternative = path[len("/usr"):] if path.startswith("/usr/") else "/usr" + path
    for candidate in (path, alternative):
        result = subprocess.run(["dpkg", "-S", candidate], capture_output=True, text=True)
        # "package[:arch]: path" lines; a diverted file (Debian 13's loader) also has lines of
        # the form "diversion by package from: path", which name no owner.
        owners = [line for line in result.stdout.splitlines() if not line.startswith("diversion by ")]
        if result.returncode == 0 and owners:
            return owners[0].split(":")[0]
    raise AssertionError(f"no package owns {path}")


def needed(binary):
    """The shared libraries `binary` names itself (DT_NEEDED), by soname."""
    dynamic = run(["readelf", "-d", "-W", binary]).stdout.decode()
    return set(re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic))


def resolved(binary):
    """soname -> path of every shared library `binary` loads, as ldd finds them."""
    return dict(re.findall(r"^\s*(\S+) => (/\S+)", run(["ldd", binary]).stdout.decode(), re.MULTILINE))


def interpreter(binary):
    """The dynamic loader `binary` asks for (PT_INTERP)."""
    headers = run(["readelf", "-l", "-W", binary]).stdout.decode()
    return re.search(r"\[Requesting program interpreter: (\S+)\]", headers).group(1)


def dep5_paragraphs(text):
    """The paragraphs of a machine-readable copyright file: a dict of field -> value each, with
    a value's continuation lines joined by newlines, their one leading space taken off."""
    paragraphs = []
    for block in re.split(r"\n\s*\n", text.strip()):
        fields, name = {}, None
        for line in block.splitlines():
            if line.startswith((" ", "\t")):
                fields[name] += "\n" + line[1:]
            else:
                name, _, value = line.partition(":")
                fields[name] = value.strip()
        paragraphs.append(fields)
    return paragraphs


def run(args, timeout=120, **kwargs):
    """Runs a tool and returns its result; a failing tool fails the test with its output."""
    result = subprocess.run(args, capture_output=True, stdin=subprocess.DEVNULL, timeout=timeout,
                            **kwargs)
    assert result.returncode == 0, (args, result.stdout, result.stderr)
    return result


@pytest.fixture(scope="session")
def installed(tmp_path_factory):
    """`cmake --install` of this build with the prefix /usr, staged under a scratch DESTDIR."""
    destdir = tmp_path_factory.mktemp("destdir")
    run([os.environ["CMAKE"], "--install", BUILD_DIR, "--prefix", "/usr"],
        env={**os.environ, "DESTDIR": str(destdir)})
    return destdir / "usr"


def make_deb(build_dir, out, env=None):
    """The .deb that `cpack -G DEB` makes from `build_dir`, written to `out`. The package's time
    is the one the build itself finds for its sources, not one from the environment."""
    env = {name: value for name, value in (env or os.environ).items() if name != "SOURCE_DATE_EPOCH"}
    run([os.environ["CPACK"], "-G", "DEB", "--config", build_dir / "CPackConfig.cmake",
         "-B", out], env=env)
    debs = list(out.glob("*.deb"))
    assert len(debs) == 1, debs
    return debs[0]


@pytest.fixture(scope="session")
def deb(tmp_path_factory):
    """The .deb that `cpack -G DEB` makes from this build, written to a scratch directory."""
    return make_deb(BUILD_DIR, tmp_path_factory.mktemp("cpack"))


@pytest.fixture(scope="session")
def unpacked(deb, tmp_path_factory):
    """The files of the .deb, unpacked as dpkg would install them (under a scratch root)."""
    root = tmp_path_factory.mktemp("unpacked")
    run(["dpkg-deb", "-x", deb, root])
    return root / "usr"


def kindler_output(binary, args):
    """stdout and stderr of `binary` run as plain `kindler` with `args`, as from a shell."""
    env = {"PATH": "/usr/local/bin:/usr/bin:/bin", "LC_ALL": "C.UTF-8"}
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        if name in os.environ:
            env[name] = os.environ[name]
    result = subprocess.run(["kindler", *args], executable=binary, env=env, capture_output=True,
                            stdin=subprocess.DEVNULL, timeout=60)
    return result.returncode, result.stdout.decode(), result.stderr.decode()
