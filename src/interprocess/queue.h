// Typed first-in first-out queue between processes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "interprocess/channel.h"
#include "interprocess/codec.h"

namespace interprocess {

// True when the persona's plain queue cannot count its items (macOS): qsize() fails there.
bool plain_qsize_unsupported();

// qsize() of a plain queue where the platform cannot count.
class QsizeUnsupported : public std::runtime_error {
 public:
  QsizeUnsupported() : std::runtime_error("qsize() is not supported on this platform") {}
};

// Queue<T> carries values of a sendable type T (see codec.h). A put copies: the value is
// encoded before put returns and the receiver decodes its own copy.
//
//   interprocess::Queue<Sample> q(10);   // bounded; Queue<Sample>(0) is unbounded
//   q.put(sample);                       // waits for room; put(x, false) or put_nowait: Full
//   Sample s = q.get(true, 0.25);        // waits at most 0.25 s, else Empty
//
// Copies of the handle, and the handle handed to a worker process in its fields, are the
// same queue. A default-constructed Queue refers to none: every operation but
// `operator bool` fails on it (std::logic_error).
//
// A bounded put sends before it returns. An unbounded put never waits: it goes to this
// process's buffer and a writer thread moves it into the channel, so a value can stay
// unreadable for a moment after put returns. When the process lets go of its last handle
// (at its end), it waits until that buffer is written, unless cancel_join_thread() was
// called: then buffered values are dropped.
template <typename T>
class Queue {
 public:
  Queue() = default;
  // maxsize 0: no bound; a bound above 16384 is refused (std::invalid_argument).
  explicit Queue(std::size_t maxsize) : channel_(std::make_shared<Channel>(maxsize)) {}

  explicit operator bool() const { return static_cast<bool>(channel_); }
  std::size_t maxsize() const { return channel().maxsize(); }

  void put(const T& item, bool block = true, std::optional<double> timeout = std::nullopt) {
    Writer out;
    interprocess::encode(out, item);
    channel().put(std::move(out), block, timeout);
  }
  void put_nowait(const T& item) { put(item, false); }

  // Damaged when the message that was taken is damaged or not a T; it is consumed.
  T get(bool block = true, std::optional<double> timeout = std::nullopt) {
    const Received received = channel().get(block, timeout);
    return decode_message<T>(received.bytes(), received.keeper());
  }
  T get_nowait() { return get(false); }

  // Values put and not yet taken; QsizeUnsupported on macOS.
  std::int64_t qsize() const {
    if (plain_qsize_unsupported()) throw QsizeUnsupported();
    return channel().depth();
  }
  bool empty() const { return channel().empty(); }
  bool full() const { return channel().full(); }
  void close() { channel().close(); }
  void join_thread() { channel().join_thread(); }
  void cancel_join_thread() { channel().cancel_join_thread(); }

  // The untyped channel (tests use it to inject raw datagrams).
  Channel& channel() const {
    if (!channel_) throw std::logic_error("the queue is none");
    return *channel_;
  }

  void encode(Writer& out) const {
    if (!channel_) {
      out.tag(Tag::None);
      return;
    }
    out.tag(Tag::Record);
    channel_->encode(out);
  }
  void decode(Reader& in) {
    if (in.peek_tag() == Tag::None) {
      in.expect(Tag::None);
      channel_.reset();
      return;
    }
    in.expect(Tag::Record);
    channel_ = Channel::decode(in);
  }

 private:
  std::shared_ptr<Channel> channel_;
};

}  // namespace interprocess
