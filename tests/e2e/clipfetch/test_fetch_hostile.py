"""Peers that misbehave, by accident or on purpose: an answer's head spread over several TLS
records, records that arrive in many small pieces, status lines and framings that are not HTTP,
a stream that ends early while claiming no error, frames that carry nothing and never stop, and
failures of every kind whose reason must be told in the client's own words.

Each run must end in one line: success where the answer is sound, else an error that leaves on
disk what the failure point dictates. Where the fault could keep a client waiting, the run must
end well within HANG_LIMIT."""

import gzip
import struct
import time
import zlib

import hpack
import pytest

from bed import ERROR, H1, H2, HANG_LIMIT, VIDEO_PATH, VIDEO_URL, Reply, body_bytes, is_prefix
from bed_servers import h2_frame

BODY = body_bytes(100_000, seed=51)
EARLIER = b"earlier video"
REQUEST_FAILED = ERROR + f'Get "{VIDEO_URL}": '

EARLY_HINT = [(103, [("Link", "</style.css>; rel=preload")])]
# 40 KiB of fields: a head that fills three TLS records and part of a fourth.
BIG_HEAD = [(f"X-Filler-{i:02d}", "f" * 1000) for i in range(40)]

# HTTP/2 frame types and flags, for answers built by hand on stream 1 (the first request's).
DATA, HEADERS, CONTINUATION = 0, 1, 9
END_STREAM, END_HEADERS = 1, 4


def h2_answer(*frames):
    """Frames (type, flags, payload) on stream 1; a HEADERS payload given as a list of fields is
    packed by one encoder, in order, as the server's would be."""
    encoder = hpack.Encoder()
    return b"".join(h2_frame(kind, flags, 1, encoder.encode(payload) if isinstance(payload, list) else payload)
                    for kind, flags, payload in frames)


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
    (H1, Reply(raw=b"200 OK\r\nContent-Length: 5\r\n\r\nhello", end="hold"), 'malformed HTTP status line "200 OK"'),
    (H1, Reply(raw=b"garbage\r\n\r\n", end="hold"), 'malformed HTTP status line "garbage"'),
    (H1, Reply(raw=b"\r\n" * 5 + b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", end="hold"),
     "too many empty lines before the HTTP status line"),
    (H1, Reply(raw=b"HTTP/1.1 200 OK\r\nno colon\r\nContent-Length: 5\r\n\r\nhello", end="hold"),
     'malformed header line "no colon"'),
    (H1, Reply(raw=b"HTTP/1.1 200 OK\r\nContent-Length: five\r\n\r\nhello", end="hold"),
     'invalid Content-Length "five"'),
    (H1, Reply(raw=b"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
               end="hold"), 'unsupported Transfer-Encoding "gzip, chunked"'),
    (H2, Reply("099", [], b"hello"), 'malformed HTTP/2 status "099"'),
    (H2, Reply("000", [], b"hello"), 'malformed HTTP/2 status "000"'),
    *[(H2, Reply(raw=h2_answer(*frames), end="hold"), "malformed HTTP/2 response") for frames in [
        [(HEADERS, END_HEADERS, [(":status", "200"), ("content-length", "+3000")]), (DATA, END_STREAM, BODY[:3000])],
        [(HEADERS, END_HEADERS, [(":status", "200"), ("content-length", "3000"), ("content-length", "3001")]),
         (DATA, END_STREAM, BODY[:3000])],
        [(HEADERS, END_HEADERS | END_STREAM, [(":status", "200"), ("content-length", "3000")])],
        [(HEADERS, END_HEADERS | END_STREAM, [(":status", "103"), ("link", "</style.css>; rel=preload")])],
        [(HEADERS, END_HEADERS, [(":status", "103")]), (DATA, 0, b"early"),
         (HEADERS, END_HEADERS, [(":status", "200")]), (DATA, END_STREAM, b"hello")],
        [(HEADERS, END_HEADERS, [(":status", "20 ")]), (DATA, END_STREAM, b"hello")],
        [(HEADERS, END_HEADERS, [("content-length", "5")]), (DATA, END_STREAM, b"hello")],
        [(HEADERS, END_HEADERS, b""), (DATA, END_STREAM, b"hello")],
    ]],
], ids=["h1-101-to-a-get", "h1-two-spaces", "h1-lower-case-version", "h1-no-version", "h1-garbage",
        "h1-five-empty-lines", "h1-field-without-colon", "h1-length-not-a-number", "h1-coding-before-chunked",
        "h2-status-099", "h2-status-000",
        "h2-length-with-plus", "h2-two-lengths", "h2-end-stream-before-declared-body", "h2-103-ending-stream",
        "h2-data-after-103", "h2-status-with-space", "h2-no-status", "h2-empty-head"])
def test_head_that_is_no_http_answer_is_a_request_error(bed, alpn, reply, cause):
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


@pytest.mark.parametrize("raw", [
    b"\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
    b"\n\r\n\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
    b"HTTP/1.1 100 Continue\r\n\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
], ids=["one-empty-line", "three-empty-lines", "after-100-continue"])
def test_h1_empty_lines_before_a_status_line_are_skipped(bed, raw):
    bed.origin.alpn = H1
    bed.route(VIDEO_PATH, Reply(raw=raw))
    bed.run(timeout=HANG_LIMIT).assert_success(b"hello")
    assert len(bed.requests()) == 1


