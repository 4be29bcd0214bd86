"""Loopback servers for the end-to-end tests: CONNECT proxies (plain and over TLS), a SOCKS5
proxy, a TLS origin speaking HTTP/1.1 and HTTP/2, a plain-http origin, and a tap that only counts
connections. The origins play scripted answers and record every request exactly as it arrived
(header names, values and order untouched); the proxies record what they were asked for."""

import base64
import contextlib
import http
import selectors
import socket
import ssl
import struct
import threading
import time
import warnings
from dataclasses import dataclass, field
from typing import Callable, Optional, Union

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.exceptions
import hpack

IO_TIMEOUT = 30  # a stuck peer must not keep a server thread forever
FLOOD_LIMIT = 20  # seconds an empty-frame flood lasts when the client never goes


@dataclass
class Reply:
    """One scripted answer.

    status: an int, or a str sent as it is (for malformed ones such as "099" on HTTP/2).
    framing: "length" adds Content-Length (unless the headers already hold one), "chunked" adds
    Transfer-Encoding: chunked on HTTP/1.1, "eof" declares no length and ends the body by closing
    the connection (HTTP/1.1) or by END_STREAM (HTTP/2).
    cut_after: send only this many body bytes (the declared length stays that of the whole
    body), then break: HTTP/1.1 closes the connection without TLS close_notify, HTTP/2 resets
    the stream with cut_code. With "chunked", the cut falls on a chunk boundary.
    cut_code: HTTP/2: the RST_STREAM code of a cut; "NO_ERROR" ends the stream early yet
    claims nothing went wrong.
    end: how the connection ends after what was sent, instead of the above: "fin" closes
    without TLS close_notify (HTTP/1.1; also after a whole body), "rst" resets the TCP
    connection (HTTP/1.1), "goaway" sends GOAWAY for a shutdown that keeps this stream and
    closes the connection (HTTP/2), "await-reset" keeps the stream open after the body and
    the connection busy until the client resets the stream (HTTP/2), "hold" keeps the connection open, reading and dropping
    whatever comes, until the client goes (a client that waits for more hangs), "idle-close"
    (HTTP/1.1) lets the connection sit idle for `linger` seconds and closes it without reading
    anything more: a keep-alive connection dropped between two requests (a next request that
    arrived unread turns the close into a reset, as on any server).
    raw: these bytes go out instead of a formatted answer (then `end`, "fin" by default); on
    HTTP/2 they follow the server's connection preface in place of any frame of the answer.
    A list of pieces goes out one piece per write, yet in one TCP segment: over TLS, each piece
    is a record of its own, and all are inside the client once the first is.
    pace: seconds between two body chunks of chunk_size, for a body that trickles in.
    end_apart: HTTP/2: END_STREAM comes in an empty DATA frame of its own, this many seconds
    after the body's last frame; by default it rides on the last frame, as most servers send it.
    refuse: HTTP/2 only: no answer at all, but "REFUSED_STREAM", "PROTOCOL_ERROR" or
    "INTERNAL_ERROR" resets the stream with that code, "GOAWAY" announces shutdown with a
    last stream id below this stream's and closes the connection, and "GOAWAY+N" announces one
    N above this stream's (N >= 0: the server took the stream) and closes without answering.
    interim: 1xx answers (status, headers) sent before this one.
    split_head: each interim answer and then the final head go out in TLS records of their own,
    yet in one TCP segment, so the client holds records it has not read when the first is done.
    flood: HTTP/2 only: after the head, empty DATA frames without end, until the client goes
    (at most FLOOD_LIMIT seconds, then the connection drops).
    ping_flood: HTTP/2 only: after the head, the body in DATA frames of 1000 bytes, each followed
    by thousands of PING frames, then PINGs alone, without end; the bed reads nothing meanwhile,
    so the client's PING answers pile up unread (at most FLOOD_LIMIT seconds, as flood).
    coalesce: HTTP/2: the head and the first DATA frame go out in one write, one TLS record.
    stray: HTTP/1.1: bytes sent after the whole answer in a TLS record of their own, yet in the
    same TCP segment, so they are inside the client before it sends another request on the
    connection, which stays open.
    """
    status: Union[int, str] = 200
    headers: list = field(default_factory=list)
    body: bytes = b""
    framing: str = "length"
    cut_after: Optional[int] = None
    end: Optional[str] = None
    raw: Optional[bytes] = None
    pace: float = 0.0
    end_apart: Optional[float] = None
    refuse: Optional[str] = None
    interim: list = field(default_factory=list)
    chunk_size: int = 16384
    cut_code: str = "INTERNAL_ERROR"
    linger: float = 0.0
    split_head: bool = False
    flood: bool = False
    ping_flood: bool = False
    coalesce: bool = False
    stray: Optional[bytes] = None


