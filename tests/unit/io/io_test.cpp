#include "platform/io/io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kCopyBuffer = 32 * 1024;

// The stream the fake reader delivers: bytes that differ from their neighbours, so that a piece
// lost, repeated or out of order shows in the written data.
std::string StreamBytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

// A reader that has its stream ready in the given pieces: each read hands out what is left of
// the current piece, as much as the buffer takes. After the last piece it ends, or fails with
// `error` when one is given.
class PieceReader final : public io::Reader {
 public:
  PieceReader(std::vector<std::size_t> pieces, std::optional<std::string> error)
      : pieces_(std::move(pieces)),
        error_(std::move(error)),
        stream_(StreamBytes(std::accumulate(pieces_.begin(), pieces_.end(), std::size_t{0}))) {}

  common::Result<std::size_t> Read(std::span<char> buffer) override {
    if (finished_) ADD_FAILURE() << "read again after the stream ended or failed";
    if (next_piece_ == pieces_.size()) {
      finished_ = true;
      if (error_) return common::Error(*error_);
      return std::size_t{0};
    }
    const std::size_t n = std::min(pieces_[next_piece_] - taken_of_piece_, buffer.size());
    std::copy_n(stream_.data() + offset_, n, buffer.data());
    offset_ += n;
    taken_of_piece_ += n;
    if (taken_of_piece_ == pieces_[next_piece_]) {
      ++next_piece_;
      taken_of_piece_ = 0;
    }
    return n;
  }

 private:
  std::vector<std::size_t> pieces_;
  std::optional<std::string> error_;
  std::string stream_;
  std::size_t next_piece_ = 0;
  std::size_t taken_of_piece_ = 0;
  std::size_t offset_ = 0;
  bool finished_ = false;
};

// A writer that keeps what it is given and the size of each write; the write numbered
// `failing_write` (from 0) fails, and nothing may be written after that.
class RecordingWriter final : public io::Writer {
 public:
  explicit RecordingWriter(std::optional<std::size_t> failing_write = std::nullopt) : failing_write_(failing_write) {}

  common::Error Write(std::span<const char> data) override {
    if (failed_) ADD_FAILURE() << "written to again after a write failed";
    if (failing_write_ == write_sizes_.size()) {
      failed_ = true;
      return common::Error("write failed");
    }
    write_sizes_.push_back(data.size());
    written_.append(data.data(), data.size());
    return {};
  }

  const std::string& written() const { return written_; }
  const std::vector<std::size_t>& write_sizes() const { return write_sizes_; }

 private:
  std::optional<std::size_t> failing_write_;
  bool failed_ = false;
  std::string written_;
  std::vector<std::size_t> write_sizes_;
};

TEST(Copy, ThroughTheBufferWhenTheReaderCannotWriteItself) {
  struct Case {
    const char* what;
    std::vector<std::size_t> pieces;
    std::optional<std::string> read_error;
    std::optional<std::size_t> failing_write;
    std::vector<std::size_t> write_sizes;  // the written stream is their sum's prefix
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"empty stream", {}, std::nullopt, std::nullopt, {}, std::nullopt},
      {"pieces of various sizes, one filling the buffer exactly",
       {1, 4096, kCopyBuffer, 5},
       std::nullopt,
       std::nullopt,
       {1, 4096, kCopyBuffer, 5},
       std::nullopt},
      {"a piece larger than the buffer goes in two writes",
       {3, kCopyBuffer + 7000},
       std::nullopt,
       std::nullopt,
       {3, kCopyBuffer, 7000},
       std::nullopt},
      {"read error at once", {}, "read failed", std::nullopt, {}, "read failed"},
      {"read error after some bytes keeps them written",
       {10, 20000},
       "read failed",
       std::nullopt,
       {10, 20000},
       "read failed"},
      {"write error stops the copy", {10, 20, 30}, std::nullopt, 1, {10}, "write failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PieceReader reader(c.pieces, c.read_error);
    RecordingWriter writer(c.failing_write);
    const common::Error error = io::Copy(writer, reader);
    EXPECT_EQ(error ? std::optional(error.message()) : std::nullopt, c.error);
    EXPECT_EQ(writer.write_sizes(), c.write_sizes);
    const std::size_t total = std::accumulate(c.write_sizes.begin(), c.write_sizes.end(), std::size_t{0});
    EXPECT_TRUE(writer.written() == StreamBytes(total)) << writer.written().size() << " bytes";
  }
}

}  // namespace
