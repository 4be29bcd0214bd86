"""Content coding: gzip is decoded before the file, everything else is stored as received."""

import gzip
import struct
import zlib

import pytest

from bed import ERROR, H1, H2, HANG_LIMIT, VIDEO_PATH, Reply, body_bytes, digest, is_prefix


# Text compresses, so a decoding fault cannot hide behind equal sizes; random bytes catch the rest.
PLAIN = b"".join(b"line %d of the video page\n" % i for i in range(20000)) + body_bytes(30000, seed=5)
GZ = gzip.compress(PLAIN)


def gzip_members(data, parts):
    step = len(data) // parts + 1
    return b"".join(gzip.compress(data[i:i + step]) for i in range(0, len(data), step))


def bad_block(data):
    """A valid gzip header followed by a deflate block of the reserved type 3."""
    return data[:10] + b"\x07" + data[11:]


def bad_checksum(data):
    crc, size = struct.unpack("<II", data[-8:])
    return data[:-8] + struct.pack("<II", crc ^ 0xFFFFFFFF, size)


@pytest.mark.parametrize("alpn, coding, sent, framing, stored", [
    (H1, "gzip", GZ, "length", PLAIN),
    (H2, "GZIP", GZ, "length", PLAIN),
    (H1, "Gzip", GZ, "chunked", PLAIN),
    (H2, "gzip", GZ, "eof", PLAIN),
    (H1, "gzip", gzip_members(PLAIN, 3), "length", PLAIN),
    (H2, "gzip", gzip_members(PLAIN, 4), "length", PLAIN),
    (H1, "gzip", b"", "length", b""),
    (H2, "gzip", b"", "length", b""),
    (H1, "deflate", zlib.compress(PLAIN), "length", zlib.compress(PLAIN)),
    (H2, "br", body_bytes(4000, seed=9), "length", body_bytes(4000, seed=9)),
    (H1, "x-gzip", GZ, "length", GZ),
], ids=["gzip-h1", "GZIP-h2", "Gzip-chunked", "gzip-h2-no-length", "multi-member-h1", "multi-member-h2",
        "empty-gzip-h1", "empty-gzip-h2", "deflate", "br", "x-gzip"])
def test_content_coding(bed, alpn, coding, sent, framing, stored):
    bed.origin.alpn = alpn
    bed.route(VIDEO_PATH, Reply(200, [("Content-Type", "video/mp4"), ("Content-Encoding", coding)],
                                sent, framing=framing))
    bed.run().assert_success(stored)


@pytest.mark.parametrize("alpn, sent", [
    (H1, bad_block(GZ)),
    (H2, bad_block(GZ)),
    (H1, bad_checksum(GZ)),
], ids=["bad-block-h1", "bad-block-h2", "bad-checksum"])
def test_corrupt_gzip_is_a_read_error_with_partial_file(bed, alpn, sent):
    bed.origin.alpn = alpn
    bed.route(VIDEO_PATH, Reply(200, [("Content-Encoding", "gzip")], sent))
    outcome = bed.run()
    outcome.assert_read_error()
    assert is_prefix(outcome.file, PLAIN)


# A body that goes wrong fails at once, not when its connection ends: here the server sends the
# fault and then holds the connection open without sending more.
@pytest.mark.parametrize("reply, cause, stored", [
    (Reply(raw=b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz\r\n", end="hold"),
     "malformed chunked encoding", b"hello"),
    (Reply(200, [("Content-Encoding", "gzip")], bad_block(GZ), cut_after=len(GZ) // 2, end="hold"),
     "gzip: corrupt data", b""),
], ids=["chunk-size-line", "gzip-block"])
def test_a_framing_or_decoding_failure_ends_the_body_at_once(bed, reply, cause, stored):
    bed.origin.alpn = H1
    bed.route(VIDEO_PATH, reply)
    outcome = bed.run(timeout=HANG_LIMIT)
    assert outcome.result == (0, ERROR + cause + "\n", "")
    assert is_prefix(outcome.file, stored)


MILLION = body_bytes(1_000_000, seed=14)


@pytest.mark.parametrize("alpn, sent", [
    (H1, bad_checksum(gzip.compress(MILLION))),
    (H2, gzip.compress(MILLION) + b"trailing garbage after the gzip member"),
], ids=["bad-checksum", "trailing-garbage"])
def test_gzip_error_after_the_last_byte_keeps_every_decoded_byte(bed, alpn, sent):
    # The fault shows only once the whole member is decoded: every byte decoded before it is
    # good data and must reach the file, including those decoded in the same step as the fault.
    bed.origin.alpn = alpn
    bed.route(VIDEO_PATH, Reply(200, [("Content-Encoding", "gzip")], sent))
    outcome = bed.run()
    outcome.assert_read_error()
    assert digest(outcome.file) == digest(MILLION)


@pytest.mark.parametrize("alpn", [H1, H2], ids=["h1", "h2"])
def test_truncated_gzip_is_unexpected_eof(bed, alpn):
    # The transfer itself ends cleanly at its declared length; only the gzip stream stops short.
    bed.origin.alpn = alpn
    bed.route(VIDEO_PATH, Reply(200, [("Content-Encoding", "gzip")], GZ[:len(GZ) // 2]))
    outcome = bed.run()
    assert outcome.result == (0, ERROR + "unexpected EOF\n", "")
    assert is_prefix(outcome.file, PLAIN)
