/*
 * Publishes video frames as NV12 through a named Windows shared memory section that other
 * processes can map. The constructor lays out a queue header followed by three equal frame slots,
 * maps the section and marks it ready. Each send converts a picture, fills the next slot in
 * rotation and then publishes a running index, so readers learn of a frame after its bytes are in
 * place. Callers pace themselves separately with sleep_until_next_frame, and close announces the
 * end before unmapping. No method takes a lock, so calls on one camera must not overlap.
 */
#include "kestrovia/windows_virtualcam.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <thread>

#include "textform/textform.h"

namespace kestrovia {

namespace win32 = standin::win32;
using namespace windows_virtualcam;

// The index and state words are published with atomic stores in the host's byte order.
static_assert(std::endian::native == std::endian::little);

namespace {

constexpr double HEADER_SETTLE_SECONDS = 0.01;

// Rounds up to a multiple of 32 and leaves exact multiples alone: 32 stays 32, 33 becomes 64.
std::uint64_t round_up_32(std::uint64_t value) { return (value + 31) / 32 * 32; }

void print_line(std::string line) {
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
}

// Writes the low byte first, one byte at a time, so the address needs no alignment: 0x01020304 is
// stored as 04 03 02 01.
void put_u32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void put_u64(std::uint8_t* at, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The address must be 4-byte aligned for the atomic store; the header words at offsets 0, 4 and 8
// are. Release order keeps earlier writes to the section from appearing after this word to a
// reader that loads it with acquire order.
void publish_u32(std::uint8_t* at, std::uint32_t value) {
  std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(at))
      .store(value, std::memory_order_release);
}

std::uint64_t wall_microseconds() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count());
}

// Clamping comes first because converting an out-of-range float to a byte is undefined. The
// fraction is then cut off, not rounded: 76.9 gives 76.
std::uint8_t to_byte(float value) {
  return static_cast<std::uint8_t>(std::clamp(value, 0.0f, 255.0f));
}

// Prints whole rates without a decimal part, so 30.0 becomes "30". The magnitude limit keeps the
// cast within long long.
std::string rate_text(double fps) {
  if (std::isfinite(fps) && std::trunc(fps) == fps && std::abs(fps) < 1e15) {
    return textform::str(static_cast<long long>(fps));
  }
  return textform::str(fps);
}

}  // namespace

// Returns a full-size luma plane followed by a half-height plane of interleaved U and V bytes; a
// 4x2 picture gives 8 + 4 = 12 bytes. Chroma comes from the top-left pixel of each 2x2 block,
// without averaging.
std::vector<std::uint8_t> windows_virtualcam::convert_to_nv12(const cv::Mat& frame, bool rgb) {
  if (frame.type() != CV_8UC3) {
    throw std::invalid_argument("Frame must be an 8-bit image with 3 channels");
  }
  if (frame.cols % 2 != 0 || frame.rows % 2 != 0) {
    throw std::invalid_argument("Frame size must be even for NV12");
  }
  const std::size_t width = static_cast<std::size_t>(frame.cols);
  const std::size_t height = static_cast<std::size_t>(frame.rows);
  const std::size_t luma_size = width * height;
  std::vector<std::uint8_t> nv12(luma_size + luma_size / 2);
  const int red = rgb ? 0 : 2;
  const int blue = rgb ? 2 : 0;
  std::uint8_t* luma = nv12.data();
  std::uint8_t* chroma = nv12.data() + luma_size;
  for (std::size_t y = 0; y < height; ++y) {
    const std::uint8_t* row = frame.ptr<std::uint8_t>(static_cast<int>(y));
    for (std::size_t x = 0; x < width; ++x) {
      const float r = row[3 * x + red];
      const float g = row[3 * x + 1];
      const float b = row[3 * x + blue];
      // Pure red (255, 0, 0) gives 0.299 * 255 = 76.245, stored as 76.
      luma[y * width + x] = to_byte(0.299f * r + 0.587f * g + 0.114f * b);
    }
    if (y % 2 != 0) continue;
    // Two rows share one chroma row, which is also `width` bytes long because it holds width / 2
    // pairs. Row 2 therefore starts `width` bytes into the plane.
    std::uint8_t* pairs = chroma + (y / 2) * width;
    for (std::size_t x = 0; x < width; x += 2) {
      const float r = row[3 * x + red];
      const float g = row[3 * x + 1];
      const float b = row[3 * x + blue];
      // The offset of 128 centres the signed colour difference in a byte. Pure blue reaches 127.5
      // + 128 = 255.5, which the clamp brings to 255.
      pairs[x] = to_byte(-0.169f * r - 0.331f * g + 0.5f * b + 128.0f);
      pairs[x + 1] = to_byte(0.5f * r - 0.419f * g - 0.081f * b + 128.0f);
    }
  }
  return nv12;
}

