/*
 * Checks that the analysis records keep their values when encoded to bytes and decoded again. The
 * focus is on states that a plain number would lose: NaN, none, absent, and present without a
 * value. Fields left unset must come back with their initial values too.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "kestrovia/processes/analysis/analysis_messages.h"
#include "kestrovia/processes/analysis/face_light_check.h"

namespace kestrovia {
namespace {

TEST(AnalysisMessages, RecordsSurviveTheTransferWithTheirValueKinds) {
  AnalysisMessage m;
  m.phys = phys_data_dict::create(1.25, 14.9);
  m.phys.pulse_wave = 0.98;
  m.phys.face_count = 1;
  // Whole has separate none and NaN states besides a number. One field carries each here:
  // face_count is 1, this one is none, and color_red stays at its initial NaN.
  m.phys.skin_mask_px = Whole::none();
  m.phys.bad_face = true;
  m.phys.pulse_quality_cause = "face";
  m.display.camera = cv::Mat(240, 426, CV_8UC3, cv::Scalar(1, 2, 3));
  m.display.marker_color = {10, 20, 30};
  m.display.pulse_quality_state = "good";
  m.fps = 15;
  m.ibi_win = {1.01, 0.99, std::nan("")};
  m.ibi_winsize = 75;

  const auto back = interprocess::decode_message<AnalysisMessage>(interprocess::encode_message(m));
  EXPECT_EQ(back.phys.time, 1.25);
  EXPECT_EQ(back.phys.fps, 14.9);
  EXPECT_EQ(back.phys.pulse_wave, 0.98);
  EXPECT_TRUE(std::isnan(back.phys.hr));
  EXPECT_EQ(back.phys.face_count, Whole(1));
  EXPECT_TRUE(back.phys.skin_mask_px.is_none());
  EXPECT_TRUE(back.phys.color_red.is_nan());
  EXPECT_TRUE(back.phys.bad_face);
  EXPECT_EQ(back.phys.pulse_quality_state, "warmup");
  EXPECT_EQ(back.phys.pulse_quality_cause, "face");
  EXPECT_EQ(back.display.camera.size(), cv::Size(426, 240));
  EXPECT_EQ(back.display.camera.at<cv::Vec3b>(100, 100), cv::Vec3b(1, 2, 3));
  EXPECT_EQ(back.display.face.size(), cv::Size(300, 300));
  EXPECT_EQ(back.display.marker_color, (BgrColor{10, 20, 30}));
  EXPECT_EQ(back.display.pulse_quality_state, std::optional<std::string>("good"));
  EXPECT_FALSE(back.display.pulse_quality_cause);
  EXPECT_EQ(back.fps, 15);
  ASSERT_EQ(back.ibi_win.size(), 3u);
  // NaN is unequal to itself, so it needs isnan instead of a comparison.
  EXPECT_TRUE(std::isnan(back.ibi_win[2]));
  EXPECT_EQ(back.ibi_winsize, 75);

  auto bytes = interprocess::encode_message(m);
  // A cut-off message must throw Damaged, not yield a half-filled record.
  bytes.resize(bytes.size() / 2);
  EXPECT_THROW(interprocess::decode_message<AnalysisMessage>(bytes), interprocess::Damaged);
}

TEST(AnalysisMessages, CameraProfileKeepsAbsentAndNoneApart) {
  // The low bound is present without a value and the high bound is absent; check_face_light treats
  // these differently, so the encoding must not merge them.
  const FaceLightProfile p{"DEFAULT", 50.0, std::optional<double>(), std::nullopt};
  const auto back = interprocess::decode_message<FaceLightProfile>(interprocess::encode_message(p));
  EXPECT_EQ(back.matched, "DEFAULT");
  EXPECT_EQ(back.gain_cap, std::optional<std::optional<double>>(50.0));
  ASSERT_TRUE(back.face_red_low.has_value());
  EXPECT_FALSE(back.face_red_low->has_value());
  EXPECT_FALSE(back.face_red_high.has_value());
}

}  // namespace
}  // namespace kestrovia
