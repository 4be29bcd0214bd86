// The whole HTTP client end to end: http::Client::Get through redirects, re-sends and the
// connection pool, then the body written out, while the input plays the server's side of every
// connection the client opens. TLS is left out: the transport hands the client HTTP/1.1 or
// HTTP/2 connections over an in-memory stream, and re-send pauses are recorded, not slept.
//
// Input: two header bytes, then ops. Ops are single bytes (letters, so that seeds can be
// written with printf) followed by their argument bytes; an unknown op byte is skipped, and
// missing bytes at the end read as 0.
//   byte 0: bit 0  start at http://www.douyin.com/... instead of https://;
//           bits 1-2  the writer: 0, 1 never fails, 2 fails once more than 64 * byte 1 bytes
//                     came, 3 fails at its first write;
//           bit 3  a second Get of the same address after the first (the pool's reuse across
//                  requests); bit 4  the first response's body is not read; bit 5  proxies
//                  in the environment: https through proxy.example, plain http through it with
//                  a user and password, other.example exempt (the transport connects as if the
//                  proxy were not there).
//   byte 1: the writer's limit.
//
// Connections. Each of these ops starts the script of the next connection the client opens;
// the ops after it, up to the next one, fill it. An open with no script left fails.
//   '1' o   an HTTP/1.1 connection. o bit 0: written bytes stay pending until the client
//           waits (Read with Wait::kYes, AwaitNetwork): output stays queued meanwhile.
//   '2' o   an HTTP/2 connection (an HTTP/1.1 one when the route is plain http). o bit 0 as
//           above; bit 1: no SETTINGS frame first (the server's preface); bits 2-3 the
//           preface: 0 empty, 1 MAX_CONCURRENT_STREAMS 100 and INITIAL_WINDOW_SIZE 65535,
//           2 MAX_CONCURRENT_STREAMS 0, 3 HEADER_TABLE_SIZE 0 and INITIAL_WINDOW_SIZE 0.
//   'F' e   opening fails with cause e % 6 (connection refused, no such host, TLS timeout,
//           unknown authority, not TLS, dial timeout).
//
// Delivery. A script is a list of pieces: bytes, would-wait points, the end of the connection
// or a reset. Every piece carries a gate, the number of requests the client must have sent on
// the connection before it is delivered: bytes for response k wait for request k. The gate
// starts at 0 (what the server says before any request: the HTTP/2 preface), and rises with
// 'n', 'R' (HTTP/1.1) and nothing else, so bytes after a response and before the next 'n' or
// 'R' are "stray": there before the next request. A read returns at most the rest of one piece.
// With Wait::kNo a read stops at a would-wait point or at a piece whose gate is not reached
// yet (would wait); with Wait::kYes it passes would-wait points, and where the server would
// wait for a request that never comes it gives the end of the stream (the server gave up).
// AwaitNetwork sends pending output, else passes would-wait points; HasUnread is true when the
// next piece past would-wait points is due (its gate reached) or the script is over. After its
// last op a script ends with the end of the connection, due with the last gate.
// Ops for either protocol:
//   'n'      the bytes after this answer the next request (the gate rises by one).
//   'P'      a piece boundary.      'T' b  splits the piece being filled b % its length bytes
//                                          before its end.
//   'W'      a would-wait point.    'E'    the server closes the connection here.
//   'Z'      the connection is reset here: the read or wait that meets it fails with
//            "connection reset by peer", and so does every later read; every later write fails
//            with "broken pipe".
//   'J' l .. l raw bytes.           'K' c  a canned text: a whole 200 response with body
//            "SMUGGLED", a bare CRLF, a line of junk, a 302 to /smuggled, "100 Continue", a
//            last chunk, and two HTTP/2 frames (an empty SETTINGS, a PING).
// HTTP/1.1 ops:
//   'R' s f l c p q x   a response to the next request (the gate rises by one):
//        s  status: {200, 200, 201, 204, 206, 301, 302, 303, 307, 308, 304, 404, 500, 999, 300,
//           302}[s % 16];
//        f  bits 0-1 framing: Content-Length, chunked, until the connection closes, chunked
//           with a Content-Length besides; bit 2 gzip (Content-Encoding, coded by zlib here);
//           bit 3 Connection: close; bit 4 HTTP/1.0; bit 5 an interim 100 first; bit 6 an
//           interim 103 with a field first; bit 7 bare LF line ends;
//        l  body length: {0, 1, 7, 33, 100, 500, 2047, 2048, 2049, 3000, 4096, 16384, 16385,
//           40000, 65543, 140000}[l % 16] + l / 16;
//        c  Location: kLocations[c % 20] (index 0: none);
//        p  bits 0-1 pieces: all in one, head and body apart, pieces of q + 1 bytes, pieces of
//           random length seeded by q; bit 2 chunk extensions and upper-case hex with a
//           leading zero; bit 3 trailers; bit 4 cut: only the first x / 256 of the response is
//           sent, then the connection closes; bits 5-7 chunk size: {1, 7, 100, 1000, 4096,
//           16384, all, 3}.
// HTTP/2 ops: frames, each with a target byte t first. t bits 0-2 pick the stream: 0 the
// frame's natural one (our stream for stream frames, 0 for SETTINGS, PING and GOAWAY), 1 the
// stream before ours, 2 the one after, 3 stream 0, 4 stream 2, 5 2^31-1, 6 ours, 7 stream 1.
// "Ours" is 2k-1 for gate k >= 1 (the client's k-th request on the connection), 1 at gate 0.
// t bit 3 is the frame's main flag: END_STREAM (HEADERS, DATA), ACK (SETTINGS, PING),
// END_HEADERS (CONTINUATION).
//   'S' t n (i v)*   SETTINGS with n % 4 entries: id {1, 2, 3, 4, 5, 6, 8, 0x99}[i % 8], value
//                    {0, 1, 100, 4096, 16384, 65535, 2^24-1, 2^31-1, 2^31, 2^32-1, 16383,
//                    2^24}[v % 12]; none when ACK.
//   'H' t s f l c    HEADERS, HPACK-coded by nghttp2's deflater (one per connection, in script
//                    order): :status {200, "099", 204, 206, 301, 302, 303, 307, 308, 304, 404,
//                    100, 103, none (trailers), "abc", 999}[s % 16]; f bits 0-1 content-length
//                    {none, exact, one less, one more}, bits 2-3 content-encoding {none, gzip,
//                    GZIP, br}, bit 4 an upper-case field name, bit 5 a 9000-byte field, bit 6
//                    connection: keep-alive, bit 7 a field before :status; l the body length
//                    as for 'R'; c Location as for 'R'. The first final head on a stream gives
//                    it a body (unique bytes, gzip-coded when so declared) that DATA frames
//                    take from. t bit 4: the block split over CONTINUATION frames, bit 5
//                    PADDED, bit 6 PRIORITY, bit 7 no END_HEADERS at all.
//   'D' t z          DATA of the next z bytes of the stream's body (z 0: the rest, at most
//                    16384; 1-200: z; above: (z - 200) * 300), '~' past its end; t bit 4
//                    PADDED with ((t >> 5) * 40) bytes of padding.
//   'B' t            the rest of the stream's body in DATA frames of 16384 bytes.
//   'C' t            CONTINUATION with one field.  'R' t e   RST_STREAM, code e % 16.
//   'G' t w e        GOAWAY, last stream {0, ours - 2, ours, ours + 2, 2^31-1, 1}[w % 6].
//   'U' t i          WINDOW_UPDATE of {0, 1, 65535, 2^31-1, 2^30}[i % 5].
//   'I' t            PING.        'p' t w   PUSH_PROMISE of stream {2, 4, ours + 1, 0}[w % 4].
//   'X' y t g l ..   a frame of type y, flags g and l payload bytes, as they are.
//
// Properties:
//   - no crash, leak or undefined behaviour;
//   - the client ends every call within kMaxSteps reads and waits, all connections together;
//   - a request goes on a reused HTTP/1.1 connection only when nothing is left unread on it,
//     neither bytes nor its end;
//   - a success delivers exactly the body that the script framed for the response to the last
//     request sent (decoded when gzip), with its status, and without Content-Encoding and
//     Content-Length when decoded: never a redirect's body, never bytes sent before the request;
//     a body that fails has written a prefix of it;
//   - an HTTP/1.1 response built by 'R' that arrives whole is taken: a final one ends the call
//     with it, and its body is written out whole;
//   - a failure's cause is one of http::kCauses, in `Get "<address>": <cause>` for the
//     request, alone for the body, or the writer's own error exactly when the writer failed;
//   - re-sends come in runs of at most kMaxResends, each with the pauses of ResendPause; at most
//     kMaxRequests per call besides the re-sends, and no more connections opened than that.
//
// What the client must receive comes from the script. On HTTP/1.1 it is known for a response
// built by 'R', unless bytes came before the connection's first request (no client can tell
// them from the response). On HTTP/2 every frame is modelled, so a success must come from the
// frames scripted for the request's stream at its gate (at gate 0 too for the first request),
// unless raw bytes or raw DATA, HEADERS, PUSH_PROMISE or CONTINUATION frames came at or before
// that gate (they may carry anything, HPACK table entries included): then the check is skipped.
// Body bytes name their connection and response ("<c1r2>", on HTTP/2 the stream: "<c1r3>").
//
// Environment: CLIENT_FUZZ_TRACE prints each call's outcome (for writing inputs by hand);
// CLIENT_FUZZ_EXTRA_CAUSES, cause patterns accepted besides kCauses, one per line, for
// fuzzing on past a missing cause that was reported and awaits its fix.
#include <nghttp2/nghttp2.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/quote.h"
#include "common/text.h"
#include "platform/http/causes.h"
#include "platform/http/client.h"
#include "platform/http/http1.h"
#include "platform/http/http2.h"
#include "platform/http/resend.h"
#include "platform/http/stream.h"
#include "platform/io/io.h"
#include "property.h"
#include "tests/support/gzip_member.h"

