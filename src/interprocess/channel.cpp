/*
 * Moves whole byte messages between processes over a shared datagram socket pair. A put turns its
 * message into a datagram, with a payload too large for that placed in a shared memory file whose
 * descriptor goes along. With a bound, the calling thread takes a credit byte from a pipe and
 * sends; without one, the message joins a buffer that the process's writer thread empties in feed.
 * A get takes one datagram, gives back credit and count, checks it, and copies the payload or maps
 * its file. Sockets, credits and counter are shared by the processes; buffer, file pool and
 * mapping cache belong to one.
 */
#include "interprocess/channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "interprocess/deadline.h"
#include "interprocess/shared_counter.h"
#include "interprocess/unique_fd.h"

namespace interprocess {

namespace {

// Datagram: magic, kind, payload length, then the payload itself (kind Inline) or nothing
// and one descriptor of an in-memory file holding the payload (kind File).
constexpr std::uint32_t kMagic = 0x3151564B;  // "KVQ1"
constexpr std::uint8_t kInline = 1;
constexpr std::uint8_t kFile = 2;
// Thirteen bytes without padding: magic at 0, kind at 4, length at 5. The length is therefore
// unaligned, and both header and check_header go through memcpy instead of casting a pointer.
constexpr std::size_t kHeaderBytes = 4 + 1 + 8;
#ifdef __linux__
constexpr std::size_t kInlineMax = 64 * 1024;
#else
constexpr std::size_t kInlineMax = 1024;  // local datagrams are small elsewhere
#endif
// A bounded channel's datagrams stay small so that its socket holds a full queue.
constexpr std::size_t kBoundedInlineMax = std::min<std::size_t>(4096, kInlineMax);
// Buffered unbounded puts beyond this many keep their payloads in memory, not in files.
constexpr std::size_t kBacklogFiles = 16;
// A credit is one byte in a pipe; a bound must fit the smallest pipe buffer.
constexpr std::size_t kMaxBound = 16384;

std::vector<std::uint8_t> header(std::uint8_t kind, std::uint64_t length) {
  std::vector<std::uint8_t> bytes(kHeaderBytes);
  std::memcpy(bytes.data(), &kMagic, 4);
  bytes[4] = kind;
  std::memcpy(bytes.data() + 5, &length, 8);
  return bytes;
}

// A message file: a control word at its start (0 done, 1 in flight), the payload from
// kPayloadOffset on.
constexpr std::size_t kPayloadOffset = 4096;
// Message files a writer keeps for use again, per channel.
constexpr std::size_t kPoolFiles = 6;

// The word lies in a MAP_SHARED page, so a store through the reader's mapping is seen through the
// writer's, although the two processes map the file at different addresses.
std::atomic<std::uint32_t>* control_word(void* mapping) { return static_cast<std::atomic<std::uint32_t>*>(mapping); }

}  // namespace

// The writer's side of a message file: mapped for as long as the writer keeps it.
class MessageFile {
 public:
  explicit MessageFile(std::size_t payload) : fd_(make_anonymous_file("kestrovia-message")) { reserve(payload); }
  ~MessageFile() { unmap(); }
  MessageFile(const MessageFile&) = delete;
  MessageFile& operator=(const MessageFile&) = delete;

  // The acquire pairs with the release store in ~FileMessage: once 0 is seen here, the reader's
  // accesses to the payload are over and the bytes may be overwritten.
  bool done() const { return control_word(mapping_)->load(std::memory_order_acquire) == 0; }
  void mark_in_flight() { control_word(mapping_)->store(1, std::memory_order_relaxed); }
  // Makes room for payload bytes.
  void reserve(std::size_t payload) {
    const std::size_t needed = kPayloadOffset + payload;
    // The file only grows. A 10000-byte payload needs 14096 bytes; a later one of 5000 fits and
    // keeps the mapping. Shrinking would pull pages from under a reader that still has the whole
    // file mapped.
    if (mapping_ && needed <= size_) return;
    unmap();
    if (::ftruncate(fd_.get(), static_cast<off_t>(needed)) != 0) throw_errno("ftruncate of a queue message");
    void* mapping = ::mmap(nullptr, needed, PROT_READ | PROT_WRITE, MAP_SHARED, fd_.get(), 0);
    if (mapping == MAP_FAILED) throw_errno("mmap of a queue message");
    mapping_ = mapping;
    size_ = needed;
  }
  std::uint8_t* payload() { return static_cast<std::uint8_t*>(mapping_) + kPayloadOffset; }
  int fd() const { return fd_.get(); }

