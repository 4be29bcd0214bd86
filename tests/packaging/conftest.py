"""Builds what a user installs, once per run: the installed tree and the Debian package."""
import os
import subprocess
from pathlib import Path

import pytest

BUILD_DIR = Path(os.environ["BUILD_DIR"])
SOURCE_DIR = Path(os.environ["SOURCE_DIR"])
KINDLER = Path(os.environ["KINDLER"])
CLIPFETCH = Path(os.environ["CLIPFETCH"])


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


def make_deb(build_dir, out):
    """The .deb that `cpack -G DEB` makes from `build_dir`, written to `out`. The package's time
    is the one the build itself finds for its sources, not one from this environment."""
    env = {name: value for name, value in os.environ.items() if name != "SOURCE_DATE_EPOCH"}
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
