// Virtual camera sink of the Windows build: writes every frame, converted to NV12, into one of
// three slots of the named shared memory "OBSVirtualCamVideo", behind a queue header that the
// separate virtual-camera filter reads.
//
// Section layout (little-endian): header at 0 - u32 write_idx, u32 read_idx, u32 state,
// u32 offsets[3], u32 type, u32 width, u32 height, u64 interval_100ns at 36, u32 reserved[8]
// (76 bytes, padded to 96); then three slots of frame_buffer_size bytes, each u64 timestamp in
// microseconds, 24 zero bytes, and the NV12 image (Y plane, then interleaved U, V).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "standin/win32/file_mapping.h"

namespace kestrovia {

namespace windows_virtualcam {

inline constexpr std::uint32_t QUEUE_STATE_INVALID = 0;
inline constexpr std::uint32_t QUEUE_STATE_STARTING = 1;
inline constexpr std::uint32_t QUEUE_STATE_READY = 2;
inline constexpr std::uint32_t QUEUE_STATE_STOPPING = 3;
inline constexpr std::uint32_t FRAME_HEADER_SIZE = 32;
inline constexpr std::uint32_t QUEUE_HEADER_BYTES = 76;
inline constexpr wchar_t SECTION_NAME[] = L"OBSVirtualCamVideo";

// Full-range NV12 of an 8-bit 3-channel image of even size, in 32-bit float arithmetic with
// truncation; chroma from the top-left pixel of each 2x2 block. `rgb`: the channels are red,
// green, blue (else blue, green, red).
std::vector<std::uint8_t> convert_to_nv12(const cv::Mat& frame, bool rgb);

}  // namespace windows_virtualcam

// Monotonic seconds and a sleep, for the frame pacing; tests pass simulated ones.
struct PacingClock {
  std::function<double()> now;
  std::function<void(double)> sleep;

  static PacingClock steady();
};

class WindowsVirtualCamera {
 public:
  // Creates or opens the section, writes the header and prints three lines. Fails (after
  // printing "[ERROR] Failed to create shared memory: ...") when the section cannot be set up,
  // also for odd, empty or oversized frame sizes; nothing is left mapped then. An fps of 0
  // fails before the section is touched.
  WindowsVirtualCamera(int width, int height, double fps, std::string fmt = "RGB",
                       PacingClock clock = PacingClock::steady());
  ~WindowsVirtualCamera();  // closes, when close has not been called
  WindowsVirtualCamera(const WindowsVirtualCamera&) = delete;
  WindowsVirtualCamera& operator=(const WindowsVirtualCamera&) = delete;

  // `frame`: height x width, 8-bit, 3 channels in the order of fmt. A frame of another size
  // or kind fails; write failures (also after close) are printed and absorbed.
  void send(const cv::Mat& frame);

  // Waits so that consecutive returns are at least frame_interval apart, never longer.
  void sleep_until_next_frame();

  // Marks the queue as stopping and releases the section. Never fails.
  void close();

  const std::string& backend() const { return backend_; }
  const std::string& device() const { return device_; }
  int width() const { return width_; }
  int height() const { return height_; }
  double fps() const { return fps_; }
  const std::string& fmt() const { return fmt_; }
  std::uint64_t frame_size_nv12() const { return frame_size_nv12_; }
  std::uint64_t frame_buffer_size() const { return frame_buffer_size_; }
  std::uint64_t header_size() const { return header_size_; }
  std::uint64_t total_size() const { return total_size_; }
  std::uint64_t frame_number() const { return frame_number_; }
  std::uint64_t write_idx() const { return write_idx_; }
  double frame_interval() const { return frame_interval_; }

 private:
  void init_header();
  void release_section();

  int width_;
  int height_;
  double fps_;
  std::string fmt_;
  std::string backend_ = "kestrovia-win";
  std::string device_ = "Kestrovia Virtual Camera";
  std::uint64_t frame_size_nv12_;
  std::uint64_t frame_buffer_size_;
  std::uint64_t header_size_;
  std::uint64_t total_size_;
  std::uint64_t frame_number_ = 0;
  std::uint64_t write_idx_ = 0;
  PacingClock clock_;
  double last_frame_time_;
  double frame_interval_;
  standin::win32::HANDLE file_mapping_ = nullptr;
  std::uint8_t* buf_ = nullptr;
};

}  // namespace kestrovia
