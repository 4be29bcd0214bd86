"""The client's own handling of connections: the TLS handshake limit, sending the GET again when
the server cannot have acted on it (and only then), never reusing a connection that holds bytes
nobody asked for, falling back from IPv6 to IPv4, and origins addressed by an IPv6 literal."""

import contextlib
import socket
import time

import hpack
import pytest

from bed import ERROR, H1, H2, VIDEO_PATH, VIDEO_URL, Reply, body_bytes, in_turn
from bed_servers import h2_frame

BODY = body_bytes(50_000, seed=41)


def test_tls_handshake_that_never_completes_fails_after_ten_seconds(bed):
    bed.origin.stall = True
    bed.put_earlier_file(b"earlier video")
    started = time.monotonic()
    outcome = bed.run()
    elapsed = time.monotonic() - started
    assert outcome.result == (0, ERROR + f'Get "{VIDEO_URL}": TLS handshake timeout\n', "")
    assert outcome.file == b"earlier video"
    assert 9 <= elapsed <= 20, elapsed


def test_each_tls_handshake_has_ten_seconds_of_its_own(bed):
    # Through an https proxy the client makes two handshakes, the proxy's and then the origin's
    # inside the tunnel; each is slow, both together take longer than one handshake may.
    bed.tls_proxy.handshake_delay = 5.5
    bed.origin.handshake_delay = 5.5
    bed.route(VIDEO_PATH, Reply(200, [], BODY))
    outcome = bed.run(env=bed.env_with(HTTPS_PROXY=f"https://127.0.0.1:{bed.tls_proxy.port}"))
    outcome.assert_success(BODY)
    assert bed.tls_proxy.targets() == ["www.douyin.com:443"]


@pytest.mark.parametrize("refusals, sent, min_pause", [
    (["REFUSED_STREAM"], 2, 0),
    (["GOAWAY"], 2, 0),
    (["PROTOCOL_ERROR"], 2, 0),
    (["REFUSED_STREAM", "GOAWAY", "REFUSED_STREAM"], 4, 3),  # pauses of 0, 1 and 2 s
], ids=["refused-once", "goaway-once", "protocol-error-once", "three-times"])
def test_h2_request_the_server_did_not_take_is_sent_again(bed, refusals, sent, min_pause):
    bed.origin.alpn = H2
    bed.route(VIDEO_PATH, in_turn(*[Reply(refuse=r) for r in refusals], Reply(200, [], BODY)))
    started = time.monotonic()
    outcome = bed.run()
    elapsed = time.monotonic() - started
    outcome.assert_success(BODY)
    assert [(r.proto, r.target) for r in bed.requests()] == [("h2", VIDEO_PATH)] * sent
    assert min_pause <= elapsed < min_pause + 5, elapsed


# GOAWAY+N: the shutdown announced covers our stream (N = 0) or one beyond it, so the server
# may have acted on the GET; the connection then ends without an answer.
GOAWAY_WITHOUT_ANSWER = "server closed the connection (GOAWAY) without an answer"


@pytest.mark.parametrize("refusal, cause", [
    ("INTERNAL_ERROR", "server reset the stream (INTERNAL_ERROR)"),
    ("GOAWAY+0", GOAWAY_WITHOUT_ANSWER),
    ("GOAWAY+2", GOAWAY_WITHOUT_ANSWER),
], ids=["internal-error", "goaway-at-our-stream", "goaway-above-our-stream"])
def test_h2_request_the_server_may_have_taken_is_not_sent_again(bed, refusal, cause):
    bed.origin.alpn = H2
    bed.put_earlier_file(b"earlier video")
    bed.route(VIDEO_PATH, in_turn(Reply(refuse=refusal), Reply(200, [], BODY)))
    outcome = bed.run()
    assert outcome.result == (0, ERROR + f'Get "{VIDEO_URL}": {cause}\n', "")
    assert outcome.file == b"earlier video"
    assert len(bed.requests()) == 1


