// Binary message codec: typed values to bytes and back.
//
// Every value is written as a one-byte type tag followed by its contents, little-endian,
// with lengths and counts in front of what they measure. A reader checks each tag, each
// length against the bytes that remain and, through decode_message, that nothing is left
// over, so a damaged or truncated message fails with Damaged instead of being misread.
//
// Types that can be sent:
//   bool, every integer type (range-checked when read back), float and double (NaN and
//   infinities kept), std::string, std::optional<T>, std::vector<T>, std::pair, std::tuple,
//   std::array, std::variant (std::monostate for "none"), cv::Mat (2-D, any element type,
//   rows x cols x type + bytes), and records.
//
// Making a record sendable: give it a default constructor and one member template that
// lists its fields in order; the same list serves writing and reading:
//
//   struct Sample {
//     int index = 0;
//     std::optional<double> value;
//     std::vector<std::pair<std::string, double>> extras;   // an ordered map
//     template <typename F> void fields(F& f) { f(index, value, extras); }
//   };
//
// A type with its own layout may instead define `void encode(Writer&) const` and
// `void decode(Reader&)`, or specialise interprocess::Codec<T>.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace interprocess {

// A handle (queue, event, counter) that refers to nothing is written as Tag::None.

// A message that is damaged, truncated or not of the expected type.
class Damaged : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class Tag : std::uint8_t {
  Bool = 1,
  Int = 2,
  UInt = 3,
  Real = 4,
  Text = 5,
  None = 6,
  Some = 7,
  Sequence = 8,
  Tuple = 9,
  Variant = 10,
  Image = 11,
  Record = 12,
  Handle = 13,
};

// The shared channels (queues, events, counters) named in a worker's fields. They are only
// written while a worker process is being started: the new process inherits their
// descriptors.
class HandleTable {
 public:
  // Index of the handle with this identity, adding it with its descriptors when new.
  std::uint32_t add(const void* identity, std::vector<int> fds);
  const std::vector<std::vector<int>>& fds() const { return fds_; }

 private:
  std::vector<const void*> identities_;
  std::vector<std::vector<int>> fds_;
};

class Writer {
 public:
  // A block of at least this many bytes given to raw_external() is not copied into the
  // writer; the message refers to it until it is sent (see Channel).
  static constexpr std::size_t kExternalMin = 64 * 1024;

  // A block that stays outside bytes(): its content belongs at offset of bytes().
  struct External {
    std::size_t offset;
    const std::uint8_t* data;
    std::size_t size;
  };

  // handles: given only when writing a worker's fields for its start.
  explicit Writer(HandleTable* handles = nullptr) : handles_(handles) {}

  void tag(Tag value) { u8(static_cast<std::uint8_t>(value)); }
  void u8(std::uint8_t value) { bytes_.push_back(value); }
  void u32(std::uint32_t value);
  void u64(std::uint64_t value);
  void i64(std::int64_t value) { u64(static_cast<std::uint64_t>(value)); }
  void f64(double value);
  void raw(const void* data, std::size_t size);
  // As raw(), but a large block is only referred to: data must stay valid and unchanged
  // for as long as the writer is used.
  void raw_external(const void* data, std::size_t size);

  // Writes a handle reference; throws std::logic_error outside a worker start.
  void handle(const void* identity, std::vector<int> fds);

  // Reserves 4 bytes to be written later by patch_u32; returns their place.
  std::size_t placeholder_u32();
  void patch_u32(std::size_t place, std::uint32_t value);

  // The written bytes without the external blocks, and those blocks.
  std::vector<std::uint8_t>& bytes() { return bytes_; }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  const std::vector<External>& externals() const { return externals_; }
  // All bytes of the message, external blocks included.
  std::size_t size() const { return bytes_.size() + external_bytes_; }
  // The whole message in one piece.
  std::vector<std::uint8_t> flatten() &&;
  // Copies the whole message to destination, which holds size() bytes.
  void copy_to(std::uint8_t* destination) const;

