"""Peers that misbehave, by accident or on purpose: an answer's head spread over several TLS
records, records that arrive in many small pieces, status lines and framings that are not HTTP,
a stream that ends early while claiming no error, frames that carry nothing and never stop, and
failures of every kind whose reason must be told in the client's own words.

Each run must end in one line: success where the answer is sound, else an error that leaves on
disk what the failure point dictates. Where the fault could keep a client waiting, the run must
end well within HANG_LIMIT."""

import time

import pytest

from bed import ERROR, H1, H2, HANG_LIMIT, VIDEO_PATH, VIDEO_URL, Reply, body_bytes, is_prefix

BODY = body_bytes(100_000, seed=51)
EARLIER = b"earlier video"
REQUEST_FAILED = ERROR + f'Get "{VIDEO_URL}": '

EARLY_HINT = [(103, [("Link", "</style.css>; rel=preload")])]
# 40 KiB of fields: a head that fills three TLS records and part of a fourth.
BIG_HEAD = [(f"X-Filler-{i:02d}", "f" * 1000) for i in range(40)]


@pytest.mark.parametrize("alpn, reply", [
    (H1, Reply(200, [], BODY, interim=EARLY_HINT, split_head=True)),
    (H2, Reply(200, [], BODY, interim=EARLY_HINT, split_head=True)),
    (H1, Reply(200, BIG_HEAD, BODY)),
    (H2, Reply(200, BIG_HEAD, BODY)),
], ids=["h1-103-then-answer", "h2-103-then-answer", "h1-40KiB-head", "h2-40KiB-head"])
def test_head_over_several_tls_records_arriving_together(bed, alpn, reply):
    # The records come in one segment: once the first is read, the rest are already inside the
    # client, where no socket readiness will announce them again.
    bed.origin.alpn = alpn
    bed.route(VIDEO_PATH, reply)
    bed.run(timeout=HANG_LIMIT).assert_success(BODY)
    assert len(bed.requests()) == 1


# The connection stays open after these ("hold"), so a client that takes them for an interim
# answer, or waits for more, hangs instead of failing.
@pytest.mark.parametrize("alpn, reply, cause", [
    (H1, Reply(raw=b"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
               end="hold"), "unexpected 101 Switching Protocols"),
    (H1, Reply(raw=b"HTTP/1.1  200\r\nContent-Length: 5\r\n\r\nhello", end="hold"),
     'malformed HTTP status line "HTTP/1.1  200"'),
    (H1, Reply(raw=b"http/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", end="hold"),
     'malformed HTTP status line "http/1.1 200 OK"'),
    (H2, Reply("099", [], b"hello"), 'malformed HTTP/2 status "099"'),
    (H2, Reply("000", [], b"hello"), 'malformed HTTP/2 status "000"'),
], ids=["h1-101-to-a-get", "h1-two-spaces", "h1-lower-case-version", "h2-status-099", "h2-status-000"])
def test_status_that_is_no_http_answer_is_a_request_error(bed, alpn, reply, cause):
    bed.origin.alpn = alpn
    bed.put_earlier_file(EARLIER)
    bed.route(VIDEO_PATH, reply)
    outcome = bed.run(timeout=HANG_LIMIT)
    assert outcome.result == (0, REQUEST_FAILED + cause + "\n", "")
    assert outcome.file == EARLIER
    assert len(bed.requests()) == 1


def content_length_answer(*fields, body):
    return Reply(raw=b"HTTP/1.1 200 OK\r\n" + b"".join(b"Content-Length: %s\r\n" % f for f in fields)
                 + b"\r\n" + body)


@pytest.mark.parametrize("reply, conflict", [
    (content_length_answer(b"5", b"6", body=b"hello!"), True),
    (content_length_answer(b"5, 6", body=b"hello!"), True),
    (content_length_answer(b"5, 5", body=b"hello"), False),  # the same length twice says one thing
], ids=["two-fields", "two-values", "equal-values"])
def test_conflicting_content_length_is_a_request_error(bed, reply, conflict):
    # Which of two lengths holds decides where this answer ends and the next begins: a client
    # that picks one can be made to read a body that is not the server's.
    bed.origin.alpn = H1
    bed.put_earlier_file(EARLIER)
    bed.route(VIDEO_PATH, reply)
    outcome = bed.run(timeout=HANG_LIMIT)
    if conflict:
        outcome.assert_error_starting(REQUEST_FAILED)
        assert "content-length" in outcome.stdout[len(REQUEST_FAILED):].lower(), outcome.stdout
        assert outcome.file == EARLIER
    else:
        outcome.assert_success(b"hello")