def test_h1_fresh_connection_closed_before_answer_is_not_sent_again(bed):
    bed.origin.alpn = H1
    bed.route(VIDEO_PATH, in_turn(Reply(raw=b"", end="fin"), Reply(200, [], BODY)))
    outcome = bed.run()
    assert outcome.result == (0, ERROR + f'Get "{VIDEO_URL}": server closed the connection without an answer\n', "")
    assert outcome.file is None
    assert len(bed.requests()) == 1


@pytest.mark.parametrize("linger", [0.0, 0.2], ids=["at-once", "after-a-pause"])
def test_h1_reused_connection_dropped_between_requests_is_replaced(bed, linger):
    # The server drops the connection after the redirect without reading anything more: at once
    # (the client may see the end before it reuses the connection) or after a pause (the next
    # request is already on its way and is lost unread). Either way no server saw it, so the
    # client sends it once more, on a new connection.
    bed.origin.alpn = H1
    bed.route(VIDEO_PATH, Reply(302, [("Location", "/next")], b"moved", end="idle-close", linger=linger))
    bed.route("/next", Reply(200, [], BODY))
    outcome = bed.run()
    outcome.assert_success(BODY)
    assert [r.target for r in bed.requests()] == [VIDEO_PATH, "/next"]
    assert bed.connects() == ["www.douyin.com:443"] * 2


def test_h1_reused_connection_closed_before_answer_is_sent_again(bed):
    # The redirect leaves its connection open for the next request, which the server then drops.
    bed.origin.alpn = H1
    bed.route(VIDEO_PATH, Reply(302, [("Location", "/next")], b"moved"))
    bed.route("/next", in_turn(Reply(raw=b"", end="fin"), Reply(200, [], BODY)))
    outcome = bed.run()
    outcome.assert_success(BODY)
    assert [r.target for r in bed.requests()] == [VIDEO_PATH, "/next", "/next"]
    assert bed.connects() == ["www.douyin.com:443"] * 2


# Bytes the server sent on an idle keep-alive connection, after the whole redirect, are no answer
# to a request sent later: the connection holds something nobody asked for and is not reused.
# They come in a TLS record of their own, yet in the redirect's TCP segment, so they are already
# inside the client when it is about to reuse the connection.
STRAY = {
    "whole-answer": b"HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nSMUGGLED",
    "empty-line": b"\r\n",
    "junk": b"XYZ",
    "redirect": b"HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n",
}


@pytest.mark.parametrize("stray", STRAY.values(), ids=STRAY)
def test_h1_bytes_sent_before_the_request_are_not_its_answer(bed, stray):
    bed.origin.alpn = H1
    bed.route(VIDEO_PATH, Reply(302, [("Location", "/next")], b"moved", stray=stray))
    bed.route("/next", Reply(200, [], BODY))
    bed.route("/elsewhere", Reply(200, [], b"not asked for"))
    outcome = bed.run()
    outcome.assert_success(BODY)
    assert [r.target for r in bed.requests()] == [VIDEO_PATH, "/next"]
    assert bed.connects() == ["www.douyin.com:443"] * 2  # the second request on a fresh connection


def test_h2_frames_sent_before_the_request_are_not_its_answer(bed):
    # Right after the whole redirect, in a TLS record of its own, the server answers on stream
    # 3, the stream the next request would open, before that request exists.
    encoder = hpack.Encoder()
    raw = [h2_frame(1, 5, 1, encoder.encode([(":status", "302"), ("location", "/next")])),
           h2_frame(1, 4, 3, encoder.encode([(":status", "200"), ("content-length", "8")]))
           + h2_frame(0, 1, 3, b"SMUGGLED")]
    bed.origin.alpn = H2
    bed.route(VIDEO_PATH, Reply(raw=raw, end="hold"))
    bed.route("/next", Reply(200, [], BODY))
    outcome = bed.run()
    outcome.assert_success(BODY)
    assert [r.target for r in bed.requests()] == [VIDEO_PATH, "/next"]
    assert bed.connects() == ["www.douyin.com:443"] * 2  # the second request on a fresh connection