 private:
  std::vector<std::uint8_t> bytes_;
  std::vector<External> externals_;
  std::size_t external_bytes_ = 0;
  HandleTable* handles_;
};

// The descriptors a started worker inherited, per handle, as written by HandleTable.
// Each handle's object is made once and shared by every field that names it; descriptors
// that no field claims are closed with the source.
class HandleSource {
 public:
  explicit HandleSource(std::vector<std::vector<int>> fds);
  ~HandleSource();
  HandleSource(const HandleSource&) = delete;
  HandleSource& operator=(const HandleSource&) = delete;

  // The object for handle index, made by make(fds) the first time; make takes ownership
  // of the descriptors. Damaged when the index or the number of descriptors is wrong.
  template <typename T>
  std::shared_ptr<T> object(std::uint32_t index, std::size_t fd_count,
                            const std::function<std::shared_ptr<T>(const std::vector<int>&)>& make) {
    return std::static_pointer_cast<T>(object_erased(index, fd_count, [&](const std::vector<int>& fds) {
      return std::static_pointer_cast<void>(make(fds));
    }));
  }

 private:
  std::shared_ptr<void> object_erased(std::uint32_t index, std::size_t fd_count,
                                      const std::function<std::shared_ptr<void>(const std::vector<int>&)>& make);
  std::vector<std::vector<int>> fds_;
  std::vector<std::shared_ptr<void>> objects_;
  std::vector<bool> claimed_;
};

class Reader {
 public:
  // keeper: when given, owns bytes, and a large image read from them may refer to them in
  // place for as long as it lives instead of copying them.
  explicit Reader(std::span<const std::uint8_t> bytes, HandleSource* handles = nullptr,
                  std::shared_ptr<void> keeper = nullptr)
      : bytes_(bytes), handles_(handles), keeper_(std::move(keeper)) {}

  // Reads a tag and fails with Damaged unless it is expected.
  void expect(Tag expected);
  Tag peek_tag() const;
  std::uint8_t u8();
  std::uint32_t u32();
  std::uint64_t u64();
  std::int64_t i64() { return static_cast<std::int64_t>(u64()); }
  double f64();
  // The next size bytes, in place.
  std::span<const std::uint8_t> raw(std::size_t size);
  // A count of items that each take at least min_item_bytes; Damaged when more than the rest.
  std::size_t count(std::size_t min_item_bytes = 1);

  // Reads a handle reference (after its tag) and returns its object; see HandleSource.
  template <typename T>
  std::shared_ptr<T> handle(std::size_t fd_count,
                            const std::function<std::shared_ptr<T>(const std::vector<int>&)>& make) {
    const std::uint32_t index = u32();
    if (!handles_) throw Damaged("damaged message: a shared channel outside a worker start");
    return handles_->object<T>(index, fd_count, make);
  }

  std::size_t remaining() const { return bytes_.size() - position_; }
  // Damaged unless every byte was read.
  void expect_end() const;