@pytest.mark.parametrize("framing", ["length", "eof"], ids=["declared-length", "no-length"])
def test_h2_stream_reset_with_no_error_before_its_end_is_a_read_error(bed, framing):
    # NO_ERROR says nothing went wrong on the server, yet the stream never saw END_STREAM: the
    # body is incomplete, whether or not a length was declared.
    bed.origin.alpn = H2
    bed.route(VIDEO_PATH, Reply(200, [], BODY, framing=framing, cut_after=40_000, cut_code="NO_ERROR"))
    outcome = bed.run(timeout=HANG_LIMIT)
    outcome.assert_read_error()
    assert is_prefix(outcome.file, BODY[:40_000])
    assert len(bed.requests()) == 1


def test_h2_empty_data_frames_without_end_are_given_up(bed):
    # Each frame is valid and carries no byte: a client that waits for body bytes waits for as
    # long as the server cares to go on (here up to 20 s, beyond the run's limit).
    bed.origin.alpn = H2
    bed.route(VIDEO_PATH, Reply(200, [], framing="eof", flood=True))
    outcome = bed.run(timeout=HANG_LIMIT)
    assert outcome.result == (0, ERROR + "server sent a flood of empty DATA frames\n", "")


# The proxy hands the origin's bytes on 256 at a time, 20 ms apart: every TLS record of the body
# arrives in dozens of pieces over about 5 s. Waiting for the rest of a record must cost nothing.
TRICKLE = (256, 0.02)
TRICKLED_BODY = body_bytes(64 << 10, seed=52)


@pytest.mark.parametrize("alpn", [H1, H2], ids=["h1", "h2"])
def test_tls_records_arriving_in_pieces_cost_little_cpu(bed, alpn):
    bed.origin.alpn = alpn
    bed.proxy.trickle = TRICKLE
    bed.route(VIDEO_PATH, Reply(200, [], TRICKLED_BODY))
    outcome = bed.run()
    wall = time.monotonic() - outcome.started_at
    outcome.assert_success(TRICKLED_BODY)
    assert wall >= 5, wall  # the bed did trickle for the whole body
    assert outcome.cpu_seconds < 1.0, (outcome.cpu_seconds, wall)


# No text of a library may reach the line: each case below makes the client fail in a different
# layer, and the line must name what failed in the client's own words.
LIBRARY_WORDING = ("nghttp2", "OpenSSL", "error:0", "returned -", "curl", "CURL", "Empty reply",
                   "Recv failure", "SSL_", "tunnel failed")


def origin_answers(alpn, reply):
    def setup(bed):
        bed.origin.alpn = alpn
        bed.route(VIDEO_PATH, reply)
    return setup


def origin_setting(**settings):
    def setup(bed):
        for name, value in settings.items():
            setattr(bed.origin, name, value)
        bed.route(VIDEO_PATH, Reply(200, [], BODY))
    return setup


def connect_refused(bed):
    bed.proxy.credentials = ("proxyuser", "pr0xy-secret")
    bed.route(VIDEO_PATH, Reply(200, [], BODY))


def socks5_refused(bed):
    bed.route(VIDEO_PATH, Reply(302, [("Location", "https://nowhere.test/x")], b"moved"))
    return bed.env_with(HTTPS_PROXY=f"socks5://127.0.0.1:{bed.socks.port}")


FAILURES = {
    "h2-garbage-after-preface": origin_answers(H2, Reply(raw=b"HTTP/1.1 400 Bad Request\r\n\r\n" * 8)),
    "tls-protocol-version-alert": origin_setting(legacy_tls=True),
    "tls-unknown-ca": origin_setting(cert="unknown_ca"),
    "h1-oversized-head": origin_answers(H1, Reply(200, [("X-Huge", "a" * (300 << 10))], BODY)),
    "h2-oversized-head": origin_answers(H2, Reply(200, [("x-huge", "a" * (300 << 10))], BODY)),
    "connect-407": connect_refused,
    "socks5-refusal": socks5_refused,
    "closed-without-answer": origin_answers(H1, Reply(raw=b"", end="fin")),
    "reset-without-answer": origin_answers(H1, Reply(raw=b"", end="rst")),
}


@pytest.mark.parametrize("failure", FAILURES)
def test_error_line_holds_no_library_wording(bed, failure):
    env = FAILURES[failure](bed)
    outcome = bed.run(env=env)
    outcome.assert_error_starting(ERROR)
    assert [w for w in LIBRARY_WORDING if w in outcome.stdout] == [], outcome.stdout