 private:
  void unmap() {
    if (mapping_) ::munmap(mapping_, size_);
    // Cleared so that a reserve that fails after this point leaves nothing for the destructor to
    // unmap twice, and the next reserve maps again whatever size_ says.
    mapping_ = nullptr;
  }
  UniqueFd fd_;
  void* mapping_ = nullptr;
  std::size_t size_ = 0;
};

// Owns one mapping and unmaps it with the size it was made with. Device and inode identify the
// file, because the same file arrives under a new descriptor with each message.
struct MappedFile {
  MappedFile(void* address, std::size_t size, dev_t device, ino_t inode)
      : address(address), size(size), device(device), inode(inode) {}
  ~MappedFile() { ::munmap(address, size); }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  const std::uint8_t* payload() const { return static_cast<const std::uint8_t*>(address) + kPayloadOffset; }

  void* address;
  std::size_t size;
  dev_t device;
  ino_t inode;
};

std::shared_ptr<const MappedFile> Channel::mapped(int fd, std::uint64_t length) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) throw_errno("fstat of a queue message");
  const auto size = static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0));
  // Subtracting from the known size avoids the overflow that kPayloadOffset + length could have
  // with a length near 2^64. A file of 14096 bytes leaves 10000 for the payload, so a length of
  // 10000 passes and 10001 is Damaged.
  if (size < kPayloadOffset || size - kPayloadOffset < length) {
    throw Damaged("damaged message: payload file of " + std::to_string(size) + " bytes for " + std::to_string(length));
  }
  std::lock_guard lock(*mapped_mutex_);
  // A file's identity cannot pass to another file while a mapping keeps it open.
  const auto same_file = [&](const std::shared_ptr<const MappedFile>& m) {
    return m->device == info.st_dev && m->inode == info.st_ino;
  };
  const auto cached = std::find_if(mapped_.begin(), mapped_.end(), same_file);
  if (cached != mapped_.end() && (*cached)->size == size) {
    // Moves the hit to the back and keeps the order of the rest: with A, B, C cached, a hit on A
    // gives B, C, A. The front is thus the next one to evict.
    std::rotate(cached, cached + 1, mapped_.end());
    return mapped_.back();
  }
  if (cached != mapped_.end()) mapped_.erase(cached);  // the writer enlarged the file
#ifdef MAP_POPULATE
  // MAP_POPULATE brings the pages in during mmap, so that reading a large payload does not fault
  // page by page.
  constexpr int flags = MAP_SHARED | MAP_POPULATE;
#else
  constexpr int flags = MAP_SHARED;
#endif
  // Write access is needed although the payload is only read: ~FileMessage stores the done mark
  // through this mapping.
  void* address = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE, flags, fd, 0);
  if (address == MAP_FAILED) throw_errno("mmap of a queue message");
  auto file = std::make_shared<const MappedFile>(address, static_cast<std::size_t>(size), info.st_dev, info.st_ino);
  // Eviction drops only the cache's reference. A message still using the mapping holds its own,
  // and the munmap comes when the last one goes.
  if (mapped_.size() >= kPoolFiles) mapped_.erase(mapped_.begin());
  mapped_.push_back(file);
  return file;
}

namespace {

// The header of datagram; Damaged unless it is well formed.
std::pair<std::uint8_t, std::uint64_t> check_header(const std::uint8_t* datagram, std::size_t size, int flags) {
  // Tested before the bytes, since a datagram cut short can still begin with a perfect header.
  // MSG_CTRUNC reports the same for the descriptors that came with it.
  if (flags & (MSG_TRUNC | MSG_CTRUNC)) throw Damaged("damaged message: larger than a datagram");
  if (size < kHeaderBytes) throw Damaged("damaged message: truncated header");
  std::uint32_t magic;
  std::uint64_t length;
  std::memcpy(&magic, datagram, 4);
  std::memcpy(&length, datagram + 5, 8);
  if (magic != kMagic) throw Damaged("damaged message: bad header");
  // The kind is passed on unchecked; get refuses a value it does not know.
  return {datagram[4], length};
}

}  // namespace

