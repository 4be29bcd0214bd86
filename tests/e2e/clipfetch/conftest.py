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


# Causes of the catalogue that no run of this suite shows, and why. Every other cause must be
# shown by some run of a whole-suite run (CTest sets CLIPFETCH_CAUSE_COVERAGE=1), or the session
# fails and names the ones no test showed.
MEMORY = "only running out of memory (or threads) makes it"
NOT_SHOWN_HERE = {
    "lookup <host>: out of memory": MEMORY,
    "lookup <host>: cannot start the lookup": MEMORY,
    "tls: out of memory": MEMORY,
    "HTTP/2 session failed": MEMORY,
    "HTTP/2 session cannot take a request": MEMORY,
    "out of memory": MEMORY,
    "i/o timeout": "the only deadline is the TLS handshake's, whose end is reported as TLS handshake timeout",
    "missing scheme": "the built-in address has one, and every Location is resolved against an address",
    "socks5: empty host name": "every address has a host",
    "tls: invalid server name <host>": "OpenSSL refuses only names that no lookup or proxy passes on to the handshake",
    "lookup <host>: name resolution failed": "glibc's other codes come from its own failures, not from a peer",
    "lookup <host>: i/o timeout": "takes the dial's 30 s",
    "dial tcp <address>: i/o timeout": "takes the dial's 30 s; the dial's unit test gives it shorter limits",
    "dial tcp <address>: socket: <reason>": "a program cannot start without a descriptor, and the loader takes the "
                                            "last one left; the dial's unit test shows it",
    "server is shutting down (GOAWAY) and did not take the request":
        "comes after seven re-sends, over a minute of pauses; the HTTP/2 failure table and the client fuzzer show it",
    "connection lost before the answer":
        "comes after seven re-sends, over a minute of pauses; the HTTP/2 failure table and the client fuzzer show it",
    # Not yet made by a peer of this suite; the HTTP/2 failure table and the client fuzzer show them.
    "stream closed (<error code>)": "to do: a peer that makes nghttp2 close the stream on an error of its own",
    "server ended the stream without an answer": "to do: a peer that ends the stream before any head",
    "server closed the HTTP/2 connection (GOAWAY)": "to do: a peer whose GOAWAY ends the session inside the body",
}
# Causes that a run shows or not as the machine's load has it, so neither check counts them.
SHOWN_BY_CHANCE = {
    "server sent a flood of control frames": "the PING flood ends so or with 'server is not reading what we send', "
                                             "whichever comes first; the HTTP/2 unit test shows it every time",
}


def pytest_sessionfinish(session, exitstatus):
    if os.environ.get("CLIPFETCH_CAUSE_COVERAGE") != "1" or exitstatus != 0 or session.testscollected == 0:
        return
    from bed import SEEN_CAUSES, catalogued_causes
    binary = os.path.abspath(os.environ["CLIPFETCH"])
    catalogue = [pattern for pattern, _ in catalogued_causes(binary)]
    missing = [pattern for pattern in catalogue
               if pattern not in SEEN_CAUSES and pattern not in NOT_SHOWN_HERE and pattern not in SHOWN_BY_CHANCE]
    stale = [pattern for pattern in NOT_SHOWN_HERE if pattern in SEEN_CAUSES or pattern not in catalogue]
    for problem, patterns in [("no test showed", missing), ("listed as not shown, but shown or not in it", stale)]:
        if patterns:
            session.config.get_terminal_writer().line(
                f"causes of the catalogue that {problem}:\n  " + "\n  ".join(patterns), red=True)
            session.exitstatus = 1
