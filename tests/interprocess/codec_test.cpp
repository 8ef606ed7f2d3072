/*
 * Checks the message codec from both sides: values must survive encode_message followed by
 * decode_message, and bytes that do not fit the requested type must raise Damaged. The structs
 * here hand their members to a visitor through a fields template, which is how the codec reaches
 * them. sample_record supplies values that a lossy encoding would change, for both the round trip
 * and the truncation test. The failure cases mostly start from a valid message and then shorten
 * it, alter or append a byte, or decode it as another type.
 */
#include "interprocess/codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <opencv2/core.hpp>

namespace {

using interprocess::Damaged;
using interprocess::decode_message;
using interprocess::encode_message;

using Value = std::variant<std::monostate, long long, double, bool, std::string>;
using OrderedMap = std::vector<std::pair<std::string, Value>>;

struct Inner {
  std::string name;
  std::optional<int> count;
  template <typename F>
  void fields(F& f) {
    f(name, count);
  }
  bool operator==(const Inner&) const = default;
};

// Has no operator==, unlike Inner: the NaN in sample_record would make equal records compare
// unequal, so the round-trip test compares member by member.
struct Record {
  bool flag = false;
  std::int64_t big = 0;
  std::uint32_t small = 0;
  double real = 0;
  std::optional<double> maybe;
  std::string text;
  OrderedMap stats;
  std::vector<Inner> inner;
  std::tuple<int, int, int> colour{};
  std::array<double, 2> pair{};
  cv::Mat image;
  template <typename F>
  void fields(F& f) {
    f(flag, big, small, real, maybe, text);
    f(stats, inner, colour, pair, image);
  }
};

// Two and Three hold nothing but ints, so the number of fields is the only difference a decoder
// can notice between them.
struct Two {
  int a = 0, b = 0;
  template <typename F>
  void fields(F& f) {
    f(a, b);
  }
};

struct Three {
  int a = 0, b = 0, c = 0;
  template <typename F>
  void fields(F& f) {
    f(a, b, c);
  }
};

Record sample_record() {
  Record r;
  r.flag = true;
  r.big = std::numeric_limits<std::int64_t>::min();
  // Above the signed 32-bit maximum of 2147483647, so a detour through int would change it.
  r.small = 4000000000u;
  r.real = -0.0;
  r.maybe = std::numeric_limits<double>::quiet_NaN();
  // The explicit length keeps the text after the embedded zero byte: 5 + 1 + 4 + 1 + 5 = 16.
  // Without it the string would end after "bytes".
  r.text = std::string("bytes\0and \xff text", 16);
  // Keys are deliberately not in alphabetical order, so a decoder that sorted them would fail the
  // comparison by position.
  r.stats = {{"z", 1LL}, {"a", 2.5}, {"none", std::monostate{}}, {"ok", true}, {"cause", std::string("face")}};
  r.inner = {{"first", 3}, {"second", std::nullopt}};
  r.colour = {0, 0, 220};
  r.pair = {std::numeric_limits<double>::infinity(), 1e-300};
  r.image = cv::Mat(7, 5, CV_8UC3);
  cv::randu(r.image, 0, 256);
  return r;
}

TEST(Codec, RecordRoundTripKeepsEveryValueAndItsKind) {
  const Record in = sample_record();
  const Record out = decode_message<Record>(encode_message(in));
  EXPECT_EQ(out.flag, in.flag);
  EXPECT_EQ(out.big, in.big);
  EXPECT_EQ(out.small, in.small);
  // -0.0 == 0.0 is true, so an equality check would miss a lost sign.
  EXPECT_TRUE(std::signbit(out.real));
  ASSERT_TRUE(out.maybe.has_value());
  EXPECT_TRUE(std::isnan(*out.maybe));
  EXPECT_EQ(out.text, in.text);
  ASSERT_EQ(out.stats.size(), in.stats.size());
  for (std::size_t i = 0; i < in.stats.size(); ++i) {
    EXPECT_EQ(out.stats[i].first, in.stats[i].first);
    // The index tells which alternative is held: 1LL coming back as the double 1.0 would have
    // index 2 instead of 1.
    EXPECT_EQ(out.stats[i].second.index(), in.stats[i].second.index()) << "kind of " << in.stats[i].first;
  }
  EXPECT_EQ(std::get<long long>(out.stats[0].second), 1);
  EXPECT_EQ(out.inner, in.inner);
  EXPECT_EQ(out.colour, in.colour);
  EXPECT_EQ(out.pair, in.pair);
  EXPECT_EQ(out.image.type(), CV_8UC3);
  EXPECT_EQ(cv::norm(out.image, in.image, cv::NORM_INF), 0);
}

TEST(Codec, ImagesOfEveryShapeAndDepth) {
  cv::Mat big(720, 1280, CV_8UC3);
  cv::randu(big, 0, 256);
  // Each row holds 300 * 3 = 900 bytes but starts 1280 * 3 = 3840 bytes after the previous one, so
  // copying one solid block would pick up the wrong pixels.
  cv::Mat roi = big(cv::Rect(10, 20, 300, 200));  // not continuous
  cv::Mat mask(9, 4, CV_8UC1, cv::Scalar(255));
  cv::Mat floats(3, 3, CV_32FC1, cv::Scalar(std::numeric_limits<float>::quiet_NaN()));
  cv::Mat bgra(2, 2, CV_8UC4, cv::Scalar(1, 2, 3, 4));
  // The last two images have no pixels, yet their dimensions and type must still survive, such as
  // the 5 columns of the 0 x 5 one.
  for (const cv::Mat& image : {big, roi, mask, floats, bgra, cv::Mat(), cv::Mat(0, 5, CV_8UC3)}) {
    const cv::Mat back = decode_message<cv::Mat>(encode_message(image));
    ASSERT_EQ(back.rows, image.rows);
    ASSERT_EQ(back.cols, image.cols);
    ASSERT_EQ(back.type(), image.type());
    if (!image.empty()) {
      // clone() packs the rows of roi together, which memcmp needs. Comparing bytes also lets the
      // NaN pixels match, as they would not by value.
      EXPECT_EQ(0, std::memcmp(back.data, image.clone().data, image.total() * image.elemSize()));
    }
  }
}

// Every cut of a message is reported as damaged, never decoded as a shorter value.
TEST(Codec, EveryTruncationIsDamaged) {
  Record small = sample_record();
  // A small image keeps the message short, since the loop below decodes once for every byte of it.
  small.image = cv::Mat(2, 3, CV_8UC3, cv::Scalar(9, 8, 7));
  const auto bytes = encode_message(small);
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    const std::span<const std::uint8_t> part(bytes.data(), cut);
    EXPECT_THROW(decode_message<Record>(part), Damaged) << "cut at " << cut;
  }
}

