/*
 * Encodes measurement and display records to bytes, decodes them and compares the result with what
 * was sent, first directly and then through a queue. The comparison covers the kind of each value
 * as well as its text, since none, NaN, whole and real numbers have to stay apart. Bytes that are
 * cut short or belong to another type must raise Damaged and not yield a half-filled record.
 */
#include "kestrovia/records/record_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <utility>

#include "interprocess/queue.h"

namespace kestrovia {
namespace {

using interprocess::decode_message;
using interprocess::encode_message;

// Fills a record with values that are easily lost on the way: a negative zero, an infinity, a zero
// count, a none and changed texts. Fields left alone, such as color_green, stay NaN and cover that
// case.
phys_data_dict sample_record() {
  phys_data_dict r = phys_data_dict::create(12.5, 14.75);
  r.hr = 65.91796875;
  r.pulse_slope = -0.0;
  r.rsa_mag = -std::numeric_limits<double>::infinity();
  r.color_red = 255;
  r.face_count = 0;
  r.skin_mask_px = Whole::none();
  r.bad_ibi = true;
  r.pulse_quality_state = "insufficient";
  r.pulse_quality_cause = "noise";
  return r;
}

// Puts the index of the value's kind before its text, so a whole number and a real never look
// alike. Comparing text also lets NaN fields match, which == on the numbers would not.
std::vector<std::string> texts(const phys_data_dict& r) {
  std::vector<std::string> out;
  for (const auto& f : fields(r)) out.push_back(std::to_string(f.value.index()) + ":" + python_str(f.value));
  return out;
}

TEST(RecordCodec, MeasurementRecordKeepsEveryFieldAndKind) {
  const phys_data_dict sent = sample_record();
  const auto back = decode_message<phys_data_dict>(encode_message(sent));
  EXPECT_EQ(texts(back), texts(sent));
  // Checked by sign bit because -0.0 == 0.0 is true.
  EXPECT_TRUE(std::signbit(back.pulse_slope));
  EXPECT_TRUE(back.color_green.is_nan());
  EXPECT_TRUE(back.skin_mask_px.is_none());
  EXPECT_EQ(back.face_count, Whole(0));
}

TEST(RecordCodec, DisplayRecordKeepsImagesAndOptionalTexts) {
  display_dict sent;
  // The size differs from the 300 by 300 blank, so the decoder has to take the dimensions from the
  // message.
  sent.camera = cv::Mat(240, 426, CV_8UC3, cv::Scalar(10, 20, 30));
  sent.mask.at<cv::Vec3b>(5, 7) = cv::Vec3b(1, 2, 3);  // shared blank: face, mask, swatch change together
  sent.scale = -17;
  sent.marker_color = {255, 255, 255};
  sent.bad_data = true;
  sent.rsa_fill = 12;
  sent.rsa_size = 750;
  sent.baseline_fill = 900;
  sent.baseline_size = 900;
  // An empty text and an absent one are different: the cause is set to "" while the state is left
  // without a value, and both must come back that way.
  sent.pulse_quality_cause = "";

  const auto back = decode_message<display_dict>(encode_message(sent));
  for (const auto& [got, want] : {std::pair{&back.camera, &sent.camera}, std::pair{&back.face, &sent.face},
                                  std::pair{&back.mask, &sent.mask}, std::pair{&back.kestrovia_output, &sent.kestrovia_output}}) {
    // Size and type have to match before cv::norm, which throws on images of unlike shape, so a
    // mismatch ends the test here.
    ASSERT_EQ(got->size(), want->size());
    ASSERT_EQ(got->type(), want->type());
    EXPECT_EQ(cv::norm(*got, *want, cv::NORM_INF), 0.0);
  }
  EXPECT_EQ(back.scale, -17);
  EXPECT_EQ(back.marker_color, (BgrColor{255, 255, 255}));
  EXPECT_TRUE(back.bad_data);
  EXPECT_EQ(back.rsa_fill, 12);
  EXPECT_EQ(back.rsa_size, 750);
  EXPECT_EQ(back.baseline_fill, 900);
  EXPECT_EQ(back.baseline_size, 900);
  EXPECT_FALSE(back.pulse_quality_state.has_value());
  EXPECT_EQ(back.pulse_quality_cause, std::optional<std::string>(""));
}

TEST(RecordCodec, DamagedMessagesAreRefused) {
  auto bytes = encode_message(sample_record());
  auto truncated = bytes;
  truncated.resize(bytes.size() - 3);
  EXPECT_THROW(decode_message<phys_data_dict>(truncated), interprocess::Damaged);
  EXPECT_THROW(decode_message<display_dict>(bytes), interprocess::Damaged) << "not a display record";
  // A whole-number field that arrives as a real number.
  EXPECT_THROW(decode_message<Whole>(encode_message(2.5)), interprocess::Damaged);
  // NaN is the one real that a whole-number field accepts, since it is one of the states of Whole.
  EXPECT_TRUE(decode_message<Whole>(encode_message(std::nan(""))).is_nan());
}

TEST(RecordCodec, MeasurementMessageTravelsThroughAQueue) {
  interprocess::Queue<std::pair<phys_data_dict, display_dict>> queue(10);
  display_dict display;
  display.scale = 3;
  queue.put({sample_record(), display});
  const auto [phys, disp] = queue.get(true, 5.0);
  EXPECT_EQ(texts(phys), texts(sample_record()));
  EXPECT_EQ(disp.scale, 3);
}

}  // namespace
}  // namespace kestrovia
