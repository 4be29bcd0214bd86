"""Fixtures: one set of servers per session, a fresh work directory and clean scripts per test.

CTest runs this directory with CLIPFETCH set to the built binary; by hand, as root:
    CLIPFETCH=build/release/clipfetch/clipfetch /usr/bin/python3 -m pytest tests/e2e/clipfetch
"""

import ctypes
import os
import subprocess

import pytest

# bed.py holds the shared assertions; rewriting them makes a failure show the values compared.
pytest.register_assert_rewrite("bed")

from bed import Bed, Servers  # noqa: E402
from bed_pki import SERVED_NAMES, make_pki
from bed_servers import ConnectProxy, PlainOrigin, Socks5Proxy, Stage, Tap, TlsOrigin, server_context

CLONE_NEWNET = 0x40000000


def _enter_private_network():
    """Moves this process into a network namespace holding only a loopback interface, before
    any server thread or child exists, so all of them inherit it: no request can leave the
    machine even if the program's proxy handling is wrong. This needs root; without it the
    suite runs on the machine's own loopback."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        return f"shared network namespace (unshare: {os.strerror(ctypes.get_errno())})"
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    return "private network namespace"


NETWORK = _enter_private_network()
PRIVATE_NETWORK = NETWORK == "private network namespace"


def pytest_report_header(config):
    return f"clipfetch e2e: {NETWORK}; binary: {os.environ.get('CLIPFETCH', '(CLIPFETCH not set)')}"


@pytest.fixture(scope="session")
def servers(tmp_path_factory):
    pki = make_pki(tmp_path_factory.mktemp("pki"))
    stage = Stage()
    origin = TlsOrigin(pki, stage)
    routes = {f"{name}:443": origin.port for name in SERVED_NAMES}
    running = Servers(
        pki=pki, stage=stage, origin=origin, plain=PlainOrigin(stage),
        proxy=ConnectProxy(routes), other_proxy=ConnectProxy(routes),
        tls_proxy=ConnectProxy(routes, tls_context=server_context(pki, "proxy")),
        socks=Socks5Proxy(routes), tap=Tap())
    yield running
    for server in running.listeners():
        server.stop()


@pytest.fixture
def bed(servers, tmp_path):
    binary = os.environ.get("CLIPFETCH")
    if not binary:
        pytest.fail("CLIPFETCH must name the clipfetch binary (CTest sets it)")
    # Each run starts in a work directory of its own: a path given by hand is the caller's.
    binary = os.path.abspath(binary)
    servers.stage.reset()
    for server in servers.listeners():
        if hasattr(server, "reset"):
            server.reset()
    workdir = tmp_path / "work"
    workdir.mkdir()
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    return Bed(binary, servers, workdir, scratch)


@pytest.fixture
def isolated():
    """For tests where the program connects directly to www.douyin.com: only inside the private
    network namespace is it certain that the lookup fails there and sends nothing anywhere."""
    if not PRIVATE_NETWORK:
        pytest.skip(f"needs the private network namespace (root); running in a {NETWORK}")
