"""Redirects: which are followed, how far, where to, with which Referer and credentials, and the
errors when following fails."""

import base64

import pytest

from bed import ERROR, H1, H2, VIDEO_PATH, VIDEO_URL, Reply, body_bytes

FINAL = body_bytes(5000, seed=7)


def redirect(status, location, body=b"redirect page", **kw):
    headers = [] if location is None else [("Location", location)]
    return Reply(status, headers + [("Content-Type", "text/html")], body, **kw)


def chain(bed, hops, last_location):
    """VIDEO_PATH -> /hop/1 -> ... -> /hop/<hops-1>, whose answer redirects to last_location."""
    targets = [VIDEO_PATH] + [f"/hop/{i}" for i in range(1, hops)]
    for i, target in enumerate(targets):
        location = targets[i + 1] if i + 1 < len(targets) else last_location
        bed.route(target, redirect(302, location, f"body of redirect {i}".encode()))
    return targets


@pytest.mark.parametrize("alpn", [H1, H2], ids=["h1", "h2"])
def test_nine_redirects_then_tenth_answer_is_stored(bed, alpn):
    bed.origin.alpn = alpn
    targets = chain(bed, 9, "/hop/9")
    bed.route("/hop/9", Reply(200, [], FINAL))
    bed.run().assert_success(FINAL)
    assert [r.target for r in bed.requests()] == targets + ["/hop/9"]


@pytest.mark.parametrize("last_location, shown, earlier", [
    ("hop/10?x=1", "hop/10?x=1", None),                 # relative: quoted as sent, not resolved
    ("https://user:secret@other.test/hop/10", "https://user:***@other.test/hop/10", b"earlier video"),
], ids=["relative", "with-password"])
def test_tenth_redirect_fails_and_touches_no_file(bed, last_location, shown, earlier):
    if earlier is not None:
        bed.put_earlier_file(earlier)
    targets = chain(bed, 10, last_location)
    outcome = bed.run()
    assert outcome.result == (0, ERROR + f'Get "{shown}": stopped after 10 redirects\n', "")
    assert outcome.file == earlier
    assert [r.target for r in bed.requests()] == targets


@pytest.mark.parametrize("location, host, target", [
    ("next", "www.douyin.com", "/video/next"),
    ("../up/next?q=1", "www.douyin.com", "/up/next?q=1"),
    ("/abs/path?a=b&c=d", "www.douyin.com", "/abs/path?a=b&c=d"),
    ("?only=query", "www.douyin.com", VIDEO_PATH + "?only=query"),
    ("//other.test/cross", "other.test", "/cross"),
    ("https://third.test/x#fragment", "third.test", "/x"),
], ids=["sibling", "parent-with-query", "absolute-path", "query-only", "scheme-relative", "absolute-with-fragment"])
def test_location_resolved_against_the_request_address(bed, location, host, target):
    bed.route(VIDEO_PATH, redirect(302, location))
    bed.route(target, Reply(200, [], FINAL))
    bed.run().assert_success(FINAL)
    [_, second] = bed.requests()
    assert (second.authority, second.target, second.sni) == (host, target, host)
    assert f"{host}:443" in bed.connects()


@pytest.mark.parametrize("alpn", [H1, H2], ids=["h1", "h2"])
def test_trailing_dot_host_is_the_same_host(bed, alpn):
    # "www.douyin.com." is the fully qualified spelling of the name the certificate holds; the
    # proxy, the server name and the Host field all get the name without the dot.
    bed.origin.alpn = alpn
    bed.route(VIDEO_PATH, redirect(302, "https://www.douyin.com./next"))
    bed.route("/next", Reply(200, [], FINAL))
    outcome = bed.run()
    connects = bed.connects()
    assert connects and set(connects) == {"www.douyin.com:443"}, connects
    outcome.assert_success(FINAL)
    [_, second] = bed.requests()
    assert (second.target, second.sni, second.authority) == ("/next", "www.douyin.com", "www.douyin.com")