namespace {

constexpr std::size_t kMaxSteps = 100000;
// Bounds on what one input may script, so that every legitimate run stays far below kMaxSteps
// and within a few milliseconds: ops past them are ignored.
constexpr std::size_t kMaxScriptBytes = 4 << 20;
constexpr std::size_t kMaxPieces = 10000;
constexpr std::size_t kMaxConnections = 64;
constexpr auto kMaxRequestsPerCall = static_cast<std::size_t>(http::kMaxRequests);

constexpr std::string_view kHttpsAddress = "https://www.douyin.com/video/7225813424251473163";
constexpr std::string_view kHttpAddress = "http://www.douyin.com/video/7225813424251473163";
constexpr std::string_view kWriterError = "write video.mp4: no space left on device";
constexpr std::string_view kResetError = "connection reset by peer";
constexpr std::string_view kBrokenPipe = "broken pipe";
constexpr std::string_view kClientMagic = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

constexpr std::uint8_t kData = 0x0, kHeaders = 0x1, kRstStream = 0x3, kSettings = 0x4, kPushPromise = 0x5, kPing = 0x6,
                       kGoaway = 0x7, kWindowUpdate = 0x8, kContinuation = 0x9;
constexpr std::uint8_t kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4, kPadded = 0x8, kPriorityFlag = 0x20;
constexpr std::size_t kMaxFramePayload = 16384;

// ---- Reading the input ----

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool done() const { return at_ >= size_; }
  std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::string Bytes(std::size_t n) {
    n = std::min(n, size_ - at_);
    std::string out(reinterpret_cast<const char*>(data_) + at_, n);
    at_ += n;
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

std::uint32_t NextRandom(std::uint32_t& state) {
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

template <typename T, std::size_t N>
const T& Pick(const std::array<T, N>& table, std::uint8_t selector) {
  return table[selector % N];
}

// ---- What the server says ----

constexpr std::array<std::size_t, 16> kBodyLengths = {0,    1,    7,    33,    100,   500,   2047,  2048,
                                                      2049, 3000, 4096, 16384, 16385, 40000, 65543, 140000};

std::size_t BodyLength(std::uint8_t selector) { return Pick(kBodyLengths, selector) + selector / 16; }

// Body bytes that name their connection and response every 64 bytes, so that any mix-up shows.
std::string BodyText(std::size_t connection, std::size_t response, std::size_t length) {
  const std::string tag = "<c" + std::to_string(connection) + "r" + std::to_string(response) + ">";
  std::string body(length, '\0');
  for (std::size_t i = 0; i < length; ++i) {
    body[i] =
        i % 64 < tag.size() ? tag[i % 64] : static_cast<char>('a' + (i * 7 + connection * 13 + response * 5) % 26);
  }
  return body;
}

constexpr std::array<std::string_view, 20> kLocations = {
    "",  // no Location field
    "",  // an empty one
    "/next/%",
    "next-%",
    "https://www.douyin.com/abs/%",
    "https://other.example/x/%",
    "http://www.douyin.com/plain/%",
    "http://other.example:8080/p/%",
    "https://[::1/",
    "ftp://www.douyin.com/file",
    "https://user:secret@www.douyin.com/auth/%",
    "//other.example/proto-relative/%",
    "?page=%",
    "https://www.douyin.com:99999/",
    "https://WWW.DOUYIN.COM./upper/%",
    "https://127.0.0.1/ip/%",
    "http://%zz/",
    "/video/7225813424251473163#frag",
    "https://[::1]:8443/v6/%",
    "/same",
};

// The Location value for selector `c`, "%" replaced by a name of the response; none for 0.
std::optional<std::string> LocationValue(std::uint8_t c, std::size_t connection, std::size_t response) {
  if (c % kLocations.size() == 0) return std::nullopt;
  const std::string_view pattern = Pick(kLocations, c);
  if (pattern.starts_with("http://%")) return std::string(pattern);
  std::string value;
  for (char ch : pattern) {
    value += ch == '%' ? "c" + std::to_string(connection) + "r" + std::to_string(response) : std::string(1, ch);
  }
  return value;
}

constexpr std::array<std::string_view, 8> kCanned = {
    "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nSMUGGLED",
    "\r\n",
    "junk junk\r\n",
    "HTTP/1.1 302 Found\r\nLocation: /smuggled\r\nContent-Length: 0\r\n\r\n",
    "HTTP/1.1 100 Continue\r\n\r\n",
    "0\r\n\r\n",
    std::string_view("\0\0\0\x04\0\0\0\0\0", 9),             // an empty SETTINGS
    std::string_view("\0\0\x08\x06\0\0\0\0\0smuggled", 17),  // a PING
};

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The body as a client must deliver it: `raw` itself, or decoded gzip member after member as
// far as zlib gets; ok only when the whole of `raw` decodes (no member left unfinished).
struct Decoded {
  std::string text;
  bool ok = true;
};

Decoded Reference(std::string_view raw, bool gzip) {
  if (!gzip) return {std::string(raw), true};
  Decoded out;
  std::size_t at = 0;
  std::array<char, 16384> room;
  while (at < raw.size()) {
    z_stream z{};
    inflateInit2(&z, 16 + MAX_WBITS);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data() + at));
    z.avail_in = static_cast<uInt>(raw.size() - at);
    int rc = Z_OK;
    while (rc == Z_OK) {
      z.next_out = reinterpret_cast<Bytef*>(room.data());
      z.avail_out = static_cast<uInt>(room.size());
      rc = inflate(&z, Z_NO_FLUSH);
      out.text.append(room.data(), room.size() - z.avail_out);
      if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) rc = Z_BUF_ERROR;  // needs more than there is
    }
    at = raw.size() - z.avail_in;
    inflateEnd(&z);
    if (rc != Z_STREAM_END) {
      out.ok = false;
      break;
    }
  }
  return out;
}

