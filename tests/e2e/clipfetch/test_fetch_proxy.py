"""Proxies from the environment: which variable counts, which requests bypass the proxy, the
three proxy kinds, credentials for them, the CGI rule for plain http, and what a proxy's refusal
or slowness does.

A request that goes direct to www.douyin.com cannot resolve the name in the private network,
so a bypass shows as a lookup error while every proxy saw nothing."""

import base64
import socket

import pytest

from bed import ERROR, VIDEO_PATH, VIDEO_URL, Reply, body_bytes

BODY = body_bytes(30_000, seed=31)
LOOKUP_FAILED = ERROR + f'Get "{VIDEO_URL}": lookup www.douyin.com'


def proxy_values(bed):
    """Placeholders for the environment tables: A and B are two CONNECT proxies."""
    return {"A": f"http://127.0.0.1:{bed.proxy.port}", "B": f"http://127.0.0.1:{bed.other_proxy.port}",
            "A_port": bed.proxy.port}


def expect_direct(bed, outcome):
    outcome.assert_error_starting(LOOKUP_FAILED)
    assert outcome.file is None
    assert bed.proxies_saw_nothing()


def expect_through(bed, outcome, used, unused=()):
    outcome.assert_success(BODY)
    assert used.targets() == ["www.douyin.com:443"]
    for proxy in unused:
        assert proxy.targets() == []


@pytest.mark.parametrize("variables, used", [
    ({"HTTPS_PROXY": "{A}", "https_proxy": "{B}"}, "A"),
    ({"HTTPS_PROXY": "", "https_proxy": "{B}"}, "B"),
    ({"https_proxy": "{B}"}, "B"),
    ({"HTTP_PROXY": "{A}", "http_proxy": "{B}"}, None),
    ({"HTTPS_PROXY": "127.0.0.1:{A_port}"}, "A"),
    ({"HTTPS_PROXY": "http://[::1"}, None),
    ({"HTTPS_PROXY": "::::"}, None),
    ({"HTTPS_PROXY": "http://[::1", "https_proxy": "{B}"}, None),  # upper-case counts, even unusable
], ids=["upper-wins", "empty-upper-falls-back", "lower-only", "http-proxy-not-for-https",
        "no-scheme-is-http", "unparsable-bracket", "unparsable-colons", "unparsable-upper-hides-lower"])
def test_which_proxy_variable_counts(bed, isolated, variables, used):
    values = proxy_values(bed)
    bed.route(VIDEO_PATH, Reply(200, [], BODY))
    outcome = bed.run(env=bed.env_with(**{k: v.format(**values) for k, v in variables.items()}))
    if used is None:
        expect_direct(bed, outcome)
    else:
        chosen, other = (bed.proxy, bed.other_proxy) if used == "A" else (bed.other_proxy, bed.proxy)
        expect_through(bed, outcome, chosen, [other])


@pytest.mark.parametrize("variables, bypass", [
    ({"NO_PROXY": "www.douyin.com"}, True),
    ({"NO_PROXY": "douyin.com"}, True),                  # a plain name covers its subdomains
    ({"NO_PROXY": ".douyin.com"}, True),
    ({"NO_PROXY": ".www.douyin.com"}, False),            # a leading dot: subdomains only
    ({"NO_PROXY": "yin.com"}, False),                    # not a label boundary
    ({"NO_PROXY": "*"}, True),
    ({"NO_PROXY": "www.douyin.com:443"}, True),
    ({"NO_PROXY": "www.douyin.com:444"}, False),
    ({"NO_PROXY": " other.test , WWW.Douyin.COM "}, True),  # trimmed, case ignored
    ({"NO_PROXY": "127.0.0.1,127.0.0.0/8"}, False),      # no lookup to compare addresses
    ({"NO_PROXY": "", "no_proxy": "douyin.com"}, True),
    ({"NO_PROXY": "other.test", "no_proxy": "douyin.com"}, False),
], ids=["exact", "parent-domain", "dot-domain", "dot-self", "suffix-not-label", "star", "port-match",
        "port-mismatch", "list-trim-case", "addresses-not-names", "empty-upper-uses-lower", "upper-wins"])