@pytest.mark.parametrize("alpn, status, redirect_body, framing", [
    (H1, 301, b"small body", "length"),
    (H1, 302, body_bytes(3000, seed=2), "chunked"),    # longer than what is drained
    (H1, 303, body_bytes(1 << 20, seed=3), "length"),   # declared long: not drained at all
    (H1, 307, b"", "length"),
    (H1, 308, b"closes after this", "eof"),
    (H2, 301, b"small body", "length"),
    (H2, 303, body_bytes(1 << 20, seed=3), "length"),
    (H2, 307, b"no length", "eof"),
    (H2, 308, b"", "length"),
], ids=["h1-301", "h1-302-chunked-3k", "h1-303-1MiB", "h1-307-empty", "h1-308-eof",
        "h2-301", "h2-303-1MiB", "h2-307-no-length", "h2-308-empty"])
def test_redirect_statuses_followed_and_their_bodies_never_stored(bed, alpn, status, redirect_body, framing):
    bed.origin.alpn = alpn
    bed.route(VIDEO_PATH, redirect(status, "/moved", redirect_body, framing=framing))
    bed.route("/moved", Reply(200, [], FINAL))
    bed.run().assert_success(FINAL)
    assert [(r.method, r.target) for r in bed.requests()] == [("GET", VIDEO_PATH), ("GET", "/moved")]


# The client drains a redirect body that declares no length or one of at most 2048 bytes, then
# sends the next request on the same connection. Here the redirect's DATA comes after its head,
# in a later read, and the next answer's head and first DATA frame arrive in one TLS record: what
# is left of the drained stream must not touch the next one. A body that fits is read to its
# end, also when the end comes late in a frame of its own; a longer one is reset (and nothing
# more of it comes).
@pytest.mark.parametrize("framing, size, sending", [
    ("eof", 2048, {"pace": 0.05}),
    ("length", 2048, {"pace": 0.05}),
    ("eof", 2048, {"pace": 0.05, "end_apart": 0.3}),
    ("eof", 3000, {"pace": 0.05, "end": "await-reset"}),
], ids=["no-length-2048", "length-2048", "no-length-2048-late-end", "no-length-3000"])
def test_h2_connection_reused_after_a_drained_redirect_body(bed, framing, size, sending):
    bed.origin.alpn = H2
    bed.route(VIDEO_PATH, redirect(302, "/moved", body_bytes(size, seed=4), framing=framing, **sending))
    bed.route("/moved", Reply(200, [], FINAL, coalesce=True))
    bed.run().assert_success(FINAL)
    assert [r.target for r in bed.requests()] == [VIDEO_PATH, "/moved"]
    assert bed.resets() == ([VIDEO_PATH] if size > 2048 else [])
    assert bed.connects() == ["www.douyin.com:443"]  # one connection for both


@pytest.mark.parametrize("alpn, status, location", [
    (H1, 301, None), (H2, 302, ""), (H1, 303, ""), (H2, 307, None), (H1, 308, ""),
], ids=["h1-301-missing", "h2-302-empty", "h1-303-empty", "h2-307-missing", "h1-308-empty"])
def test_redirect_without_location_is_the_final_answer(bed, alpn, status, location):
    bed.origin.alpn = alpn
    body = f"{status} without a usable Location".encode()
    bed.route(VIDEO_PATH, redirect(status, location, body))
    bed.run().assert_success(body)
    assert len(bed.requests()) == 1


@pytest.mark.parametrize("steps, bad, failing_address, shown, why", [
    ([], "http://[::1", VIDEO_URL, None, "invalid IPv6 address"),
    ([("/hop?x=1", "/hop?x=1")], "https://www.douyin.com:port/", "https://www.douyin.com/hop?x=1", None,
     "invalid port"),
    ([("https://user:secret@other.test/a", "/a")], "http://[::1", "https://user:***@other.test/a", None,
     "invalid IPv6 address"),
    ([], "ftp://[::1/file", VIDEO_URL, None, "invalid IPv6 address"),  # another scheme: the parse fails first
    ([], "https://user:secret@[::1/x", VIDEO_URL, "https://user:***@[::1/x", "invalid IPv6 address"),
    ([], "https:///x", VIDEO_URL, None, "missing host"),
    ([], "https://bad host/", VIDEO_URL, None, "invalid host"),
    ([], "h%ttp://x/", VIDEO_URL, None, "invalid scheme"),
], ids=["first-request", "later-request", "password-masked", "other-scheme", "password-in-location",
        "no-host", "space-in-host", "percent-in-scheme"])
