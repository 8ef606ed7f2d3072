// An AVI file of Motion-JPEG frames that are already encoded, written through libavformat.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct AVFormatContext;
struct AVPacket;

namespace pulse_video {

class MjpegAviWriter {
 public:
  // Opens the file for frames of this size at this rate; throws std::runtime_error.
  MjpegAviWriter(const std::string& path, int width, int height, double fps);
  ~MjpegAviWriter();
  MjpegAviWriter(const MjpegAviWriter&) = delete;
  MjpegAviWriter& operator=(const MjpegAviWriter&) = delete;

  // Appends one JPEG picture as the next frame.
  void write(const std::vector<unsigned char>& jpeg);
  // Writes the index and closes the file. Without it the file is left incomplete.
  void finish();

 private:
  struct ContextCloser {
    void operator()(AVFormatContext* context) const;
  };
  struct PacketFreer {
    void operator()(AVPacket* packet) const;
  };
  std::string path_;
  std::unique_ptr<AVFormatContext, ContextCloser> context_;
  std::unique_ptr<AVPacket, PacketFreer> packet_;
  std::int64_t frames_ = 0;
};

}  // namespace pulse_video
