"""Faults of the server, the network and the process's surroundings: each ends in one line and
exit status 0, and leaves on disk exactly what the failure point dictates: nothing (the earlier
file untouched) when the request failed, the bytes received when the body broke off, the whole
body when the fault was harmless."""

import signal
import socket
import time

import pytest

from bed import ERROR, H1, H2, SUCCESS, VIDEO_PATH, VIDEO_URL, Reply, body_bytes, digest, is_prefix

BODY = body_bytes(100_000, seed=11)
EARLIER = b"earlier video"
REQUEST_FAILED = ERROR + f'Get "{VIDEO_URL}": '
HEAD = b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n"

# line: the exact line, or, where the cause is the system's reason (its wording is not ours), the
# start of an error line and a phrase that reason must hold (in any letter case). left: what the
# run leaves: "earlier" (the request failed: the earlier file is untouched), "partial" (exactly
# the body's first 40 000 bytes), "prefix" (some leading part of them: an HTTP/2 reset may
# overtake data in flight), "whole".
UNEXPECTED_EOF = ERROR + "unexpected EOF\n"
FAULTS = {
    "reset-before-status-line": (H1, Reply(raw=b"", end="rst"), (REQUEST_FAILED, "reset"), "earlier"),
    "reset-inside-headers": (H1, Reply(raw=b"HTTP/1.1 200 OK\r\nContent-Le", end="rst"), (REQUEST_FAILED, "reset"),
                             "earlier"),
    "closed-inside-headers": (H1, Reply(raw=b"HTTP/1.1 200 OK\r\nContent-Le", end="fin"),
                              REQUEST_FAILED + "unexpected EOF\n", "earlier"),
    "reset-mid-body-length": (H1, Reply(200, [], BODY, cut_after=40_000, end="rst"), (ERROR, "reset"), "partial"),
    "reset-mid-body-chunked": (H1, Reply(200, [], BODY, framing="chunked", chunk_size=10_000, cut_after=40_000,
                                         end="rst"), (ERROR, "reset"), "partial"),
    "closed-mid-body-length": (H1, Reply(200, [], BODY, cut_after=40_000), UNEXPECTED_EOF, "partial"),
    "closed-mid-body-chunked": (H1, Reply(200, [], BODY, framing="chunked", chunk_size=10_000, cut_after=40_000),
                                UNEXPECTED_EOF, "partial"),
    "h2-stream-reset-mid-body": (H2, Reply(200, [], BODY, cut_after=40_000),
                                 ERROR + "server reset the stream (INTERNAL_ERROR)\n", "prefix"),
    "h2-goaway-mid-body": (H2, Reply(200, [], BODY, cut_after=40_000, end="goaway"), UNEXPECTED_EOF, "prefix"),
    # TLS without close_notify: harmless once a declared length is complete.
    "closed-after-whole-body-length": (H1, Reply(200, [], BODY, end="fin"), SUCCESS, "whole"),
    "trickled-body": (H1, Reply(200, [], BODY, chunk_size=5_000, pace=0.1), SUCCESS, "whole"),
    "h2-trickled-body": (H2, Reply(200, [], BODY, chunk_size=5_000, pace=0.1), SUCCESS, "whole"),
    "oversized-header": (H1, Reply(200, [("X-Huge", "a" * (300 << 10))], BODY),
                         REQUEST_FAILED + "server response headers too large\n", "earlier"),
    # One field longer than the HTTP/2 decoder takes: the same head, in the same words.
    "h2-oversized-header": (H2, Reply(200, [("X-Huge", "a" * (300 << 10))], BODY),
                            REQUEST_FAILED + "server response headers too large\n", "earlier"),
}


# A byte of the body's TLS records changed on the way: the record fails its integrity check, and
# the body ends there with TLS's own failure, keeping what came before.
@pytest.mark.parametrize("alpn", [H1, H2], ids=["h1", "h2"])
def test_tls_record_changed_on_the_way_is_a_read_error(bed, alpn):
    bed.origin.alpn = alpn
    bed.proxy.flip_at = 60_000  # well past the handshake, inside the body
    bed.put_earlier_file(EARLIER)
    bed.route(VIDEO_PATH, Reply(200, [], BODY))
    outcome = bed.run()
    assert outcome.result == (0, ERROR + "tls: read failed\n", "")
    assert is_prefix(outcome.file, BODY[:60_000])


@pytest.mark.parametrize("name", FAULTS)
def test_server_fault(bed, name):
    alpn, reply, line, left = FAULTS[name]
    bed.origin.alpn = alpn
    bed.put_earlier_file(EARLIER)
    bed.route(VIDEO_PATH, reply)
    outcome = bed.run()
    if isinstance(line, str):
        assert outcome.result == (0, line, "")
    else:
        start, phrase = line
        outcome.assert_error_starting(start)
        assert phrase in outcome.stdout[len(start):].lower(), outcome.stdout
        if start == ERROR:  # the body's own read error, not a request error
            assert not outcome.stdout.startswith(REQUEST_FAILED), outcome.stdout
    if left == "prefix":
        assert is_prefix(outcome.file, BODY[:40_000])
    else:
        expected = {"earlier": EARLIER, "partial": BODY[:40_000], "whole": BODY}[left]
        assert digest(outcome.file) == digest(expected)
    assert len(bed.requests()) == 1  # none of these is a reason to send the GET again


# A body without a length ends where the connection ends; without close_notify only a record
# boundary can be that end. The head is record 0 and each 10 000 bytes of body a record of their
# own (about 10 KB each); the TCP stream ends after four records of body, 40 000 bytes, and then
# some bytes into the next record: inside its payload, inside its 5-byte header, or none.
@pytest.mark.parametrize("cut, line", [
    ((5, 3000), UNEXPECTED_EOF),
    ((5, 3), UNEXPECTED_EOF),
    ((5, 0), SUCCESS),
], ids=["inside-a-record", "inside-a-record-header", "at-a-record-boundary"])
def test_h1_body_without_length_ended_inside_a_tls_record(bed, cut, line):
    bed.origin.alpn = H1
    bed.origin.tls_cut = cut
    bed.put_earlier_file(EARLIER)
    bed.route(VIDEO_PATH, Reply(200, [], BODY, framing="eof", chunk_size=10_000, pace=0.01))
    outcome = bed.run()
    assert outcome.result == (0, line, "")
    assert digest(outcome.file) == digest(BODY[:40_000])
    assert len(bed.requests()) == 1


def test_connection_refused_by_the_proxy_address(bed):
    bed.put_earlier_file(EARLIER)
    with socket.socket() as unused:  # a port that was just ours and has no listener
        unused.bind(("127.0.0.1", 0))
        closed_port = unused.getsockname()[1]
    outcome = bed.run(env=bed.env_with(HTTPS_PROXY=f"http://127.0.0.1:{closed_port}"))
    outcome.assert_error_starting(REQUEST_FAILED)
    assert "connection refused" in outcome.stdout
    assert outcome.file == EARLIER


def test_signals_during_the_copy_change_nothing(bed):
    # SIGWINCH and SIGCHLD are ignored by default, so they only interrupt system calls.
    bed.origin.alpn = H1
    bed.route(VIDEO_PATH, Reply(200, [], BODY, chunk_size=5_000, pace=0.1))

    def pester(process):
        sent = 0
        while process.poll() is None:
            for sig in (signal.SIGWINCH, signal.SIGCHLD):
                try:
                    process.send_signal(sig)
                    sent += 1
                except ProcessLookupError:
                    return
            time.sleep(0.002)
        assert sent > 100

    bed.run(while_running=pester).assert_success(BODY)