struct FileMessage {
  FileMessage(std::shared_ptr<const MappedFile> file, std::size_t size) : file(std::move(file)), size(size) {}
  // The body runs before the file member is destroyed, so the mapping is still there for the
  // store. The release makes the reads of the payload visible as finished before the writer can
  // see 0 and fill the file again.
  ~FileMessage() { control_word(file->address)->store(0, std::memory_order_release); }
  FileMessage(const FileMessage&) = delete;
  FileMessage& operator=(const FileMessage&) = delete;

  std::shared_ptr<const MappedFile> file;
  std::size_t size;
};

Received::Received(std::shared_ptr<const MappedFile> file, std::size_t size)
    : message_(std::make_shared<FileMessage>(std::move(file), size)) {}

// A large message is viewed in place in the mapping, a small one in the object's own copy;
// message_ alone tells which. The span owns nothing.
std::span<const std::uint8_t> Received::bytes() const {
  if (message_) return {message_->file->payload(), message_->size};
  return copy_;
}

// The pointer shares ownership of the FileMessage, so holding it also delays the done mark: the
// writer cannot use that file again until it is released.
std::shared_ptr<void> Received::keeper() const { return message_; }

struct Channel::Shared {
  UniqueFd send_end;     // every process sends here ...
  UniqueFd receive_end;  // ... and receives here
  UniqueFd credit_read;  // bounded only: one byte per free place
  UniqueFd credit_write;
  SharedCounter depth;
};

// The state between put, the writer thread and the closing calls. The mutex guards the buffer and
// the plain flags; abandon is atomic because transmit reads it without the mutex. The wake pipe
// exists because a thread waiting in poll cannot be reached through a condition variable.
struct Channel::Feeder {
  std::mutex mutex;
  std::condition_variable work;     // wakes the writer thread
  std::condition_variable drained;  // wakes join_thread
  std::deque<Outgoing> buffer;
  bool sending = false;
  bool closed = false;
  bool cancelled = false;
  bool stopping = false;
  std::atomic<bool> abandon{false};  // stop waiting to send: the process is leaving without its items
  UniqueFd wake_read, wake_write;
  std::thread thread;
};

Channel::Channel(std::size_t maxsize)
    : maxsize_(maxsize),
      feeder_(std::make_unique<Feeder>()),
      pool_mutex_(std::make_unique<std::mutex>()),
      mapped_mutex_(std::make_unique<std::mutex>()) {
  // Checked before the credits are written below: they go into the pipe in a single write before
  // anything reads it, so all of them must fit its buffer.
  if (maxsize > kMaxBound) throw std::invalid_argument("queue bound above " + std::to_string(kMaxBound));
  int pair[2];
#ifdef __linux__
  // Both ends are non-blocking, so sends and receives return at once and the waiting happens in
  // poll or wait_ready, where time-outs and the wake pipe apply.
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) throw_errno("socketpair");
#else
  if (::socketpair(AF_UNIX, SOCK_DGRAM, 0, pair) != 0) throw_errno("socketpair");
  for (int fd : pair) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
#endif
  shared_ = std::make_unique<Shared>();
  shared_->send_end.reset(pair[0]);
  shared_->receive_end.reset(pair[1]);
  shared_->depth = SharedCounter(0);
  if (maxsize > 0) {
    // Room for maxsize small datagrams with their overhead; the kernel may grant less,
    // and a send then waits for the reader.
    const int room = static_cast<int>(maxsize * (kBoundedInlineMax + 2048) + 65536);
    ::setsockopt(shared_->send_end.get(), SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    auto [credit_read, credit_write] = make_pipe();
    // A bound of 3 puts three bytes into the pipe. Only their number counts; the value of a byte
    // is never looked at.
    const std::vector<std::uint8_t> credits(maxsize, 1);
    if (::write(credit_write.get(), credits.data(), credits.size()) != static_cast<ssize_t>(credits.size())) {
      throw_errno("queue credits");
    }
    shared_->credit_read = std::move(credit_read);
    shared_->credit_write = std::move(credit_write);
  }
  auto [wake_read, wake_write] = make_pipe();
  feeder_->wake_read = std::move(wake_read);
  feeder_->wake_write = std::move(wake_write);
}