// ---- Scripts ----

enum class PieceKind { kData, kWait, kEnd, kReset };

struct Piece {
  PieceKind kind = PieceKind::kData;
  std::size_t gate = 0;
  std::string bytes;
};

// An HTTP/1.1 response built by 'R'.
struct Http1Answer {
  std::size_t start_piece = 0;  // the piece its first byte is in
  int status = 0;
  bool has_location = false;  // a non-empty Location
  bool gzip = false;
  bool until_close = false;
  std::size_t head_bytes = 0;   // interim heads included
  std::size_t total_bytes = 0;  // head and framed body
  std::string coded;            // the body as framed, coded
};

// An HTTP/2 frame as the expectations need it.
struct FrameNote {
  std::size_t gate = 0;
  std::uint8_t type = 0;
  std::uint32_t stream = 0;
  bool end_stream = false;
  std::string status;  // HEADERS: :status, empty when none
  bool gzip = false;   // HEADERS: content-encoding gzip
  bool has_location = false;
  std::string data;  // DATA: the payload without padding
};

struct Script {
  enum class Kind { kHttp1, kHttp2, kFails } kind = Kind::kHttp1;
  std::size_t index = 0;  // among the scripts, from 1
  std::uint8_t open_error = 0;
  bool pending_writes = false;
  std::vector<Piece> pieces;
  bool open = false;  // the last piece is still being filled
  std::size_t gate = 0;
  std::map<std::size_t, Http1Answer> answers;  // by gate
  std::vector<FrameNote> frames;
  // The lowest gate with bytes the harness does not model on an HTTP/2 connection.
  std::size_t opaque_gate = std::numeric_limits<std::size_t>::max();

  void Append(std::string_view bytes) {
    if (!open) {
      pieces.push_back({PieceKind::kData, gate, {}});
      open = true;
    }
    pieces.back().bytes.append(bytes);
  }
  void Boundary() {
    if (open && pieces.back().bytes.empty()) pieces.pop_back();
    open = false;
  }
  void Mark(PieceKind mark) {
    Boundary();
    pieces.push_back({mark, gate, {}});
  }
  void NextGate() {
    Boundary();
    ++gate;
  }
  void Tear(std::uint8_t b) {
    if (!open || pieces.back().bytes.size() < 2) return;
    std::string& bytes = pieces.back().bytes;
    const std::size_t back = b % bytes.size();
    if (back == 0) return;
    std::string tail = bytes.substr(bytes.size() - back);
    bytes.resize(bytes.size() - back);
    pieces.push_back({PieceKind::kData, gate, std::move(tail)});
  }
  void Opaque() { opaque_gate = std::min(opaque_gate, gate); }
};

struct Budget {
  std::size_t bytes = 0;
  std::size_t pieces = 0;
  bool spent() const { return bytes > kMaxScriptBytes || pieces > kMaxPieces; }
};

// -- HTTP/1.1 responses --

constexpr std::array<int, 16> kHttp1Statuses = {200, 200, 201, 204, 206, 301, 302, 303,
                                                307, 308, 304, 404, 500, 999, 300, 302};
constexpr std::array<std::size_t, 8> kChunkSizes = {1, 7, 100, 1000, 4096, 16384, 0, 3};

std::string Hex(std::size_t n, bool upper) {
  static constexpr char kLower[] = "0123456789abcdef";
  static constexpr char kUpper[] = "0123456789ABCDEF";
  std::string out;
  do {
    out.insert(out.begin(), (upper ? kUpper : kLower)[n % 16]);
    n /= 16;
  } while (n > 0);
  return out;
}

void AddHttp1Response(Script& script, Input& in, Budget& budget) {
  const std::uint8_t s = in.Byte(), f = in.Byte(), l = in.Byte(), c = in.Byte(), p = in.Byte(), q = in.Byte(),
                     x = in.Byte();
  script.NextGate();
  const std::size_t k = script.gate;
  const int status = Pick(kHttp1Statuses, s);
  const int framing = f & 3;
  const bool gzip = f & 4, close = f & 8, http10 = f & 16, continue100 = f & 32, early103 = f & 64;
  const std::string eol = (f & 128) ? "\n" : "\r\n";
  const bool no_body = status == 204 || status == 304;

  Http1Answer answer;
  answer.status = status;
  answer.gzip = gzip;
  answer.until_close = framing == 2 && !no_body;
  const std::string plain = no_body ? std::string() : BodyText(script.index, k, BodyLength(l));
  answer.coded = no_body ? std::string() : gzip ? test_support::GzipMember(plain) : plain;
  const std::optional<std::string> location = LocationValue(c, script.index, k);
  answer.has_location = location && !location->empty();

  std::string head;
  if (continue100) head += "HTTP/1.1 100 Continue" + eol + eol;
  if (early103) head += "HTTP/1.1 103 Early Hints" + eol + "Link: </style.css>; rel=preload" + eol + eol;
  head += std::string(http10 ? "HTTP/1.0 " : "HTTP/1.1 ") + std::to_string(status) +
          (status == 200 ? " OK" : " Status") + eol;
  if (location) head += "Location: " + *location + eol;
  if (gzip) head += "Content-Encoding: gzip" + eol;
  if (framing == 0) head += "Content-Length: " + std::to_string(answer.coded.size()) + eol;
  if (framing == 3) head += "Content-Length: " + std::to_string(answer.coded.size() + 7) + eol;
  if (framing == 1 || framing == 3) head += "Transfer-Encoding: chunked" + eol;
  if (close) head += "Connection: close" + eol;
  head += eol;
  answer.head_bytes = head.size();

  std::string body;
  if ((framing == 1 || framing == 3) && !no_body) {
    const bool fancy = p & 4;
    std::size_t chunk = kChunkSizes[p >> 5];
    if (chunk == 0) chunk = std::max<std::size_t>(answer.coded.size(), 1);
    chunk = std::max(chunk, answer.coded.size() / 2000 + 1);
    for (std::size_t at = 0; at < answer.coded.size(); at += chunk) {
      const std::size_t n = std::min(chunk, answer.coded.size() - at);
      body += (fancy ? "0" + Hex(n, true) + ";ext=1" : Hex(n, false)) + eol;
      body.append(answer.coded, at, n);
      body += eol;
    }
    body += (fancy ? "0;last" : "0") + eol;
    if (p & 8) body += "X-Trailer: done" + eol;
    body += eol;
  } else if (!no_body) {
    body = answer.coded;
  }
  answer.total_bytes = head.size() + body.size();

  std::string bytes = head + body;
  const bool cut = p & 16;
  if (cut) bytes.resize(x * bytes.size() / 256);
  budget.bytes += bytes.size();
  answer.start_piece = script.pieces.size();
  script.answers[k] = std::move(answer);

  // Pieces: the last one stays open, so that stray bytes may follow in it.
  std::size_t at = 0;
  std::uint32_t random = q * 2654435761u + 1;
  while (at < bytes.size()) {
    std::size_t n = bytes.size() - at;
    switch (p & 3) {
      case 1: n = at < head.size() ? std::min(n, head.size() - at) : n; break;
      case 2: n = std::min(n, std::max<std::size_t>(q + 1, bytes.size() / 1000)); break;
      case 3:
        n = std::min(n, std::max<std::size_t>(1 + NextRandom(random) % (4 * (q + 1)), bytes.size() / 1000));
        break;
      default: break;
    }
    if (budget.pieces >= kMaxPieces) n = bytes.size() - at;
    script.Append(std::string_view(bytes).substr(at, n));
    at += n;
    if (at < bytes.size()) {
      script.Boundary();
      ++budget.pieces;
    }
  }
  if (cut) script.Mark(PieceKind::kEnd);
}

// -- HTTP/2 frames --

struct DeflaterFree {
  void operator()(nghttp2_hd_deflater* deflater) const { nghttp2_hd_deflate_del(deflater); }
};