def in_turn(*replies):
    """A script that plays the replies one per request, then keeps playing the last one."""
    played = []
    lock = threading.Lock()

    def script(_request):
        with lock:
            played.append(None)
            return replies[min(len(played), len(replies)) - 1]
    return script


@dataclass
class Request:
    scheme: str        # "https" or "http"
    proto: str         # "h1" or "h2"
    method: str
    target: str        # request target (path and query) as sent
    version: str       # "HTTP/1.1" on h1, "" on h2
    headers: list      # [(name, value)] in arrival order; h2 includes pseudo-headers
    sni: Optional[str]  # server name from the TLS handshake

    def values(self, name):
        return [v for n, v in self.headers if n.lower() == name.lower()]

    def names(self):
        return [n for n, _ in self.headers]

    @property
    def authority(self):
        found = self.values(":authority" if self.proto == "h2" else "host")
        return found[0] if found else None


Script = Union[Reply, Callable[[Request], Reply]]


class Stage:
    """What the origins play and what they saw; shared by both origins, reset for each test."""

    def __init__(self):
        self._lock = threading.Lock()
        self._routes = {}
        self._requests = []
        self._resets = []

    def reset(self):
        with self._lock:
            self._routes = {}
            self._requests = []
            self._resets = []

    def route(self, target: str, script: Script):
        with self._lock:
            self._routes[target] = script

    def requests(self):
        with self._lock:
            return list(self._requests)

    def resets(self):
        """The targets of the HTTP/2 streams the client reset, in order."""
        with self._lock:
            return list(self._resets)

    def note_reset(self, request: Request):
        with self._lock:
            self._resets.append(request.target)

    def answer(self, request: Request) -> Reply:
        with self._lock:
            self._requests.append(request)
            script = self._routes.get(request.target)
        if script is None:
            return Reply(404, [("Content-Type", "text/plain")], b"no script for " + request.target.encode())
        return script(request) if callable(script) else script


class _Server:
    """A loopback listener (127.0.0.1, or ::1 for host="::1") that serves each connection in its
    own daemon thread. It notes when it accepted each connection, for tests about when the
    client connected."""

    def __init__(self, port=0, host="127.0.0.1"):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self._listener = socket.create_server((host, port), family=family)
        self.port = self._listener.getsockname()[1]
        self._stopping = False
        self._conns = set()
        self._lock = threading.Lock()
        self._accepted_at = []
        self._thread = threading.Thread(target=self._accept_loop, daemon=True)
        self._thread.start()

    def _accept_loop(self):
        while True:
            try:
                conn, _ = self._listener.accept()
            except OSError:
                return
            if self._stopping:
                conn.close()
                return
            accepted_at = time.monotonic()
            conn.settimeout(IO_TIMEOUT)
            with self._lock:
                self._conns.add(conn)
                self._accepted_at.append(accepted_at)
            threading.Thread(target=self._serve_and_forget, args=(conn,), daemon=True).start()

    def _serve_and_forget(self, conn):
        try:
            self.serve(conn)
        except (OSError, ssl.SSLError, h2.exceptions.H2Error):
            pass  # a client that goes away mid-answer is part of several tests
        finally:
            with self._lock:
                self._conns.discard(conn)
            conn.close()

    def accept_times(self):
        """time.monotonic() of each accepted connection, in order."""
        with self._lock:
            return list(self._accepted_at)

    def serve(self, conn):
        raise NotImplementedError

    def stop(self):
        self._stopping = True
        try:
            self._listener.shutdown(socket.SHUT_RDWR)  # wakes the blocked accept(); close() alone does not
        except OSError:
            pass
        self._listener.close()
        with self._lock:
            conns = list(self._conns)
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self._thread.join(5)