@pytest.mark.parametrize("ipv6", ["::1", "2001:db8::1"], ids=["refused", "unreachable-at-once"])
def test_ipv6_address_that_fails_falls_back_to_ipv4(bed, isolated, tmp_path, ipv6):
    """www.douyin.com itself is mapped, in a hosts file of the run's own, to an IPv6 address,
    and to 127.0.0.1, where an origin listens on port 443; no proxy. On ::1 nothing listens (the
    connection is refused); 2001:db8::1 has no route in the private network (connect fails at
    once, before any wait)."""
    from bed_servers import TlsOrigin
    hosts = tmp_path / "hosts"
    hosts.write_text(f"{ipv6} www.douyin.com\n127.0.0.1 www.douyin.com\n")
    origin443 = TlsOrigin(bed.pki, bed.stage, port=443)
    try:
        bed.route(VIDEO_PATH, Reply(200, [], BODY))
        outcome = bed.run(env=bed.env_with(), mount_script='mount --bind "$2" /etc/hosts; exec "$1"',
                          script_args=[hosts])
    finally:
        origin443.stop()
    outcome.assert_success(BODY)
    [request] = bed.requests()
    assert (request.sni, request.authority) == ("www.douyin.com", "www.douyin.com")
    assert bed.proxies_saw_nothing()


@contextlib.contextmanager
def silent_port(host, port):
    """A port where a connection attempt gets no answer at all, as behind a firewall that drops
    it: the listener's queue holds one connection that nobody accepts, so the kernel drops every
    further SYN unanswered."""
    listener = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((host, port))
    listener.listen(0)
    try:
        with socket.create_connection((host, port), timeout=5):
            yield
    finally:
        listener.close()


# How long the first address family has to itself before the other joins the race.
FAMILY_HEAD_START = 0.3


def test_ipv4_starts_at_once_when_ipv6_is_refused(bed, isolated, tmp_path):
    """As above, but timed against a control in the same run: where ::1 refuses at once,
    nothing is left to wait for and the IPv4 connection must start then; where ::1 stays silent,
    IPv4 waits out the head start of the first family. Each is measured from process start to
    the origin's accept, three times in turn, and the best of each counts, so a slow start of
    one process on a busy machine decides nothing."""
    from bed_servers import TlsOrigin
    hosts = tmp_path / "hosts"
    hosts.write_text("::1 www.douyin.com\n127.0.0.1 www.douyin.com\n")
    origin443 = TlsOrigin(bed.pki, bed.stage, port=443)
    delays = {"refused": [], "silent": []}
    try:
        bed.route(VIDEO_PATH, Reply(200, [], BODY))
        for _ in range(3):
            for case, ipv6 in [("refused", contextlib.nullcontext()), ("silent", silent_port("::1", 443))]:
                with ipv6:
                    outcome = bed.run(env=bed.env_with(), mount_script='mount --bind "$2" /etc/hosts; exec "$1"',
                                      script_args=[hosts])
                outcome.assert_success(BODY)
                delays[case].append(origin443.accept_times()[-1] - outcome.started_at)
    finally:
        origin443.stop()
    assert len(origin443.accept_times()) == 6
    refused, silent = min(delays["refused"]), min(delays["silent"])
    assert silent >= FAMILY_HEAD_START, delays  # the control: a silent ::1 did hold IPv4 back
    assert silent - refused > FAMILY_HEAD_START / 2, delays


def test_origin_addressed_by_ipv6_literal(bed):
    """A Location naming [::1] with a port: loopback goes direct, never through the proxy; the
    certificate matches by its IP address entry, and a literal is never sent as a server name."""
    from bed_servers import TlsOrigin
    origin6 = TlsOrigin(bed.pki, bed.stage, host="::1")
    origin6.cert = "loopback6"
    try:
        bed.route(VIDEO_PATH, Reply(302, [("Location", f"https://[::1]:{origin6.port}/x")], b"moved"))
        bed.route("/x", Reply(200, [], BODY))
        outcome = bed.run()
    finally:
        origin6.stop()
    outcome.assert_success(BODY)
    [_, second] = bed.requests()
    assert (second.target, second.authority, second.sni) == ("/x", f"[::1]:{origin6.port}", None)
    assert bed.connects() == ["www.douyin.com:443"]