// Used by decode for a channel that came from another process. The pipe already holds the current
// credits, so none are written here; buffer, pool, cache and wake pipe start fresh for this
// process.
Channel::Channel(std::size_t maxsize, std::unique_ptr<Shared> shared)
    : maxsize_(maxsize),
      shared_(std::move(shared)),
      feeder_(std::make_unique<Feeder>()),
      pool_mutex_(std::make_unique<std::mutex>()),
      mapped_mutex_(std::make_unique<std::mutex>()) {
  auto [wake_read, wake_write] = make_pipe();
  feeder_->wake_read = std::move(wake_read);
  feeder_->wake_write = std::move(wake_write);
}

// Ends the writer thread before the members go away. Normally feed first sends what is buffered,
// so the join can wait for a reader. After cancel_join_thread the buffer is taken away, abandon
// makes a waiting transmit throw, and the dropped messages are taken off the shared count again.
Channel::~Channel() {
  Feeder& f = *feeder_;
  std::deque<Outgoing> dropped;
  {
    std::lock_guard lock(f.mutex);
    f.stopping = true;
    if (f.cancelled) {
      dropped.swap(f.buffer);
      f.abandon = true;
    }
  }
  f.work.notify_all();
  if (f.abandon) {
    // Nothing reads this byte, so wake_read stays readable and a poll entered after this write
    // returns at once too.
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(f.wake_write.get(), &byte, 1);
  }
  if (f.thread.joinable()) f.thread.join();
  for (std::size_t i = 0; i < dropped.size(); ++i) {
    return_credit();
    shared_->depth.decrement_if_positive();
  }
}

// Called by putting threads and by the writer thread, hence the mutex. Marking the file in flight
// under the same lock keeps two callers from picking the same one.
std::shared_ptr<MessageFile> Channel::message_file(std::size_t size) {
  std::lock_guard lock(*pool_mutex_);
  for (const auto& file : pool_) {
    // Held only by the pool (no message of this process waits with it) and read by its reader.
    if (file.use_count() == 1 && file->done()) {
      file->reserve(size);
      file->mark_in_flight();
      return file;
    }
  }
  auto file = std::make_shared<MessageFile>(size);
  file->mark_in_flight();
  // With the pool full, the new file stays outside it and serves one message. Its mapping goes
  // with the Outgoing, while the descriptor in the datagram keeps the file itself alive for the
  // reader.
  if (pool_.size() < kPoolFiles) pool_.push_back(file);
  return file;
}

// Reading one byte claims one free place, and the kernel gives each byte to a single reader, so
// processes compete for places without a lock of their own.
void Channel::take_credit(bool block, std::optional<double> timeout) {
  const Deadline deadline(block ? timeout : std::optional<double>(0.0));
  for (;;) {
    char byte;
    const ssize_t n = ::read(shared_->credit_read.get(), &byte, 1);
    if (n == 1) return;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) throw_errno("queue put");
    if (!block) throw Full();
    // A byte that showed up may be gone to another process before the next read. The loop then
    // meets EAGAIN and waits again with the time left; Full is thrown only when nothing came and
    // the deadline has passed.
    if (!wait_ready(shared_->credit_read.get(), POLLIN, deadline.remaining_ms()) && deadline.expired()) throw Full();
  }
}

// Does nothing for an unbounded channel, so get and the failure paths can call it without asking
// which sort they have.
void Channel::return_credit() {
  if (maxsize_ == 0) return;
  const char byte = 1;
  while (::write(shared_->credit_write.get(), &byte, 1) < 0 && errno == EINTR) {
  }
}

