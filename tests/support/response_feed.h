// Drives an http::ResponseReader over an answer cut into pieces, as the client does over a
// stream: the head first, then payload taken straight from the pieces as PayloadWanted allows,
// framing bytes through ReadFraming, and the end of the stream after the last piece. It records
// everything the reader made of the bytes, so that feeds of the same bytes cut differently can
// be compared, and any break of the reader's contract with its caller.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/quote.h"
#include "platform/http/response_reader.h"

namespace test_support {

struct AnswerOutcome {
  bool head_complete = false;
  int status = 0;
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> headers;
  http::BodyFraming framing = http::BodyFraming::kNone;
  std::optional<std::uint64_t> content_length;
  bool keep_alive = false;
  std::size_t head_bytes = 0;  // taken by ReadHead
  std::string body;            // the payload taken
  bool body_done = false;
  std::string error;   // the reader's first error; empty when none
  std::string rest;    // what was left untaken (no error only)
  std::string broken;  // a broken contract of the reader; empty when none

  bool operator==(const AnswerOutcome&) const = default;
};

inline const char* FramingName(http::BodyFraming framing) {
  switch (framing) {
    case http::BodyFraming::kNone: return "none";
    case http::BodyFraming::kLength: return "length";
    case http::BodyFraming::kChunked: return "chunked";
    case http::BodyFraming::kUntilClose: return "until-close";
  }
  return "?";
}

// The whole outcome on a few lines, every received byte visible.
inline std::string Describe(const AnswerOutcome& o) {
  std::string text = "head_complete=" + std::to_string(o.head_complete) + " status=" + std::to_string(o.status) +
                     " status_line=" + common::Quote(o.status_line) + " framing=" + FramingName(o.framing) +
                     " content_length=" + (o.content_length ? std::to_string(*o.content_length) : "none") +
                     " keep_alive=" + std::to_string(o.keep_alive) + " head_bytes=" + std::to_string(o.head_bytes) +
                     "\n  headers:";
  for (const auto& [name, value] : o.headers) {
    text += " " + common::Quote(name) + ":" + common::Quote(value);
  }
  text += "\n  body=" + common::Quote(o.body.substr(0, 256)) + " (" + std::to_string(o.body.size()) +
          " bytes) body_done=" + std::to_string(o.body_done) + "\n  error=" + common::Quote(o.error) +
          " rest=" + common::Quote(o.rest.substr(0, 256)) + " broken=" + common::Quote(o.broken);
  return text;
}

// Feeds `pieces` in order; after the last one the stream ends (AtEndOfStream) when
// `end_of_stream`, else the outcome is what the reader made of the bytes so far.
inline AnswerOutcome FeedAnswer(std::span<const std::string_view> pieces, bool tunnel_reply,
                                bool end_of_stream = true) {
  http::ResponseReader reader(tunnel_reply);
  AnswerOutcome out;
  std::size_t next = 0;
  std::string_view view;
  const auto refill = [&] {
    while (view.empty() && next < pieces.size()) view = pieces[next++];
    return !view.empty();
  };
  const auto finish = [&](const common::Error& error) {
    out.body_done = reader.body_done();
    if (error) {
      // How far a failed call got into its input depends on the cut: only the text counts.
      out.error = error.message();
      if (!out.head_complete) out.head_bytes = 0;
      return out;
    }
    out.rest = view;
    for (; next < pieces.size(); ++next) out.rest += pieces[next];
    return out;
  };

  while (!out.head_complete && refill()) {
    const std::size_t before = view.size();
    common::Result<bool> complete = reader.ReadHead(view);
    out.head_bytes += before - view.size();
    if (!complete.ok()) return finish(complete.error());
    out.head_complete = complete.value();
    if (!out.head_complete && !view.empty()) {
      out.broken = "ReadHead asked for more with bytes left";
      return finish({});
    }
  }
  if (!out.head_complete) return finish(end_of_stream ? reader.AtEndOfStream() : common::Error());
  const http::ResponseHead& head = reader.head();
  out.status = head.status;
  out.status_line = head.status_line;
  for (const http::Header& h : head.headers) out.headers.emplace_back(h.name, h.value);
  out.framing = reader.framing();
  out.content_length = reader.content_length();
  out.keep_alive = reader.keep_alive();

  while (!reader.body_done()) {
    if (!refill()) break;
    const std::uint64_t wanted = reader.PayloadWanted();
    if (wanted > 0) {
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, view.size()));
      out.body += view.substr(0, take);
      reader.TookPayload(take);
      view.remove_prefix(take);
      continue;
    }
    if (common::Error error = reader.ReadFraming(view)) return finish(error);
    if (!reader.body_done() && reader.PayloadWanted() == 0 && !view.empty()) {
      out.broken = "ReadFraming stopped with bytes left and no payload wanted";
      return finish({});
    }
  }
  if (reader.body_done() && reader.PayloadWanted() != 0) {
    out.broken = "payload wanted after the body was done";
  }
  if (!reader.body_done() && end_of_stream) return finish(reader.AtEndOfStream());
  return finish({});
}

// `bytes` cut at the given offsets (ascending, each at most bytes.size()).
inline std::vector<std::string_view> CutAt(std::string_view bytes, std::span<const std::size_t> offsets) {
  std::vector<std::string_view> pieces;
  std::size_t from = 0;
  for (std::size_t at : offsets) {
    pieces.push_back(bytes.substr(from, at - from));
    from = at;
  }
  pieces.push_back(bytes.substr(from));
  return pieces;
}

inline std::vector<std::string_view> BytePieces(std::string_view bytes) {
  std::vector<std::string_view> pieces;
  pieces.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) pieces.push_back(bytes.substr(i, 1));
  return pieces;
}

}  // namespace test_support