  const std::shared_ptr<void>& keeper() const { return keeper_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
  HandleSource* handles_;
  std::shared_ptr<void> keeper_;
};

template <typename T, typename Enable = void>
struct Codec;

template <typename T>
void encode(Writer& out, const T& value) {
  Codec<std::remove_cvref_t<T>>::write(out, value);
}

template <typename T>
void decode(Reader& in, T& value) {
  Codec<T>::read(in, value);
}

// One value as a whole message, and back; decode_message also checks that the message
// holds nothing more.
template <typename T>
std::vector<std::uint8_t> encode_message(const T& value) {
  Writer out;
  encode(out, value);
  return std::move(out).flatten();
}

template <typename T>
T decode_message(std::span<const std::uint8_t> bytes, std::shared_ptr<void> keeper = nullptr) {
  Reader in(bytes, nullptr, std::move(keeper));
  T value{};
  decode(in, value);
  in.expect_end();
  return value;
}

// ---- built-in types ----

template <>
struct Codec<bool> {
  static void write(Writer& out, bool value) {
    out.tag(Tag::Bool);
    out.u8(value ? 1 : 0);
  }
  static void read(Reader& in, bool& value) {
    in.expect(Tag::Bool);
    const std::uint8_t byte = in.u8();
    if (byte > 1) throw Damaged("damaged message: bad boolean");
    value = byte == 1;
  }
};

template <typename T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static void write(Writer& out, T value) {
    if constexpr (std::is_signed_v<T>) {
      out.tag(Tag::Int);
      out.i64(value);
    } else {
      out.tag(Tag::UInt);
      out.u64(value);
    }
  }
  static void read(Reader& in, T& value) {
    if constexpr (std::is_signed_v<T>) {
      in.expect(Tag::Int);
      const std::int64_t raw = in.i64();
      if (raw < std::numeric_limits<T>::min() || raw > std::numeric_limits<T>::max()) {
        throw Damaged("damaged message: integer out of range");
      }
      value = static_cast<T>(raw);
    } else {
      in.expect(Tag::UInt);
      const std::uint64_t raw = in.u64();
      if (raw > std::numeric_limits<T>::max()) throw Damaged("damaged message: integer out of range");
      value = static_cast<T>(raw);
    }
  }
};

template <typename T>
struct Codec<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static void write(Writer& out, T value) {
    out.tag(Tag::Real);
    out.f64(static_cast<double>(value));
  }
  static void read(Reader& in, T& value) {
    in.expect(Tag::Real);
    value = static_cast<T>(in.f64());
  }
};

template <>
struct Codec<std::string> {
  static void write(Writer& out, const std::string& value);
  static void read(Reader& in, std::string& value);
};

template <>
struct Codec<std::monostate> {
  static void write(Writer& out, std::monostate) { out.tag(Tag::None); }
  static void read(Reader& in, std::monostate&) { in.expect(Tag::None); }
};

template <typename T>
struct Codec<std::optional<T>> {
  static void write(Writer& out, const std::optional<T>& value) {
    if (!value) {
      out.tag(Tag::None);
      return;
    }
    out.tag(Tag::Some);
    encode(out, *value);
  }
  static void read(Reader& in, std::optional<T>& value) {
    if (in.peek_tag() == Tag::None) {
      in.expect(Tag::None);
      value.reset();
      return;
    }
    in.expect(Tag::Some);
    T inner{};
    decode(in, inner);
    value = std::move(inner);
  }
};

template <typename T>
struct Codec<std::vector<T>> {
  static void write(Writer& out, const std::vector<T>& value) {
    out.tag(Tag::Sequence);
    out.u64(value.size());
    for (const auto& item : value) encode(out, item);
  }
  static void read(Reader& in, std::vector<T>& value) {
    in.expect(Tag::Sequence);
    const std::size_t n = in.count();
    value.clear();
    value.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      T item{};
      decode(in, item);
      value.push_back(std::move(item));
    }
  }
};

namespace detail {
template <typename Tuple, std::size_t... I>
void write_tuple(Writer& out, const Tuple& value, std::index_sequence<I...>) {
  out.tag(Tag::Tuple);
  out.u32(sizeof...(I));
  (encode(out, std::get<I>(value)), ...);
}
template <typename Tuple, std::size_t... I>
void read_tuple(Reader& in, Tuple& value, std::index_sequence<I...>) {
  in.expect(Tag::Tuple);
  if (in.u32() != sizeof...(I)) throw Damaged("damaged message: wrong number of tuple items");
  (decode(in, std::get<I>(value)), ...);
}
}  // namespace detail

template <typename A, typename B>
struct Codec<std::pair<A, B>> {
  static void write(Writer& out, const std::pair<A, B>& value) {
    detail::write_tuple(out, value, std::index_sequence_for<A, B>{});
  }
  static void read(Reader& in, std::pair<A, B>& value) {
    detail::read_tuple(in, value, std::index_sequence_for<A, B>{});
  }
};