void Channel::put(Writer&& message, bool block, std::optional<double> timeout) {
  Feeder& f = *feeder_;
  bool file_now = true;
  {
    std::lock_guard lock(f.mutex);
    if (f.closed) throw std::logic_error("queue is closed");
    // A long backlog keeps its payloads in memory rather than in open files.
    file_now = f.buffer.size() < kBacklogFiles;
  }
  // The payload is copied outside the lock and before a place is taken. A bounded put always fills
  // its file here, as it has no writer thread to do so later; an unbounded one with 16 messages
  // already buffered leaves the payload in memory.
  Outgoing outgoing = prepare(std::move(message), maxsize_ > 0 || file_now);
  if (maxsize_ > 0) {
    // A bounded put sends at once: between taking a place and sending there is no
    // buffer, so a writer killed at any instant cannot take a place with it.
    take_credit(block, timeout);
    shared_->depth.add(1);
    try {
      transmit(outgoing, block);
    } catch (...) {
      // Gives back both the credit and the count, so that a put that failed to send leaves no
      // place occupied.
      return_credit();
      shared_->depth.decrement_if_positive();
      throw;
    }
    return;
  }
  // Counted before the message can be taken, so a get never finds the count behind.
  shared_->depth.add(1);
  {
    std::lock_guard lock(f.mutex);
    f.buffer.push_back(std::move(outgoing));
    // The thread starts with the first buffered put; a process that only reads has none. Capturing
    // this is sound because the channel cannot be copied or moved and its destructor joins.
    if (!f.thread.joinable()) f.thread = std::thread([this] { feed(); });
  }
  f.work.notify_one();
}

void Channel::feed() {
  Feeder& f = *feeder_;
  std::unique_lock lock(f.mutex);
  for (;;) {
    // Stopping alone does not end the loop: the thread returns only once the buffer is empty, so
    // messages left at destruction still go out.
    f.work.wait(lock, [&] { return !f.buffer.empty() || f.stopping; });
    if (f.buffer.empty()) return;
    Outgoing outgoing = std::move(f.buffer.front());
    f.buffer.pop_front();
    // Set under the same lock that removed the message, so join_thread never sees an empty buffer
    // while the last message is still on its way.
    f.sending = true;
    // Sending can wait long for a reader; without the lock held, other threads go on putting
    // meanwhile.
    lock.unlock();
    bool sent = false;
    try {
      if (!outgoing.deferred_payload.empty()) {
        outgoing.payload_file = message_file(outgoing.deferred_payload.size());
        std::memcpy(outgoing.payload_file->payload(), outgoing.deferred_payload.data(), outgoing.deferred_payload.size());
        // Frees the memory copy before a send that may wait.
        outgoing.deferred_payload = {};
      }
      transmit(outgoing, true);
      sent = true;
    } catch (const std::exception& error) {
      std::fprintf(stderr, "interprocess queue: message dropped: %s\n", error.what());
    }
    if (!sent) {
      return_credit();
      shared_->depth.decrement_if_positive();
    }
    lock.lock();
    f.sending = false;
    f.drained.notify_all();
  }
}

Channel::Outgoing Channel::prepare(Writer&& message, bool file_now) {
  Outgoing outgoing;
  const std::size_t size = message.size();
  // On Linux an unbounded channel sends 65536 bytes inline and 65537 through a file; a bounded one
  // changes over after 4096.
  const bool inline_payload = size <= (maxsize_ > 0 ? kBoundedInlineMax : kInlineMax);
  outgoing.datagram = header(inline_payload ? kInline : kFile, size);
  if (inline_payload) {
    const std::vector<std::uint8_t> bytes = std::move(message).flatten();
    outgoing.datagram.insert(outgoing.datagram.end(), bytes.begin(), bytes.end());
  } else if (file_now) {
    outgoing.payload_file = message_file(size);
    // Writes straight into the mapping, without first building the whole message in memory as
    // flatten does.
    message.copy_to(outgoing.payload_file->payload());
  } else {
    outgoing.deferred_payload = std::move(message).flatten();
  }
  return outgoing;
}

