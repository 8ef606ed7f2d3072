// The measure worker's per-frame step through its phases, held and replaced values, the
// baseline, the meter, the monitors and the telemetry keys.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <sstream>

#include "kestrovia/processes/measure/measure_run.h"
#include "kestrovia/processes/measure/measure_step.h"

namespace kestrovia {
namespace {

// u = 0.5 gives the jitter factor 1.0, so held values are exact copies.
double half() { return 0.5; }

// Replaces the two measurement functions, so that a test decides what each frame measures and can
// count the calls. The lambdas hold this, so the object must outlive each step built from it, and
// a change to ibi or rsa_values counts from the next call on. The heart rate of 66.5 is not 60000
// / 900 = 66.7, which shows that it is passed on and not worked out from the interval.
struct Scripted {
  IbiResult ibi{900.0, 66.5, 2.0, 0.01};
  std::deque<double> rsa_values;  // taken one per RSA update; 7.0 once empty
  int ibi_calls = 0;
  int rsa_calls = 0;

  MeasureFunctions functions() {
    return {[this](std::span<const double>, double) {
              ++ibi_calls;
              return ibi;
            },
            [this](std::span<const double> w, int, std::span<const double>, int winsize) {
              // RSA may be asked for only once 750 intervals are in, and the window must stay at
              // that length when more arrive.
              EXPECT_EQ(w.size(), 750u);
              EXPECT_EQ(winsize, 750);
              ++rsa_calls;
              double v = 7.0;
              if (!rsa_values.empty()) {
                v = rsa_values.front();
                rsa_values.pop_front();
              }
              return RsaResult{v, 0.25};
            }};
  }
};

class MeasureStepTest : public ::testing::Test {
 protected:
  // With both monitors off, none of their lines reach out_, which some tests compare as whole
  // text.
  MeasureStepTest() { constants_.PULSE_QUALITY_ENABLED = false; constants_.RSA_QUALITY_ENABLED = false; }

  // Called by each test, not by the fixture, so that constants_ can be changed before the step is
  // built. The fixed TS stamp lets printed lines be compared exactly.
  MeasureStep make() { return MeasureStep(constants_, out_, half, script_.functions(), [] { return std::string("TS"); }); }

  // One frame with a full (or `pulse_samples` long) pulse window.
  MeasurementMessage frame(MeasureStep& step, bool bad_face = false, std::size_t pulse_samples = 75) {
    // Time moves on by 1/15 s per call, matching the rate of 15.0. The window's values are flat
    // because the scripted functions ignore them; only its length counts, against the 75 passed as
    // the full size.
    MeasurementMessage m{phys_data_dict::create(time_, 15.0), display_dict()};
    time_ += 1.0 / 15.0;
    m.phys.bad_face = bad_face;
    m.phys.pulse_wave = 1.0;
    std::vector<double> window(pulse_samples, 1.0);
    step.process(m.phys, m.display, window, 75);
    return m;
  }