template <typename... T>
struct Codec<std::tuple<T...>> {
  static void write(Writer& out, const std::tuple<T...>& value) {
    detail::write_tuple(out, value, std::index_sequence_for<T...>{});
  }
  static void read(Reader& in, std::tuple<T...>& value) {
    detail::read_tuple(in, value, std::index_sequence_for<T...>{});
  }
};

template <typename T, std::size_t N>
struct Codec<std::array<T, N>> {
  static void write(Writer& out, const std::array<T, N>& value) {
    detail::write_tuple(out, value, std::make_index_sequence<N>{});
  }
  static void read(Reader& in, std::array<T, N>& value) {
    detail::read_tuple(in, value, std::make_index_sequence<N>{});
  }
};

template <typename... T>
struct Codec<std::variant<T...>> {
  static void write(Writer& out, const std::variant<T...>& value) {
    if (value.valueless_by_exception()) throw std::invalid_argument("cannot encode a valueless variant");
    out.tag(Tag::Variant);
    out.u32(static_cast<std::uint32_t>(value.index()));
    std::visit([&](const auto& alternative) { encode(out, alternative); }, value);
  }
  static void read(Reader& in, std::variant<T...>& value) {
    in.expect(Tag::Variant);
    const std::uint32_t index = in.u32();
    if (index >= sizeof...(T)) throw Damaged("damaged message: bad variant index");
    read_alternative(in, value, index, std::index_sequence_for<T...>{});
  }

 private:
  template <std::size_t... I>
  static void read_alternative(Reader& in, std::variant<T...>& value, std::uint32_t index, std::index_sequence<I...>) {
    ((index == I ? (decode(in, value.template emplace<I>()), true) : false) || ...);
  }
};

// 2-D matrices: rows, cols, OpenCV type, then the pixel bytes row by row.
template <>
struct Codec<cv::Mat> {
  static void write(Writer& out, const cv::Mat& value);
  static void read(Reader& in, cv::Mat& value);
};

// ---- records ----

// Visitor given to a record's fields() while writing.
class FieldWriter {
 public:
  explicit FieldWriter(Writer& out) : out_(out) {}
  template <typename... T>
  void operator()(const T&... values) {
    (encode(out_, values), ...);
    count_ += sizeof...(T);
  }
  std::uint32_t count() const { return count_; }

 private:
  Writer& out_;
  std::uint32_t count_ = 0;
};

// Visitor given to a record's fields() while reading.
class FieldReader {
 public:
  explicit FieldReader(Reader& in) : in_(in) {}
  template <typename... T>
  void operator()(T&... values) {
    (decode(in_, values), ...);
    count_ += sizeof...(T);
  }
  std::uint32_t count() const { return count_; }

 private:
  Reader& in_;
  std::uint32_t count_ = 0;
};

template <typename T>
concept FieldRecord = requires(T& value, FieldWriter& f) { value.fields(f); };

template <typename T>
concept SelfCoded = requires(const T& value, T& target, Writer& out, Reader& in) {
  value.encode(out);
  target.decode(in);
};

// The fields of a record in order, preceded by their number.
template <FieldRecord T>
void write_fields(Writer& out, const T& value) {
  out.tag(Tag::Record);
  const std::size_t count_at = out.placeholder_u32();
  FieldWriter fields(out);
  const_cast<T&>(value).fields(fields);  // fields() only reads the members here
  out.patch_u32(count_at, fields.count());
}

template <FieldRecord T>
void read_fields(Reader& in, T& value) {
  in.expect(Tag::Record);
  const std::uint32_t expected = in.u32();
  FieldReader fields(in);
  value.fields(fields);
  if (fields.count() != expected) throw Damaged("damaged message: wrong number of record fields");
}

template <FieldRecord T>
  requires(!SelfCoded<T>)
struct Codec<T> {
  static void write(Writer& out, const T& value) { write_fields(out, value); }
  static void read(Reader& in, T& value) { read_fields(in, value); }
};

template <SelfCoded T>
struct Codec<T> {
  static void write(Writer& out, const T& value) { value.encode(out); }
  static void read(Reader& in, T& value) { value.decode(in); }
};

}  // namespace interprocess