// Sends one datagram. Without room in the socket it fails with Full unless wait is true;
// a waiting send gives up (throws) when the process abandons its buffered messages.
void Channel::transmit(Outgoing& outgoing, bool wait) {
  iovec part{outgoing.datagram.data(), outgoing.datagram.size()};
  // Aligned because CMSG_FIRSTHDR treats the start of this array as a cmsghdr.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr envelope{};
  envelope.msg_iov = &part;
  envelope.msg_iovlen = 1;
  if (outgoing.payload_file) {
    envelope.msg_control = control;
    envelope.msg_controllen = sizeof control;
    cmsghdr* entry = CMSG_FIRSTHDR(&envelope);
    entry->cmsg_level = SOL_SOCKET;
    entry->cmsg_type = SCM_RIGHTS;
    entry->cmsg_len = CMSG_LEN(sizeof(int));
    const int fd = outgoing.payload_file->fd();
    std::memcpy(CMSG_DATA(entry), &fd, sizeof fd);
  }

  for (;;) {
    // A datagram is accepted whole or not at all, so trying again cannot repeat a part of it.
    // MSG_NOSIGNAL turns a broken connection into an error code instead of SIGPIPE.
    if (::sendmsg(shared_->send_end.get(), &envelope, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return;
    const int error = errno;
    if (error == EINTR) continue;
    // No room in the socket (EAGAIN), no kernel memory (ENOBUFS) or too many descriptors
    // in flight (ETOOMANYREFS): wait for room, or a while, and try again.
    if (error != EAGAIN && error != EWOULDBLOCK && error != ENOBUFS && error != ETOOMANYREFS) {
      throw std::system_error(error, std::generic_category(), "queue send");
    }
    if (!wait) throw Full();
    pollfd waits[2] = {{shared_->send_end.get(), POLLOUT, 0}, {feeder_->wake_read.get(), POLLIN, 0}};
    const int timeout_ms = error == EAGAIN || error == EWOULDBLOCK ? 1000 : 20;
    if (::poll(waits, 2, timeout_ms) < 0 && errno != EINTR) throw_errno("poll");
    if (feeder_->abandon) throw std::runtime_error("process left without waiting for its queue");
  }
}

Received Channel::get(bool block, std::optional<double> timeout) {
  const Deadline deadline(block ? timeout : std::optional<double>(0.0));
  // Each thread has its own buffer, kept between calls, so concurrent gets do not overwrite each
  // other. It is one byte larger than the largest datagram prepare builds.
  thread_local std::vector<std::uint8_t> datagram(kHeaderBytes + kInlineMax + 1);
  for (;;) {
    iovec part{datagram.data(), datagram.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
    msghdr envelope{};
    envelope.msg_iov = &part;
    envelope.msg_iovlen = 1;
    envelope.msg_control = control;
    envelope.msg_controllen = sizeof control;
#ifdef MSG_CMSG_CLOEXEC
    const int flags = MSG_DONTWAIT | MSG_CMSG_CLOEXEC;
#else
    const int flags = MSG_DONTWAIT;
#endif
    const ssize_t n = ::recvmsg(shared_->receive_end.get(), &envelope, flags);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) throw_errno("queue get");
      if (!block) throw Empty();
      if (!wait_ready(shared_->receive_end.get(), POLLIN, deadline.remaining_ms()) && deadline.expired()) {
        throw Empty();
      }
      continue;
    }
    // One datagram is taken: its place and its count go back before it is looked at.
    std::vector<UniqueFd> fds;
    // Descriptors get an owner before anything below can throw, so a message refused as Damaged
    // still has them closed.
    for (cmsghdr* entry = CMSG_FIRSTHDR(&envelope); entry; entry = CMSG_NXTHDR(&envelope, entry)) {
      if (entry->cmsg_level != SOL_SOCKET || entry->cmsg_type != SCM_RIGHTS) continue;
      // cmsg_len includes the entry's own header, which CMSG_LEN(0) measures; what remains is four
      // bytes per descriptor where int has four.
      const std::size_t count = (entry->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(entry) + i * sizeof(int), sizeof fd);
        fds.emplace_back(fd);
      }
    }
    return_credit();
    shared_->depth.decrement_if_positive();
    const auto size = static_cast<std::size_t>(n);
    const auto [kind, length] = check_header(datagram.data(), size, envelope.msg_flags);
    if (kind == kInline) {
      // A datagram of 100 bytes must state a length of 87, and an inline message may bring no
      // descriptor.
      if (!fds.empty() || length != size - kHeaderBytes) throw Damaged("damaged message: length does not match");
      return Received(std::vector<std::uint8_t>(datagram.data() + kHeaderBytes, datagram.data() + size));
    }
    if (kind == kFile) {
      if (fds.size() != 1 || size != kHeaderBytes) throw Damaged("damaged message: bad payload reference");
      // The received descriptor closes on return. The mapping does not need it and stays valid.
      return Received(mapped(fds[0].get(), length), static_cast<std::size_t>(length));
    }
    throw Damaged("damaged message: unknown kind");
  }
}