def _read_head(sock):
    """Reads up to the blank line ending an HTTP/1.1 head; returns (head, bytes read past it)."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return None, b""
        data += chunk
        if len(data) > 1 << 20:
            return None, b""
    head, _, rest = data.partition(b"\r\n\r\n")
    return head, rest


def _status_line(status):
    try:
        reason = http.HTTPStatus(status).phrase
    except ValueError:
        reason = "Whatever"
    return f"HTTP/1.1 {status} {reason}\r\n".encode()


def _head_bytes(status, headers):
    out = _status_line(status)
    for name, value in headers:
        out += f"{name}: {value}\r\n".encode("latin-1")
    return out + b"\r\n"


def _has(headers, name):
    return any(n.lower() == name for n, _ in headers)


def _reset(sock):
    """Ends the connection with a TCP reset; a pause first lets what was sent get through a
    proxy before the reset overtakes it."""
    time.sleep(0.2)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def _drain_until_eof(sock, timeout=5):
    """Waits for the peer to close so that closing our end sends no RST over unread data."""
    sock.settimeout(timeout)
    try:
        while sock.recv(65536):
            pass
    except OSError:
        pass


def h2_frame(kind, flags, stream_id, payload=b""):
    """One HTTP/2 frame as bytes: 0 DATA, 1 HEADERS, 6 PING, 9 CONTINUATION; flags 1
    END_STREAM (ACK on PING), 4 END_HEADERS."""
    return struct.pack("!I", len(payload))[1:] + struct.pack("!BBI", kind, flags, stream_id) + payload


def _send_raw(sock, raw):
    if isinstance(raw, bytes):
        sock.sendall(raw)
        return
    with _one_segment(sock):
        for piece in raw:
            sock.sendall(piece)


@contextlib.contextmanager
def _one_segment(sock):
    """Holds back what is sent inside (TCP_CORK) and lets it go as one segment at the end, so
    several TLS records reach the client together."""
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)
    try:
        yield
    finally:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 0)


class _H1Conn:
    def __init__(self, sock, scheme, sni, stage):
        self.sock, self.scheme, self.sni, self.stage = sock, scheme, sni, stage
        self.buffer = b""

    def serve(self):
        while True:
            request = self._read_request()
            if request is None:
                return
            if not self._send(self.stage.answer(request)):
                return

    def _read_request(self):
        while b"\r\n\r\n" not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                return None
            self.buffer += chunk
        head, _, self.buffer = self.buffer.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        method, target, version = (lines[0].split(" ", 2) + ["", ""])[:3]
        headers = []
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers.append((name, value.strip(" \t")))
        return Request(self.scheme, "h1", method, target, version, headers, self.sni)

    def _send(self, reply):
        """Sends the reply; returns whether the connection stays usable."""
        if reply.raw is not None:
            _send_raw(self.sock, reply.raw)
            return self._end(reply.end or "fin", reply.linger)
        interim = [_head_bytes(s, h) for s, h in reply.interim]
        headers = list(reply.headers)
        if reply.framing == "length" and not _has(headers, "content-length"):
            headers.append(("Content-Length", str(len(reply.body))))
        if reply.framing == "chunked" and not _has(headers, "transfer-encoding"):
            headers.append(("Transfer-Encoding", "chunked"))
        head = _head_bytes(reply.status, headers)
        body = reply.body if reply.cut_after is None else reply.body[:reply.cut_after]
        parts = [body[i:i + reply.chunk_size] for i in range(0, len(body), reply.chunk_size)]
        if reply.framing == "chunked":
            parts = [f"{len(part):x}\r\n".encode() + part + b"\r\n" for part in parts]
            if reply.cut_after is None:
                parts.append(b"0\r\n\r\n")
        if reply.split_head:
            with _one_segment(self.sock):
                for interim_head in interim:
                    self.sock.sendall(interim_head)
                self.sock.sendall(head + b"".join(parts))
        elif reply.stray is not None:
            with _one_segment(self.sock):
                self.sock.sendall(b"".join(interim) + head + b"".join(parts))
                self.sock.sendall(reply.stray)
        elif reply.pace:
            self.sock.sendall(b"".join(interim) + head)
            for part in parts:
                time.sleep(reply.pace)
                self.sock.sendall(part)
        else:
            self.sock.sendall(b"".join(interim) + head + b"".join(parts))
        if reply.end is not None:
            return self._end(reply.end, reply.linger)
        if reply.cut_after is not None:
            self._break()
            return False
        if reply.framing == "eof":
            self._close_cleanly()
            return False
        return True

    def _end(self, how, linger):
        if how == "rst":
            _reset(self.sock)
        elif how == "hold":
            _drain_until_eof(self.sock, IO_TIMEOUT)
        elif how == "idle-close":
            time.sleep(linger)  # the caller's close then ends it, over whatever arrived unread
        else:
            self._break()
        return False

    def _break(self):
        # An abrupt end: FIN without a TLS close_notify, as when a server dies mid-body.
        self.sock.shutdown(socket.SHUT_WR)
        _drain_until_eof(self.sock)

    def _close_cleanly(self):
        if isinstance(self.sock, ssl.SSLSocket):
            self.sock.settimeout(5)
            try:
                self.sock.unwrap()
            except (OSError, ValueError):
                pass
        else:
            self.sock.shutdown(socket.SHUT_WR)
            _drain_until_eof(self.sock)


class _HpackEncoder(hpack.Encoder):
    """hpack's Huffman coder is pure Python and quadratic in a field's length: a 300 KiB field
    takes 10 to 60 s to encode, long enough for a test to judge the client hung. A field above
    HUFFMAN_LIMIT bytes goes out as a plain literal, which HPACK allows for any field; the
    shorter ones keep Huffman coding, so the client still decodes both."""
    HUFFMAN_LIMIT = 4096

    def add(self, to_add, sensitive, huffman=False):
        name, value = to_add
        plain = len(name) + len(value) > self.HUFFMAN_LIMIT
        return super().add(to_add, sensitive, huffman and not plain)


class _H2Conn:
    def __init__(self, sock, sni, stage):
        self.sock, self.sni, self.stage = sock, sni, stage
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(
            client_side=False, header_encoding=None,
            validate_inbound_headers=False, normalize_inbound_headers=False))
        self.conn.encoder = _HpackEncoder()
        self.pending = []      # (stream id, request) not yet answered
        self.requests = {}     # stream id -> request
        self.reset_streams = set()
        self.closed = False

    def serve(self):
        self.conn.initiate_connection()
        self._flush()
        while not self.closed:
            while self.pending and not self.closed:
                stream_id, request = self.pending.pop(0)
                self._reply(stream_id, self.stage.answer(request))
            if not self.closed:
                self._read_some()

    def _flush(self):
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def _read_some(self):
        data = self.sock.recv(65536)
        if not data:
            self.closed = True
            return
        for event in self.conn.receive_data(data):
            if isinstance(event, h2.events.RequestReceived):
                headers = [(n.decode("latin-1"), v.decode("latin-1")) for n, v in event.headers]
                pseudo = dict(h for h in headers if h[0].startswith(":"))
                request = Request(
                    "https", "h2", pseudo.get(":method", ""), pseudo.get(":path", ""), "", headers, self.sni)
                self.requests[event.stream_id] = request
                self.pending.append((event.stream_id, request))
            elif isinstance(event, h2.events.StreamReset):
                self.reset_streams.add(event.stream_id)
                if event.remote_reset and event.stream_id in self.requests:
                    self.stage.note_reset(self.requests[event.stream_id])
            elif isinstance(event, h2.events.ConnectionTerminated):
                self.closed = True
        self._flush()

    def _end_connection(self, how="fin"):
        """Ends the connection without a GOAWAY: FIN ("fin"), or held open ("hold") until the
        client goes."""
        self.closed = True
        if how == "fin":
            self.sock.shutdown(socket.SHUT_WR)  # an end of stream, not a reset over unread data
        _drain_until_eof(self.sock, IO_TIMEOUT if how == "hold" else 5)

    def _goaway(self, stream_id, refusal):
        offset = int(refusal[len("GOAWAY"):] or -2)
        self.conn.close_connection(last_stream_id=max(stream_id + offset, 0))
        self._flush()
        self.closed = True
        if offset >= 0:
            # The stream was taken, so the client waits for its answer: only the end of the
            # connection tells it none is coming.
            self.sock.shutdown(socket.SHUT_WR)
        # A close over unread request bytes would send a TCP reset, which can overtake the
        # GOAWAY: a real server lets the client close first.
        _drain_until_eof(self.sock)

    def _flood(self, stream_id):
        """Empty DATA frames cost the server nothing and carry no byte of body, so a client
        that counts only body bytes never sees the end of them."""
        empty_data = struct.pack("!BHBBI", 0, 0, 0, 0, stream_id)  # length 0, type DATA, no flags
        deadline = time.monotonic() + FLOOD_LIMIT
        while time.monotonic() < deadline:
            self.sock.sendall(empty_data * 1000)
        self.closed = True

    def _ping_flood(self, stream_id, body):
        """Every PING asks for an answer the bed never reads: a client that writes them before
        it reads again ends up waiting on a full socket, and so does the bed, until one goes."""
        pings = h2_frame(6, 0, 0, bytes(8)) * 4096  # about 70 KB
        deadline = time.monotonic() + FLOOD_LIMIT
        for sent in range(0, len(body), 1000):
            if time.monotonic() >= deadline:
                break
            self.sock.settimeout(deadline - time.monotonic())
            self.sock.sendall(h2_frame(0, 0, stream_id, body[sent:sent + 1000]) + pings)
        while time.monotonic() < deadline:
            self.sock.settimeout(deadline - time.monotonic())
            self.sock.sendall(pings)
        self.closed = True

    def _reply(self, stream_id, reply):
        if reply.refuse is not None and reply.refuse.startswith("GOAWAY"):
            self._goaway(stream_id, reply.refuse)
            return
        if reply.refuse is not None:
            self.conn.reset_stream(stream_id, h2.errors.ErrorCodes[reply.refuse])
            self._flush()
            return
        if reply.raw is not None:
            _send_raw(self.sock, reply.raw)
            self._end_connection(reply.end or "fin")
            return
        with _one_segment(self.sock) if reply.split_head else contextlib.nullcontext():
            for status, headers in reply.interim:
                self.conn.send_headers(stream_id, [(":status", str(status))] + _lower(headers))
                if reply.split_head:
                    self._flush()
            headers = [(":status", str(reply.status))] + [
                h for h in _lower(reply.headers) if h[0] not in ("connection", "transfer-encoding")]
            if reply.framing == "length" and not _has(headers, "content-length"):
                headers.append(("content-length", str(len(reply.body))))
            whole_answer = not reply.body and reply.cut_after is None and not (reply.flood or reply.ping_flood)
            self.conn.send_headers(stream_id, headers, end_stream=whole_answer)
            if not (reply.coalesce and not whole_answer):
                self._flush()  # else the first DATA frame's flush takes the head with it
        if reply.flood:
            self._flood(stream_id)
        elif reply.ping_flood:
            self._ping_flood(stream_id, reply.body)
        elif not whole_answer:
            self._send_body(stream_id, reply)

    def _send_body(self, stream_id, reply):
        body = reply.body if reply.cut_after is None else reply.body[:reply.cut_after]
        end_on_last = (reply.cut_after is None and reply.end not in ("goaway", "await-reset")
                       and reply.end_apart is None)
        sent = 0
        while sent < len(body):
            if self.closed or stream_id in self.reset_streams:
                return
            window = min(self.conn.local_flow_control_window(stream_id), self.conn.max_outbound_frame_size)
            if window <= 0:
                self._read_some()
                continue
            if reply.pace:
                window = min(window, reply.chunk_size)
                time.sleep(reply.pace)
            self.conn.send_data(stream_id, body[sent:sent + window],
                                end_stream=end_on_last and sent + window >= len(body))
            sent += window
            self._flush()
        if reply.end == "goaway":
            # The shutdown keeps this stream, yet the connection goes before the stream ends.
            self.conn.close_connection(last_stream_id=stream_id)
            self._flush()
            self.closed = True
            self.sock.shutdown(socket.SHUT_WR)  # an end of stream, not a reset over unread data
            _drain_until_eof(self.sock)
        elif reply.cut_after is not None:
            # INTERNAL_ERROR by default: a failure the client must not take as a reason to send
            # the GET again.
            self.conn.reset_stream(stream_id, h2.errors.ErrorCodes[reply.cut_code])
        elif reply.end == "await-reset":
            self._read_for(IO_TIMEOUT, lambda: stream_id in self.reset_streams)
        elif reply.end_apart is not None:
            # The pause reads what comes, so that a reset of the stream meanwhile is noted.
            self._read_for(reply.end_apart, lambda: stream_id in self.reset_streams)
            if stream_id not in self.reset_streams and not self.closed:
                self.conn.end_stream(stream_id)
        self._flush()

    def _read_for(self, seconds, done):
        """Reads what comes until done() or for at most `seconds`."""
        deadline = time.monotonic() + seconds
        try:
            while not self.closed and not done() and time.monotonic() < deadline:
                self.sock.settimeout(deadline - time.monotonic())
                self._read_some()
        except TimeoutError:
            pass
        finally:
            self.sock.settimeout(IO_TIMEOUT)


def _lower(headers):
    return [(n.lower(), v) for n, v in headers]


class TlsOrigin(_Server):
    """HTTPS origin for every name in the certificates; ALPN picks HTTP/2 or HTTP/1.1.

    cert: which server certificate profile the next handshakes use.
    alpn: the protocols offered, in preference order; ("h2",) or ("http/1.1",) forces one.
    legacy_tls: offer only TLS 1.0 and 1.1.
    stall: take connections but never answer the TLS handshake.
    handshake_fault: how the next handshakes go wrong: "plain-http" answers the ClientHello as a
    plain HTTP server would, "close" closes the connection after it, "no-shared-cipher" offers
    only a cipher that the certificate's key cannot serve, so that OpenSSL ends the handshake
    with a handshake_failure alert.
    handshake_delay: seconds it waits before it answers a TLS handshake.
    tls_cut: (records, offset): the connection ends, without close_notify, `offset` bytes into
    the TLS record that follows the first `records` records of the answer (offset 0: right at a
    record boundary). Each write of the answer is one record (head; each body chunk with pace).
    """

    def __init__(self, pki, stage, port=0, host="127.0.0.1"):
        self.pki, self.stage = pki, stage
        self.reset()
        self._contexts = {}
        super().__init__(port, host)

    def reset(self):
        self.cert = "good"
        self.alpn = ("h2", "http/1.1")
        self.legacy_tls = False
        self.stall = False
        self.handshake_fault = None
        self.handshake_delay = 0.0
        self.tls_cut = None

    def _context(self, cert, alpn, legacy_tls, no_shared_cipher):
        key = (cert, alpn, legacy_tls, no_shared_cipher)
        if key not in self._contexts:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            if no_shared_cipher:
                ctx.maximum_version = ssl.TLSVersion.TLSv1_2  # TLS 1.3's suites fit any key
                ctx.set_ciphers("ECDHE-RSA-AES128-GCM-SHA256")  # the certificates' keys are EC
            if legacy_tls:
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore", DeprecationWarning)
                    ctx.minimum_version = ssl.TLSVersion.TLSv1
                    ctx.maximum_version = ssl.TLSVersion.TLSv1_1
                ctx.set_ciphers("DEFAULT:@SECLEVEL=0")  # OpenSSL 3 offers them only at level 0
            server = self.pki.servers[cert]
            ctx.load_cert_chain(server.cert_file, server.key_file)
            ctx.set_alpn_protocols(list(alpn))

            def remember_sni(sock, name, _ctx):
                sock.sni_seen = name
            ctx.sni_callback = remember_sni
            self._contexts[key] = ctx
        return self._contexts[key]

    def serve(self, conn):
        if self.stall:
            # Holds the connection (up to IO_TIMEOUT) until the client gives up.
            while conn.recv(65536):
                pass
            return
        if self.handshake_fault in ("plain-http", "close"):
            conn.recv(65536)  # the ClientHello
            if self.handshake_fault == "plain-http":
                conn.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            conn.shutdown(socket.SHUT_WR)
            _drain_until_eof(conn, 5)
            return
        alpn = self.alpn
        time.sleep(self.handshake_delay)
        context = self._context(self.cert, alpn, self.legacy_tls, self.handshake_fault == "no-shared-cipher")
        if self.tls_cut is not None:
            tls = _CuttingTls(conn, context, self.tls_cut)
        else:
            tls = context.wrap_socket(conn, server_side=True, do_handshake_on_connect=False)
        tls.sni_seen = None
        try:
            tls.do_handshake()
        except (OSError, ssl.SSLError):
            return  # a client refusing our certificate ends here
        selected = tls.selected_alpn_protocol()
        if alpn == ("h2",) and selected != "h2":
            return  # a client that does not offer h2 must not pass an HTTP/2 test over HTTP/1.1
        if selected == "h2":
            _H2Conn(tls, tls.sni_seen, self.stage).serve()
        else:
            _H1Conn(tls, "https", tls.sni_seen, self.stage).serve()


class _CuttingTls:
    """The server side of TLS through memory BIOs, so that the bed holds the bytes of every record
    it sends and can end the TCP stream inside one. Stands in for the SSLSocket."""

    def __init__(self, conn, context, cut):
        self._conn = conn
        self._records_left, self._offset = cut
        self._incoming, self._outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        self._tls = context.wrap_bio(self._incoming, self._outgoing, server_side=True)

    def __getattr__(self, name):  # setsockopt, settimeout, shutdown: the TCP socket's own
        return getattr(self._conn, name)

    @property
    def sni_seen(self):
        return self._tls.sni_seen

    @sni_seen.setter
    def sni_seen(self, name):
        self._tls.sni_seen = name

    def selected_alpn_protocol(self):
        return self._tls.selected_alpn_protocol()

    def do_handshake(self):
        self._until_done(self._tls.do_handshake)

    def recv(self, size):
        try:
            return self._until_done(lambda: self._tls.read(size))
        except (ssl.SSLZeroReturnError, ConnectionError):
            return b""

    def _until_done(self, operation):
        while True:
            try:
                result = operation()
                self._conn.sendall(self._outgoing.read())
                return result
            except ssl.SSLWantReadError:
                self._conn.sendall(self._outgoing.read())
                data = self._conn.recv(65536)
                if not data:
                    raise ConnectionError("peer closed during TLS")
                self._incoming.write(data)

    def sendall(self, data):
        self._conn.sendall(self._outgoing.read())  # anything from before, not counted
        self._tls.write(data)
        out = self._outgoing.read()
        while out:
            size = 5 + int.from_bytes(out[3:5], "big")  # type, version, then the length
            record, out = out[:size], out[size:]
            if self._records_left == 0:
                self._conn.sendall(record[:self._offset])
                self._conn.shutdown(socket.SHUT_WR)  # FIN without close_notify
                _drain_until_eof(self._conn)
                raise ConnectionAbortedError("the bed cut the TLS stream here")
            self._records_left -= 1
            self._conn.sendall(record)


class PlainOrigin(_Server):
    def __init__(self, stage):
        self.stage = stage
        super().__init__()

    def serve(self, conn):
        _H1Conn(conn, "http", None, self.stage).serve()


def server_context(pki, profile):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(pki.servers[profile].cert_file, pki.servers[profile].key_file)
    return ctx


class ConnectProxy(_Server):
    """HTTP/1.1 CONNECT proxy: tunnels to the TLS origin for the names it knows, answers 502
    for any other target. Records every CONNECT target as sent, and the Proxy-Authorization
    that came with it. With tls_context it is an https proxy: TLS to the proxy itself first.

    credentials: (user, password) it demands; without them, or with others, it answers 407.
    delay: seconds it waits before answering a CONNECT, as a proxy slow to reach the target.
    handshake_delay: seconds an https proxy waits before it answers the TLS handshake.
    refusal: a status line (bytes, without CRLF) it answers every CONNECT with, tunnelling none.
    fault: how it fails every CONNECT instead: "closed" closes the connection without an answer,
    "cut" closes it inside the answer's status line, "malformed" answers with a status line that
    is not HTTP's.
    trickle: (size, pause): the tunnel hands the origin's bytes on in pieces of this size, each
    in a TCP segment of its own, with this pause after each, so every TLS record reaches the
    client in many pieces.
    flip_at: the tunnel inverts the byte at this offset of the origin's bytes.
    """

    def __init__(self, routes, tls_context=None, host="127.0.0.1"):
        self.routes = routes  # "host:port" -> local port
        self.tls_context = tls_context
        self._records_lock = threading.Lock()
        self.reset()
        super().__init__(host=host)

    def reset(self):
        with self._records_lock:
            self._targets = []
            self._authorizations = []
        self.credentials = None
        self.delay = 0.0
        self.trickle = None
        self.handshake_delay = 0.0
        self.refusal = None
        self.fault = None
        self.flip_at = None

    def targets(self):
        with self._records_lock:
            return list(self._targets)

    def authorizations(self):
        """The Proxy-Authorization value of each request, None where there was none."""
        with self._records_lock:
            return list(self._authorizations)

    def serve(self, conn):
        if self.tls_context is None:
            self._tunnel(conn)
            return
        time.sleep(self.handshake_delay)
        try:
            tls = self.tls_context.wrap_socket(conn, server_side=True)
        except (OSError, ssl.SSLError):
            return
        with tls:
            self._tunnel(tls)

    def _tunnel(self, conn):
        head, rest = _read_head(conn)
        if head is None:
            return
        lines = head.decode("latin-1").split("\r\n")
        method, target = (lines[0].split(" ") + ["", ""])[:2]
        authorization = next((line.partition(":")[2].strip() for line in lines[1:]
                              if line.partition(":")[0].strip().lower() == "proxy-authorization"), None)
        with self._records_lock:
            self._targets.append(target if method == "CONNECT" else f"{method} {target}")
            self._authorizations.append(authorization)
        if self.credentials is not None:
            expected = "Basic " + base64.b64encode(":".join(self.credentials).encode()).decode()
            if authorization != expected:
                conn.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                             b"Proxy-Authenticate: Basic realm=\"bed\"\r\n"
                             b"Content-Length: 0\r\nConnection: close\r\n\r\n")
                return
        time.sleep(self.delay)
        if self.fault is not None:
            conn.sendall({"closed": b"", "cut": b"HTTP/1.1 200 Conn", "malformed": b"HTTP/1.1 2xx\r\n\r\n"}[self.fault])
            return
        if self.refusal is not None:
            conn.sendall(self.refusal + b"\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return
        port = self.routes.get(target) if method == "CONNECT" else None
        if port is None:
            conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return
        upstream = socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT)
        try:
            conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            if rest:
                upstream.sendall(rest)
            if self.trickle is not None:
                conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            _pump(conn, upstream, paced=upstream if self.trickle else None, pace=self.trickle,
                  flip=None if self.flip_at is None else (upstream, self.flip_at))
        finally:
            upstream.close()


@dataclass
class SocksRequest:
    methods: bytes             # authentication methods the client offered
    user: Optional[str]        # user name and password sent (method 2), else None
    password: Optional[str]
    command: int = 0           # 1 = CONNECT
    address_type: int = 0      # 1 = IPv4, 3 = domain name, 4 = IPv6
    host: str = ""
    port: int = 0


def _recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ConnectionError("peer closed mid-message")
        data += chunk
    return data


class Socks5Proxy(_Server):
    """SOCKS5 proxy (RFC 1928) with optional user name and password (RFC 1929): tunnels
    CONNECTs for the names it knows to the TLS origin and records every request as sent.

    credentials: (user, password) it demands; None accepts clients without authentication.
    refusal: the reply code for a target it does not know (4: host unreachable, 5: connection
    refused).
    fault: how it fails every negotiation instead: "malformed" answers the greeting with another
    protocol version, "closed" closes the connection without answering it.
    """

    def __init__(self, routes):
        self.routes = routes
        self._records_lock = threading.Lock()
        self.reset()
        super().__init__()

    def reset(self):
        with self._records_lock:
            self._requests = []
        self.credentials = None
        self.refusal = 4
        self.fault = None

    def requests(self):
        with self._records_lock:
            return list(self._requests)

    def serve(self, conn):
        version, count = _recv_exact(conn, 2)
        record = SocksRequest(_recv_exact(conn, count), None, None)
        with self._records_lock:
            self._requests.append(record)
        if self.fault is not None:
            conn.sendall({"malformed": b"\x04\x00", "closed": b""}[self.fault])
            return
        method = 0 if self.credentials is None else 2
        if version != 5 or method not in record.methods:
            conn.sendall(b"\x05\xff")
            return
        conn.sendall(bytes([5, method]))
        if method == 2:
            _, user_length = _recv_exact(conn, 2)
            record.user = _recv_exact(conn, user_length).decode("latin-1")
            (password_length,) = _recv_exact(conn, 1)
            record.password = _recv_exact(conn, password_length).decode("latin-1")
            accepted = (record.user, record.password) == tuple(self.credentials)
            conn.sendall(b"\x01\x00" if accepted else b"\x01\x01")
            if not accepted:
                return
        _, record.command, _, record.address_type = _recv_exact(conn, 4)
        if record.address_type == 3:
            (length,) = _recv_exact(conn, 1)
            record.host = _recv_exact(conn, length).decode("latin-1")
        else:
            raw = _recv_exact(conn, 4 if record.address_type == 1 else 16)
            record.host = socket.inet_ntop(socket.AF_INET if record.address_type == 1 else socket.AF_INET6, raw)
        (record.port,) = struct.unpack("!H", _recv_exact(conn, 2))
        port = self.routes.get(f"{record.host}:{record.port}") if record.command == 1 else None
        if port is None:
            conn.sendall(bytes([5, self.refusal, 0, 1, 0, 0, 0, 0, 0, 0]))
            return
        upstream = socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT)
        try:
            conn.sendall(b"\x05\x00\x00\x01\x7f\x00\x00\x01" + struct.pack("!H", port))
            _pump(conn, upstream)
        finally:
            upstream.close()


class Tap(_Server):
    """Counts the connections it is offered and closes each at once."""

    def __init__(self):
        self._count_lock = threading.Lock()
        self._count = 0
        super().__init__()

    def reset(self):
        with self._count_lock:
            self._count = 0

    def connections(self):
        with self._count_lock:
            return self._count

    def serve(self, conn):
        with self._count_lock:
            self._count += 1


def _pump(a, b, paced=None, pace=None, flip=None):
    """Copies bytes both ways until both sides have finished sending. What comes from `paced`
    goes on in pieces: pace is (size, pause after each piece). flip: (source, offset): the byte
    at that offset of what comes from source goes on inverted, as a fault on the line would."""
    flipped_from = 0  # how many bytes from flip's source went on before this read
    sel = selectors.DefaultSelector()
    sel.register(a, selectors.EVENT_READ, b)
    sel.register(b, selectors.EVENT_READ, a)
    open_sides = 2
    while open_sides:
        events = sel.select(IO_TIMEOUT)
        if not events:
            return
        for key, _ in events:
            src, dst = key.fileobj, key.data
            try:
                data = src.recv(pace[0] if src is paced else 65536)
            except ConnectionResetError:
                # Passed on as a reset: a clean close here would hide what the client must meet.
                dst.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                return
            except OSError:
                return
            if data:
                if flip is not None and src is flip[0]:
                    at = flip[1] - flipped_from
                    if 0 <= at < len(data):
                        data = data[:at] + bytes([data[at] ^ 0xFF]) + data[at + 1:]
                    flipped_from += len(data)
                dst.sendall(data)
                if src is paced:
                    time.sleep(pace[1])
            else:
                sel.unregister(src)
                open_sides -= 1
                try:
                    dst.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
    sel.close()
