/*
 * Passes camera frames from one process to others through shared memory, with one JSON file per
 * camera as the registry. CameraPublication creates the memory, then writes the registry file; a
 * reader takes a PublishedCameraInfo from publishedCameras and maps the same memory. Frames go
 * round three slots, each guarded by a sequence count, so the writer does not wait for readers and
 * a reader retries a copy that was overwritten. A futex word wakes sleeping readers, and the time
 * of their last visit tells the publisher whether someone is watching.
 */
#include "standin/coremediaio/published_camera.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <new>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

namespace standin::cmio {
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t STORE_MAGIC = 0x4b564353;  // "KVCS"
constexpr std::uint32_t STORE_VERSION = 1;
constexpr std::uint32_t SLOT_COUNT = 3;
constexpr std::int32_t MAX_SIDE = 8192;

// The atomics lie in memory that several processes map; one that needed a lock would keep that
// lock in a single process.
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
static_assert(std::atomic<std::int64_t>::is_always_lock_free);

// On Linux this clock is shared by the processes of one boot, so a reader's stamp in clientSeen
// can be compared with the publisher's time.
std::int64_t steadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::int64_t unixNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The start time of a running process in clock ticks since boot (field 22 of
// /proc/<pid>/stat), so that a recycled pid is not taken for the publisher; 0 when the
// process does not exist or has ended (a zombie that nobody has reaped yet).
unsigned long long processStart(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may itself hold spaces and ')', so the fields are counted from
  // the last ')'. Two characters on, field 3, the state, begins.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  for (int index = 3; index <= 22 && fields >> field; ++index) {
    if (index == 3 && (field == "Z" || field == "X")) return 0;
    if (index == 22) return std::strtoull(field.c_str(), nullptr, 10);
  }
  return 0;
}

}  // namespace

struct StoreSlot {
  std::atomic<std::uint64_t> sequence;  // odd while the slot is being written
  std::uint64_t frameNumber;
  std::uint64_t hostTime;
  std::int64_t publishedAt;
};

// The head of the shared memory, followed by the pixels of the slots. It holds no pointers,
// because each process may map it at another address.
struct SharedStore {
  std::uint32_t magic;
  std::uint32_t version;
  std::int32_t width;
  std::int32_t height;
  std::uint64_t bytesPerRow;
  std::uint64_t slotBytes;
  std::uint32_t slotCount;
  std::int32_t pid;
  std::atomic<std::uint64_t> latest;       // number of the newest complete frame, 0: none yet
  std::atomic<std::uint32_t> wake;         // bumped with every frame; readers sleep on it
  std::atomic<std::uint32_t> closed;       // the publisher has ended
  std::atomic<std::int64_t> clientSeen;    // steady-clock time of the last reader visit
  StoreSlot slots[SLOT_COUNT];

  // Rounds up to 64 bytes: a head of 160 bytes puts the pixels at offset 192.
  static constexpr std::size_t pixelsOffset() { return (sizeof(SharedStore) + 63) / 64 * 64; }
  std::uint8_t* pixels(std::uint32_t slot) {
    return reinterpret_cast<std::uint8_t*>(this) + pixelsOffset() + slot * slotBytes;
  }
};