std::int64_t Channel::depth() const { return shared_->depth.load(); }

// Looks at the socket only. A message still in some process's buffer is already in depth(), so
// depth() can be 1 while this is true. Other processes can change the answer at once.
bool Channel::empty() const { return !wait_ready(shared_->receive_end.get(), POLLIN, 0); }

bool Channel::full() const { return maxsize_ > 0 && !wait_ready(shared_->credit_read.get(), POLLIN, 0); }

void Channel::close() {
  std::lock_guard lock(feeder_->mutex);
  feeder_->closed = true;
}

void Channel::join_thread() {
  Feeder& f = *feeder_;
  std::unique_lock lock(f.mutex);
  if (!f.closed) throw std::logic_error("join_thread() needs close() first");
  // Waits for the message being sent as well as for the buffer. One that feed dropped after an
  // error also counts as finished.
  f.drained.wait(lock, [&] { return f.buffer.empty() && !f.sending; });
}

void Channel::cancel_join_thread() {
  std::lock_guard lock(feeder_->mutex);
  // Only sets the flag; the destructor acts on it. Until then the writer thread keeps sending.
  feeder_->cancelled = true;
}

void Channel::send_raw_for_test(const std::vector<std::uint8_t>& datagram) {
  // Takes a credit and adds to the count as put does, because the get that consumes this datagram
  // gives both back whatever its content.
  if (maxsize_ > 0) take_credit(false, std::nullopt);
  shared_->depth.add(1);
  if (::send(shared_->send_end.get(), datagram.data(), datagram.size(), MSG_NOSIGNAL) < 0) throw_errno("send");
}

void Channel::encode(Writer& out) const {
  out.u64(maxsize_);
  shared_->depth.encode(out);
  // decode picks the descriptors by position, so this order must match the one there. The bound
  // written first tells it whether to expect two or four.
  std::vector<int> fds = {shared_->send_end.get(), shared_->receive_end.get()};
  if (maxsize_ > 0) {
    fds.push_back(shared_->credit_read.get());
    fds.push_back(shared_->credit_write.get());
  }
  out.handle(this, std::move(fds));
}

std::shared_ptr<Channel> Channel::decode(Reader& in) {
  const std::uint64_t maxsize = in.u64();
  // The bound is checked again because it comes from the message, and before it decides the number
  // of descriptors.
  if (maxsize > kMaxBound) throw Damaged("damaged worker fields: bad queue bound");
  SharedCounter depth;
  depth.decode(in);
  if (!depth) throw Damaged("damaged worker fields: queue without its counter");
  in.expect(Tag::Handle);
  // The function runs once for each table entry, so a channel named several times in the fields
  // becomes one object here. It takes over the descriptors.
  return in.handle<Channel>(maxsize > 0 ? 4 : 2, [&](const std::vector<int>& fds) {
    auto shared = std::make_unique<Shared>();
    shared->send_end.reset(fds[0]);
    shared->receive_end.reset(fds[1]);
    if (maxsize > 0) {
      shared->credit_read.reset(fds[2]);
      shared->credit_write.reset(fds[3]);
    }
    shared->depth = depth;
    return std::shared_ptr<Channel>(new Channel(static_cast<std::size_t>(maxsize), std::move(shared)));
  });
}

}  // namespace interprocess
