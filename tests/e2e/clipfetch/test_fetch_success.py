"""Downloads that succeed: the body lands in video.mp4 byte for byte, one line, exit status 0."""

import gzip
import os
import signal
import time

import pytest

from bed import H1, H2, SUCCESS, VIDEO_PATH, Reply, body_bytes, digest


BODY = body_bytes(100_000)


@pytest.mark.parametrize("alpn, framing, args", [
    (H1, "length", []),
    (H1, "chunked", ["-x"]),
    (H1, "eof", ["--help"]),
    (H2, "length", ["foo", "-h", "--", "bar"]),
    (H2, "eof", []),
], ids=["h1-length", "h1-chunked-args", "h1-eof-help", "h2-length-args", "h2-no-length"])
def test_body_stored_exactly_whatever_the_arguments(bed, alpn, framing, args):
    bed.origin.alpn = alpn
    bed.route(VIDEO_PATH, Reply(200, [("Content-Type", "video/mp4")], BODY, framing=framing))
    outcome = bed.run(args)
    outcome.assert_success(BODY)
    [request] = bed.requests()
    assert (request.proto, request.method, request.target) == (
        "h2" if alpn == H2 else "h1", "GET", VIDEO_PATH)
    assert request.sni == "www.douyin.com"
    assert bed.connects() == ["www.douyin.com:443"]


@pytest.mark.parametrize("alpn, status", [(H1, 404), (H2, 404), (H1, 500), (H2, 500)],
                         ids=["h1-404", "h2-404", "h1-500", "h2-500"])
def test_error_status_body_is_stored_as_success(bed, alpn, status):
    bed.origin.alpn = alpn
    body = f"status {status} page\n".encode() * 50
    bed.route(VIDEO_PATH, Reply(status, [("Content-Type", "text/html")], body))
    bed.run().assert_success(body)


@pytest.mark.parametrize("alpn, framing", [(H1, "length"), (H1, "chunked"), (H2, "length"), (H2, "eof")],
                         ids=["h1-length", "h1-chunked", "h2-length", "h2-no-length"])
def test_empty_body_gives_empty_file(bed, alpn, framing):
    bed.origin.alpn = alpn
    bed.route(VIDEO_PATH, Reply(200, [], b"", framing=framing))
    bed.run().assert_success(b"")


@pytest.mark.parametrize("alpn", [H1, H2], ids=["h1", "h2"])
def test_large_body_intact(bed, alpn):
    # Over HTTP/2 this is several flow-control windows' worth, so the client must grant more.
    body = body_bytes(20 << 20, seed=20)
    bed.origin.alpn = alpn
    bed.route(VIDEO_PATH, Reply(200, [], body))
    outcome = bed.run()
    assert outcome.result == (0, SUCCESS, "")
    assert digest(outcome.file) == digest(body)


@pytest.mark.parametrize("alpn, coding", [(H1, None), (H2, None), (H1, "gzip")], ids=["h1", "h2", "h1-gzip"])
def test_file_grows_as_data_arrives(bed, alpn, coding):
    # The body comes in three parts a second apart; what has arrived must be in the file while
    # the client waits for the rest, not held back until its buffer fills or the body ends.
    part = 16_000  # within one HTTP/2 frame
    body = BODY[:3 * part]
    sent = body if coding is None else gzip.compress(body)
    headers = [] if coding is None else [("Content-Encoding", coding)]
    bed.origin.alpn = alpn
    bed.route(VIDEO_PATH, Reply(200, headers, sent, chunk_size=part, pace=1.0))
    sizes = set()

    def watch(process):
        path = os.path.join(bed.workdir, "video.mp4")
        while process.poll() is None:
            try:
                sizes.add(os.stat(path).st_size)
            except FileNotFoundError:
                pass
            time.sleep(0.01)

    bed.run(while_running=watch).assert_success(body)
    if coding is None:
        assert {part, 2 * part} <= sizes
    else:  # how much a compressed part decodes to is zlib's affair, but not nothing
        assert any(0 < size < len(body) for size in sizes), sizes


@pytest.mark.parametrize("alpn, interim", [
    (H1, [(103, [("Link", "</style.css>; rel=preload")])]),
    (H1, [(100, []), (103, [("Link", "</a.js>; rel=preload")]), (103, [("Link", "</b.js>; rel=preload")])]),
    (H2, [(103, [("Link", "</style.css>; rel=preload")])]),
], ids=["h1-103", "h1-100-103-103", "h2-103"])
def test_interim_answers_are_not_the_final_answer(bed, alpn, interim):
    bed.origin.alpn = alpn
    bed.route(VIDEO_PATH, Reply(200, [], BODY, interim=interim))
    bed.run().assert_success(BODY)
    assert len(bed.requests()) == 1


@pytest.mark.parametrize("earlier, umask, mode", [
    (None, 0o002, 0o664),                    # created with 0666 less the umask
    (b"E" * (1 << 20), 0o077, 0o640),        # truncated in place: a longer file keeps no tail, keeps its mode
], ids=["new-file", "longer-earlier-file"])
def test_file_created_or_truncated(bed, earlier, umask, mode):
    if earlier is not None:
        bed.put_earlier_file(earlier, mode)
    bed.route(VIDEO_PATH, Reply(200, [], b"short new body"))
    bed.run(preexec_fn=lambda: os.umask(umask)).assert_success(b"short new body")
    assert (bed.workdir / "video.mp4").stat().st_mode & 0o7777 == mode


def test_broken_pipe_on_stdout_ends_by_sigpipe_even_if_ignored(bed):
    bed.route(VIDEO_PATH, Reply(200, [], BODY))
    reader, writer = os.pipe()
    os.close(reader)
    try:
        outcome = bed.run(stdout=writer, restore_signals=False,
                          preexec_fn=lambda: signal.signal(signal.SIGPIPE, signal.SIG_IGN))
    finally:
        os.close(writer)
    assert outcome.returncode == -signal.SIGPIPE
    assert outcome.stderr == ""
    assert digest(outcome.file) == digest(BODY)  # the line is written only after the download
