"""The test bed as the tests see it: scripting the origins, running the real clipfetch binary
in a directory and an environment of its own, and reading back what it did."""

import errno
import functools
import hashlib
import os
import random
import re
import resource
import subprocess
import time
from dataclasses import dataclass, fields
from pathlib import Path
from typing import Any, Optional

from bed_servers import Reply, in_turn

__all__ = ["Bed", "Servers", "Outcome", "Reply", "in_turn", "H1", "H2", "VIDEO_PATH", "VIDEO_URL",
           "SUCCESS", "ERROR", "PROXY_VARIABLES", "HANG_LIMIT", "body_bytes", "digest", "is_prefix"]

VIDEO_PATH = "/video/7225813424251473163"
VIDEO_URL = "https://www.douyin.com" + VIDEO_PATH
SUCCESS = "Video downloaded successfully!\n"
ERROR = "Error downloading video: "
# ALPN offers of the origin that force one protocol.
H1, H2 = ("http/1.1",), ("h2",)
RUN_TIMEOUT = 60  # a hung client fails its test instead of hanging the suite
# For runs where the fault under test is a hang: a client that waits on a peer that will never
# finish must have given up well before this.
HANG_LIMIT = 15

# Sanitizer builds read these; they change nothing else in the program.
_PASSED_THROUGH = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")
PROXY_VARIABLES = ("HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy",
                   "REQUEST_METHOD")


@dataclass
class Servers:
    """The session's servers; the stage is shared by both origins."""
    pki: Any
    stage: Any
    origin: Any       # TLS origin for every served name
    plain: Any        # plain-http origin
    proxy: Any        # CONNECT proxy, the one the default environment names
    other_proxy: Any  # a second CONNECT proxy, to tell which variable was used
    tls_proxy: Any    # CONNECT proxy reached over TLS (an https proxy)
    socks: Any        # SOCKS5 proxy
    tap: Any          # a listener that only counts connections

    def listeners(self):
        return [getattr(self, f.name) for f in fields(self) if hasattr(getattr(self, f.name), "stop")]


def body_bytes(size, seed=1):
    """Deterministic bytes covering every byte value, so any corruption shows."""
    return random.Random(seed).randbytes(size)


def digest(data: Optional[bytes]):
    """A short stand-in for comparing bodies, so a failure does not print megabytes."""
    if data is None:
        return None
    return len(data), hashlib.sha256(data).hexdigest()[:16], data[:16]


def is_prefix(data: Optional[bytes], whole: bytes):
    return data is not None and whole.startswith(data)


@dataclass
class Outcome:
    returncode: int
    stdout: str
    stderr: str
    workdir: Path
    started_at: float = 0.0   # time.monotonic() just before the process was started
    cpu_seconds: float = 0.0  # user and system time of the process (and of a mount_script's shell)

    @property
    def file(self) -> Optional[bytes]:
        path = self.workdir / "video.mp4"
        return path.read_bytes() if path.is_file() else None

    @property
    def result(self):
        """Exit status and both streams, compared as one so a failure shows all three."""
        return self.returncode, self.stdout, self.stderr

    def assert_success(self, body):
        assert self.result == (0, SUCCESS, "")
        assert digest(self.file) == digest(body)

    def assert_error_starting(self, prefix):
        """One error line that begins with prefix and goes on with some cause."""
        assert self.result[::2] == (0, ""), self.result
        assert self.stdout.startswith(prefix), self.stdout
        assert self.stdout.endswith("\n") and self.stdout.count("\n") == 1, self.stdout
        assert self.stdout[len(prefix):].strip(), self.stdout

    def assert_read_error(self):
        """A failure after the answer arrived: the body's own read error, not a request error."""
        self.assert_error_starting(ERROR)
        assert not self.stdout.startswith(ERROR + "Get "), self.stdout