def test_no_proxy(bed, isolated, variables, bypass):
    bed.route(VIDEO_PATH, Reply(200, [], BODY))
    outcome = bed.run(env=bed.env_with(HTTPS_PROXY=proxy_values(bed)["A"], **variables))
    if bypass:
        expect_direct(bed, outcome)
    else:
        expect_through(bed, outcome, bed.proxy)


@pytest.mark.parametrize("variables, refused", [
    ({"REQUEST_METHOD": "GET", "HTTP_PROXY": "{B}"}, True),
    ({"REQUEST_METHOD": "POST", "http_proxy": "{B}", "NO_PROXY": "127.0.0.1,127.0.0.0/8"}, True),
    ({"REQUEST_METHOD": "", "HTTP_PROXY": "{B}"}, False),   # loopback is never proxied
    ({"REQUEST_METHOD": "GET"}, False),                     # no http proxy, nothing to refuse
], ids=["cgi-with-http-proxy", "cgi-lower-case-despite-no-proxy", "not-cgi", "cgi-without-http-proxy"])
def test_plain_http_under_cgi_with_http_proxy_fails(bed, variables, refused):
    values = proxy_values(bed)
    plain_address = f"{bed.plain_base}/plain?z=1"
    bed.route(VIDEO_PATH, Reply(302, [("Location", plain_address)], b"to plain http"))
    bed.route("/plain?z=1", Reply(200, [], BODY))
    env = bed.env_with(HTTPS_PROXY=values["A"], **{k: v.format(**values) for k, v in variables.items()})
    outcome = bed.run(env=env)
    assert bed.proxy.targets() == ["www.douyin.com:443"]  # the https request is unaffected
    assert bed.other_proxy.targets() == []
    if refused:
        outcome.assert_error_starting(ERROR + f'Get "{plain_address}": ')
        assert outcome.file is None
        assert [r.scheme for r in bed.requests()] == ["https"]
    else:
        outcome.assert_success(BODY)
        assert [r.scheme for r in bed.requests()] == ["https", "http"]


def basic(user, password):
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


# Proxy addresses: {kind} is replaced by the proxy's scheme and address.
@pytest.mark.parametrize("kind, userinfo, demanded", [
    ("http", "", None),
    ("http", "proxyuser:pr0xy-secret@", ("proxyuser", "pr0xy-secret")),
    ("http", "us%40er:p%3Ass%25@", ("us@er", "p:ss%")),   # percent-decoded before use
    ("https", "", None),
    ("https", "proxyuser:pr0xy-secret@", ("proxyuser", "pr0xy-secret")),
    ("socks5", "", None),
    ("socks5", "proxyuser:pr0xy-secret@", ("proxyuser", "pr0xy-secret")),
], ids=["http", "http-credentials", "http-escaped-credentials", "https", "https-credentials",
        "socks5", "socks5-credentials"])
def test_proxy_kinds_and_credentials(bed, kind, userinfo, demanded):
    server = {"http": bed.proxy, "https": bed.tls_proxy, "socks5": bed.socks}[kind]
    server.credentials = demanded
    bed.route(VIDEO_PATH, Reply(200, [], BODY))
    outcome = bed.run(env=bed.env_with(HTTPS_PROXY=f"{kind}://{userinfo}127.0.0.1:{server.port}"))
    outcome.assert_success(BODY)
    [request] = bed.requests()
    assert (request.authority, request.sni) == ("www.douyin.com", "www.douyin.com")
    assert request.values("Proxy-Authorization") == []  # for the proxy only, never the origin
    if kind == "socks5":
        [seen] = bed.socks.requests()
        # The name goes to the proxy (address type 3), not an address the client looked up.
        assert (seen.command, seen.address_type, seen.host, seen.port) == (1, 3, "www.douyin.com", 443)
        assert (seen.user, seen.password) == (demanded or (None, None))
        assert (2 if demanded else 0) in seen.methods
    else:
        assert server.targets() == ["www.douyin.com:443"]
        assert server.authorizations() == [basic(*demanded) if demanded else None]


