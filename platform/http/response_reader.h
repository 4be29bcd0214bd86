// Reading one HTTP/1.1 answer from the bytes of a connection, without touching the connection.
//
// The caller owns the stream and hands over whatever it received: ReadHead takes the head, then
// the body alternates between payload, which the caller copies straight from the stream into its
// own buffer (PayloadWanted / TookPayload), and framing bytes, which the reader consumes itself
// (ReadFraming: chunk-size lines, the line end after a chunk, trailers). An incomplete line is
// kept here until the rest arrives, so any split of the same bytes reads the same.
//
// What is accepted:
//   status line   "HTTP/1.0" or "HTTP/1.1", one space, three digits (100-999), then the end of
//                 the line or a space and any reason text
//   line ends     CRLF or a bare LF; a CR anywhere else is an error
//   empty lines   up to kMaxEmptyLines before each status line are skipped (a stray line end
//                 after a previous body or after an interim answer); more are an error
//   field lines   token ":" OWS value OWS; a line starting with SP or HTAB continues the value of
//                 the field before it (joined by one space); a NUL byte in a value is an error
//   interim       1xx answers other than 101 are read and dropped, fields and all; 101 is an
//                 error, since this client never asks to switch protocols
//   size          at most kMaxResponseHeadBytes head bytes in all: interim heads, the final head, and
//                 the trailers of a chunked body
//   framing       204, 304 (and a 2xx reply to CONNECT) have no body; a Transfer-Encoding that
//                 is exactly "chunked" wins over any Content-Length; else the Content-Length,
//                 whose values must all be equal; else the body runs until the connection closes
//   chunks        hex size (at most 16 digits, below 2^63), extensions ignored, size lines of at
//                 most 4 KiB; trailers are read and dropped
//
// Errors are short texts in our own words, quoting at most kMaxQuotedBytes of what was received
// (QuoteReceived). Once a call has failed, every later call returns the same error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "platform/http/headers.h"

namespace http {

// How much of a received text a message quotes: enough to recognise it, while a hostile server
// cannot fill the user's one result line.
inline constexpr std::size_t kMaxQuotedBytes = 64;

// Received text for a message: quoted (common::Quote), and when longer than kMaxQuotedBytes cut
// there, or up to three bytes earlier so as not to split a UTF-8 character, with "..." after
// the closing quote.
std::string QuoteReceived(std::string_view text);

struct ResponseHead {
  int status = 0;
  std::string status_line;      // the final answer's status line as received, line ending removed
  std::vector<Header> headers;  // the final answer's fields in order, names as sent, values trimmed
};

enum class BodyFraming { kNone, kLength, kChunked, kUntilClose };

class ResponseReader {
 public:
  static constexpr std::size_t kMaxChunkSizeLine = 4 * 1024;
  // Empty lines skipped before a status line. The protocol asks a reader to tolerate at least
  // one; a server that leaves a line end after a body or an interim answer leaves one or two.
  // Four allow for that with room to spare, while a peer that sends line after empty line is
  // not speaking HTTP and is told so at once rather than after 300 KiB of nothing.
  static constexpr int kMaxEmptyLines = 4;

  // tunnel_reply: the answer of a proxy to CONNECT, whose 2xx head is all there is of it: what
  // follows belongs to the tunnel, whatever the fields say.
  explicit ResponseReader(bool tunnel_reply = false);

  // Consumes bytes from the front of `input` up to the end of the final answer's head. Returns
  // true once that head is complete (the rest of `input` is then untouched), false when all of
  // `input` was taken and more is needed.
  common::Result<bool> ReadHead(std::string_view& input);
  const ResponseHead& head() const { return head_; }

  // How many payload bytes the caller may take from the stream now: the rest of the declared
  // length, the rest of the current chunk, or UINT64_MAX for a body read until close; 0 when
  // framing bytes come first (ReadFraming) or the body is done.
  std::uint64_t PayloadWanted() const;
  void TookPayload(std::uint64_t n);  // n <= PayloadWanted()
  // Consumes framing bytes from the front of `input` until payload is wanted, the body is done
  // or `input` is used up. Payload bytes are left in `input`.
  common::Error ReadFraming(std::string_view& input);
  bool body_done() const { return body_state_ == BodyState::kDone; }
  // The stream ended. A body read until close is then done; any other unfinished answer (the
  // head included) is the error "unexpected EOF".
  common::Error AtEndOfStream();

  BodyFraming framing() const { return framing_; }
  std::optional<std::uint64_t> content_length() const;
  // Whether the connection may carry another request once the body is done: HTTP/1.1, no
  // "Connection: close", not read until close, and not both Content-Length and
  // Transfer-Encoding.
  bool keep_alive() const { return keep_alive_; }

 private:
  enum class HeadState { kStatusLine, kFields, kDone };
  enum class BodyState { kNotStarted, kLength, kUntilClose, kChunkSize, kChunkData, kChunkDataEnd, kTrailers, kDone };

  // Takes bytes up to and including the next LF into line_ (the ending stripped). Returns
  // true with the line complete, false when `input` ran out first. `limit`: the most bytes the
  // line may have, ending included; `limit_error` is returned past it.
  common::Result<bool> TakeLine(std::string_view& input, std::size_t limit, std::string_view limit_error);
  // The Read*Line functions take a whole line; those given `raw` still have its ending.
  common::Error ReadHeadLine(std::string_view raw);
  common::Error ReadStatusLine(std::string_view line);
  // A non-empty field line, or a folded continuation of the last of `fields`.
  common::Error ReadFieldLine(std::string_view line, std::vector<Header>& fields);
  common::Error FinishHead();
  common::Error ChooseFraming();
  common::Error ReadChunkSizeLine(std::string_view raw);
  common::Error ReadTrailerLine(std::string_view raw);
  common::Error Fail(common::Error error);

  bool tunnel_reply_;
  HeadState head_state_ = HeadState::kStatusLine;
  BodyState body_state_ = BodyState::kNotStarted;
  ResponseHead head_;
  bool http10_ = false;
  int empty_lines_ = 0;           // skipped before the status line now awaited
  std::string line_;              // the part of a line received so far
  std::size_t head_bytes_ = 0;    // head and trailer bytes taken so far
  std::vector<Header> trailers_;  // while they are read, for folded lines; then dropped
  BodyFraming framing_ = BodyFraming::kNone;
  std::uint64_t content_length_ = 0;
  std::uint64_t remaining_ = 0;  // of the declared length or of the current chunk
  bool keep_alive_ = false;
  common::Error error_;
};

}  // namespace http