namespace {

std::size_t storeBytes(std::int32_t height, std::size_t bytesPerRow) {
  return SharedStore::pixelsOffset() + SLOT_COUNT * bytesPerRow * static_cast<std::size_t>(height);
}

// The word changes before the wake call, so a reader about to sleep on the old value returns at
// once. The plain futex operations are used, as the private ones work only within one process.
void wakeReaders(std::atomic<std::uint32_t>& word) {
  word.fetch_add(1, std::memory_order_release);
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// Returns at once if the word no longer equals `seen`. The result is ignored: after a wake, a
// timeout or a signal the caller looks at the store again.
void waitForWake(std::atomic<std::uint32_t>& word, std::uint32_t seen, std::chrono::nanoseconds limit) {
  if (limit.count() <= 0) return;
  timespec timeout{static_cast<time_t>(limit.count() / 1'000'000'000), static_cast<long>(limit.count() % 1'000'000'000)};
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT, seen, &timeout, nullptr, 0);
}

nlohmann::json toJson(const PublishedCameraInfo& info, unsigned long long start) {
  return {{"name", info.name},           {"model", info.model},   {"manufacturer", info.manufacturer},
          {"device_id", info.deviceID},  {"memory", info.memoryName}, {"width", info.width},
          {"height", info.height},       {"frame_rate", info.frameRate}, {"pid", info.pid},
          {"process_start", start}};
}

struct RegistryEntry {
  fs::path file;
  PublishedCameraInfo info;
  bool alive = false;
};

std::vector<RegistryEntry> readRegistry() {
  std::vector<RegistryEntry> entries;
  std::error_code error;
  for (const auto& item : fs::directory_iterator(publishedCameraFolder(), error)) {
    if (item.path().extension() != ".json") continue;
    std::ifstream in(item.path());
    const auto document = nlohmann::json::parse(in, nullptr, false);
    if (!document.is_object()) continue;
    RegistryEntry entry;
    entry.file = item.path();
    auto& info = entry.info;
    info.name = document.value("name", "");
    info.model = document.value("model", "");
    info.manufacturer = document.value("manufacturer", "");
    info.deviceID = document.value("device_id", "");
    info.memoryName = document.value("memory", "");
    info.width = document.value("width", 0);
    info.height = document.value("height", 0);
    info.frameRate = document.value("frame_rate", 0.0);
    info.pid = document.value("pid", 0);
    const unsigned long long start = document.value("process_start", 0ull);
    // Both pid and start time must match, so an entry whose pid now belongs to another process
    // counts as ended.
    entry.alive = info.pid > 0 && start != 0 && processStart(info.pid) == start;
    entries.push_back(std::move(entry));
  }
  std::sort(entries.begin(), entries.end(),
            [](const RegistryEntry& a, const RegistryEntry& b) { return a.info.deviceID < b.info.deviceID; });
  return entries;
}

// A memory name of the form "/kestrovia-camera-<id>" with a plain id.
bool acceptableMemoryName(const std::string& name) {
  constexpr std::string_view prefix = "/kestrovia-camera-";
  if (!name.starts_with(prefix) || name.size() > 200) return false;
  return std::all_of(name.begin() + prefix.size(), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; });
}

}  // namespace

fs::path publishedCameraFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  fs::path folder = runtime && fs::path(runtime).is_absolute()
                        ? fs::path(runtime) / "kestrovia-cameras"
                        : fs::temp_directory_path() / ("kestrovia-cameras-" + std::to_string(::getuid()));
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::runtime_error("cannot create " + folder.string() + ": " + std::strerror(errno));
  }
  struct stat status {};
  // An existing entry passes the step above, so its kind and owner are checked here; lstat does
  // not follow a symbolic link, which is therefore refused.
  if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::getuid()) {
    throw std::runtime_error(folder.string() + " is not a folder of this user");
  }
  return folder;
}

std::vector<PublishedCameraInfo> publishedCameras() {
  std::vector<PublishedCameraInfo> cameras;
  for (auto& entry : readRegistry()) {
    if (entry.alive) cameras.push_back(std::move(entry.info));
  }
  return cameras;
}