PacingClock PacingClock::steady() {
  return {[] {
            return std::chrono::duration<double>(
                       std::chrono::steady_clock::now().time_since_epoch())
                .count();
          },
          [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }};
}

// A zero rate throws before the try block, with nothing acquired and nothing printed. Later
// failures release the section, print the reason and rethrow.
WindowsVirtualCamera::WindowsVirtualCamera(int width, int height, double fps, std::string fmt,
                                           PacingClock clock)
    : width_(width), height_(height), fps_(fps), fmt_(std::move(fmt)), clock_(std::move(clock)) {
  // Non-positive sizes count as zero pixels here, so the casts can't turn a negative number into a
  // huge one; the check below then rejects them.
  const std::uint64_t pixels =
      width > 0 && height > 0 ? static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) : 0;
  frame_size_nv12_ = pixels + pixels / 2;
  frame_buffer_size_ = round_up_32(FRAME_HEADER_SIZE + frame_size_nv12_);
  header_size_ = round_up_32(QUEUE_HEADER_BYTES);
  total_size_ = header_size_ + 3 * frame_buffer_size_;
  if (fps == 0) throw std::domain_error("float division by zero");
  last_frame_time_ = clock_.now();
  frame_interval_ = 1.0 / fps;

  try {
    // Odd sizes would need more chroma bytes than a slot holds; refuse them with the rest.
    if (width <= 0 || height <= 0 || width % 2 != 0 || height % 2 != 0) {
      throw std::invalid_argument("Frame size " + std::to_string(width) + "x" +
                                  std::to_string(height) + " must be positive and even");
    }
    // The size is passed as a 32-bit low word with a high word of 0, and the header stores slot
    // offsets in 32 bits, so a larger total would be truncated.
    if (total_size_ > std::numeric_limits<std::uint32_t>::max()) {
      throw std::invalid_argument("Frame size " + std::to_string(width) + "x" +
                                  std::to_string(height) + " is too large for the shared memory");
    }
    file_mapping_ = win32::CreateFileMappingW(win32::INVALID_HANDLE_VALUE, nullptr,
                                              win32::PAGE_READWRITE, 0,
                                              static_cast<win32::DWORD>(total_size_), SECTION_NAME);
    if (file_mapping_ == nullptr) {
      throw std::runtime_error("Failed to create file mapping: " +
                               std::to_string(win32::GetLastError()));
    }
    buf_ = static_cast<std::uint8_t*>(
        win32::MapViewOfFile(file_mapping_, win32::FILE_MAP_ALL_ACCESS, 0, 0, total_size_));
    if (buf_ == nullptr) {
      // The error code is read before the clean-up, whose own system calls could overwrite it.
      const auto error = win32::GetLastError();
      release_section();
      throw std::runtime_error("Failed to map view of file: " + std::to_string(error));
    }
    init_header();
    print_line("[OK] Kestrovia Virtual Camera shared memory initialized: " + std::to_string(width) +
               "x" + std::to_string(height) + " @ " + rate_text(fps) + " FPS");
    print_line("  Total size: " + std::to_string(total_size_) + " bytes");
    print_line("  Frame buffer size: " + std::to_string(frame_buffer_size_) + " bytes");
  } catch (const std::exception& error) {
    // The destructor doesn't run when a constructor throws, so the handle and view must be
    // released here. Repeating the release after a failed mapping does nothing.
    release_section();
    print_line(std::string("[ERROR] Failed to create shared memory: ") + error.what());
    throw;
  }
}

// Skips a camera that was already closed, so the closing message isn't printed a second time.
WindowsVirtualCamera::~WindowsVirtualCamera() {
  if (buf_ != nullptr || file_mapping_ != nullptr) close();
}

void WindowsVirtualCamera::init_header() {
  // The interval is in units of 100 ns: 30 fps gives 333333.33, stored as 333333.
  const double interval = (1.0 / fps_) * 10000000.0;
  // The negated comparison also catches NaN, which a plain `interval < 0.0` would let through. The
  // upper bound is 2^64, where the cast to 64 bits would be undefined.
  if (!(interval >= 0.0) || interval >= 18446744073709551616.0) {
    throw std::out_of_range("Frame interval " + textform::str(interval) +
                            " does not fit the header's interval field");
  }
  const auto offset0 = static_cast<std::uint32_t>(header_size_);
  const auto offset1 = static_cast<std::uint32_t>(header_size_ + frame_buffer_size_);
  const auto offset2 = static_cast<std::uint32_t>(header_size_ + 2 * frame_buffer_size_);
  std::uint8_t header[QUEUE_HEADER_BYTES] = {};
  put_u32(header + 0, 0);
  put_u32(header + 4, 0);
  put_u32(header + 8, QUEUE_STATE_STARTING);
  put_u32(header + 12, offset0);
  put_u32(header + 16, offset1);
  put_u32(header + 20, offset2);
  put_u32(header + 24, 0);
  put_u32(header + 28, static_cast<std::uint32_t>(width_));
  put_u32(header + 32, static_cast<std::uint32_t>(height_));
  // Offset 36 isn't a multiple of 8, so this field relies on the bytewise write.
  put_u64(header + 36, static_cast<std::uint64_t>(interval));
  std::memcpy(buf_, header, sizeof header);
  std::atomic_thread_fence(std::memory_order_release);
  win32::FlushViewOfFile(buf_, total_size_);
  clock_.sleep(HEADER_SETTLE_SECONDS);
  // READY goes out last, after the sizes and offsets have been written and flushed under STARTING.
  publish_u32(buf_ + 8, QUEUE_STATE_READY);
  win32::FlushViewOfFile(buf_, total_size_);
}