class Bed:
    def __init__(self, binary, servers: Servers, workdir, scratch):
        self.binary, self.servers = binary, servers
        self.pki, self.stage, self.origin, self.plain = servers.pki, servers.stage, servers.origin, servers.plain
        self.proxy, self.other_proxy, self.tls_proxy = servers.proxy, servers.other_proxy, servers.tls_proxy
        self.socks, self.tap = servers.socks, servers.tap
        self.workdir, self.scratch = workdir, scratch

    # Scripting and records.
    def route(self, target, reply):
        self.stage.route(target, reply)

    def requests(self):
        return self.stage.requests()

    def resets(self):
        return self.stage.resets()

    def connects(self):
        return self.proxy.targets()

    @property
    def plain_base(self):
        return f"http://127.0.0.1:{self.plain.port}"

    def put_earlier_file(self, content: bytes, mode=0o644):
        path = self.workdir / "video.mp4"
        path.write_bytes(content)
        path.chmod(mode)
        return path

    # Running the program.
    def env(self):
        """A whole environment of the test's own: this machine exports SSL_CERT_FILE and
        SSL_CERT_DIR globally, and they must not leak into the run."""
        empty_dir = self.scratch / "empty-cert-dir"
        empty_dir.mkdir(exist_ok=True)
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HTTPS_PROXY": f"http://127.0.0.1:{self.proxy.port}",
            "SSL_CERT_FILE": str(self.pki.ca_file),
            "SSL_CERT_DIR": str(empty_dir),
        }
        env.update({k: os.environ[k] for k in _PASSED_THROUGH if k in os.environ})
        return env

    def env_with(self, **variables):
        """env() with the proxy variables replaced by exactly those given."""
        env = {k: v for k, v in self.env().items() if k not in PROXY_VARIABLES}
        env.update(variables)
        return env

    def proxies_saw_nothing(self):
        s = self.servers
        return (s.proxy.targets(), s.other_proxy.targets(), s.tls_proxy.targets(), s.socks.requests()) == (
            [], [], [], [])

    def run(self, args=(), env=None, mount_script=None, script_args=(), while_running=None, timeout=RUN_TIMEOUT,
            **popen) -> Outcome:
        """Runs clipfetch in the work directory. With mount_script, runs it through /bin/sh in a
        mount namespace of its own: the script gets the binary as $1 and script_args after it.
        while_running, if given, is called with the process (a Popen) as soon as it started.
        A run still going after timeout seconds is killed and fails the test."""
        if mount_script is None:
            # CLIPFETCH_PREFIX: a command to run the binary through, e.g. "valgrind -q ...".
            argv = [*os.environ.get("CLIPFETCH_PREFIX", "").split(), self.binary, *args]
        else:
            argv = ["unshare", "--mount", "--propagation", "private", "--",
                    "/bin/sh", "-ec", mount_script, "sh", self.binary, *map(str, script_args)]
        popen.setdefault("stdout", subprocess.PIPE)
        popen.setdefault("stderr", subprocess.PIPE)
        # Children's resource use counts only once they are reaped, and the servers are threads
        # of this process: the difference is this run's alone.
        cpu_before = _children_cpu_seconds()
        started_at = time.monotonic()
        with subprocess.Popen(argv, cwd=self.workdir, env=self.env() if env is None else env,
                              stdin=subprocess.DEVNULL, **popen) as process:
            try:
                if while_running is not None:
                    while_running(process)
                stdout, stderr = process.communicate(timeout=timeout)
            except subprocess.TimeoutExpired:
                process.kill()
                raise AssertionError(f"clipfetch still running after {timeout} s: it hung") from None
            except BaseException:
                process.kill()
                raise
        decode = lambda b: b.decode("utf-8", "replace") if isinstance(b, bytes) else ""  # noqa: E731
        outcome = Outcome(process.returncode, decode(stdout), decode(stderr), self.workdir, started_at,
                          _children_cpu_seconds() - cpu_before)
        # Whatever else the test checks, a failure's cause comes from the catalogue.
        cause = uncatalogued_cause(outcome.stdout, self.binary)
        assert cause is None, f"a cause that is not in the engine's catalogue: {cause!r}"
        return outcome


# The reasons the program itself gives; every other reason is the engine's, and its cause one of
# the engine's catalogue.
_PROGRAM_REASONS = ("open video.mp4: ", "write video.mp4: ")
_QUOTED = r'"(?:[^"\\]|\\.)*"'
# What the system says of an errno, lower-cased, as the engine gives it.
_SYSTEM_REASONS = "(?:" + "|".join(re.escape(os.strerror(e).lower()) for e in sorted(errno.errorcode)) + ")"


# The catalogue's patterns that some run of this session has shown.
SEEN_CAUSES = set()


@functools.cache
def catalogued_causes(binary):
    """The engine's cause catalogue as (pattern, regular expression) pairs, read from the
    catalogue's own tool (CLIPFETCH_CAUSE_LIST; by default where the build puts it beside the
    binary)."""
    tool = os.environ.get("CLIPFETCH_CAUSE_LIST") or Path(binary).parent.parent / "platform/http/http_cause_list"
    patterns = subprocess.run([tool, "patterns"], capture_output=True, text=True, check=True).stdout.splitlines()
    expressions = []
    for pattern in patterns:
        expression = ""
        for i, piece in enumerate(re.split(r"<([^>]*)>", pattern)):
            if i % 2 == 0:
                expression += re.escape(piece)
            elif piece == "system reason":
                expression += _SYSTEM_REASONS
            elif piece.startswith("quoted"):
                expression += _QUOTED + r"(?:\.\.\.)?"  # "..." after it: cut short
            elif piece == "cause":
                expression += "(?P<inner>.+)"  # a cause within a cause
            else:
                expression += ".+"
        expressions.append((pattern, re.compile(expression, re.DOTALL)))
    assert expressions, "the cause catalogue's tool printed nothing"
    return expressions


def uncatalogued_cause(stdout, binary):
    """The cause in an error line that is not one of the catalogue's, or None. A cause that is
    one of them is noted in SEEN_CAUSES by the pattern it matches, and so is the cause within it
    ("proxy: <cause>")."""
    if not stdout.startswith(ERROR) or not stdout.endswith("\n"):
        return None
    reason = stdout[len(ERROR):-1]
    if reason.startswith(_PROGRAM_REASONS):
        return None
    request = re.fullmatch(r"Get " + _QUOTED + r": (.*)", reason, re.DOTALL)
    return _unmatched(request.group(1) if request else reason, binary)


def _unmatched(cause, binary):
    for pattern, expression in catalogued_causes(binary):
        match = expression.fullmatch(cause)
        if match and (match.groupdict().get("inner") is None or _unmatched(match["inner"], binary) is None):
            SEEN_CAUSES.add(pattern)
            return None
    return cause


def _children_cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime
