/*
 * Keeps one 64-bit atomic in a shared mapping of a memory file, so that every holder of the
 * descriptor works on the same value. The constructor sizes the file before State maps it;
 * encode() hands on the descriptor, and decode() maps it without writing an initial value.
 */
#include "interprocess/shared_counter.h"

#include <sys/mman.h>
#include <unistd.h>

#include "interprocess/unique_fd.h"

namespace interprocess {

struct SharedCounter::State {
  explicit State(UniqueFd memory) : fd(std::move(memory)) {
    void* mapped = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    // A throw here skips ~State(), so munmap never sees a failed mapping, while the finished fd
    // member still closes the descriptor.
    if (mapped == MAP_FAILED) throw_errno("mmap");
    value = static_cast<std::atomic<std::int64_t>*>(mapped);
  }
  ~State() { ::munmap(value, kBytes); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  static constexpr std::size_t kBytes = 64;
  UniqueFd fd;
  std::atomic<std::int64_t>* value;
};

SharedCounter::SharedCounter(std::int64_t initial) {
  UniqueFd memory = make_anonymous_file("kestrovia-counter");
  // A new memory file has length 0, and touching a mapped page beyond the end would raise SIGBUS.
  if (::ftruncate(memory.get(), State::kBytes) != 0) throw_errno("ftruncate");
  state_ = std::make_shared<State>(std::move(memory));
  // A fresh mapping is zero-filled; placement keeps the atomic's object model valid.
  new (state_->value) std::atomic<std::int64_t>(initial);
}

std::int64_t SharedCounter::load() const { return state_->value->load(); }

void SharedCounter::store(std::int64_t value) { state_->value->store(value); }

std::int64_t SharedCounter::add(std::int64_t delta) { return state_->value->fetch_add(delta) + delta; }

bool SharedCounter::decrement_if_positive() {
  std::int64_t current = state_->value->load();
  while (current > 0) {
    // A failed exchange reloads current, so the loop tests the new value: with 1 left and two
    // callers, one gets true and the other sees 0.
    if (state_->value->compare_exchange_weak(current, current - 1)) return true;
  }
  return false;
}

void SharedCounter::encode(Writer& out) const {
  if (!state_) {
    out.tag(Tag::None);
    return;
  }
  out.handle(state_.get(), {state_->fd.get()});
}

void SharedCounter::decode(Reader& in) {
  if (in.peek_tag() == Tag::None) {
    in.expect(Tag::None);
    state_.reset();
    return;
  }
  in.expect(Tag::Handle);
  state_ = in.handle<State>(1, [](const std::vector<int>& fds) { return std::make_shared<State>(UniqueFd(fds[0])); });
}

}  // namespace interprocess