struct BodySource {
  std::string coded;
  std::size_t at = 0;
};

using Fields = std::vector<std::pair<std::string, std::string>>;

void PutFrame(std::string& out, std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  const std::size_t n = payload.size();
  const char header[9] = {
      static_cast<char>(n >> 16),      static_cast<char>(n >> 8),      static_cast<char>(n),
      static_cast<char>(type),         static_cast<char>(flags),       static_cast<char>(stream >> 24 & 0x7f),
      static_cast<char>(stream >> 16), static_cast<char>(stream >> 8), static_cast<char>(stream)};
  out.append(header, 9);
  out.append(payload);
}

std::string Be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

class Http2Builder {
 public:
  Http2Builder(Script& script, Budget& budget) : script_(script), budget_(budget) {
    nghttp2_hd_deflater* deflater = nullptr;
    nghttp2_hd_deflate_new(&deflater, 4096);
    deflater_.reset(deflater);
  }

  void Preface(std::uint8_t options) {
    if (options & 2) return;
    std::string payload;
    const auto setting = [&payload](std::uint16_t id, std::uint32_t value) {
      payload += static_cast<char>(id >> 8);
      payload += static_cast<char>(id);
      payload += Be32(value);
    };
    switch (options >> 2 & 3) {
      case 1:
        setting(NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100);
        setting(NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 65535);
        break;
      case 2: setting(NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 0); break;
      case 3:
        setting(NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, 0);
        setting(NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0);
        break;
      default: break;
    }
    Frame(kSettings, 0, 0, payload);
  }

  // Handles one HTTP/2 op; false when `op` is none of them.
  bool Op(char op, Input& in) {
    switch (op) {
      case 'S': Settings(in); return true;
      case 'H': Headers(in); return true;
      case 'D': Data(in); return true;
      case 'B': RestOfBody(in); return true;
      case 'C': {
        const std::uint8_t t = in.Byte();
        Frame(kContinuation, (t & 8) ? kEndHeaders : 0, Target(t, false), Deflate({{"x-cont", "1"}}));
        return true;
      }
      case 'R': {
        const std::uint8_t t = in.Byte();
        const std::uint8_t e = in.Byte() % 16;
        Frame(kRstStream, 0, Target(t, false), Be32(e < 14 ? e : 0xabcd));
        return true;
      }
      case 'G': {
        const std::uint8_t t = in.Byte(), w = in.Byte(), e = in.Byte() % 16;
        const std::uint32_t ours = Ours();
        const std::array<std::uint32_t, 6> last = {0, ours >= 2 ? ours - 2 : 0, ours, ours + 2, 0x7fffffff, 1};
        Frame(kGoaway, 0, Target(t, true), Be32(Pick(last, w)) + Be32(e < 14 ? e : 0xabcd) + "bye");
        return true;
      }
      case 'U': {
        const std::uint8_t t = in.Byte(), i = in.Byte();
        static constexpr std::array<std::uint32_t, 5> kIncrements = {0, 1, 65535, 0x7fffffff, 1u << 30};
        Frame(kWindowUpdate, 0, Target(t, false), Be32(Pick(kIncrements, i)));
        return true;
      }
      case 'I': {
        const std::uint8_t t = in.Byte();
        Frame(kPing, (t & 8) ? kAck : 0, Target(t, true), "fuzzping");
        return true;
      }
      case 'p': {
        const std::uint8_t t = in.Byte(), w = in.Byte();
        const std::array<std::uint32_t, 4> promised = {2, 4, Ours() + 1, 0};
        const std::string block =
            Deflate({{":method", "GET"}, {":path", "/pushed"}, {":scheme", "https"}, {":authority", "www.douyin.com"}});
        Frame(kPushPromise, kEndHeaders, Target(t, false), Be32(Pick(promised, w)) + block);
        return true;
      }
      case 'X': {
        const std::uint8_t y = in.Byte(), t = in.Byte(), g = in.Byte(), l = in.Byte();
        if (y == kData || y == kHeaders || y == kPushPromise || y == kContinuation) script_.Opaque();
        Frame(y, g, Target(t, false), in.Bytes(l));
        return true;
      }
      default: return false;
    }
  }

 private:
  std::uint32_t Ours() const { return script_.gate == 0 ? 1 : static_cast<std::uint32_t>(2 * script_.gate - 1); }

  std::uint32_t Target(std::uint8_t t, bool connection_frame) const {
    switch (t & 7) {
      case 0: return connection_frame ? 0 : Ours();
      case 1: return Ours() >= 2 ? Ours() - 2 : 0;
      case 2: return Ours() + 2;
      case 3: return 0;
      case 4: return 2;
      case 5: return 0x7fffffff;
      case 6: return Ours();
      default: return 1;
    }
  }

