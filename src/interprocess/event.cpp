/*
 * Keeps a flag in a pipe: readable means set. set() writes a byte, clear() drains the pipe, and
 * wait() polls without consuming, so the flag stays set for other waiters. encode() and decode()
 * carry both pipe ends to a worker, which then shares the same pipe.
 */
#include "interprocess/event.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "interprocess/deadline.h"
#include "interprocess/unique_fd.h"

namespace interprocess {

struct Event::State {
  UniqueFd read_end;
  UniqueFd write_end;
};

Event::Event(Create) {
  auto [read_end, write_end] = make_pipe();
  state_ = std::make_shared<State>(State{std::move(read_end), std::move(write_end)});
}

void Event::set() {
  if (is_set()) return;
  // Two processes setting at once may both write; the flag is "at least one byte".
  const char byte = 1;
  // EAGAIN means the pipe is full, so the flag is set anyway.
  if (::write(state_->write_end.get(), &byte, 1) < 0 && errno != EAGAIN) throw_errno("Event.set");
}

void Event::clear() {
  char buffer[64];
  for (;;) {
    const ssize_t n = ::read(state_->read_end.get(), buffer, sizeof buffer);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) throw_errno("Event.clear");
    return;
  }
}

bool Event::is_set() const { return wait_ready(state_->read_end.get(), POLLIN, 0); }

bool Event::wait(std::optional<double> timeout) const {
  const Deadline deadline(timeout);
  for (;;) {
    // Polls at least once, so a timeout of 0 still reports a flag already set.
    if (wait_ready(state_->read_end.get(), POLLIN, deadline.remaining_ms())) return true;
    if (deadline.remaining_ms() == 0) return false;
  }
}

void Event::encode(Writer& out) const {
  if (!state_) {
    out.tag(Tag::None);
    return;
  }
  // decode() relies on this order: read end first, then write end.
  out.handle(state_.get(), {state_->read_end.get(), state_->write_end.get()});
}

void Event::decode(Reader& in) {
  if (in.peek_tag() == Tag::None) {
    in.expect(Tag::None);
    state_.reset();
    return;
  }
  in.expect(Tag::Handle);
  state_ = in.handle<State>(2, [](const std::vector<int>& fds) {
    return std::make_shared<State>(State{UniqueFd(fds[0]), UniqueFd(fds[1])});
  });
}

}  // namespace interprocess