// A wrong size or pixel type throws to the caller, while a closed section or a failed flush is
// just printed and the call returns normally.
void WindowsVirtualCamera::send(const cv::Mat& frame) {
  if (frame.rows != height_ || frame.cols != width_) {
    throw std::invalid_argument("Frame size " + std::to_string(frame.cols) + "x" +
                                std::to_string(frame.rows) + " doesn't match camera " +
                                std::to_string(width_) + "x" + std::to_string(height_));
  }
  const auto nv12 = convert_to_nv12(frame, fmt_ == "RGB");
  // The slot is chosen from the index before it is incremented: the first frame fills slot 0 and
  // publishes 1, the fourth fills slot 0 again and publishes 4.
  const std::uint64_t frame_idx = write_idx_ % 3;
  const std::uint64_t frame_offset = header_size_ + frame_idx * frame_buffer_size_;
  const std::uint64_t timestamp = wall_microseconds();
  try {
    if (buf_ == nullptr) throw std::runtime_error("the shared memory is closed");
    std::uint8_t* slot = buf_ + frame_offset;
    put_u64(slot, timestamp);
    std::memset(slot + 8, 0, FRAME_HEADER_SIZE - 8);
    std::memcpy(slot + FRAME_HEADER_SIZE, nv12.data(), nv12.size());
    ++write_idx_;
    // The index words go out only after the slot's bytes, so a reader that sees the new
    // index also sees the whole image.
    const auto published = static_cast<std::uint32_t>(write_idx_);
    publish_u32(buf_ + 0, published);
    publish_u32(buf_ + 4, published);
    if (!win32::FlushViewOfFile(buf_, total_size_)) {
      throw std::runtime_error("Failed to flush view of file: " +
                               std::to_string(win32::GetLastError()));
    }
    // Counts frames whose flush succeeded, so it can fall behind write_idx_, which has already
    // advanced when a flush fails.
    ++frame_number_;
    if (frame_number_ % 100 == 0) {
      print_line("[Kestrovia] Sent frame #" + std::to_string(frame_number_) +
                 " to Virtual Camera (buffer " + std::to_string(frame_idx) + ")");
    }
  } catch (const std::exception& error) {
    print_line(std::string("[ERROR] Error writing frame to shared memory: ") + error.what());
  }
}

void WindowsVirtualCamera::sleep_until_next_frame() {
  const double elapsed = clock_.now() - last_frame_time_;
  // At 25 fps the interval is 0.040 s, so 0.015 s of elapsed time leaves a wait of 0.025 s. A late
  // caller doesn't wait, and the upper bound limits the wait to one interval if the clock steps
  // back.
  const double wait = std::min(std::max(0.0, frame_interval_ - elapsed), frame_interval_);
  if (wait > 0.0) clock_.sleep(wait);
  // Restarts from the actual time, not from the planned one, so lost time isn't made up by a burst
  // of short waits.
  last_frame_time_ = clock_.now();
}

void WindowsVirtualCamera::close() {
  try {
    if (buf_ != nullptr) {
      // STOPPING must be published while the view is still mapped, since readers can't be told
      // through it afterwards.
      publish_u32(buf_ + 8, QUEUE_STATE_STOPPING);
      win32::FlushViewOfFile(buf_, total_size_);
    }
    release_section();
    print_line("[Kestrovia] Virtual Camera closed");
  } catch (const std::exception& error) {
    print_line(std::string("[ERROR] Error closing virtual camera: ") + error.what());
  }
}

// Clearing each pointer once it is released makes repeated calls harmless, which the constructor's
// error path and close depend on.
void WindowsVirtualCamera::release_section() {
  if (buf_ != nullptr) {
    win32::UnmapViewOfFile(buf_);
    buf_ = nullptr;
  }
  if (file_mapping_ != nullptr) {
    win32::CloseHandle(file_mapping_);
    file_mapping_ = nullptr;
  }
}

}  // namespace kestrovia