  void Frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
    std::string bytes;
    PutFrame(bytes, type, flags, stream, payload);
    budget_.bytes += bytes.size();
    script_.Append(bytes);
  }

  std::string Deflate(const Fields& fields) {
    std::vector<nghttp2_nv> nva;
    for (const auto& [name, value] : fields) {
      nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                     reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                     NGHTTP2_NV_FLAG_NONE});
    }
    std::string block(nghttp2_hd_deflate_bound(deflater_.get(), nva.data(), nva.size()), '\0');
    const auto n = nghttp2_hd_deflate_hd(deflater_.get(), reinterpret_cast<std::uint8_t*>(block.data()), block.size(),
                                         nva.data(), nva.size());
    block.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return block;
  }

  void Settings(Input& in) {
    static constexpr std::array<std::uint16_t, 8> kIds = {1, 2, 3, 4, 5, 6, 8, 0x99};
    static constexpr std::array<std::uint32_t, 12> kValues = {
        0, 1, 100, 4096, 16384, 65535, (1u << 24) - 1, 0x7fffffff, 0x80000000, 0xffffffff, 16383, 1u << 24};
    const std::uint8_t t = in.Byte();
    const int n = (t & 8) ? 0 : in.Byte() % 4;
    std::string payload;
    for (int i = 0; i < n; ++i) {
      const std::uint16_t id = Pick(kIds, in.Byte());
      payload += static_cast<char>(id >> 8);
      payload += static_cast<char>(id);
      payload += Be32(Pick(kValues, in.Byte()));
    }
    Frame(kSettings, (t & 8) ? kAck : 0, Target(t, true), payload);
  }

  void Headers(Input& in) {
    static constexpr std::array<std::string_view, 16> kStatuses = {
        "200", "099", "204", "206", "301", "302", "303", "307", "308", "304", "404", "100", "103", "", "abc", "999"};
    static constexpr std::array<std::string_view, 4> kCodings = {"", "gzip", "GZIP", "br"};
    const std::uint8_t t = in.Byte(), s = in.Byte(), f = in.Byte(), l = in.Byte(), c = in.Byte();
    const std::uint32_t stream = Target(t, false);
    FrameNote note{script_.gate, kHeaders, stream, static_cast<bool>(t & 8), std::string(Pick(kStatuses, s)),
                   false,        false,    {}};
    const std::string_view coding = Pick(kCodings, f >> 2);
    note.gzip = common::EqualsIgnoringAsciiCase(coding, "gzip");
    const bool final_head = note.status.size() == 3 && note.status[0] >= '2' && note.status[0] <= '9' &&
                            note.status.find_first_not_of("0123456789") == std::string::npos;
    if (final_head && !sources_.contains(stream)) {
      const std::string plain = BodyText(script_.index, stream, BodyLength(l));
      sources_[stream].coded = note.gzip ? test_support::GzipMember(plain) : plain;
    }
    const std::size_t length = sources_.contains(stream) ? sources_[stream].coded.size() : 0;

    Fields fields;
    if (f & 128) fields.emplace_back("x-early", "1");
    if (!note.status.empty()) fields.emplace_back(":status", note.status);
    if (const auto location = LocationValue(c, script_.index, stream)) {
      fields.emplace_back("location", *location);
      note.has_location = !location->empty();
    }
    if (!coding.empty()) fields.emplace_back("content-encoding", std::string(coding));
    static constexpr std::array<int, 4> kLengthDelta = {0, 0, -1, 1};
    if (f & 3)
      fields.emplace_back("content-length", std::to_string(static_cast<long long>(length) + kLengthDelta[f & 3]));
    if (f & 16) fields.emplace_back("X-Upper", "1");
    if (f & 32) fields.emplace_back("x-big", std::string(9000, 'v'));
    if (f & 64) fields.emplace_back("connection", "keep-alive");
    const std::string block = Deflate(fields);
    script_.frames.push_back(std::move(note));

    // The block in HEADERS and CONTINUATION frames: split when asked, and wherever it does
    // not fit one frame.
    std::vector<std::string_view> parts;
    const std::string_view rest(block);
    if (t & 16) {
      const std::size_t third = rest.size() / 3;
      parts = {rest.substr(0, third), rest.substr(third, third), rest.substr(2 * third)};
    } else {
      parts = {rest};
    }
    std::vector<std::string_view> fitted;
    for (std::string_view part : parts) {
      do {
        fitted.push_back(part.substr(0, kMaxFramePayload - 16));
        part.remove_prefix(fitted.back().size());
      } while (!part.empty());
    }
    for (std::size_t i = 0; i < fitted.size(); ++i) {
      const bool last = i + 1 == fitted.size();
      std::uint8_t flags = last && !(t & 128) ? kEndHeaders : 0;
      if (i > 0) {
        Frame(kContinuation, flags, stream, fitted[i]);
        continue;
      }
      std::string payload;
      if (t & 8) flags |= kEndStream;
      if (t & 32) {
        flags |= kPadded;
        payload += static_cast<char>(9);
      }
      if (t & 64) {
        flags |= kPriorityFlag;
        payload += Be32(0) + static_cast<char>(15);
      }
      payload += fitted[i];
      if (t & 32) payload += std::string(9, '\0');
      Frame(kHeaders, flags, stream, payload);
    }
  }

  // Takes the next `n` bytes of the stream's body, '~' past its end.
  std::string Take(std::uint32_t stream, std::size_t n) {
    std::string out;
    if (auto it = sources_.find(stream); it != sources_.end()) {
      BodySource& source = it->second;
      out = source.coded.substr(source.at, n);
      source.at += out.size();
    }
    out.resize(n, '~');
    return out;
  }

  std::size_t Left(std::uint32_t stream) const {
    const auto it = sources_.find(stream);
    return it == sources_.end() ? 0 : it->second.coded.size() - it->second.at;
  }

  void DataFrame(std::uint32_t stream, std::string payload, bool end_stream, std::size_t padding) {
    std::uint8_t flags = end_stream ? kEndStream : 0;
    std::string framed = payload;
    if (padding > 0) {
      flags |= kPadded;
      framed = static_cast<char>(padding) + payload + std::string(padding, '\0');
    }
    Frame(kData, flags, stream, framed);
    script_.frames.push_back({script_.gate, kData, stream, end_stream, {}, false, false, std::move(payload)});
  }

  void Data(Input& in) {
    const std::uint8_t t = in.Byte(), z = in.Byte();
    const std::uint32_t stream = Target(t, false);
    const std::size_t n = z == 0     ? std::min(Left(stream), kMaxFramePayload)
                          : z <= 200 ? z
                                     : static_cast<std::size_t>(z - 200) * 300;
    const std::size_t padding = (t & 16) ? std::min<std::size_t>(255, static_cast<std::size_t>(t >> 5) * 40) : 0;
    DataFrame(stream, Take(stream, n), t & 8, padding);
  }

  void RestOfBody(Input& in) {
    const std::uint8_t t = in.Byte();
    const std::uint32_t stream = Target(t, false);
    do {
      const std::size_t n = std::min(Left(stream), kMaxFramePayload);
      const bool last = Left(stream) == n;
      DataFrame(stream, Take(stream, n), last && (t & 8), 0);
    } while (Left(stream) > 0);
  }

  Script& script_;
  Budget& budget_;
  std::unique_ptr<nghttp2_hd_deflater, DeflaterFree> deflater_;
  std::map<std::uint32_t, BodySource> sources_;
};

// -- The whole input --

struct Plan {
  bool plain_http = false;
  int writer_mode = 0;
  std::size_t writer_limit = 0;
  bool second_get = false;
  bool skip_first_body = false;
  bool proxies = false;
  std::vector<std::unique_ptr<Script>> scripts;
};

Plan ReadPlan(Input& in) {
  Plan plan;
  const std::uint8_t flags = in.Byte();
  plan.plain_http = flags & 1;
  plan.writer_mode = flags >> 1 & 3;
  plan.writer_limit = std::size_t{in.Byte()} * 64;
  plan.second_get = flags & 8;
  plan.skip_first_body = flags & 16;
  plan.proxies = flags & 32;

  Budget budget;
  std::unique_ptr<Http2Builder> http2;
  Script* script = nullptr;
  while (!in.done() && !budget.spent()) {
    const char op = static_cast<char>(in.Byte());
    if (op == '1' || op == '2' || op == 'F') {
      if (plan.scripts.size() == kMaxConnections) break;
      http2.reset();
      script = plan.scripts.emplace_back(std::make_unique<Script>()).get();
      script->index = plan.scripts.size();
      const std::uint8_t options = in.Byte();
      script->pending_writes = options & 1;
      if (op == 'F') {
        script->kind = Script::Kind::kFails;
        script->open_error = options;
      } else if (op == '2') {
        script->kind = Script::Kind::kHttp2;
        http2 = std::make_unique<Http2Builder>(*script, budget);
        http2->Preface(options);
      }
      continue;
    }
    if (script == nullptr || script->kind == Script::Kind::kFails) continue;
    switch (op) {
      case 'n': script->NextGate(); break;
      case 'P':
        script->Boundary();
        ++budget.pieces;
        break;
      case 'T':
        script->Tear(in.Byte());
        ++budget.pieces;
        break;
      case 'W':
        script->Mark(PieceKind::kWait);
        ++budget.pieces;
        break;
      case 'E': script->Mark(PieceKind::kEnd); break;
      case 'Z': script->Mark(PieceKind::kReset); break;
      case 'J': {
        const std::string bytes = in.Bytes(in.Byte());
        script->Opaque();
        script->Append(bytes);
        budget.bytes += bytes.size();
        break;
      }
      case 'K':
        script->Opaque();
        script->Append(Pick(kCanned, in.Byte()));
        break;
      default:
        if (script->kind == Script::Kind::kHttp1) {
          if (op == 'R') AddHttp1Response(*script, in, budget);
        } else {
          http2->Op(op, in);
        }
        break;
    }
  }
  for (auto& s : plan.scripts) {
    s->Boundary();
    s->pieces.push_back({PieceKind::kEnd, s->gate, {}});
  }
  return plan;
}

// ---- Playing the scripts ----

struct RequestRef {
  std::size_t connection = 0;  // index into Run::connections
  std::size_t number = 0;      // 1 for the first request on its connection
  std::uint32_t stream = 0;    // HTTP/2: its stream id
};

struct Run;

// One connection the client opened: where its script stands, and what the client sent on it.
struct ConnectionState {
  ConnectionState(Run& r, const Script& s, bool h2) : run(r), script(s), http2(h2) {}

