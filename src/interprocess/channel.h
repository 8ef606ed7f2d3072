// The untyped channel under Queue: whole byte messages between processes.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "interprocess/codec.h"
#include "interprocess/unique_fd.h"

namespace interprocess {

// A put on a bounded channel found no room (at once or within its time-out).
class Full : public std::runtime_error {
 public:
  Full() : std::runtime_error("queue is full") {}
};

// A get found no message (at once or within its time-out).
class Empty : public std::runtime_error {
 public:
  Empty() : std::runtime_error("queue is empty") {}
};

// A message file as a reading process maps it: whole, for as long as a message in it or the
// channel's cache of mappings holds it.
struct MappedFile;
// A message read from a message file; the file is marked done, for its writer to use again,
// when the last holder lets go.
struct FileMessage;

// A message taken from a channel; bytes() stays valid while the object lives, and for as
// long as a holder of keeper() lives.
class Received {
 public:
  explicit Received(std::vector<std::uint8_t> bytes) : copy_(std::move(bytes)) {}
  // The message in file, size payload bytes.
  Received(std::shared_ptr<const MappedFile> file, std::size_t size);
  Received(Received&& other) noexcept = default;
  Received& operator=(Received&&) = delete;
  ~Received() = default;
  std::span<const std::uint8_t> bytes() const;
  // An owner of bytes() that images decoded from them may hold; none for a small message.
  std::shared_ptr<void> keeper() const;

 private:
  std::vector<std::uint8_t> copy_;
  std::shared_ptr<FileMessage> message_;
};

class MessageFile;

// How it works: every message is one datagram of a local socket pair that every holder
// shares, so the kernel hands over whole messages only; a message too large for a
// datagram travels as an in-memory file whose descriptor the datagram carries; the reader
// marks the file done when it has read it, and the writer then uses it again. A writer
// killed at any instant therefore leaves no half message and no lock behind. A bounded
// channel keeps one credit byte per free place in a shared pipe; a put takes one, a get
// gives one back, and a bounded put sends before it returns. An unbounded put never waits:
// each process buffers those puts and sends them from its own writer thread.
class Channel {
 public:
  // maxsize 0: no bound.
  explicit Channel(std::size_t maxsize);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  std::size_t maxsize() const { return maxsize_; }

  // With a bound, waits for room when block is true (at most timeout seconds; none:
  // without limit), else fails with Full, and sends. Without a bound, queues the message
  // for the writer thread. Either way the message's content (external blocks included)
  // is copied before put returns. std::logic_error after close().
  void put(Writer&& message, bool block, std::optional<double> timeout);

  // The oldest message; waits for one when block is true (at most timeout seconds, none:
  // without limit), else fails with Empty. A message that arrived damaged is consumed and
  // reported as Damaged.
  Received get(bool block, std::optional<double> timeout);

  // Messages put and not yet taken, in every process together.
  std::int64_t depth() const;
  bool empty() const;
  bool full() const;

  void close();
  // After close(): waits until this process's buffered messages are in the channel.
  void join_thread();
  // This process will not wait for its buffered messages; they are dropped.
  void cancel_join_thread();

  // Sends one raw datagram past the writer thread (tests use it to inject damage).
  void send_raw_for_test(const std::vector<std::uint8_t>& datagram);

  void encode(Writer& out) const;
  static std::shared_ptr<Channel> decode(Reader& in);

 private:
  struct Shared;
  struct Feeder;
  Channel(std::size_t maxsize, std::unique_ptr<Shared> shared);

  struct Outgoing {
    std::vector<std::uint8_t> datagram;
    std::shared_ptr<MessageFile> payload_file;
    std::vector<std::uint8_t> deferred_payload;  // copied to a file by the writer thread
  };
  // The datagram of message; a large payload goes to a file now (file_now) or later.
  Outgoing prepare(Writer&& message, bool file_now);
  void transmit(Outgoing& outgoing, bool wait);
  // A message file for size payload bytes, marked in flight: a done one of this
  // process's pool, else a new one.
  std::shared_ptr<MessageFile> message_file(std::size_t size);
  void take_credit(bool block, std::optional<double> timeout);
  void return_credit();
  void feed();

  std::size_t maxsize_;
  std::unique_ptr<Shared> shared_;
  std::unique_ptr<Feeder> feeder_;
  // The mapping of the message file behind fd: a cached one of the same file, else a new
  // one, which the cache keeps for the file's next message.
  std::shared_ptr<const MappedFile> mapped(int fd, std::uint64_t length);

  std::unique_ptr<std::mutex> pool_mutex_;
  std::vector<std::shared_ptr<MessageFile>> pool_;
  std::unique_ptr<std::mutex> mapped_mutex_;
  std::vector<std::shared_ptr<const MappedFile>> mapped_;  // least recently used first
};

}  // namespace interprocess
