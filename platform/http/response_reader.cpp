/*
 * Parses an HTTP/1.x response incrementally from whatever pieces of input arrive. ReadHead takes
 * bytes until the final head is complete and its headers have settled how the body is delimited.
 * The caller then alternates: ReadFraming consumes the bytes around the payload, PayloadWanted
 * says how many payload bytes may be taken next, and TookPayload reports those taken.
 * AtEndOfStream decides whether a closed connection ended the body or cut it short. An unfinished
 * line waits in line_ between calls, and the first error is kept and ends all further reading.
 */
#include "platform/http/response_reader.h"

#include <cassert>
#include <limits>
#include <utility>

#include "common/quote.h"
#include "common/text.h"
#include "platform/http/causes.h"

namespace http {
namespace {

constexpr std::string_view kHeadTooLarge = FixedCause(Cause::kHeadTooLarge);
constexpr std::string_view kMalformedChunked = FixedCause(Cause::kMalformedChunked);
// The largest size accepted is therefore 7fffffffffffffff.
constexpr std::uint64_t kMaxChunkSize = std::uint64_t{1} << 63;  // exclusive

common::Error MalformedStatusLine(std::string_view line) {
  return common::Error(CauseText<Cause::kMalformedStatusLine>(QuoteReceived(line)));
}

common::Error MalformedHeaderLine(std::string_view line) {
  return common::Error(CauseText<Cause::kMalformedHeaderLine>(QuoteReceived(line)));
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// tchar of RFC 9110: the characters of field names and transfer codings.
bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// Removes the LF that ends `line` and the CR before it, if any. False when a CR is left inside:
// a CR is only ever part of a line end.
bool StripLineEnd(std::string_view& line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  // The CR is optional, so a bare LF also ends a line. Only one is removed: "a\r\r\n" keeps a CR
  // and gives false.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line.find('\r') == std::string_view::npos;
}

// The elements of a comma-separated field value, trimmed; empty elements are skipped, as the
// list syntax allows them.
std::vector<std::string_view> SplitList(std::string_view value) {
  std::vector<std::string_view> elements;
  for (std::string_view element : common::Split(value, ',')) {
    element = TrimBlanks(element);
    if (!element.empty()) elements.push_back(element);
  }
  return elements;
}

std::optional<std::uint64_t> ParseDecimal(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, as unsigned arithmetic would wrap silently. With value at
    // 1844674407370955161, a further digit 5 still fits, while 6 gives nullopt.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The field may be repeated and each may hold a list, so "keep-alive, close" counts as well.
bool AsksToClose(const std::vector<Header>& headers) {
  for (const Header& h : headers) {
    if (!common::EqualsIgnoringAsciiCase(h.name, "Connection")) continue;
    for (std::string_view token : SplitList(h.value)) {
      if (common::EqualsIgnoringAsciiCase(token, "close")) return true;
    }
  }
  return false;
}

// The length every Content-Length field and list element agrees on; nullopt when none is sent.
common::Result<std::optional<std::uint64_t>> DeclaredLength(const std::vector<Header>& headers) {
  std::optional<std::uint64_t> length;
  for (const Header& h : headers) {
    if (!common::EqualsIgnoringAsciiCase(h.name, "Content-Length")) continue;
    const std::vector<std::string_view> values = SplitList(h.value);
    // A field that is there but holds no element, such as ",", is an error. Treated as absent, it
    // would let the body run until the connection closes.
    if (values.empty()) return common::Error(CauseText<Cause::kInvalidLength>(QuoteReceived(h.value)));
    for (std::string_view text : values) {
      const std::optional<std::uint64_t> value = ParseDecimal(text);
      if (!value) return common::Error(CauseText<Cause::kInvalidLength>(QuoteReceived(h.value)));
      // Numbers are compared, not text: "5, 05" agrees on 5, while "5, 6" fails because the end of
      // the body would be ambiguous.
      if (length && *length != *value) return common::Error(CauseText<Cause::kConflictingLengths>());
      length = value;
    }
  }
  return length;
}

}  // namespace

std::string QuoteReceived(std::string_view text) {
  if (text.size() <= kMaxQuotedBytes) return common::Quote(text);
  // Back up over UTF-8 continuation bytes, at most the three a character can have, so that a
  // character is not cut in two (text that is not UTF-8 is cut where it is).
  std::size_t cut = kMaxQuotedBytes;
  while (cut > kMaxQuotedBytes - 4 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  // The dots are added after quoting, so they cannot be taken for received text.
  return common::Quote(text.substr(0, cut)) + "...";
}

ResponseReader::ResponseReader(bool tunnel_reply) : tunnel_reply_(tunnel_reply) {}

// Once stored here, the error is returned by every later ReadHead, ReadFraming and AtEndOfStream,
// and PayloadWanted gives 0. A stream that lost its place is never parsed further.
common::Error ResponseReader::Fail(common::Error error) {
  error_ = std::move(error);
  return error_;
}

// Moves bytes from the front of `input` to line_, through the first LF: of "ab\ncd" it takes three
// and leaves "cd". True means the line is complete; false means the input ran out and the part
// read so far waits in line_ for the next call. `room` is how many more bytes may be taken; when
// they do not suffice, neither `input` nor line_ changes.
common::Result<bool> ResponseReader::TakeLine(std::string_view& input, std::size_t room, std::string_view limit_error) {
  const std::size_t lf = input.find('\n');
  const std::size_t take = lf == std::string_view::npos ? input.size() : lf + 1;
  // Without an LF all of `input` belongs to this line, so the limit can be judged at once.
  if (take > room) return common::Error(std::string(limit_error));
  line_.append(input.substr(0, take));
  input.remove_prefix(take);
  return lf != std::string_view::npos;
}

common::Result<bool> ResponseReader::ReadHead(std::string_view& input) {
  if (error_) return error_;
  while (head_state_ != HeadState::kDone) {
    const std::size_t before = input.size();
    // The subtraction cannot wrap: TakeLine never takes more than the room given, so head_bytes_
    // stays within the limit.
    const common::Result<bool> complete = TakeLine(input, kMaxResponseHeadBytes - head_bytes_, kHeadTooLarge);
    if (!complete.ok()) return Fail(complete.error());
    // Unfinished lines count too, and the count is not set back after an interim answer, so one
    // limit covers all heads, the empty lines before them and the trailers.
    head_bytes_ += before - input.size();
    if (!complete.value()) return false;
    // Empties line_ for the next line, and keeps the text alive while the views into it are
    // parsed.
    const std::string line = std::exchange(line_, {});
    if (common::Error error = ReadHeadLine(line)) return Fail(std::move(error));
  }
  return true;
}

common::Error ResponseReader::ReadHeadLine(std::string_view raw) {
  std::string_view line = raw;
  const bool clean = StripLineEnd(line);
  if (head_state_ == HeadState::kStatusLine) {
    if (!clean) return MalformedStatusLine(line);
    if (line.empty()) {
      // Empty lines before a status line are skipped, up to kMaxEmptyLines of them; the next one
      // fails.
      if (++empty_lines_ > kMaxEmptyLines) return common::Error(CauseText<Cause::kTooManyEmptyLines>());
      return {};
    }
    return ReadStatusLine(line);
  }
  if (!clean) return MalformedHeaderLine(line);
  // In the fields, by contrast, an empty line ends the head.
  if (line.empty()) return FinishHead();
  return ReadFieldLine(line, head_.headers);
}

common::Error ResponseReader::ReadStatusLine(std::string_view line) {
  const auto digit = [&](std::size_t i) { return line[i] >= '0' && line[i] <= '9'; };
  // The length is tested first so that the indexes after it are in range. The code stands at 9 to
  // 11: "HTTP/1.1 200" passes without a reason phrase, "HTTP/1.1 200OK" fails for want of a space,
  // and "HTTP/1.1 099" for its leading zero.
  if (line.size() < 12 || (!line.starts_with("HTTP/1.1 ") && !line.starts_with("HTTP/1.0 ")) || !digit(9) ||
      !digit(10) || !digit(11) || line[9] == '0' || (line.size() > 12 && line[12] != ' ')) {
    return MalformedStatusLine(line);
  }
  const int status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
  // FinishHead would take 101 for an interim answer and wait for another head, but what follows a
  // 101 is a different protocol.
  if (status == 101) return common::Error(CauseText<Cause::kUnexpectedSwitch>());
  head_.status = status;
  head_.status_line = line;
  empty_lines_ = 0;
  head_.headers.clear();
  http10_ = line[7] == '0';
  head_state_ = HeadState::kFields;
  return {};
}

// Serves both head and trailers. `line` must not be empty, as its first character is read at once;
// both callers deal with empty lines beforehand.
common::Error ResponseReader::ReadFieldLine(std::string_view line, std::vector<Header>& fields) {
  if (IsBlank(line.front())) {  // obsolete line folding: more of the previous value
    const std::string_view more = TrimBlanks(line);
    // A folded line before any field has no value to continue.
    if (fields.empty() || more.find('\0') != std::string_view::npos) {
      return MalformedHeaderLine(line);
    }
    std::string& value = fields.back().value;
    // The parts are joined by a single space, however wide the indentation, and by none when
    // either part is empty.
    if (!value.empty() && !more.empty()) value += ' ';
    value += more;
    return {};
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return MalformedHeaderLine(line);
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = TrimBlanks(line.substr(colon + 1));
  // The name is not trimmed, so "Name : x" fails on its space. Only the first colon separates, so
  // a value may contain more of them.
  if (!IsToken(name) || value.find('\0') != std::string_view::npos) {
    return MalformedHeaderLine(line);
  }
  fields.push_back({std::string(name), std::string(value)});
  return {};
}

common::Error ResponseReader::FinishHead() {
  // ReadHead's loop goes on with the next status line, so the caller sees only the final answer.
  if (head_.status < 200) {  // an interim answer: forget it and read the next one
    head_ = ResponseHead{};
    head_state_ = HeadState::kStatusLine;
    return {};
  }
  head_state_ = HeadState::kDone;
  return ChooseFraming();
}

common::Error ResponseReader::ChooseFraming() {
  const std::vector<Header>& headers = head_.headers;
  // An HTTP/1.0 connection is not reused, even if its headers offer to keep it alive.
  keep_alive_ = !http10_ && !AsksToClose(headers);
  const int status = head_.status;
  // Decided before any length header is looked at: these answers have no body, so a Content-Length
  // on them must not make the reader wait for one.
  if (status == 204 || status == 304 || (tunnel_reply_ && status / 100 == 2)) {
    framing_ = BodyFraming::kNone;
    body_state_ = BodyState::kDone;
    return {};
  }

  bool has_coding = false;
  std::string codings_sent;  // all Transfer-Encoding values, for the message
  std::vector<std::string_view> codings;
  for (const Header& h : headers) {
    if (!common::EqualsIgnoringAsciiCase(h.name, "Transfer-Encoding")) continue;
    if (has_coding) codings_sent += ", ";
    codings_sent += h.value;
    has_coding = true;
    for (std::string_view coding : SplitList(h.value)) codings.push_back(coding);
  }
  if (has_coding) {
    // Exactly one coding is accepted. "gzip, chunked", "chunked, chunked" and an empty value all
    // fail, since the body could not be decoded here.
    if (codings.size() != 1 || !common::EqualsIgnoringAsciiCase(codings.front(), "chunked")) {
      return common::Error(CauseText<Cause::kUnsupportedTransferEncoding>(QuoteReceived(codings_sent)));
    }
    // A length beside chunked coding is ignored, but such an answer may be a smuggling
    // attempt: the connection is not used again.
    if (FindHeader(headers, "Content-Length")) keep_alive_ = false;
    framing_ = BodyFraming::kChunked;
    body_state_ = BodyState::kChunkSize;
    return {};
  }

  const common::Result<std::optional<std::uint64_t>> length = DeclaredLength(headers);
  if (!length.ok()) return length.error();
  if (length.value()) {
    framing_ = BodyFraming::kLength;
    content_length_ = *length.value();
    remaining_ = content_length_;
    // A zero length is done right away, because TookPayload ignores a count of 0 and would never
    // finish it.
    body_state_ = remaining_ == 0 ? BodyState::kDone : BodyState::kLength;
    return {};
  }
  framing_ = BodyFraming::kUntilClose;
  body_state_ = BodyState::kUntilClose;
  // Only the close marks the end of such a body, so no connection is left to reuse.
  keep_alive_ = false;
  return {};
}

// Zero does not mean that the body is over: between chunks it means that ReadFraming has to run
// first.
std::uint64_t ResponseReader::PayloadWanted() const {
  if (error_) return 0;
  switch (body_state_) {
    case BodyState::kLength:
    case BodyState::kChunkData: return remaining_;
    case BodyState::kUntilClose: return std::numeric_limits<std::uint64_t>::max();
    default: return 0;
  }
}

void ResponseReader::TookPayload(std::uint64_t n) {
  // A larger count would wrap remaining_ around to a huge number.
  assert(n <= PayloadWanted());
  if (body_state_ == BodyState::kUntilClose || n == 0) return;
  remaining_ -= n;
  if (remaining_ > 0) return;
  // A chunk's data is followed by a line end of its own, which ReadFraming has to consume before
  // the next size.
  body_state_ = body_state_ == BodyState::kLength ? BodyState::kDone : BodyState::kChunkDataEnd;
}

// Leaves payload, and anything after the body, in `input`. Given "5\r\nhello" it stops before
// "hello" with 5 bytes wanted; after TookPayload(5), "\r\n0\r\n\r\n" completes the body.
common::Error ResponseReader::ReadFraming(std::string_view& input) {
  if (error_) return error_;
  while (!input.empty()) {
    switch (body_state_) {
      case BodyState::kChunkSize: {
        // The limit holds for each size line separately, counting what earlier calls already put
        // in line_.
        const common::Result<bool> complete = TakeLine(input, kMaxChunkSizeLine - line_.size(), kMalformedChunked);
        if (!complete.ok()) return Fail(complete.error());
        if (!complete.value()) return {};
        const std::string line = std::exchange(line_, {});
        if (common::Error error = ReadChunkSizeLine(line)) return Fail(std::move(error));
        break;
      }
      case BodyState::kChunkDataEnd:
        // Exactly CRLF or LF; judged byte by byte, so a wrong byte fails as soon as it is seen.
        if (input.front() == '\n') {
          // Drops a CR remembered below, which would otherwise become the start of the next size
          // line.
          line_.clear();
          body_state_ = BodyState::kChunkSize;
        } else if (input.front() == '\r' && line_.empty()) {
          // Remembered in line_ because the LF may come only with the next call. A second CR finds
          // line_ occupied and fails.
          line_.push_back('\r');
        } else {
          return Fail(common::Error(std::string(kMalformedChunked)));
        }
        input.remove_prefix(1);
        break;
      case BodyState::kTrailers: {
        const std::size_t before = input.size();
        // Trailers may use only what the head left of the limit, so endless trailers cannot pile
        // up.
        const common::Result<bool> complete = TakeLine(input, kMaxResponseHeadBytes - head_bytes_, kHeadTooLarge);
        if (!complete.ok()) return Fail(complete.error());
        head_bytes_ += before - input.size();
        if (!complete.value()) return {};
        const std::string raw = std::exchange(line_, {});
        if (common::Error error = ReadTrailerLine(raw)) return Fail(std::move(error));
        break;
      }
      default:  // payload wanted, the body done, or the head not read yet: nothing to take
        return {};
    }
  }
  return {};
}

// Trailers are checked like fields, then dropped: nothing in them is used.
common::Error ResponseReader::ReadTrailerLine(std::string_view raw) {
  std::string_view line = raw;
  if (!StripLineEnd(line)) return MalformedHeaderLine(line);
  if (!line.empty()) return ReadFieldLine(line, trailers_);
  trailers_.clear();
  body_state_ = BodyState::kDone;
  return {};
}

common::Error ResponseReader::ReadChunkSizeLine(std::string_view raw) {
  std::string_view line = raw;
  if (!StripLineEnd(line)) return common::Error(std::string(kMalformedChunked));
  std::uint64_t size = 0;
  std::size_t i = 0;
  for (; i < line.size() && common::HexDigitValue(line[i]) >= 0; ++i) {
    // Sixteen hex digits fill 64 bits. A seventeenth would push the first out of `size`, so it is
    // refused even after leading zeros.
    if (i == 16) return common::Error(std::string(kMalformedChunked));
    size = size * 16 + static_cast<std::uint64_t>(common::HexDigitValue(line[i]));
  }
  // At least one digit is required; "1A;x=1" gives 26.
  if (i == 0 || size >= kMaxChunkSize) return common::Error(std::string(kMalformedChunked));
  while (i < line.size() && IsBlank(line[i])) ++i;
  // Chunk extensions carry nothing this client uses.
  if (i < line.size() && line[i] != ';') return common::Error(std::string(kMalformedChunked));
  // The zero-size chunk carries no data and no line end after it: trailers or the final empty line
  // follow directly.
  if (size == 0) {
    body_state_ = BodyState::kTrailers;
  } else {
    remaining_ = size;
    body_state_ = BodyState::kChunkData;
  }
  return {};
}

common::Error ResponseReader::AtEndOfStream() {
  if (error_) return error_;
  // Only a body without declared framing may end this way; a close inside a counted or chunked
  // body is reported as an error.
  if (body_state_ == BodyState::kUntilClose) body_state_ = BodyState::kDone;
  if (body_state_ == BodyState::kDone) return {};
  return Fail(common::Error(CauseText<Cause::kUnexpectedEof>()));
}

std::optional<std::uint64_t> ResponseReader::content_length() const {
  // A Content-Length that was ignored, beside chunked coding or on a 204, is not reported either.
  if (framing_ != BodyFraming::kLength) return std::nullopt;
  return content_length_;
}

}  // namespace http