  Run& run;
  const Script& script;
  bool http2;              // the protocol the client speaks on it
  std::size_t next = 0;    // the next piece to deliver
  std::size_t offset = 0;  // into it
  bool ended = false;      // the end of the stream was delivered
  bool reset = false;      // a reset was delivered
  // The client's requests count when it writes them: the last one written is the one a
  // response answers, even when HTTP/2 takes it from the server's opening frames while the
  // request's bytes are still pending. Gates open as requests reach the server.
  std::string written;        // every byte the client wrote
  std::size_t delivered = 0;  // of `written`, what reached the server; the rest is pending
  std::size_t scanned = 0;    // of `written`, for the request count
  std::size_t frame_left = 0;
  std::vector<std::size_t> request_ends;  // where in `written` each request ends
  std::size_t requests = 0;               // requests that reached the server
  std::uint32_t last_stream = 0;

  bool Due(const Piece& piece) const { return piece.gate <= requests; }
  bool Pending() const { return delivered < written.size(); }
  void Wrote(std::span<const char> data);
  void Send();
  void CountHttp1Requests();
  void CountHttp2Requests();
  void RequestWritten(std::size_t end, std::uint32_t stream);
  void RequestDelivered();
};

struct Run {
  Plan plan;
  std::size_t next_script = 0;
  std::vector<std::unique_ptr<ConnectionState>> connections;
  std::size_t steps = 0;
  std::size_t opens = 0;
  std::vector<long long> pauses;
  std::vector<RequestRef> requests;  // in the order they were sent

  void Step() {
    ++steps;
    CHECK_PROPERTY(steps <= kMaxSteps, {"what", "the client went on reading and waiting past the bound"},
                   {"connections", std::to_string(connections.size())}, {"requests", std::to_string(requests.size())});
  }
};

void ConnectionState::Wrote(std::span<const char> data) {
  written.append(data.data(), data.size());
  if (http2) {
    CountHttp2Requests();
  } else {
    CountHttp1Requests();
  }
}

void ConnectionState::Send() {
  delivered = written.size();
  while (requests < request_ends.size() && request_ends[requests] <= delivered) RequestDelivered();
}

void ConnectionState::CountHttp1Requests() {
  for (;;) {
    const std::size_t end = written.find("\r\n\r\n", scanned);
    if (end == std::string::npos) {
      scanned = written.size() < 3 ? 0 : written.size() - 3;
      return;
    }
    scanned = end + 4;
    RequestWritten(scanned, 0);
  }
}

void ConnectionState::CountHttp2Requests() {
  if (scanned == 0) {
    if (written.size() < kClientMagic.size()) return;
    CHECK_PROPERTY(written.starts_with(kClientMagic), {"what", "the client's HTTP/2 preface"}, {"sent", written});
    scanned = kClientMagic.size();
  }
  for (;;) {
    const std::size_t skip = std::min(frame_left, written.size() - scanned);
    scanned += skip;
    frame_left -= skip;
    if (frame_left > 0 || written.size() - scanned < 9) return;
    const auto byte = [&](std::size_t i) {
      return static_cast<std::uint32_t>(static_cast<unsigned char>(written[scanned + i]));
    };
    frame_left = byte(0) << 16 | byte(1) << 8 | byte(2);
    const std::uint8_t type = static_cast<std::uint8_t>(byte(3));
    const std::uint32_t stream = (byte(5) & 0x7f) << 24 | byte(6) << 16 | byte(7) << 8 | byte(8);
    scanned += 9;
    if (type == kHeaders) RequestWritten(scanned + frame_left, stream);
  }
}

void ConnectionState::RequestWritten(std::size_t end, std::uint32_t stream) {
  request_ends.push_back(end);
  if (http2) {
    CHECK_PROPERTY(stream % 2 == 1 && stream > last_stream, {"what", "the client's stream ids"},
                   {"stream", std::to_string(stream)}, {"previous", std::to_string(last_stream)});
    last_stream = stream;
  }
  std::size_t index = 0;
  while (run.connections[index].get() != this) ++index;
  run.requests.push_back({index, request_ends.size(), stream});
}

void ConnectionState::RequestDelivered() {
  ++requests;
  if (!http2 && requests > 1) {
    // The pool reuses a connection only when nothing is waiting on it: anything unread now
    // came before this request, so it cannot be its response.
    for (std::size_t i = next; i < script.pieces.size() && script.pieces[i].gate < requests; ++i) {
      const Piece& piece = script.pieces[i];
      CHECK_PROPERTY(piece.kind == PieceKind::kWait ||
                         (piece.kind == PieceKind::kData && i == next && offset == piece.bytes.size()),
                     {"what", "a request went on a reused connection with unread bytes or its end waiting"},
                     {"connection", std::to_string(script.index)}, {"request", std::to_string(requests)},
                     {"unread", piece.bytes.substr(i == next ? offset : 0)});
    }
  }
}

class ScriptedStream final : public http::Stream {
 public:
  explicit ScriptedStream(ConnectionState& state) : s_(state) {}

  common::Result<http::ReadResult> Read(std::span<char> buffer, http::Wait wait) override {
    s_.run.Step();
    CHECK_PROPERTY(!buffer.empty(), {"what", "a read into no room"});
    if (wait == http::Wait::kYes) s_.Send();
    for (;;) {
      if (s_.reset) return common::Error(std::string(kResetError));
      if (s_.ended || s_.next == s_.script.pieces.size()) {
        s_.ended = true;
        return http::ReadResult::End();
      }
      const Piece& piece = s_.script.pieces[s_.next];
      if (piece.kind == PieceKind::kWait) {
        ++s_.next;
        if (wait == http::Wait::kNo) return http::ReadResult::WouldWait();
        continue;
      }
      if (!s_.Due(piece)) {
        if (wait == http::Wait::kNo) return http::ReadResult::WouldWait();
        s_.ended = true;  // the server waits for a request that will not come, and gives up
        continue;
      }
      switch (piece.kind) {
        case PieceKind::kEnd: s_.ended = true; continue;
        case PieceKind::kReset: s_.reset = true; continue;
        default: break;
      }
      const std::size_t n = std::min(buffer.size(), piece.bytes.size() - s_.offset);
      std::memcpy(buffer.data(), piece.bytes.data() + s_.offset, n);
      s_.offset += n;
      if (s_.offset == piece.bytes.size()) {
        ++s_.next;
        s_.offset = 0;
      }
      return http::ReadResult::Bytes(n);
    }
  }

  common::Error Write(std::span<const char> data) override {
    if (s_.reset) return common::Error(std::string(kBrokenPipe));
    s_.Wrote(data);
    if (!s_.script.pending_writes) s_.Send();
    return {};
  }
  http::Sending sending() const override { return s_.reset ? http::Sending::kFailed : http::Sending::kOpen; }

  bool HasUnread() override {
    if (s_.ended || s_.reset) return true;
    std::size_t i = s_.next;
    while (i < s_.script.pieces.size() && s_.script.pieces[i].kind == PieceKind::kWait) ++i;
    return i == s_.script.pieces.size() || s_.Due(s_.script.pieces[i]);
  }

  common::Error AwaitNetwork() override {
    s_.run.Step();
    if (s_.Pending()) {
      s_.Send();
      return {};
    }
    while (s_.next < s_.script.pieces.size() && s_.script.pieces[s_.next].kind == PieceKind::kWait) ++s_.next;
    if (s_.next == s_.script.pieces.size() || s_.ended || s_.reset) return {};
    const Piece& piece = s_.script.pieces[s_.next];
    if (!s_.Due(piece)) {
      s_.ended = true;  // the server waits for a request that will not come, and gives up
    } else if (piece.kind == PieceKind::kReset) {
      s_.reset = true;  // the wait meets the reset
      return common::Error(std::string(kResetError));
    }
    return {};
  }

 private:
  ConnectionState& s_;
};

// What opening a connection may fail with, as the engine writes it.
std::string OpenError(std::uint8_t selector, const http::Route& route) {
  using http::Cause;
  const std::string address = "192.0.2.7:" + std::to_string(route.port);
  switch (selector % 6) {
    case 0: return http::CauseText<Cause::kDialConnect>(address, "connection refused");
    case 1: return http::CauseText<Cause::kLookupNoSuchHost>(route.host);
    case 2: return http::CauseText<Cause::kTlsHandshakeTimeout>();
    case 3: return http::CauseText<Cause::kCertificateUnknownAuthority>();
    case 4: return http::CauseText<Cause::kTlsNotTls>();
    default: return http::CauseText<Cause::kDialTimeout>(address);
  }
}