def test_unparsable_location_fails_the_request(bed, steps, bad, failing_address, shown, why):
    # steps: (Location, target it lands on) followed before the answer carrying the bad one.
    targets = [VIDEO_PATH] + [target for _, target in steps]
    locations = [location for location, _ in steps] + [bad]
    for target, location in zip(targets, locations):
        bed.route(target, redirect(302, location))
    outcome = bed.run()
    assert outcome.result == (
        0, ERROR + f'Get "{failing_address}": failed to parse Location header "{shown or bad}": {why}\n', "")
    assert "secret" not in outcome.stdout
    assert outcome.file is None
    assert [r.target for r in bed.requests()] == targets


# The credentials of a Location go with the request to that address only: the next hop, to
# another host or to the same one, is an address of its own without them.
@pytest.mark.parametrize("alpn, last_host", [(H1, "www.douyin.com"), (H2, "www.douyin.com"), (H1, "other.test")],
                         ids=["h1", "h2", "h1-same-host"])
def test_referer_and_credentials_on_redirected_requests(bed, alpn, last_host):
    bed.origin.alpn = alpn
    bed.route(VIDEO_PATH, redirect(301, "https://user:secret@other.test/step?a=1&b=2"))
    bed.route("/step?a=1&b=2", redirect(307, f"https://{last_host}/last"))
    bed.route("/last", Reply(200, [], FINAL))
    bed.run().assert_success(FINAL)
    first, second, third = bed.requests()
    assert (first.values("Referer"), first.values("Authorization")) == ([], [])
    assert second.authority == "other.test"
    assert second.values("Referer") == [VIDEO_URL]
    assert second.values("Authorization") == ["Basic " + base64.b64encode(b"user:secret").decode()]
    assert (third.authority, third.values("Referer")) == (last_host, ["https://other.test/step?a=1&b=2"])
    assert third.values("Authorization") == []


def test_failed_request_with_credentials_masks_the_password(bed):
    # The proxy refuses this host, so the redirected request itself fails.
    bed.route(VIDEO_PATH, redirect(302, "https://user:secret@nowhere.test/x?y=1"))
    outcome = bed.run()
    outcome.assert_error_starting(ERROR + 'Get "https://user:***@nowhere.test/x?y=1": ')
    assert "secret" not in outcome.stdout
    assert outcome.file is None
    assert bed.connects() == ["www.douyin.com:443", "nowhere.test:443"]


def test_redirect_from_https_to_plain_http_goes_direct_without_referer(bed):
    bed.route(VIDEO_PATH, redirect(302, bed.plain_base + "/plain?z=1"))
    bed.route("/plain?z=1", Reply(200, [], FINAL))
    bed.run().assert_success(FINAL)
    [_, second] = bed.requests()
    assert (second.scheme, second.proto, second.target, second.version) == ("http", "h1", "/plain?z=1", "HTTP/1.1")
    assert second.names() == ["Host", "User-Agent", "Accept-Encoding"]
    assert second.values("Host") == [f"127.0.0.1:{bed.plain.port}"]
    assert bed.connects() == ["www.douyin.com:443"]


@pytest.mark.parametrize("alpn, location, shown", [
    (H1, "file:///etc/passwd", None),
    (H2, "ftp://127.0.0.1:{tap}/video.mp4", None),
    (H1, "gopher://127.0.0.1:{tap}/1video", None),
    (H2, "dict://127.0.0.1:{tap}/d:video", None),
    (H1, "data:text/plain,video", None),
    (H1, "ftp://user:s3cret@127.0.0.1:{tap}/video.mp4", "ftp://user:***@127.0.0.1:{tap}/video.mp4"),
], ids=["file", "ftp", "gopher", "dict", "data", "ftp-with-password"])
def test_redirect_to_another_scheme_fails_and_requests_nothing(bed, alpn, location, shown):
    bed.origin.alpn = alpn
    location = location.format(tap=bed.tap.port)
    shown = location if shown is None else shown.format(tap=bed.tap.port)
    bed.put_earlier_file(b"earlier video")
    bed.route(VIDEO_PATH, redirect(302, location))
    outcome = bed.run()
    scheme = location.partition(":")[0]
    assert outcome.result == (0, ERROR + f'Get "{shown}": unsupported protocol scheme "{scheme}"\n', "")
    assert outcome.file == b"earlier video"
    assert len(bed.requests()) == 1
    assert bed.connects() == ["www.douyin.com:443"]
    assert bed.tap.connections() == 0
