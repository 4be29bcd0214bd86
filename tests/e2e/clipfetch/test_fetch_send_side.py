"""What the client sends while it reads, and how its sending may go wrong: answers it owes the
server (TLS key updates, HTTP/2 PING acknowledgements) that the kernel will not take for a while,
a write that fails under a reset after the whole answer arrived, and TLS events in mid-body that
end a download (a renegotiation under HTTP/2, an alert).

The origin is fault_origin.c, on 127.0.0.1:443 with the bed's certificate for www.douyin.com.
Where the client's disk speed matters, video.mp4 is a named pipe that the test empties at a rate
of its own: the client then writes no faster than the test reads."""

import contextlib
import fcntl
import os
import termios
import time
from pathlib import Path

import pytest

from bed import ERROR, HANG_LIMIT, SUCCESS, body_bytes, digest, is_prefix
from test_fetch_unread import RUN_LIMIT, c_origin, run_direct

NOT_READING = ERROR + "server is not reading what we send\n"


def fault_origin(bed, body, *options):
    """The origin serving `body` for the length of the block; stopped afterwards."""
    body_file = bed.scratch / "body"
    body_file.write_bytes(body)
    return c_origin(bed, "CLIPFETCH_FAULT_ORIGIN", "--body", body_file, *options)


class Disk:
    """video.mp4 as a named pipe: the client's disk, as fast as the test empties it. The read end
    is open before the client starts (which opens the pipe to write without waiting for a reader)
    and collects what the client wrote."""

    def __init__(self, bed, capacity=None):
        path = bed.workdir / "video.mp4"
        os.mkfifo(path)
        self.fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        if capacity is not None:
            fcntl.fcntl(self.fd, fcntl.F_SETPIPE_SZ, capacity)
        self.data = bytearray()

    def close(self):
        os.close(self.fd)

    def queued(self):
        return int.from_bytes(fcntl.ioctl(self.fd, termios.FIONREAD, b"\0" * 4), "little")

    def drain(self, process, rate=None):
        """Empties the pipe until the client has ended and all it wrote is read; while it runs, at
        most `rate` bytes a second if given (beyond a burst of 128 KiB). Gives up after RUN_LIMIT."""
        burst = 128 << 10
        allowance, last = 0.0, time.monotonic()
        deadline = last + RUN_LIMIT
        while time.monotonic() < deadline:
            ended = process.poll() is not None
            now = time.monotonic()
            allowance = burst if ended or rate is None else min(burst, allowance + (now - last) * rate)
            last = now
            try:
                chunk = os.read(self.fd, int(allowance)) if allowance >= 1 else b""
            except BlockingIOError:
                chunk = b""
            self.data += chunk
            allowance -= len(chunk)
            if ended and not chunk:
                return
            if not chunk or rate is not None:
                time.sleep(0.002)


@contextlib.contextmanager
def send_buffers_capped(limit):
    """Caps the TCP send buffers of this network namespace (the suite's own) for the block. The
    kernel grows a connection's send buffer to megabytes once its peer acknowledges a stream of
    small segments: what the client's kernel would take of its answers then depends on its
    history, and a bound of the client's own could only be met after megabytes of answers."""
    path = Path("/proc/sys/net/ipv4/tcp_wmem")
    saved = path.read_text()
    low, default, _ = saved.split()
    path.write_text(f"{low} {min(int(default), limit)} {limit}")
    try:
        yield
    finally:
        path.write_text(saved)


def fetch_to_disk(bed, body, options, rate):
    """One run against the origin, video.mp4 emptied at `rate`; returns the outcome and what
    reached the disk."""
    disk = Disk(bed)
    try:
        with fault_origin(bed, body, *options):
            outcome, _ = run_direct(bed, RUN_LIMIT, while_running=lambda process: disk.drain(process, rate))
        return outcome, bytes(disk.data)
    finally:
        disk.close()
        (bed.workdir / "video.mp4").unlink()


# Slow disk, paused reader: the client writes to disk more slowly than the origin sends, so it
# always has something to read and never waits for the network. Before each piece of the answer
# the origin makes it answer (a key update, whose answer is a 27-byte record, on HTTP/1.1; PINGs on
# HTTP/2, each answer a 17-byte frame, 39 bytes as a record of its own), and it reads nothing until
# it has asked for 4,000 (HTTP/1.1) or 3,200 (HTTP/2) answers, at most some 110 or 125 KB: the
# kernels take a few tens of KB of them (the send buffers capped to 16 KiB), the client's bound
# of 256 KiB the rest with room to spare. Then the origin reads everything, and every answer from
# then on must get out as it comes. The whole body asks for five to ten times as many (20,000 key
# updates, 31,000 PINGs: over 500 KB however they are packed), so a client that holds what it
# owes, once the kernel refused some, until a read would wait (which never comes here) meets its
# bound; and so does any client when the origin never reads: the control.
DISK_RATE = 15_000_000
SEND_BUFFER_CAP = 16 << 10
SLOW_BODY = body_bytes(64_000_000, seed=61)
# (origin's options: pieces of --record bytes, on HTTP/2 with --pings PINGs before each; how many
# pieces go out before it reads)
SLOW_DISK = {
    "h1": (["--alpn", "http/1.1", "--record", "3072"], 4000),
    "h2": (["--alpn", "h2", "--record", "16384", "--pings", "8"], 400),
}