common::Result<std::unique_ptr<http::Connection>> Open(Run& run, const http::Route& route) {
  CHECK_PROPERTY(
      (route.scheme == "https" || route.scheme == "http") && (run.plan.proxies || !route.proxy) && !route.host.empty(),
      {"what", "the route"}, {"scheme", route.scheme}, {"host", route.host});
  ++run.opens;
  const Script* script =
      run.next_script < run.plan.scripts.size() ? run.plan.scripts[run.next_script++].get() : nullptr;
  if (script == nullptr || script->kind == Script::Kind::kFails) {
    return common::Error(OpenError(script ? script->open_error : 0, route));
  }
  const bool http2 = script->kind == Script::Kind::kHttp2 && route.scheme == "https";
  auto& state = run.connections.emplace_back(std::make_unique<ConnectionState>(run, *script, http2));
  auto stream = std::make_unique<ScriptedStream>(*state);
  if (!http2) return http::NewHttp1Connection(std::move(stream));
  return http::NewHttp2Connection(std::move(stream));
}

// ---- What the client must have received ----

struct Expectation {
  bool known = false;
  bool answered = false;  // a final head is scripted for the request: a success must be it
  bool early = false;     // HTTP/2: frames of the request's stream came before the request
  int status = 0;
  bool follows = false;        // a redirect with a Location: the client goes on
  bool head_complete = false;  // HTTP/1.1 only: the head arrives whole
  bool complete = false;       // the body arrives whole and ends where its framing says
  bool gzip = false;
  std::string raw;        // the body bytes as sent (all that were scripted, when incomplete)
  bool liveness = false;  // HTTP/1.1 'R' responses: a whole one must be taken
};

Expectation ExpectHttp1(const ConnectionState& c, std::size_t k) {
  Expectation e;
  const Script& script = c.script;
  const auto it = script.answers.find(k);
  if (it == script.answers.end()) return e;
  // Bytes before the first request: the client cannot tell them from the response.
  if (k == 1 && std::any_of(script.pieces.begin(), script.pieces.end(),
                            [](const Piece& p) { return p.gate == 0 && p.kind != PieceKind::kWait; })) {
    return e;
  }
  const Http1Answer& a = it->second;
  std::string delivered;
  bool reset = false;
  for (std::size_t i = a.start_piece; i < script.pieces.size() && script.pieces[i].gate == k; ++i) {
    const Piece& piece = script.pieces[i];
    if (piece.kind == PieceKind::kEnd) break;
    if (piece.kind == PieceKind::kReset) {
      reset = true;
      break;
    }
    delivered += piece.bytes;
  }
  e.known = true;
  e.answered = true;
  e.liveness = true;
  e.status = a.status;
  e.follows = IsRedirect(a.status) && a.has_location;
  e.gzip = a.gzip;
  e.head_complete = delivered.size() >= a.head_bytes;
  if (a.until_close) {
    e.complete = e.head_complete && !reset;
    e.raw = e.head_complete ? delivered.substr(a.head_bytes) : std::string();
  } else {
    e.complete = delivered.size() >= a.total_bytes;
    e.raw = a.coded;
  }
  return e;
}

Expectation ExpectHttp2(const ConnectionState& c, std::size_t k, std::uint32_t stream) {
  Expectation e;
  if (c.script.opaque_gate <= k) return e;
  // Every frame of the connection is modelled: whatever the client took for this request came
  // from the frames scripted for it, at its gate (and for the first request, the server's
  // opening ones).
  e.known = true;
  for (const FrameNote& f : c.script.frames) {
    if (f.stream != stream) continue;
    if (f.gate < k && !(k == 1 && f.gate == 0) && (f.type == kHeaders || f.type == kData)) e.early = true;
    if (!(f.gate == k || (k == 1 && f.gate == 0)) || e.complete) continue;
    if (f.type == kHeaders && !e.answered && f.status.size() == 3 &&
        f.status.find_first_not_of("0123456789") == std::string::npos && f.status >= "200") {
      e.answered = true;
      e.status = std::stoi(f.status);
      e.gzip = f.gzip;
      e.follows = IsRedirect(e.status) && f.has_location;
    }
    if (f.type == kData) e.raw += f.data;
    if (f.end_stream) e.complete = true;
  }
  return e;
}

Expectation Expect(const Run& run, const RequestRef& ref) {
  const ConnectionState& c = *run.connections[ref.connection];
  if (c.http2 != (c.script.kind == Script::Kind::kHttp2)) return {};
  return c.http2 ? ExpectHttp2(c, ref.number, ref.stream) : ExpectHttp1(c, ref.number);
}

// ---- Failure causes ----

// A received text in %q form, as messages quote it: cut texts end in "..." after the quote.
bool IsQuoted(std::string_view text) {
  if (text.ends_with("\"...")) text.remove_suffix(3);
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return false;
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return false;
    }
  }
  // The closing quote must not be escaped: an odd run of backslashes before it escapes it.
  std::size_t backslashes = 0;
  for (std::size_t i = text.size() - 1; i > 0 && text[i - 1] == '\\'; --i) ++backslashes;
  return backslashes % 2 == 0;
}

// Whether `text` matches `pattern`, in which "<...>" stands for any non-empty text, and
// "<quoted ...>" for a text in %q form.
bool Matches(std::string_view text, std::string_view pattern) {
  const std::size_t open = pattern.find('<');
  if (open == std::string_view::npos) return text == pattern;
  if (!text.starts_with(pattern.substr(0, open))) return false;
  text.remove_prefix(open);
  const std::size_t close = pattern.find('>', open);
  const std::string_view name = pattern.substr(open + 1, close - open - 1);
  const std::string_view rest = pattern.substr(close + 1);
  for (std::size_t n = 1; n <= text.size(); ++n) {
    if (name.starts_with("quoted") && !IsQuoted(text.substr(0, n))) continue;
    if (Matches(text.substr(n), rest)) return true;
  }
  return false;
}

// The lines of an environment variable, empty ones skipped.
std::vector<std::string> EnvironmentLines(const char* name) {
  std::vector<std::string> lines;
  const char* value = std::getenv(name);
  for (std::string_view line : common::Split(value ? value : "", '\n')) {
    if (!line.empty()) lines.emplace_back(line);
  }
  return lines;
}

// Cause patterns accepted besides kCauses (see the top comment).
const std::vector<std::string>& ExtraCauses() {
  static const std::vector<std::string> kExtra = EnvironmentLines("CLIENT_FUZZ_EXTRA_CAUSES");
  return kExtra;
}

bool IsKnownCause(std::string_view cause) {
  for (const std::string& pattern : ExtraCauses()) {
    if (Matches(cause, pattern)) return true;
  }
  for (const http::CauseEntry& entry : http::kCauses) {
    const std::string_view pattern = entry.pattern;
    // The in-memory transport fails with these two system reasons only. The other cause that
    // is nothing but a placeholder, an unparsable address given to Get, cannot happen here:
    // both addresses parse, so it would match anything and prove nothing.
    if (pattern == "<system reason>") {
      if (cause == kResetError || cause == kBrokenPipe) return true;
      continue;
    }
    if (pattern.starts_with('<') && pattern.ends_with('>') && pattern.find('<', 1) == std::string_view::npos) continue;
    if (Matches(cause, pattern)) return true;
  }
  return false;
}

// The cause of a failed request, `Get "<address>": <cause>`; none when the message is not of
// that form.
std::optional<std::string_view> RequestCause(std::string_view message) {
  if (!message.starts_with("Get \"")) return std::nullopt;
  for (std::size_t i = 5; i < message.size(); ++i) {
    if (message[i] == '\\') {
      ++i;
    } else if (message[i] == '"') {
      const std::string_view rest = message.substr(i + 1);
      if (!rest.starts_with(": ")) return std::nullopt;
      return rest.substr(2);
    }
  }
  return std::nullopt;
}

