/*
 * Turns values into a flat byte sequence and back, refusing input that does not fit. A Writer
 * gathers bytes and remembers large blocks by address, to be merged by flatten or copy_to; a
 * Reader walks the bytes in the same order and checks each step against what is left. Descriptors
 * travel beside the bytes: HandleTable numbers them on one side and HandleSource turns the numbers
 * into shared objects on the other. Images read from a message with a keeper can refer to its
 * memory instead of copying it.
 */
#include "interprocess/codec.h"

#include <unistd.h>

#include <bit>

namespace interprocess {

static_assert(std::endian::native == std::endian::little, "the codec writes the host's little-endian layout");

// An object added again gets its first index, and the descriptors passed with it are ignored.
// Identity is the address, so the object must stay alive while the table is in use.
std::uint32_t HandleTable::add(const void* identity, std::vector<int> fds) {
  for (std::size_t i = 0; i < identities_.size(); ++i) {
    if (identities_[i] == identity) return static_cast<std::uint32_t>(i);
  }
  identities_.push_back(identity);
  fds_.push_back(std::move(fds));
  return static_cast<std::uint32_t>(fds_.size() - 1);
}

void Writer::u32(std::uint32_t value) { raw(&value, sizeof value); }
void Writer::u64(std::uint64_t value) { raw(&value, sizeof value); }
void Writer::f64(double value) { raw(&value, sizeof value); }

void Writer::raw(const void* data, std::size_t size) {
  const auto* begin = static_cast<const std::uint8_t*>(data);
  bytes_.insert(bytes_.end(), begin, begin + size);
}

void Writer::handle(const void* identity, std::vector<int> fds) {
  if (!handles_) {
    throw std::logic_error("queues, events and shared counters reach a worker only when it starts");
  }
  tag(Tag::Handle);
  u32(handles_->add(identity, std::move(fds)));
}

// A small block is copied now. A large one is only noted with the place in bytes_ where it
// belongs, so its memory must stay alive and unchanged until flatten or copy_to has run.
void Writer::raw_external(const void* data, std::size_t size) {
  if (size < kExternalMin) {
    raw(data, size);
    return;
  }
  externals_.push_back({bytes_.size(), static_cast<const std::uint8_t*>(data), size});
  external_bytes_ += size;
}

std::size_t Writer::placeholder_u32() {
  // Returned as an index, not a pointer, because later writes can move the vector's storage.
  const std::size_t place = bytes_.size();
  u32(0);
  return place;
}

void Writer::patch_u32(std::size_t place, std::uint32_t value) {
  std::memcpy(bytes_.data() + place, &value, sizeof value);
}

std::vector<std::uint8_t> Writer::flatten() && {
  if (externals_.empty()) return std::move(bytes_);
  std::vector<std::uint8_t> whole(size());
  copy_to(whole.data());
  return whole;
}

// Merges own bytes and noted blocks in writing order. With 20 own bytes and one block at offset
// 12, the result is 12 bytes, the block, then the last 8. The destination must have room for
// size() bytes.
void Writer::copy_to(std::uint8_t* destination) const {
  std::size_t from = 0;
  for (const External& block : externals_) {
    std::memcpy(destination, bytes_.data() + from, block.offset - from);
    destination += block.offset - from;
    from = block.offset;
    std::memcpy(destination, block.data, block.size);
    destination += block.size;
  }
  std::memcpy(destination, bytes_.data() + from, bytes_.size() - from);
}

HandleSource::HandleSource(std::vector<std::vector<int>> fds)
    : fds_(std::move(fds)), objects_(fds_.size()), claimed_(fds_.size(), false) {}

// Closes the descriptors of entries that no decoded object asked for; claimed ones belong to what
// make built.
HandleSource::~HandleSource() {
  for (std::size_t i = 0; i < fds_.size(); ++i) {
    if (!claimed_[i]) {
      for (int fd : fds_[i]) ::close(fd);
    }
  }
}

std::shared_ptr<void> HandleSource::object_erased(
    std::uint32_t index, std::size_t fd_count,
    const std::function<std::shared_ptr<void>(const std::vector<int>&)>& make) {
  // The index and the number of descriptors come from the message. Checking both lets make index
  // its list without a test of its own.
  if (index >= fds_.size() || fds_[index].size() != fd_count) {
    throw Damaged("damaged worker fields: bad shared channel reference");
  }
  if (!claimed_[index]) {
    claimed_[index] = true;  // make owns the descriptors from here on, also when it fails
    objects_[index] = make(fds_[index]);
  }
  return objects_[index];
}

void Reader::expect(Tag expected) {
  const std::uint8_t got = u8();
  if (got != static_cast<std::uint8_t>(expected)) {
    throw Damaged("damaged message: expected type tag " + std::to_string(static_cast<int>(expected)) + ", found " +
                  std::to_string(got));
  }
}

Tag Reader::peek_tag() const {
  if (remaining() < 1) throw Damaged("damaged message: truncated");
  return static_cast<Tag>(bytes_[position_]);
}

std::uint8_t Reader::u8() { return raw(1)[0]; }

std::uint32_t Reader::u32() {
  std::uint32_t value;
  std::memcpy(&value, raw(sizeof value).data(), sizeof value);
  return value;
}

std::uint64_t Reader::u64() {
  std::uint64_t value;
  std::memcpy(&value, raw(sizeof value).data(), sizeof value);
  return value;
}

double Reader::f64() {
  double value;
  std::memcpy(&value, raw(sizeof value).data(), sizeof value);
  return value;
}

// Every read passes through here, so this test keeps the reader inside its bytes. The result is a
// view, not a copy, and is valid only while the underlying bytes are.
std::span<const std::uint8_t> Reader::raw(std::size_t size) {
  if (size > remaining()) throw Damaged("damaged message: truncated");
  const auto part = bytes_.subspan(position_, size);
  position_ += size;
  return part;
}

std::size_t Reader::count(std::size_t min_item_bytes) {
  const std::uint64_t n = u64();
  // Refuses a count the rest of the message cannot hold, before a caller sizes anything by it.
  // With 24 bytes left and items of at least 8, 3 passes and 4 does not. Dividing avoids the
  // overflow of n * min_item_bytes; a minimum of 0 skips the test.
  if (min_item_bytes > 0 && n > remaining() / min_item_bytes) throw Damaged("damaged message: count beyond its end");
  return static_cast<std::size_t>(n);
}

void Reader::expect_end() const {
  if (remaining() != 0) throw Damaged("damaged message: " + std::to_string(remaining()) + " bytes beyond its end");
}

void Codec<std::string>::write(Writer& out, const std::string& value) {
  out.tag(Tag::Text);
  out.u64(value.size());
  out.raw(value.data(), value.size());
}

void Codec<std::string>::read(Reader& in, std::string& value) {
  in.expect(Tag::Text);
  const auto bytes = in.raw(in.count(1));
  value.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void Codec<cv::Mat>::write(Writer& out, const cv::Mat& value) {
  if (value.dims > 2) throw std::invalid_argument("only 2-D matrices can be sent");
  out.tag(Tag::Image);
  out.u32(static_cast<std::uint32_t>(value.rows));
  out.u32(static_cast<std::uint32_t>(value.cols));
  out.u32(static_cast<std::uint32_t>(value.type()));
  const std::size_t row_bytes = static_cast<std::size_t>(value.cols) * value.elemSize();
  out.u64(row_bytes * static_cast<std::size_t>(value.rows));
  if (value.isContinuous()) {
    // Continuous pixels can be noted by address, so the matrix must outlive the Writer's use of
    // it.
    out.raw_external(value.data, row_bytes * static_cast<std::size_t>(value.rows));
  } else {
    // Rows with gaps between them are copied one by one without the gaps, so the reader always
    // finds them packed.
    for (int r = 0; r < value.rows; ++r) out.raw(value.ptr(r), row_bytes);
  }
}

namespace {

// Images that refer to the bytes of a received message: the last one to go releases the
// message (its UMatData holds the reader's keeper).
class KeptImageAllocator final : public cv::MatAllocator {
 public:
  cv::UMatData* allocate(int dims, const int* sizes, int type, void* data, std::size_t* step, cv::AccessFlag flags,
                         cv::UMatUsageFlags usage) const override {
    return cv::Mat::getStdAllocator()->allocate(dims, sizes, type, data, step, flags, usage);
  }
  bool allocate(cv::UMatData* data, cv::AccessFlag flags, cv::UMatUsageFlags usage) const override {
    return cv::Mat::getStdAllocator()->allocate(data, flags, usage);
  }
  // Frees only the bookkeeping. The pixels belong to the message, and deleting the UMatData
  // releases the keeper it holds.
  void deallocate(cv::UMatData* data) const override { delete data; }
};

cv::Mat kept_image(int rows, int cols, int type, std::span<const std::uint8_t> pixels, std::shared_ptr<void> keeper) {
  static const KeptImageAllocator allocator;
  cv::Mat image(rows, cols, type, const_cast<std::uint8_t*>(pixels.data()));
  // A matrix built over foreign memory has no reference count. Attaching this record, with a count
  // of 1 for image itself, lets copies of the matrix share the keeper and the last one release it.
  auto* data = new cv::UMatData(&allocator);
  data->data = data->origdata = image.data;
  data->size = pixels.size();
  data->refcount = 1;
  data->allocatorContext = std::move(keeper);
  image.u = data;
  return image;
}

}  // namespace

void Codec<cv::Mat>::read(Reader& in, cv::Mat& value) {
  in.expect(Tag::Image);
  const std::uint32_t rows = in.u32();
  const std::uint32_t cols = in.u32();
  const std::uint32_t type = in.u32();
  const std::uint64_t size = in.u64();
  constexpr std::uint32_t limit = 1u << 30;
  // The limit keeps both sizes within int and their product within 64 bits. The type must have no
  // bits beyond depth and channels, or its element size would not describe it.
  if (rows >= limit || cols >= limit || type != static_cast<std::uint32_t>(CV_MAT_TYPE(type)) ||
      CV_MAT_DEPTH(type) > CV_16F) {
    throw Damaged("damaged message: bad image header");
  }
  const std::uint64_t element = static_cast<std::uint64_t>(CV_ELEM_SIZE(type));
  const std::uint64_t cells = static_cast<std::uint64_t>(rows) * cols;  // below 2^60
  // The first test keeps the multiplication from wrapping. An image of 480 by 640 with 3 bytes per
  // element has 307200 cells and must state 921600 bytes.
  if (cells > std::numeric_limits<std::uint64_t>::max() / element || cells * element != size) {
    throw Damaged("damaged message: image size does not match its shape");
  }
  const auto pixels = in.raw(static_cast<std::size_t>(size));
  if (rows == 0 || cols == 0) {
    value = cv::Mat(static_cast<int>(rows), static_cast<int>(cols), static_cast<int>(type));
    return;
  }
  // Pixels start wherever the preceding fields end. Float elements at an address that is not a
  // multiple of 4 cannot be used in place and are copied.
  const auto aligned = reinterpret_cast<std::uintptr_t>(pixels.data()) % CV_ELEM_SIZE1(type) == 0;
  // Small images are copied even with a keeper, so that they do not hold a whole message back from
  // its writer.
  if (in.keeper() && aligned && pixels.size() >= Writer::kExternalMin) {
    value = kept_image(static_cast<int>(rows), static_cast<int>(cols), static_cast<int>(type), pixels, in.keeper());
    return;
  }
  value.create(static_cast<int>(rows), static_cast<int>(cols), static_cast<int>(type));
  std::memcpy(value.data, pixels.data(), pixels.size());
}

}  // namespace interprocess
