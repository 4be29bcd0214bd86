"""The request exactly as it reaches the server, on HTTP/1.1 and HTTP/2."""

import pytest

from bed import H1, H2, VIDEO_PATH, VIDEO_URL, Reply


# Each run goes through a redirect that tries to set cookies, so the second request shows both
# the Referer and that no cookie comes back.
COOKIE_REDIRECT = Reply(302, [("Set-Cookie", "session=abc123; Path=/"),
                              ("Set-Cookie", "ttwid=xyz; Domain=.douyin.com; Path=/; Secure"),
                              ("Location", "/next?k=v")], b"moved")
EXPECTED = {
    H1: [
        [("Host", "www.douyin.com"), ("User-Agent", None), ("Accept-Encoding", "gzip")],
        [("Host", "www.douyin.com"), ("User-Agent", None), ("Referer", VIDEO_URL), ("Accept-Encoding", "gzip")],
    ],
    H2: [
        [(":authority", "www.douyin.com"), (":method", "GET"), (":path", VIDEO_PATH), (":scheme", "https"),
         ("accept-encoding", "gzip"), ("user-agent", None)],
        [(":authority", "www.douyin.com"), (":method", "GET"), (":path", "/next?k=v"), (":scheme", "https"),
         ("referer", VIDEO_URL), ("accept-encoding", "gzip"), ("user-agent", None)],
    ],
}


def fetch_through_cookie_redirect(bed, alpn):
    bed.origin.alpn = alpn
    bed.route(VIDEO_PATH, COOKIE_REDIRECT)
    bed.route("/next?k=v", Reply(200, [("Set-Cookie", "late=1")], b"video"))
    bed.run().assert_success(b"video")
    return bed.requests()


@pytest.mark.parametrize("alpn", [H1, H2], ids=["h1", "h2"])
def test_request_headers_exactly(bed, alpn):
    requests = fetch_through_cookie_redirect(bed, alpn)
    assert len(requests) == 2
    for request, expected in zip(requests, EXPECTED[alpn]):
        got = list(request.headers)
        # Exact names in order, pseudo-headers included: this also rules out Cookie, Accept,
        # Connection and Content-Length.
        assert [name for name, _ in got] == [name for name, _ in expected], request.names()
        for (name, value), (_, want) in zip(got, expected):
            assert value == want or (want is None and value), name
    if alpn == H1:
        assert [(r.method, r.target, r.version) for r in requests] == [
            ("GET", VIDEO_PATH, "HTTP/1.1"), ("GET", "/next?k=v", "HTTP/1.1")]


def test_user_agent_fixed_per_protocol_and_differs_between_them(bed):
    agents = {}
    for alpn in (H1, H2):
        bed.stage.reset()
        agents[alpn] = {r.values("User-Agent")[0] for r in fetch_through_cookie_redirect(bed, alpn)}
    assert len(agents[H1]) == 1 and len(agents[H2]) == 1
    assert agents[H1] != agents[H2]