TEST(Codec, WrongTypesAndCorruptionAreDamaged) {
  // Takes the message by value, so the shared originals stay intact for the other cases. An offset
  // past the end throws std::out_of_range, which fails the Damaged expectation.
  auto with = [](std::vector<std::uint8_t> bytes, std::size_t at, std::uint8_t value) {
    bytes.at(at) = value;
    return bytes;
  };
  const auto text = encode_message(std::string("abc"));
  const auto number = encode_message(300);
  const auto flag = encode_message(true);
  const auto image = encode_message(cv::Mat(2, 2, CV_8UC1, cv::Scalar(1)));
  std::vector<std::uint8_t> trailing = text;
  trailing.push_back(0);

  struct Case {
    const char* name;
    std::function<void()> decode;
  };
  // The offsets given to with() follow the encoded layout and must move if it changes. With 3
  // written as the row count, the 2 x 2 image would need 6 bytes but carries 4. The lambdas
  // capture the messages by reference, so they must run within this test.
  const std::vector<Case> cases = {
      {"text read as integer", [&] { decode_message<int>(text); }},
      {"integer read as double", [&] { decode_message<double>(number); }},
      {"integer out of range", [&] { decode_message<std::int8_t>(number); }},
      {"signed read as unsigned", [&] { decode_message<unsigned>(number); }},
      {"bad boolean byte", [&] { decode_message<bool>(with(flag, 1, 2)); }},
      {"text length beyond end", [&] { decode_message<std::string>(with(text, 1, 200)); }},
      {"bytes after the value", [&] { decode_message<std::string>(trailing); }},
      {"image rows not matching bytes", [&] { decode_message<cv::Mat>(with(image, 1, 3)); }},
      {"image bad type", [&] { decode_message<cv::Mat>(with(image, 9, 0xff)); }},
      {"record with fewer fields", [&] { decode_message<Inner>(encode_message(std::make_tuple(1))); }},
      {"tuple of other length",
       [&] { decode_message<std::tuple<int, int>>(encode_message(std::make_tuple(1, 2, 3))); }},
      {"variant index out of range", [&] { decode_message<std::variant<int, bool>>(encode_message(std::variant<int, bool, double>(1.0))); }},
      {"optional of other type", [&] { decode_message<std::optional<int>>(encode_message(std::optional<std::string>("x"))); }},
      {"empty message", [&] { decode_message<int>(std::span<const std::uint8_t>()); }},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(c.decode(), Damaged) << c.name;
  }
}

TEST(Codec, RecordFieldCountMismatchIsDamaged) {
  // Both directions matter: the first message runs out of fields, the second has one left over.
  EXPECT_THROW(decode_message<Three>(encode_message(Two{1, 2})), Damaged);
  EXPECT_THROW(decode_message<Two>(encode_message(Three{1, 2, 3})), Damaged);
}

}  // namespace
