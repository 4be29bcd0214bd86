#include "platform/http/http2_failure.h"

#include <nghttp2/nghttp2.h>

#include <array>

#include "platform/http/causes.h"

namespace http {

std::string_view ErrorCodeName(std::uint32_t code) {
  static constexpr std::array<std::string_view, 14> kNames = {
      "NO_ERROR",
      "PROTOCOL_ERROR",
      "INTERNAL_ERROR",
      "FLOW_CONTROL_ERROR",
      "SETTINGS_TIMEOUT",
      "STREAM_CLOSED",
      "FRAME_SIZE_ERROR",
      "REFUSED_STREAM",
      "CANCEL",
      "COMPRESSION_ERROR",
      "CONNECT_ERROR",
      "ENHANCE_YOUR_CALM",
      "INADEQUATE_SECURITY",
      "HTTP_1_1_REQUIRED",
  };
  return code < kNames.size() ? kNames[code] : "unknown error code";
}

SendFailure WhyNoResponse(const std::optional<SessionEnd>& end, const StreamFate& stream) {
  // The rows go from what is certain about the request to what is only known of the session.
  if (!stream.refused_head.empty()) return {stream.refused_head, false};
  if (stream.malformed) return {CauseText<Cause::kHttp2MalformedResponse>(), false};
  if (stream.goaway == Goaway::kNotTaken) return {CauseText<Cause::kHttp2NotTaken>(), true};
  if (stream.reset_by_server) {
    const std::uint32_t code = *stream.reset_by_server;
    // A server's PROTOCOL_ERROR on a request this simple is its own fault, not the request's.
    return {CauseText<Cause::kHttp2ServerReset>(ErrorCodeName(code)),
            code == NGHTTP2_REFUSED_STREAM || code == NGHTTP2_PROTOCOL_ERROR};
  }
  if (stream.goaway == Goaway::kTaken && !stream.head_began) {
    return {CauseText<Cause::kHttp2GoawayWithoutAnswer>(), false};
  }
  if (!end) return {CauseText<Cause::kHttp2EndedWithoutAnswer>(), false};
  // Only a connection that broke before any of the answer came can have lost the request
  // unseen; a server that reads nothing of ours would meet the request again the same way.
  if (end->why == SessionEnd::Why::kLost && !stream.head_began) {
    return {CauseText<Cause::kHttp2LostBeforeAnswer>(), true};
  }
  return {end->cause, false};
}

std::string WhyBodyEnded(const StreamFate& stream) {
  if (stream.malformed) return CauseText<Cause::kHttp2MalformedResponse>();
  if (stream.reset_by_server) return CauseText<Cause::kHttp2ServerReset>(ErrorCodeName(*stream.reset_by_server));
  if (stream.close_code != NGHTTP2_NO_ERROR)
    return CauseText<Cause::kHttp2StreamClosed>(ErrorCodeName(stream.close_code));
  return CauseText<Cause::kUnexpectedEof>();
}

}  // namespace http