  Constants constants_;
  std::ostringstream out_;
  Scripted script_;
  double time_ = 0.0;
};

TEST_F(MeasureStepTest, PhasesAtSeventyFiveSevenFiftyAndNineHundred) {
  MeasureStep step = make();
  // Waiting for the pulse window: 74 samples are not enough.
  MeasurementMessage m = frame(step, false, 74);
  EXPECT_TRUE(std::isnan(m.phys.ibi) && std::isnan(m.phys.hr) && std::isnan(m.phys.rsa_mag));
  EXPECT_EQ(m.display.marker_color, (BgrColor{255, 255, 255}));
  EXPECT_EQ(cv::countNonZero(m.display.kestrovia_output.reshape(1)), 0);
  EXPECT_EQ(m.display.rsa_fill, 0);
  EXPECT_EQ(m.display.rsa_size, 750);
  EXPECT_EQ(m.display.baseline_fill, 0);
  EXPECT_EQ(m.display.baseline_size, 900);
  EXPECT_EQ(script_.ibi_calls, 0);

  // Collecting intervals: every full window is one IBI update.
  for (int i = 1; i <= 749; ++i) {
    // The loop ends at 749, one interval short, so no RSA call may have been made after it.
    m = frame(step);
    ASSERT_EQ(m.display.rsa_fill, i);
  }
  EXPECT_DOUBLE_EQ(m.phys.ibi, 900.0);
  EXPECT_DOUBLE_EQ(m.phys.hr, 66.5);
  EXPECT_DOUBLE_EQ(m.phys.pulse_amplitude, 2.0);
  EXPECT_TRUE(std::isnan(m.phys.rsa_mag));
  EXPECT_EQ(script_.rsa_calls, 0);

  // The 750th interval starts the RSA updates in the same frame. The static baseline
  // takes 450 magnitudes of 4.5 and then 450 of 5.5.
  for (int i = 0; i < 450; ++i) script_.rsa_values.push_back(4.5);
  for (int i = 0; i < 450; ++i) script_.rsa_values.push_back(5.5);
  for (int i = 1; i <= 899; ++i) {
    m = frame(step);
    ASSERT_EQ(m.display.baseline_fill, i);
  }
  // These frames used 450 magnitudes of 4.5 and 449 of 5.5; the last 5.5 is left for the frame
  // that completes the baseline.
  EXPECT_EQ(script_.rsa_calls, 899);
  EXPECT_DOUBLE_EQ(m.phys.rsa_mag, 5.5);
  EXPECT_DOUBLE_EQ(m.phys.rsa_freq, 0.25);
  EXPECT_FALSE(m.phys.bad_rsa);
  EXPECT_TRUE(std::isnan(m.phys.rsa_base) && std::isnan(m.phys.rsa_std));
  EXPECT_TRUE(m.phys.color_red.is_nan());
  EXPECT_EQ(m.display.marker_color, (BgrColor{255, 255, 255}));
  EXPECT_EQ(m.display.scale, 0);

  // The 900th: baseline 5.5 clipped to 6.0, spread 0.0, one dynamic step toward the older
  // half's 4.5, and the first meter step of -2.
  m = frame(step);
  EXPECT_DOUBLE_EQ(m.phys.rsa_base, 6.0 - 1.667e-05);
  EXPECT_DOUBLE_EQ(m.phys.rsa_std, 0.0);
  // The magnitude of 5.5 lies below a base of almost 6.0 and the spread is 0.0, so the step is the
  // full -2. Red drops to 255 - 2 = 253 while green stays at 255; the pixel below holds them in
  // blue, green, red order.
  EXPECT_EQ(m.display.scale, -2);
  EXPECT_EQ(m.phys.color_red, Whole(253));
  EXPECT_EQ(m.phys.color_green, Whole(255));
  EXPECT_EQ(m.display.marker_color, (BgrColor{0, 0, 0}));
  EXPECT_EQ(m.display.kestrovia_output.at<cv::Vec3b>(150, 150), cv::Vec3b(0, 255, 253));
  EXPECT_EQ(m.display.baseline_fill, 900);

  // Live: the display's static fill stops at 900 while the dynamic window keeps growing.
  for (int i = 0; i < 20; ++i) m = frame(step);
  EXPECT_EQ(m.display.baseline_fill, 900);
  // The 900 magnitudes of the baseline and 20 more make 920, while the interval window is bounded
  // and stays at 750.
  EXPECT_EQ(step.baseline_fill(), 920u);
  EXPECT_EQ(step.rsa_fill(), 750u);
}

TEST_F(MeasureStepTest, HeldAndReplacedValuesAreFlagged) {
  MeasureStep step = make();
  frame(step);  // ibi 900, hr 66.5 in use

  // Face lost: no get_ibi, the held values are copies, bad_ibi, and 112 frames of cooldown.
  const int calls = script_.ibi_calls;
  MeasurementMessage m = frame(step, true);
  EXPECT_EQ(script_.ibi_calls, calls);
  EXPECT_TRUE(m.phys.bad_ibi);
  EXPECT_DOUBLE_EQ(m.phys.ibi, 900.0);
  EXPECT_DOUBLE_EQ(m.phys.hr, 66.5);
  // The face is back in these frames, yet they stay flagged: at 15 frames a second the cooldown
  // lasts about 7.5 s.
  for (int i = 1; i <= 112; ++i) ASSERT_TRUE(frame(step).phys.bad_ibi) << "cooldown frame " << i;
  EXPECT_FALSE(frame(step).phys.bad_ibi) << "the 113th frame is trusted again";

  // result is what the scripted function returns; the other fields are what the step must make of
  // it, with diag_line telling whether an IBIDiag line is printed.
  struct Case {
    IbiResult result;
    double ibi;
    bool hr_nan;
    bool bad_ibi;
    bool diag_line;
  };
  const double nan = std::nan("");
  // The order of the rows matters, since they share one step: the first holds the 900 of the
  // opening frame and the third holds the 500 accepted by the second. The second row is unflagged
  // right after a held one, so an interval out of bounds starts no cooldown, unlike a lost face.
  const Case cases[] = {
      {{1300.0, 46.0, 1.0, 0.1}, 900.0, false, true, true},   // out of bounds: held
      {{500.0, 120.0, 1.0, 0.1}, 500.0, false, false, false},  // the lower bound is in
      {{nan, nan, 1.0, 0.1}, 500.0, true, true, true},          // no peak: held, hr NaN
      {{800.0, nan, 1.0, 0.1}, 800.0, true, true, true},        // in bounds, hr NaN
  };
  for (const auto& c : cases) {
    script_.ibi = c.result;
    out_.str("");
    m = frame(step);
    EXPECT_DOUBLE_EQ(m.phys.ibi, c.ibi) << c.result.ibi;
    EXPECT_EQ(std::isnan(m.phys.hr), c.hr_nan) << c.result.ibi;
    EXPECT_EQ(m.phys.bad_ibi, c.bad_ibi) << c.result.ibi;
    EXPECT_EQ(out_.str().find("TS | IBIDiag | raw_ibi=") != std::string::npos, c.diag_line) << out_.str();
  }
  out_.str("");
  script_.ibi = {1300.0, 46.0, 1.0, 0.1};
  frame(step);
  // The raw 1300.0 is printed beside the 800.0 that is held from the table's last row.
  EXPECT_EQ(out_.str(), "TS | IBIDiag | raw_ibi=1300.0 bounded_ibi=800.0 last_ibi=800.0 hr=46.0 "
                        "pulse_amp=1.0 pulse_slope=0.1 bad_face=False\n");
}

TEST_F(MeasureStepTest, HeldOrReplacedRsaSetsBadRsa) {
  MeasureStep step = make();
  for (int i = 0; i < 750; ++i) frame(step);  // first RSA update on the 750th
  // The 750th frame already used a default 7.0, so these five serve the next five frames. The
  // values 11.0, 3.9 and NaN are refused and 6.0 is held; 4.0 is taken, so the lower bound itself
  // is valid.
  script_.rsa_values = {6.0, 11.0, 3.9, std::nan(""), 4.0};
  struct Expect {
    double rsa;
    bool bad_rsa;
  };
  const Expect expected[] = {{6.0, false}, {6.0, true}, {6.0, true}, {6.0, true}, {4.0, false}};
  for (const auto& e : expected) {
    MeasurementMessage m = frame(step);
    EXPECT_DOUBLE_EQ(m.phys.rsa_mag, e.rsa);
    EXPECT_EQ(m.phys.bad_rsa, e.bad_rsa);
  }
  // On a bad_ibi frame (face lost) get_rsa is not called and the held value is flagged.
  const int calls = script_.rsa_calls;
  MeasurementMessage m = frame(step, true);
  EXPECT_EQ(script_.rsa_calls, calls);
  EXPECT_DOUBLE_EQ(m.phys.rsa_mag, 4.0);
  EXPECT_TRUE(m.phys.bad_rsa);
}

TEST(Meter, StepsAndColours) {
  struct Step {
    double rsa;
    int delta;
  };
  // Base 7.0 and spread 0.5 put the limits at 7.5 and 6.5. A value on a limit still gives a single
  // step, and only one beyond it, such as 7.6 or 6.4, gives a double step.
  for (const Step& s : {Step{7.6, 2}, Step{7.5, 1}, Step{7.3, 1}, Step{7.0, 0}, Step{6.7, -1}, Step{6.5, -1},
                        Step{6.4, -2}}) {
    EXPECT_EQ(meter_step(s.rsa, 7.0, 0.5), s.delta) << s.rsa;
  }
  // In blue, green, red order: above 0 green falls by the scale, 255 - 10 = 245, and below 0 red
  // falls instead.
  EXPECT_EQ(meter_color(10), (BgrColor{0, 245, 255}));
  EXPECT_EQ(meter_color(-10), (BgrColor{0, 255, 245}));
  EXPECT_EQ(meter_color(0), (BgrColor{0, 255, 255}));
  EXPECT_EQ(meter_color(255), (BgrColor{0, 0, 255}));
  EXPECT_EQ(meter_color(-255), (BgrColor{0, 255, 0}));
}

TEST_F(MeasureStepTest, MeterStopsAt255) {
  MeasureStep step = make();
  // The 750th frame yields the first magnitude, so 899 more complete the 900 of the baseline.
  for (int i = 0; i < 750 + 899; ++i) frame(step);  // baseline of 7.0 with spread 0
  // Steps of 2 over 200 frames could add 400, well past the limit of 255.
  script_.rsa_values.assign(200, 9.5);
  MeasurementMessage m;
  for (int i = 0; i < 200; ++i) m = frame(step);
  EXPECT_EQ(m.display.scale, 255);
  EXPECT_EQ(m.phys.color_red, Whole(255));
  EXPECT_EQ(m.phys.color_green, Whole(0));
}

TEST_F(MeasureStepTest, MonitorsWriteTheirFieldsOrAreLeftOutWithTheReason) {
  constants_.PULSE_QUALITY_ENABLED = true;
  constants_.RSA_QUALITY_ENABLED = true;
  {
    MeasureStep step = make();
    // The monitors announce themselves while the step is being built, before it has seen a frame.
    EXPECT_NE(out_.str().find("ProcessBWorker.run() - Pulse quality monitor active (profile=balanced, "
                              "enter_thr=0.45, sustain=30.0s, warmup=72.0s)\n"),
              std::string::npos)
        << out_.str();
    EXPECT_NE(out_.str().find("ProcessBWorker.run() - RSA reliability monitor active (window=750 IBI frames, "
                              "step>15.0 bpm/s)\n"),
              std::string::npos);
    MeasurementMessage m = frame(step);
    EXPECT_EQ(m.phys.pulse_quality_state, "warmup");
    EXPECT_EQ(m.phys.rsa_quality_state, "warmup");
    EXPECT_TRUE(m.phys.rsa_step_count.is_nan()) << "no step count while warming up";
    out_.str("");
    step.print_summaries();
    // Nothing has been evaluated during warmup, so the mean is nan and the shares are 0.0%. The
    // RSA summary comes first.
    EXPECT_EQ(out_.str(),
              "ProcessBWorker.run() - RSAQualitySummary | evaluated=0.0s mean_score=nan reliable=0.0% "
              "doubtful=0.0% unreliable=0.0% final=warmup\n"
              "ProcessBWorker.run() - QualitySummary | evaluated=0.0s mean_score=nan good=0.0% marginal=0.0% "
              "insufficient=0.0% final=warmup\n");
  }
  out_.str("");
  // The two monitors are missing for different reasons: the RSA one fails to build, which is
  // reported without stopping the step, and the pulse one is switched off, which prints nothing.
  constants_.RSA_QUALITY_CONF_RAMP = {0.5, 0.5};  // a ramp with equal ends cannot be built
  constants_.PULSE_QUALITY_ENABLED = false;
  MeasureStep step = make();
  EXPECT_FALSE(step.has_rsa_monitor());
  EXPECT_FALSE(step.has_quality_monitor());
  EXPECT_NE(out_.str().find("ProcessBWorker.run() - RSA reliability monitor unavailable: "), std::string::npos);
  EXPECT_EQ(out_.str().find("Pulse quality monitor"), std::string::npos);
  out_.str("");
  step.print_summaries();
  EXPECT_EQ(out_.str(), "");
}

TEST_F(MeasureStepTest, TelemetryKeysInOrder) {
  MeasureStep step = make();
  frame(step);
  TelemetryStats stats = measure_stats(2.0, 30, 28, 30, 0, 3, std::nullopt, step);
  std::vector<std::string> keys;
  for (const auto& [k, v] : stats) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"input_fps", "output_fps", "ibi_fps", "rsa_fps", "input_q", "output_q",
                                            "rsa_fill", "rsa_target", "baseline_fill", "baseline_target",
                                            "rsa_base", "rsa_sd"}));
  // Counts are divided by the 2.0 s period: 30 gives 15.00 and 28 gives 14.00. An absent queue
  // size prints as n/a. The baseline target is 9000, not the display's 900, as the dynamic window
  // grows on after the static one is full.
  EXPECT_EQ(format_runtime_telemetry_stats(stats),
            "input_fps=15.00 output_fps=14.00 ibi_fps=15.00 rsa_fps=0.00 input_q=3 output_q=n/a rsa_fill=1 "
            "rsa_target=750 baseline_fill=0 baseline_target=9000 rsa_base=nan rsa_sd=nan");
}

TEST(NewestFirstWindowTest, KeepsNewestFirstAndDropsTheOldest) {
  NewestFirstWindow w(3);
  // Seven pushes into three places go past the capacity more than twice, and the order must still
  // hold.
  for (double v : {1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0}) w.push_front(v);
  EXPECT_EQ(std::vector<double>(w.values().begin(), w.values().end()), (std::vector<double>{7.0, 6.0, 5.0}));
  NewestFirstWindow one(1);
  one.push_front(1.0);
  one.push_front(2.0);
  EXPECT_EQ(one.values()[0], 2.0);
  EXPECT_EQ(one.size(), 1u);
}

}  // namespace
}  // namespace kestrovia