// ---- The writer ----

class MemoryWriter final : public io::Writer {
 public:
  MemoryWriter(int mode, std::size_t limit) : mode_(mode), limit_(limit) {}

  common::Error Write(std::span<const char> data) override {
    CHECK_PROPERTY(!failed_, {"what", "a write after the writer failed"});
    if (mode_ == 3 || (mode_ == 2 && out_.size() + data.size() > limit_)) {
      failed_ = true;
      return common::Error(std::string(kWriterError));
    }
    out_.append(data.data(), data.size());
    return {};
  }

  const std::string& out() const { return out_; }
  bool failed() const { return failed_; }

 private:
  int mode_;
  std::size_t limit_;
  std::string out_;
  bool failed_ = false;
};

// ---- One call ----

std::string Describe(const RequestRef& ref, const Run& run) {
  return "connection " + std::to_string(run.connections[ref.connection]->script.index) + ", request " +
         std::to_string(ref.number) + (ref.stream ? ", stream " + std::to_string(ref.stream) : "");
}

void CheckLimits(const Run& run, std::size_t first_request, std::size_t first_pause, std::size_t opens_before) {
  // Re-sends: runs of pauses, each starting at the first re-send's pause of 0 s.
  std::size_t runs = 0;
  std::size_t in_run = 0;
  for (std::size_t i = first_pause; i < run.pauses.size(); ++i) {
    const long long pause = run.pauses[i];
    if (pause == 0) {
      ++runs;
      in_run = 0;
    }
    const long long base = in_run == 0 ? 0 : 1LL << (in_run - 1);
    CHECK_PROPERTY(runs > 0 && in_run < http::kMaxResends && pause >= base && pause <= base + base / 10,
                   {"what", "the re-send pauses"}, {"pause", std::to_string(pause)},
                   {"re-send", std::to_string(in_run)});
    ++in_run;
  }
  const std::size_t resends = run.pauses.size() - first_pause;
  const std::size_t sent = run.requests.size() - first_request;
  const std::size_t opens = run.opens - opens_before;
  CHECK_PROPERTY(
      runs <= kMaxRequestsPerCall && sent <= kMaxRequestsPerCall + resends && opens <= kMaxRequestsPerCall + resends,
      {"what", "the requests of one call"}, {"requests", std::to_string(sent)}, {"re-sends", std::to_string(resends)},
      {"opens", std::to_string(opens)});
}

// With CLIENT_FUZZ_TRACE set, each call's outcome goes to stderr: for checking what a
// hand-written input makes the client do.
void Trace(const Run& run, const std::string& outcome) {
  static const bool kEnabled = std::getenv("CLIENT_FUZZ_TRACE") != nullptr;
  if (!kEnabled) return;
  std::string requests;
  for (const RequestRef& ref : run.requests) requests += "\n  sent: " + Describe(ref, run);
  std::fprintf(stderr, "%s (opens %zu, pauses %zu, steps %zu)%s\n", outcome.c_str(), run.opens, run.pauses.size(),
               run.steps, requests.c_str());
}

void OneGet(Run& run, http::Client& client, bool read_body) {
  const std::size_t first_request = run.requests.size();
  const std::size_t first_pause = run.pauses.size();
  const std::size_t opens_before = run.opens;
  const std::string address(run.plan.plain_http ? kHttpAddress : kHttpsAddress);
  auto response = client.Get(address);
  CheckLimits(run, first_request, first_pause, opens_before);

  const bool sent_any = run.requests.size() > first_request;
  const RequestRef last = sent_any ? run.requests.back() : RequestRef{};
  const Expectation e = sent_any ? Expect(run, last) : Expectation{};
  const std::string which = sent_any ? Describe(last, run) : "none";

  if (!response.ok()) {
    const std::string& message = response.error().message();
    Trace(run, "failed: " + common::Quote(message));
    const auto cause = RequestCause(message);
    CHECK_PROPERTY(cause && IsKnownCause(*cause), {"what", "a request failure's cause"}, {"message", message});
    CHECK_PROPERTY(!(e.liveness && e.head_complete && !e.follows), {"what", "a whole final response was not taken"},
                   {"request", which}, {"message", message});
    return;
  }
  http::Response& r = response.value();
  if (!read_body) Trace(run, "status " + std::to_string(r.status()) + ", body not read");
  // A mismatch where frames of the stream came before the request: the response was taken
  // from them.
  const char* mismatch = e.early ? "a response taken from frames the server sent before the request"
                                 : "the status of the response to the last request";
  if (e.known && !(e.answered && r.status() == e.status)) {
    CHECK_PROPERTY(e.answered && r.status() == e.status, {"what", mismatch}, {"request", which},
                   {"status", std::to_string(r.status())},
                   {"expected", e.answered ? std::to_string(e.status) : "no response scripted"});
  }
  if (e.known && e.gzip) {
    CHECK_PROPERTY(
        !http::FindHeader(r.headers(), "Content-Encoding") && !http::FindHeader(r.headers(), "Content-Length"),
        {"what", "a decoded body keeps its coding or length"}, {"request", which});
  }
  if (!read_body) return;

  MemoryWriter writer(run.plan.writer_mode, run.plan.writer_limit);
  const common::Error error = r.body().WriteTo(writer);
  const std::string error_text = error ? error.message() : "";
  Trace(run, "status " + std::to_string(r.status()) + ", body of " + std::to_string(writer.out().size()) + " bytes " +
                 common::Quote(writer.out().substr(0, 40)) + (error ? ", then " + common::Quote(error_text) : "") +
                 (e.known ? "" : " (not checked)"));
  CHECK_PROPERTY(writer.failed() == (error_text == kWriterError), {"what", "the writer's failure is the body's"},
                 {"error", error_text});
  if (error && !writer.failed()) {
    CHECK_PROPERTY(IsKnownCause(error_text), {"what", "a body failure's cause"}, {"error", error_text});
  }
  if (!e.known) return;
  const Decoded expected = Reference(e.raw, e.gzip);
  const bool matches = error ? std::string_view(expected.text).starts_with(writer.out())
                             : e.complete && expected.ok && writer.out() == expected.text;
  if (!error) {
    CHECK_PROPERTY(
        matches,
        {"what", e.early ? mismatch : "the body delivered is not the body of the response to the last request"},
        {"request", which}, {"got", writer.out()}, {"expected", expected.text}, {"complete", e.complete ? "yes" : "no"},
        {"decodes", expected.ok ? "yes" : "no"});
  } else {
    CHECK_PROPERTY(matches, {"what", e.early ? mismatch : "a body that failed wrote bytes not of its response"},
                   {"request", which}, {"error", error_text}, {"got", writer.out()}, {"expected", expected.text});
    CHECK_PROPERTY(!(e.liveness && e.complete && expected.ok && !writer.failed()),
                   {"what", "a whole body was not taken"}, {"request", which}, {"error", error_text});
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  Run run;
  run.plan = ReadPlan(in);
  http::Transport transport;
  transport.open = [&run](const http::Route& route) { return Open(run, route); };
  transport.pause = [&run](std::chrono::seconds pause) { run.pauses.push_back(pause.count()); };
  {
    const http::ProxyEnvironment proxies =
        run.plan.proxies ? http::ProxyEnvironment{.https_proxy = "proxy.example:3128",
                                                  .http_proxy = "http://user:pw@proxy.example:3128",
                                                  .no_proxy = "other.example"}
                         : http::ProxyEnvironment{};
    http::Client client(http::ProxySettings(proxies), transport);
    OneGet(run, client, !run.plan.skip_first_body);
    if (run.plan.second_get) OneGet(run, client, true);
  }
  return 0;
}