@pytest.mark.parametrize("kind, host, userinfo, demanded, origin_cert", [
    ("http", "127.0.0.1", "", ("proxyuser", "pr0xy-secret"), "good"),
    ("http", "127.0.0.1", "proxyuser:wr0ng-secret@", ("proxyuser", "pr0xy-secret"), "good"),
    ("http", "127.0.0.1", "proxyuser:pr0xy-secret@", ("proxyuser", "pr0xy-secret"), "wrong_host"),
    ("https", "localhost", "proxyuser:pr0xy-secret@", None, "good"),  # the proxy's own name is checked
    ("socks5", "127.0.0.1", "", ("proxyuser", "pr0xy-secret"), "good"),
    ("socks5", "127.0.0.1", "proxyuser:wr0ng-secret@", ("proxyuser", "pr0xy-secret"), "good"),
    ("socks5", "127.0.0.1", "proxyuser:pr0xy-secret@", ("proxyuser", "pr0xy-secret"), "expired"),
], ids=["http-none-given", "http-wrong", "http-then-bad-origin", "https-proxy-name-mismatch",
        "socks5-none-given", "socks5-wrong", "socks5-then-bad-origin"])
def test_proxy_failures_never_show_credentials(bed, kind, host, userinfo, demanded, origin_cert):
    server = {"http": bed.proxy, "https": bed.tls_proxy, "socks5": bed.socks}[kind]
    server.credentials = demanded
    bed.origin.cert = origin_cert
    bed.put_earlier_file(b"earlier video")
    bed.route(VIDEO_PATH, Reply(200, [], BODY))
    outcome = bed.run(env=bed.env_with(HTTPS_PROXY=f"{kind}://{userinfo}{host}:{server.port}"))
    outcome.assert_error_starting(ERROR + f'Get "{VIDEO_URL}": ')
    assert outcome.file == b"earlier video"
    assert bed.requests() == []
    for secret in ("proxyuser", "secret", "wr0ng"):
        assert secret not in outcome.stdout + outcome.stderr


# A proxy that refuses gives the reason in its own terms, and the error passes it on: the status
# line of an http proxy, the meaning of a SOCKS5 reply code. nowhere.test is a name neither proxy
# knows; the first request, to www.douyin.com, gets through and redirects there.
NOWHERE = "https://nowhere.test/x"


@pytest.mark.parametrize("kind, demanded, refusal, failing_address, reason", [
    ("http", ("proxyuser", "pr0xy-secret"), None, VIDEO_URL, "407 Proxy Authentication Required"),
    ("http", None, None, NOWHERE, "502 Bad Gateway"),
    ("socks5", None, 4, NOWHERE, "host unreachable"),
    ("socks5", None, 5, NOWHERE, "connection refused"),
], ids=["connect-407", "connect-502", "socks5-host-unreachable", "socks5-connection-refused"])
def test_proxy_refusal_gives_the_proxys_reason(bed, kind, demanded, refusal, failing_address, reason):
    server = {"http": bed.proxy, "socks5": bed.socks}[kind]
    server.credentials = demanded
    if refusal is not None:
        server.refusal = refusal
    bed.put_earlier_file(b"earlier video")
    bed.route(VIDEO_PATH, Reply(302, [("Location", NOWHERE)], b"moved"))
    outcome = bed.run(env=bed.env_with(HTTPS_PROXY=f"{kind}://127.0.0.1:{server.port}"))
    start = ERROR + f'Get "{failing_address}": '
    outcome.assert_error_starting(start)
    assert reason.lower() in outcome.stdout[len(start):].lower(), outcome.stdout
    assert outcome.file == b"earlier video"


# A proxy that fails before the tunnel is open, or cannot be reached: the cause says so, and
# nothing reaches the file.
@pytest.mark.parametrize("fault, cause", [
    ("closed", "proxy closed the connection without an answer to CONNECT"),
    ("cut", "proxy closed the connection inside its answer to CONNECT"),
    ("malformed", 'proxy: malformed HTTP status line "HTTP/1.1 2xx"'),
    ("gone", "dial tcp 127.0.0.1:{port}: connect: connection refused"),
], ids=["closed-without-answer", "closed-inside-answer", "malformed-answer", "nothing-listening"])
def test_proxy_that_fails_before_the_tunnel(bed, fault, cause):
    bed.put_earlier_file(b"earlier video")
    env = None
    if fault == "gone":
        with socket.socket() as probe:  # a port that was free a moment ago, and is again
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        cause = cause.format(port=port)
        env = bed.env_with(HTTPS_PROXY=f"http://127.0.0.1:{port}")
    else:
        bed.proxy.fault = fault
    outcome = bed.run(env=env)
    assert outcome.result == (0, ERROR + f'Get "{VIDEO_URL}": {cause}\n', "")
    assert outcome.file == b"earlier video"
    assert bed.requests() == []


