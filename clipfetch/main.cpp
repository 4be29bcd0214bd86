// clipfetch: downloads one built-in video page into video.mp4 and says how it went.
#include <csignal>
#include <string>

#include "common/error.h"
#include "common/print.h"
#include "platform/file/file.h"
#include "platform/http/client.h"
#include "platform/io/io.h"

namespace {

// Streams the body of the answer to `url` into `filename`, created or truncated once the answer
// is in. The body is closed after the file on every path: declaration order is release order.
common::Error DownloadDouyinVideo(const std::string& url, const std::string& filename) {
  auto response = http::Get(url);
  if (!response.ok()) return response.error();
  auto file = file::File::Create(filename);
  if (!file.ok()) return file.error();
  return io::Copy(file.value(), response.value().body());
}

}  // namespace

int main() {
  common::RestoreDefaultSigpipe();
  // Past a file-size limit a write then fails (EFBIG) and is reported like any failed write,
  // instead of the signal ending the program without its line.
  std::signal(SIGXFSZ, SIG_IGN);
  const std::string videoURL = "https://www.douyin.com/video/7225813424251473163";
  const std::string filename = "video.mp4";
  if (common::Error err = DownloadDouyinVideo(videoURL, filename)) {
    common::Println("Error downloading video:", err);
    return 0;
  }
  common::Println("Video downloaded successfully!");
  return 0;
}
