"""An origin that never reads what the client sends, yet makes it send all the time: before each
piece of its answer it asks for a TLS key update, which the client's TLS library answers with one
of its own, unasked by the program. None of those answers can leave once the few kilobytes the
origin's side takes are full, so they pile up wherever the client keeps what it could not send.

Whatever the answer, the run must end in one line within its limit, success (the whole body on
disk) or an error in the client's own words, and its memory must stay small: a client that keeps
all it cannot send grows by the size of every answer it owes."""

import contextlib
import os
import subprocess

import pytest

from bed import ERROR, HANG_LIMIT, SUCCESS, is_prefix
from bed_servers import IO_TIMEOUT
from test_fetch_hostile import LIBRARY_WORDING

# One key update per body byte, or per DATA frame: a million of them owe the origin about 27 MB of
# answers, far beyond what the kernels' buffers take (a few MB), so a client that keeps all it
# cannot send grows by tens of MB, and one with a bounded queue meets its bound.
SIZE = 1_000_000
BODY = bytes(i * 7 % 251 for i in range(SIZE))  # the origin's body, byte for byte
RUN_LIMIT = 60  # these runs take a while when the client succeeds: many small records both ways

# The binary is $1; it runs under the peak memory runner ($3), which writes the figure to $4.
HOSTS_MOUNT = 'mount --bind "$2" /etc/hosts; exec "$3" "$4" "$1"'

# A control, in the same run as each case: five thousand answers (some 135 KB) fit in the
# kernels' buffers and the client's queue, so this one must succeed, and its peak memory is what
# the client needs anyway. Five thousand, not fewer: under the sanitizers with Debian 13's
# OpenSSL 3.5 the allocator's footprint climbs by about 2.5 MB over the first 2,000 or so key
# updates and then stays flat up to a million (38.7 MB after 1,000, 41.2 after 3,000, 41.4
# after 1,000,000; the release build 9.9, 10.4 and 11.1; Debian 12's sanitizer build flat at
# 31.6), so a shorter control would miss what the cases pay anyway.
CONTROL = (["--alpn", "http/1.1"], 5000)
# What the client may hold beyond the control's peak: the bound of its send queue (256 KiB) and
# some slack. A client that keeps all it owes grows by megabytes.
RSS_SLACK_KIB = 2 << 10

# (origin's options, the outcome allowed: "either" success or error, or "error"; time limit)
CASES = {
    "h1": (["--alpn", "http/1.1"], "either", RUN_LIMIT),
    # The client's SETTINGS acknowledged: its stream window of several megabytes holds the body.
    "h2-settings-acked": (["--alpn", "h2", "--ack-settings"], "either", RUN_LIMIT),
    # Never acknowledged: the client holds the origin to the initial 65,535-byte window, which
    # the origin ignores (1-byte frames, a key update before each). The stream must end on an
    # error, whether the client first sees the overrun or the origin's unread answers: the origin
    # keeps the connection open and never says more, so a client that waits for what nghttp2
    # would tell only once its RST_STREAM went out waits for ever. The limit is the run's, not
    # the hang limit: once its sending has ended the client still reads what the kernel holds,
    # megabytes of one-byte frames, which takes seconds under the sanitizers.
    "h2-settings-unacked": (["--alpn", "h2", "--frame", "1"], "error", RUN_LIMIT),
}

def helper(variable):
    path = os.environ.get(variable)
    if not path:
        pytest.fail(f"{variable} must name a helper of this suite (CTest sets it)")
    return path


@contextlib.contextmanager
def c_origin(bed, variable, *options):
    """The C origin that `variable` names, on 127.0.0.1:443 with the bed's certificate for
    www.douyin.com, for the length of the block; its standard input and output are pipes. Stopped
    afterwards, as it waits for a client that may not say it went."""
    cert = bed.pki.servers["good"]
    argv = [helper(variable), "--cert", cert.cert_file, "--key", cert.key_file, "--port", "443",
            "--time-limit", str(RUN_LIMIT + IO_TIMEOUT), *options]
    with subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE) as server:
        try:
            if not server.stdout.readline().strip().isdigit():  # it listens once it printed its port
                pytest.fail(f"{variable} did not start: {server.communicate(timeout=IO_TIMEOUT)[1]!r}")
            yield server
        finally:
            server.terminate()
            server.communicate(timeout=IO_TIMEOUT)


def unread_origin(bed, *options):
    return c_origin(bed, "CLIPFETCH_UNREAD_SERVER", *options)


def run_direct(bed, timeout, **run):
    """clipfetch without a proxy, www.douyin.com mapped to 127.0.0.1 in a hosts file of its own;
    run: more of Bed.run's arguments. Returns the outcome and the run's peak resident set in KiB."""
    hosts, peak = bed.scratch / "hosts", bed.scratch / "peak-rss"
    hosts.write_text("127.0.0.1 www.douyin.com\n")
    env = bed.env_with()
    if "ASAN_OPTIONS" in env:  # freed memory held back for checks would count as the client's
        env["ASAN_OPTIONS"] += ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0"
    outcome = bed.run(env=env, mount_script=HOSTS_MOUNT, script_args=[hosts, helper("CLIPFETCH_PEAK_RSS"), peak],
                      timeout=timeout, **run)
    return outcome, int(peak.read_text())


def fetch_from_unread_origin(bed, options, size, timeout):
    with unread_origin(bed, *options, "--size", str(size)):
        return run_direct(bed, timeout)


@pytest.mark.parametrize("case", CASES)
def test_origin_that_never_reads_while_asking_for_key_updates(bed, isolated, case):
    options, allowed, limit = CASES[case]
    control, control_kib = fetch_from_unread_origin(bed, *CONTROL, RUN_LIMIT)
    control.assert_success(BODY[:CONTROL[1]])

    outcome, peak_rss_kib = fetch_from_unread_origin(bed, options, SIZE, limit)
    if allowed == "either" and outcome.stdout == SUCCESS:
        outcome.assert_success(BODY)
    else:
        outcome.assert_error_starting(ERROR)
        assert [w for w in LIBRARY_WORDING if w in outcome.stdout] == [], outcome.stdout
        assert outcome.file is None or is_prefix(outcome.file, BODY), len(outcome.file)
    # Judged against the control alone: what the client needs anyway differs between releases
    # of its libraries and between builds.
    assert 0 < control_kib and peak_rss_kib <= control_kib + RSS_SLACK_KIB, (peak_rss_kib, control_kib, outcome.stdout)