LONG_HOST = ".".join(["a" * 60] * 5) + ".test"  # 310 bytes, each label of a valid length


# A SOCKS5 negotiation that cannot go on: what we would send does not fit the protocol, or the
# proxy's reply breaks it or never comes. Credentials in the proxy's address are sent only when
# the proxy asks for them, so it asks.
@pytest.mark.parametrize("userinfo, fault, location, cause", [
    (":pw@", None, None, "socks5: empty user name"),
    ("u" * 256 + ":pw@", None, None, "socks5: user name longer than 255 bytes"),
    ("user:" + "p" * 256 + "@", None, None, "socks5: password longer than 255 bytes"),
    ("", "malformed", None, "socks5: malformed reply from the proxy"),
    ("", "closed", None, "socks5: the proxy closed the connection"),
    ("", None, f"https://{LONG_HOST}/x", "socks5: host name longer than 255 bytes"),
], ids=["empty-user", "long-user", "long-password", "malformed-reply", "closed", "long-host"])
def test_socks5_negotiation_that_cannot_go_on(bed, userinfo, fault, location, cause):
    bed.socks.credentials = ("user", "pw") if userinfo else None
    bed.socks.fault = fault
    if location is not None:
        bed.route(VIDEO_PATH, Reply(302, [("Location", location)], b"moved"))
    bed.put_earlier_file(b"earlier video")
    outcome = bed.run(env=bed.env_with(HTTPS_PROXY=f"socks5://{userinfo}127.0.0.1:{bed.socks.port}"))
    assert outcome.result == (0, ERROR + f'Get "{location or VIDEO_URL}": {cause}\n', "")
    assert outcome.file == b"earlier video"


def test_long_connect_refusal_is_quoted_cut_short(bed):
    # A status line of 100 KB is the proxy's to send, not ours to print whole.
    status_line = b"HTTP/1.1 502 " + b"Bad Gateway, " * 8000
    bed.proxy.refusal = status_line
    bed.put_earlier_file(b"earlier video")
    outcome = bed.run()
    quoted = '"' + status_line[:64].decode() + '"...'
    assert outcome.result == (0, ERROR + f'Get "{VIDEO_URL}": proxy refused the tunnel: {quoted}\n', "")
    assert outcome.file == b"earlier video"


def test_only_the_host_localhost_bypasses_the_proxy(bed):
    # A name below localhost is a name like any other: it goes to the proxy, which does not know
    # it. Going direct would show as a lookup error instead.
    bed.route(VIDEO_PATH, Reply(302, [("Location", "https://app.localhost/x")], b"moved"))
    outcome = bed.run()
    assert outcome.result == (
        0, ERROR + 'Get "https://app.localhost/x": proxy refused the tunnel: "HTTP/1.1 502 Bad Gateway"\n', "")
    assert bed.connects() == ["www.douyin.com:443", "app.localhost:443"]


def test_connect_proxy_at_ipv6_literal(bed):
    from bed_servers import ConnectProxy
    proxy6 = ConnectProxy({"www.douyin.com:443": bed.origin.port}, host="::1")
    try:
        bed.route(VIDEO_PATH, Reply(200, [], BODY))
        outcome = bed.run(env=bed.env_with(HTTPS_PROXY=f"http://[::1]:{proxy6.port}"))
    finally:
        proxy6.stop()
    outcome.assert_success(BODY)
    assert proxy6.targets() == ["www.douyin.com:443"]
    assert bed.proxies_saw_nothing()


def test_slow_connect_answer_is_not_part_of_the_tls_handshake_limit(bed):
    # The proxy takes longer than the 10 s the TLS handshake may last; the handshake, which
    # starts only once the tunnel stands, is quick.
    bed.proxy.delay = 11
    bed.route(VIDEO_PATH, Reply(200, [], BODY))
    bed.run().assert_success(BODY)
    assert bed.connects() == ["www.douyin.com:443"]