def test_h2_head_in_continuation_frames_whose_headers_come_byte_by_byte(bed):
    # A sound head in three frames (HEADERS and two CONTINUATION), where each byte of each 9-byte
    # frame header comes in a TLS record of its own: three frames, however many reads they take.
    fillers = [(f"x-filler-{i}", "f" * 1000) for i in range(6)]
    block = hpack.Encoder().encode([(":status", "200"), ("content-length", "5")] + fillers)
    third = len(block) // 3
    parts = [block[:third], block[third:2 * third], block[2 * third:]]
    pieces = []
    for kind, flags, part in [(HEADERS, 0, parts[0]), (CONTINUATION, 0, parts[1]),
                              (CONTINUATION, END_HEADERS, parts[2])]:
        frame = h2_frame(kind, flags, 1, part)
        pieces += [frame[i:i + 1] for i in range(9)] + [frame[9:]]
    pieces.append(h2_frame(DATA, END_STREAM, 1, b"hello"))
    bed.origin.alpn = H2
    bed.route(VIDEO_PATH, Reply(raw=pieces, end="hold"))
    bed.run(timeout=HANG_LIMIT).assert_success(b"hello")
    assert len(bed.requests()) == 1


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


def test_h2_pings_from_a_server_that_never_reads_are_given_up(bed):
    # Every PING asks for an answer, and this server reads none: once the socket buffers are full
    # a client that only writes while answers are pending waits forever, and so does the server.
    bed.origin.alpn = H2
    bed.route(VIDEO_PATH, Reply(200, [], BODY[:50_000], framing="eof", ping_flood=True))
    outcome = bed.run(timeout=HANG_LIMIT)
    outcome.assert_read_error()
    assert is_prefix(outcome.file, BODY[:50_000])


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
                   "Recv failure", "SSL_", "tunnel failed", "invalid block type", "Temporary failure",
                   "incorrect header check", "invalid distance")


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
    return {"env": bed.env_with(HTTPS_PROXY=f"socks5://127.0.0.1:{bed.socks.port}")}


GZIPPED = gzip.compress(BODY)


def gzip_member(deflated, plain):
    """A gzip member around raw deflate data, with the header and trailer of plain."""
    return GZIPPED[:10] + deflated + struct.pack("<II", zlib.crc32(plain), len(plain))


def far_back_references():
    """Deflate data made with a preset dictionary: its first matches reach back into the
    dictionary, which a gzip reader has not got."""
    packer = zlib.compressobj(9, zlib.DEFLATED, -15, zdict=BODY[:20_000])
    return gzip_member(packer.compress(BODY[:20_000]) + packer.flush(), BODY[:20_000])


def gzip_answer(sent):
    return origin_answers(H1, Reply(200, [("Content-Encoding", "gzip")], sent))


def temporary_lookup_failure(bed):
    """No proxy, and a resolver whose one name server is out of reach: in the private network
    the lookup fails at once, as a temporary failure."""
    resolv = bed.scratch / "resolv.conf"
    resolv.write_text("nameserver 192.0.2.53\noptions attempts:1 timeout:1\n")
    hosts = bed.scratch / "hosts"
    hosts.write_text("127.0.0.1 localhost\n")
    return {"env": bed.env_with(),
            "mount_script": 'mount --bind "$2" /etc/resolv.conf; mount --bind "$3" /etc/hosts; exec "$1"',
            "script_args": [resolv, hosts]}


FAILURES = {
    "h2-garbage-after-preface": origin_answers(H2, Reply(raw=b"HTTP/1.1 400 Bad Request\r\n\r\n" * 8)),
    "tls-protocol-version-alert": origin_setting(legacy_tls=True),
    "tls-unknown-ca": origin_setting(cert="unknown_ca"),
    "connect-407": connect_refused,
    "socks5-refusal": socks5_refused,
    "closed-without-answer": origin_answers(H1, Reply(raw=b"", end="fin")),
    "reset-without-answer": origin_answers(H1, Reply(raw=b"", end="rst")),
    "gzip-invalid-block-type": gzip_answer(GZIPPED[:10] + b"\x07" + GZIPPED[11:]),
    "gzip-not-gzip": gzip_answer(b"this body was never compressed"),
    "gzip-invalid-distance": gzip_answer(far_back_references()),
    "lookup-temporary-failure": temporary_lookup_failure,
}
NEEDS_PRIVATE_NETWORK = {"lookup-temporary-failure"}


@pytest.mark.parametrize("failure", FAILURES)
def test_error_line_holds_no_library_wording(bed, request, failure):
    if failure in NEEDS_PRIVATE_NETWORK:
        request.getfixturevalue("isolated")
    outcome = bed.run(**(FAILURES[failure](bed) or {}))
    outcome.assert_error_starting(ERROR)
    assert [w for w in LIBRARY_WORDING if w in outcome.stdout] == [], outcome.stdout