@pytest.mark.parametrize("case", SLOW_DISK)
def test_slow_disk_while_the_server_pauses_its_reading(bed, isolated, case):
    options, pause = SLOW_DISK[case]
    with send_buffers_capped(SEND_BUFFER_CAP):
        control, control_disk = fetch_to_disk(bed, SLOW_BODY, ["--mode", "pause", *options, "--pause", "never"],
                                              DISK_RATE)
        paused, paused_disk = fetch_to_disk(bed, SLOW_BODY, ["--mode", "pause", *options, "--pause", str(pause)],
                                            DISK_RATE)
    assert control.result == (0, NOT_READING, ""), control.result
    assert is_prefix(control_disk, SLOW_BODY) and len(control_disk) < len(SLOW_BODY), digest(control_disk)
    assert paused.result == (0, SUCCESS, "")
    assert digest(paused_disk) == digest(SLOW_BODY)


# The whole answer, then a reset, with an answer owed on the way: the origin sends the head and
# FIRST body bytes and waits while the client is stuck writing them to a full disk (a pipe of one
# page, which FIRST overfills); then it asks for an answer (a key update, or a PING) and sends the
# rest, which the client's kernel takes whole, and resets the connection once all of it is
# acknowledged. The client comes to the request only after the reset, so its answer cannot go
# out; the rest of the body is inside its kernel all the same.
PAGE = 4096
FIRST = 8192
RESET_BODY = body_bytes(FIRST + 30 * 1024, seed=62)
RESET = {"h1": ["--alpn", "http/1.1"], "h2": ["--alpn", "h2"]}


@pytest.mark.parametrize("case", RESET)
def test_whole_answer_then_reset_with_an_answer_owed(bed, isolated, case):
    disk = Disk(bed, capacity=PAGE)
    late = []
    with fault_origin(bed, RESET_BODY, "--mode", "reset", "--first", str(FIRST), *RESET[case]) as server:
        def reset_while_the_disk_is_full(process):
            deadline = time.monotonic() + HANG_LIMIT
            while disk.queued() < PAGE:
                if process.poll() is not None:
                    pytest.fail(f"the client ended before it filled the disk: {process.communicate()}")
                if time.monotonic() > deadline:
                    pytest.fail("the client never filled the disk")
                time.sleep(0.01)
            server.stdin.write(b"go\n")
            server.stdin.flush()
            late.append(server.stdout.readline())
            disk.drain(process)

        try:
            outcome, _ = run_direct(bed, RUN_LIMIT, while_running=reset_while_the_disk_is_full)
        finally:
            disk.close()
    # Nothing of the client's arrived after the request: its answer met the reset.
    assert late == [b"late 0\n"]
    assert outcome.result == (0, SUCCESS, "")
    assert digest(bytes(disk.data)) == digest(RESET_BODY)


# A renegotiation in mid-body, after 32 KiB. Over HTTP/1.1 the client goes along with it (the
# control, in the same test); HTTP/2 forbids it, and the download ends there.
RENEGOTIATION_BODY = body_bytes(64 * 1024, seed=63)
RENEGOTIATION_REFUSED = ERROR + "tls: the server asked to renegotiate, which HTTP/2 forbids\n"


def fetch_renegotiating(bed, alpn):
    with fault_origin(bed, RENEGOTIATION_BODY, "--mode", "renegotiate", "--first", str(32 * 1024), "--alpn", alpn):
        outcome, _ = run_direct(bed, RUN_LIMIT)
    return outcome


def test_renegotiation_in_mid_body(bed, isolated):
    fetch_renegotiating(bed, "http/1.1").assert_success(RENEGOTIATION_BODY)
    outcome = fetch_renegotiating(bed, "h2")
    assert outcome.result == (0, RENEGOTIATION_REFUSED, "")
    assert is_prefix(outcome.file, RENEGOTIATION_BODY), digest(outcome.file)


# A fatal alert in mid-body names itself and the phase it came in, not a failed handshake.
ALERT_BODY = body_bytes(100_000, seed=64)


@pytest.mark.parametrize("alpn", ["http/1.1", "h2"])
def test_alert_in_mid_body(bed, isolated, alpn):
    with fault_origin(bed, ALERT_BODY, "--mode", "alert", "--first", "40000", "--alpn", alpn):
        outcome, _ = run_direct(bed, RUN_LIMIT)
    assert outcome.result == (0, ERROR + "tls: the server sent alert 70 (protocol_version) during the read\n", "")
    assert is_prefix(outcome.file, ALERT_BODY), digest(outcome.file)