CameraPublication::CameraPublication(PublishedCameraInfo info) : info_(std::move(info)) {
  if (info_.width <= 0 || info_.height <= 0 || info_.width > MAX_SIDE || info_.height > MAX_SIDE) {
    throw std::invalid_argument("unpublishable frame size");
  }
  // Clears up after publishers that ended without their destructor. It must come before shm_open,
  // because a leftover memory object of the same name would make O_EXCL fail.
  for (const auto& entry : readRegistry()) {
    if (entry.alive) continue;
    if (acceptableMemoryName(entry.info.memoryName)) ::shm_unlink(entry.info.memoryName.c_str());
    std::error_code ignored;
    fs::remove(entry.file, ignored);
  }

  info_.pid = ::getpid();
  info_.memoryName = "/kestrovia-camera-" + info_.deviceID;
  if (!acceptableMemoryName(info_.memoryName)) throw std::invalid_argument("unpublishable device ID");
  const std::size_t bytesPerRow = static_cast<std::size_t>(info_.width) * 4;
  mappedBytes_ = storeBytes(info_.height, bytesPerRow);
  const int fd = ::shm_open(info_.memoryName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + info_.memoryName + ": " + std::strerror(errno));
  void* memory = MAP_FAILED;
  if (::ftruncate(fd, static_cast<off_t>(mappedBytes_)) == 0) {
    memory = ::mmap(nullptr, mappedBytes_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  const int mapError = errno;
  ::close(fd);
  if (memory == MAP_FAILED) {
    ::shm_unlink(info_.memoryName.c_str());
    throw std::runtime_error("cannot map " + info_.memoryName + ": " + std::strerror(mapError));
  }
  store_ = new (memory) SharedStore{};
  store_->width = info_.width;
  store_->height = info_.height;
  store_->bytesPerRow = bytesPerRow;
  store_->slotBytes = bytesPerRow * static_cast<std::size_t>(info_.height);
  store_->slotCount = SLOT_COUNT;
  store_->pid = info_.pid;
  store_->version = STORE_VERSION;
  // magic is written last: a reader that maps the store early finds 0 there and rejects it.
  std::atomic_thread_fence(std::memory_order_release);
  store_->magic = STORE_MAGIC;

  // A constructor that throws gets no destructor call, so the mapping and the memory name are
  // undone here.
  try {
    const fs::path folder = publishedCameraFolder();
    entry_ = folder / (info_.deviceID + ".json");
    // readRegistry skips the extension .new, and the rename swaps in the finished file at once, so
    // half-written JSON is not read.
    const fs::path fresh = folder / (info_.deviceID + ".json.new");
    {
      std::ofstream out(fresh, std::ios::trunc);
      out << toJson(info_, processStart(info_.pid)).dump() << '\n';
      if (!out) throw std::runtime_error("cannot write " + fresh.string());
    }
    fs::rename(fresh, entry_);
  } catch (...) {
    ::munmap(store_, mappedBytes_);
    ::shm_unlink(info_.memoryName.c_str());
    throw;
  }
}

CameraPublication::~CameraPublication() {
  // The registry file goes first so that new readers do not find the camera; closed is set before
  // the wake so that sleeping readers see it. Readers that have the memory mapped keep it after
  // the unlink.
  std::error_code ignored;
  fs::remove(entry_, ignored);
  store_->closed.store(1, std::memory_order_release);
  wakeReaders(store_->wake);
  ::munmap(store_, mappedBytes_);
  ::shm_unlink(info_.memoryName.c_str());
}

void CameraPublication::writeFrame(const std::uint8_t* bgra, std::size_t bytesPerRow,
                                   std::uint64_t hostTimeNanoseconds) {
  // Calls must not overlap, as only one writer may advance latest. Number 5 goes to slot 2 and
  // number 6 to slot 0, so the frame published last is left alone.
  const std::uint64_t number = store_->latest.load(std::memory_order_relaxed) + 1;
  const std::uint32_t index = static_cast<std::uint32_t>(number % SLOT_COUNT);
  StoreSlot& slot = store_->slots[index];
  // An odd count marks the slot as being written; the fence keeps the pixel writes from becoming
  // visible ahead of it.
  slot.sequence.fetch_add(1, std::memory_order_acq_rel);
  std::atomic_thread_fence(std::memory_order_release);
  std::uint8_t* target = store_->pixels(index);
  const std::size_t row = static_cast<std::size_t>(info_.width) * 4;
  for (std::int32_t y = 0; y < info_.height; ++y) {
    // Only the visible pixels are copied, as the two row lengths may differ: a width of 90 gives
    // 360 bytes here, but 384 in a PixelBuffer.
    std::memcpy(target + y * store_->bytesPerRow, bgra + y * bytesPerRow, row);
  }
  slot.frameNumber = number;
  slot.hostTime = hostTimeNanoseconds;
  slot.publishedAt = unixNanoseconds();
  slot.sequence.fetch_add(1, std::memory_order_release);
  // Published after the count is even again, so a reader that sees this number finds a slot
  // already finished.
  store_->latest.store(number, std::memory_order_release);
  wakeReaders(store_->wake);
}

bool CameraPublication::clientWatching(std::chrono::milliseconds window) const {
  // 0 means no reader has come yet. With a window of 1000 ms a visit 400 ms ago counts and one
  // 1000 ms ago does not.
  const std::int64_t seen = store_->clientSeen.load(std::memory_order_relaxed);
  return seen != 0 && steadyNanoseconds() - seen < std::chrono::nanoseconds(window).count();
}

PublishedCameraReader::PublishedCameraReader(const PublishedCameraInfo& info)
    : pid_(info.pid), publisherStart_(processStart(info.pid)) {
  if (!acceptableMemoryName(info.memoryName)) throw std::runtime_error("not a camera store: " + info.memoryName);
  // Readers need write access too, since readNext stores clientSeen.
  const int fd = ::shm_open(info.memoryName.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("cannot open " + info.memoryName + ": " + std::strerror(errno));
  struct stat status {};
  void* memory = MAP_FAILED;
  if (::fstat(fd, &status) == 0 && static_cast<std::size_t>(status.st_size) >= sizeof(SharedStore)) {
    mappedBytes_ = static_cast<std::size_t>(status.st_size);
    memory = ::mmap(nullptr, mappedBytes_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  ::close(fd);
  if (memory == MAP_FAILED) throw std::runtime_error("cannot map " + info.memoryName);
  store_ = static_cast<SharedStore*>(memory);
  // readNext copies by these sizes, so they must agree with each other and with the mapped length.
  const bool valid = store_->magic == STORE_MAGIC && store_->version == STORE_VERSION &&
                     store_->slotCount == SLOT_COUNT && store_->width > 0 && store_->height > 0 &&
                     store_->width <= MAX_SIDE && store_->height <= MAX_SIDE &&
                     store_->bytesPerRow >= static_cast<std::uint64_t>(store_->width) * 4 &&
                     store_->slotBytes == store_->bytesPerRow * static_cast<std::uint64_t>(store_->height) &&
                     storeBytes(store_->height, store_->bytesPerRow) <= mappedBytes_;
  if (!valid) {
    ::munmap(store_, mappedBytes_);
    throw std::runtime_error("not a camera store: " + info.memoryName);
  }
}

PublishedCameraReader::~PublishedCameraReader() { ::munmap(store_, mappedBytes_); }

bool PublishedCameraReader::publisherGone() const {
  if (store_->closed.load(std::memory_order_acquire) != 0) return true;
  // Covers a publisher that ended without setting closed, and one that had already ended when the
  // reader was made, where publisherStart_ is 0.
  return publisherStart_ == 0 || processStart(pid_) != publisherStart_;
}

PublishedCameraReader::Result PublishedCameraReader::readNext(PublishedFrame& frame,
                                                              std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A dead publisher is noticed within this time even while frames do not come.
  constexpr auto CHECK_EVERY = std::chrono::milliseconds(100);
  for (;;) {
    // Renewed on every pass, so clientWatching also counts a reader that waits for a frame.
    store_->clientSeen.store(steadyNanoseconds(), std::memory_order_relaxed);
    // wake is read before latest. If a frame comes in between or later, the word differs from this
    // value and waitForWake does not sleep through it.
    const std::uint32_t wake = store_->wake.load(std::memory_order_acquire);
    const std::uint64_t latest = store_->latest.load(std::memory_order_acquire);
    // Takes the newest frame, not the next number: after 4, with latest at 7, frames 5 and 6 are
    // skipped.
    if (latest != 0 && latest != lastRead_) {
      const std::uint32_t index = static_cast<std::uint32_t>(latest % SLOT_COUNT);
      StoreSlot& slot = store_->slots[index];
      const std::uint64_t before = slot.sequence.load(std::memory_order_acquire);
      if (before % 2 == 0) {
        frame.width = store_->width;
        frame.height = store_->height;
        frame.bytesPerRow = store_->bytesPerRow;
        frame.bgra.resize(store_->slotBytes);
        std::memcpy(frame.bgra.data(), store_->pixels(index), store_->slotBytes);
        frame.frameNumber = slot.frameNumber;
        frame.hostTimeNanoseconds = slot.hostTime;
        frame.publishedAtUnixNanoseconds = slot.publishedAt;
        std::atomic_thread_fence(std::memory_order_acquire);
        // An unchanged count means no write touched the slot during the copy. The number is
        // compared too, because slot 1 may hold frame 7 by the time frame 4 is looked for.
        if (slot.sequence.load(std::memory_order_relaxed) == before && frame.frameNumber == latest) {
          lastRead_ = latest;
          return Result::frame;
        }
      }
      std::this_thread::yield();
      continue;  // being written, or overwritten while copied: take the newer one
    }
    // Asked only when no new frame is there, so the last frame is still delivered after the
    // publisher ends.
    if (publisherGone()) return Result::gone;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return Result::timedOut;
    waitForWake(store_->wake, wake, std::min<std::chrono::nanoseconds>(deadline - now, CHECK_EVERY));
  }
}

}  // namespace standin::cmio
