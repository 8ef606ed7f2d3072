// What each kind of display pass sends where, and the state carried between measurements.
#include "kestrovia/session/session_display.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "kestrovia/session/telemetry_summary.h"

namespace kestrovia {
namespace {

// Records what SessionDisplay sends to its outputs and compares it with what each kind of pass
// should send. Harness connects a recording server, a recording sink and callbacks for preview,
// label and overlay switch to one display. A test first calls apply_measurement, which updates the
// state the meter is drawn from, and then show_measured_frame or show_frame. The state tests read
// the display's own fields and its banner, with times passed in as numbers, so no test waits for a
// clock. The last test needs no display: it turns queue depths and worker figures into one line of
// text.
class RecordingServer : public FrameServer {
 public:
  bool start() override { return true; }
  // Copying a cv::Mat shares its pixels; the clone keeps the frame as it was when sent, even if
  // the buffer is drawn on later.
  void send_frame(const cv::Mat& frame) override { frames.push_back(frame.clone()); }
  void stop() override {}
  std::vector<cv::Mat> frames;
};

class RecordingSink : public VirtualCameraSink {
 public:
  RecordingSink(int w, int h) : w_(w), h_(h) {}
  std::optional<std::string> backend() const override { return "recording"; }
  int width() const override { return w_; }
  int height() const override { return h_; }
  void send(const cv::Mat& rgb) override {
    // The real sinks refuse another size.
    if (rgb.cols != w_ || rgb.rows != h_ || rgb.type() != CV_8UC3) throw std::runtime_error("Frame size mismatch");
    frames.push_back(rgb.clone());
  }
  void sleep_until_next_frame() override { ++paced; }
  void close() override {}
  std::vector<cv::Mat> frames;
  // Counts the pacing calls, so a test can require one for each frame sent and none otherwise.
  int paced = 0;

 private:
  int w_, h_;
};

// A camera frame with a distinctive left half, so that raw and annotated frames differ.
cv::Mat camera_frame(int w = 1280, int h = 720) {
  // The channels differ in both halves, so a frame with blue and red swapped is not equal to the
  // original.
  cv::Mat frame(h, w, CV_8UC3, cv::Scalar(40, 90, 160));
  cv::rectangle(frame, cv::Rect(0, 0, w / 2, h), cv::Scalar(10, 200, 30), cv::FILLED);
  return frame;
}

bool same(const cv::Mat& a, const cv::Mat& b) {
  // Size and type are compared first because cv::norm throws on matrices that do not match. A
  // largest difference of 0 means that the pixels are identical.
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// Has a value in each field that the status text test fills in, so status_text gives "Live"; a
// test clears fields again to step back from there.
phys_data_dict live_record() {
  phys_data_dict d = phys_data_dict::create(1.0, 15.0);
  d.pulse_amplitude = 0.4;
  d.rsa_mag = 6.8;
  d.rsa_base = 6.5;
  d.rsa_std = 0.3;
  d.color_red = 200;
  return d;
}

// The display gets pointers to members and callbacks that capture this, so a Harness must stay
// where it was built and not be moved.
struct Harness {
  explicit Harness(bool is_macos, bool with_sink, int sink_w = 1280, int sink_h = 720) : sink(sink_w, sink_h) {
    constants.IS_MACOS = is_macos;
    constants.IS_WINDOWS = !is_macos;
    DisplayTargets targets;
    // A null pointer stands for an output that does not exist: off macOS there is no frame server.
    targets.server = is_macos ? &server : nullptr;
    targets.sink = with_sink ? &sink : nullptr;
    targets.update_frame = [this](const cv::Mat& f) { previews.push_back(f.clone()); };
    targets.update_label = [this](const std::string& t) { labels.push_back(t); };
    // Read at the time of the call, so a test may set overlay_raw after the display has been
    // built.
    targets.overlay_toggled = [this] { return overlay_raw; };
    display = std::make_unique<SessionDisplay>(std::move(targets), constants);
  }
  Constants constants;
  RecordingServer server;
  RecordingSink sink;
  std::vector<cv::Mat> previews;
  std::vector<std::string> labels;
  bool overlay_raw = false;
  // Declared last, so it is destroyed first, while the server, the sink and the vectors it refers
  // to still exist.
  std::unique_ptr<SessionDisplay> display;
};

struct Routing {
  const char* name;
  bool is_macos;
  bool with_sink;
  bool measured;
  bool overlay_raw;
  // Both counts are for the single frame that the test shows.
  int server_frames;
  int sink_frames;
  std::vector<std::string> labels;
  bool outputs_raw;  // the frame server and the sink get the camera frame unchanged
};

class DisplayRouting : public ::testing::TestWithParam<Routing> {};

TEST_P(DisplayRouting, SendsEachFrameWhereItBelongs) {
  const Routing& r = GetParam();
  Harness h(r.is_macos, r.with_sink);
  h.overlay_raw = r.overlay_raw;
  const cv::Mat frame = camera_frame();
  // const on a cv::Mat does not protect the shared pixels, so a separate copy is needed to notice
  // drawing on the camera frame.
  const cv::Mat original = frame.clone();
  if (r.measured) {
    // A fresh record has nothing measured yet, which is why the measured rows expect a "Setting
    // Up" label.
    h.display->apply_measurement(phys_data_dict::create(1.0, 15.0), display_dict(), 1.0);
    h.display->show_measured_frame(frame);
  } else {
    h.display->show_frame(frame);
  }
  EXPECT_TRUE(same(frame, original)) << "the camera frame is drawn on a copy";
  ASSERT_EQ(h.previews.size(), 1u);
  EXPECT_EQ(h.previews[0].size(), cv::Size(960, 540));
  EXPECT_EQ(h.previews[0].type(), CV_8UC3);
  cv::Mat raw_preview;
  // The plain camera frame at preview size. The preview must differ from it even when overlay_raw
  // is true and the other outputs get the raw frame.
  cv::resize(frame, raw_preview, cv::Size(960, 540));
  EXPECT_FALSE(same(h.previews[0], raw_preview)) << "the preview always carries the meter";
  EXPECT_EQ(h.labels, r.labels);
  ASSERT_EQ(static_cast<int>(h.server.frames.size()), r.server_frames);
  ASSERT_EQ(static_cast<int>(h.sink.frames.size()), r.sink_frames);
  EXPECT_EQ(h.sink.paced, r.sink_frames);
  cv::Mat rgb;
  // The sink is sent RGB and the server BGR, so each is compared with the frame in its own channel
  // order.
  cv::cvtColor(frame, rgb, cv::COLOR_BGR2RGB);
  for (const cv::Mat& sent : h.server.frames) EXPECT_EQ(same(sent, frame), r.outputs_raw);
  for (const cv::Mat& sent : h.sink.frames) EXPECT_EQ(same(sent, rgb), r.outputs_raw);
}

// On macOS the server gets a frame in both kinds of pass, while the sink gets one in measured
// passes alone. Without a server and a sink the label adds "(Not Streaming)"; on macOS without a
// sink it does not, as the server still streams. A frame-only pass sets no label. For example,
// windows_measured_raw expects no server frame, one sink frame and one label, with the sink frame
// equal to the camera frame.
INSTANTIATE_TEST_SUITE_P(
    Passes, DisplayRouting,
    ::testing::Values(
        Routing{"mac_frame_only", true, true, false, false, 1, 0, {}, false},
        Routing{"mac_frame_only_raw", true, true, false, true, 1, 0, {}, true},
        Routing{"mac_measured", true, true, true, false, 1, 1, {"Setting Up"}, false},
        Routing{"mac_measured_raw", true, true, true, true, 1, 1, {"Setting Up"}, true},
        Routing{"mac_measured_no_sink", true, false, true, false, 1, 0, {"Setting Up"}, false},
        Routing{"windows_frame_only", false, true, false, false, 0, 0, {}, false},
        Routing{"windows_measured", false, true, true, false, 0, 1, {"Setting Up"}, false},
        Routing{"windows_measured_raw", false, true, true, true, 0, 1, {"Setting Up"}, true},
        Routing{"windows_measured_no_sink", false, false, true, false, 0, 0, {"Setting Up (Not Streaming)"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DisplayRouting, ResizesAFrameOfAnotherSizeToTheSinksSize) {
  Harness h(false, true, 1280, 720);
  h.display->apply_measurement(phys_data_dict::create(1.0, 15.0), display_dict(), 1.0);
  // A 4:3 frame for a 16:9 sink: the recording sink throws on a wrong size, so the frame must be
  // resized before send.
  h.display->show_measured_frame(camera_frame(640, 480));
  ASSERT_EQ(h.sink.frames.size(), 1u);
  EXPECT_EQ(h.sink.frames[0].size(), cv::Size(1280, 720));
  EXPECT_EQ(h.previews.at(0).size(), cv::Size(960, 540));
}

TEST(DisplayRouting, CameraBusyShowsTheBusyTextOnly) {
  // Both outputs exist here, so their empty lists show that nothing was sent and not that nothing
  // was connected.
  Harness h(true, true);
  h.display->show_camera_busy();
  EXPECT_EQ(h.labels, std::vector<std::string>{
                          "Camera busy \u2014 close other apps or switch them to Kestrovia Virtual Camera"});
  EXPECT_TRUE(h.previews.empty());
  EXPECT_TRUE(h.server.frames.empty());
  EXPECT_TRUE(h.sink.frames.empty());
}

TEST(DisplayState, StatusTextFollowsWhatIsMeasuredYet) {
  phys_data_dict d = phys_data_dict::create(1.0, 15.0);
  EXPECT_EQ(status_text(d), "Setting Up");
  d.pulse_amplitude = 0.3;
  EXPECT_EQ(status_text(d), "Collecting Pulses");
  d.rsa_mag = 6.0;
  EXPECT_EQ(status_text(d), "Creating Baseline");
  d.color_red = 120;
  EXPECT_EQ(status_text(d), "Live");
  // The first value that is missing decides. Losing the pulse goes straight back to "Setting Up",
  // though rsa_mag and color_red are still set.
  d.pulse_amplitude = phys_data_dict::kNaN;
  EXPECT_EQ(status_text(d), "Setting Up");
}

TEST(DisplayState, MeterFadesWithBadDataAndStaysInRange) {
  Harness h(true, false);
  display_dict bad;
  bad.bad_data = true;
  for (int i = 0; i < 25; ++i) h.display->apply_measurement(phys_data_dict::create(i, 15.0), bad, i);
  EXPECT_NEAR(h.display->gradient_alpha, 0.0, 1e-12);
  // Checked apart from the line above, which would accept a tiny negative value such as -1e-13.
  EXPECT_GE(h.display->gradient_alpha, 0.0);
  h.display->apply_measurement(phys_data_dict::create(26, 15.0), display_dict(), 26);
  EXPECT_NEAR(h.display->gradient_alpha, 0.05, 1e-12);
  // One good measurement raised the value by 0.05; 30 more such steps would reach 1.55, so the
  // result shows the limit at exactly 1.0.
  for (int i = 0; i < 30; ++i) h.display->apply_measurement(phys_data_dict::create(30 + i, 15.0), display_dict(), 30 + i);
  EXPECT_EQ(h.display->gradient_alpha, 1.0);
}

TEST(DisplayState, KeepsTheLastMeterValuesForFramesBetweenMeasurements) {
  Harness h(true, false);
  display_dict dd;
  dd.scale = 120;
  dd.marker_color = {0, 0, 0};
  dd.rsa_fill = 300;
  dd.rsa_size = 750;
  dd.baseline_size = 900;
  phys_data_dict warming = live_record();
  // Without these two values the record is no longer live: status_text gives "Collecting Pulses".
  warming.rsa_mag = phys_data_dict::kNaN;
  warming.color_red = Whole();
  h.display->apply_measurement(warming, dd, 1.0);
  h.display->show_measured_frame(camera_frame());
  // show_frame gets no measurement, so the meter it draws must come from the values that
  // apply_measurement stored.
  h.display->show_frame(camera_frame());
  EXPECT_EQ(h.display->scale, 120);
  EXPECT_EQ(h.display->marker_color, (BgrColor{0, 0, 0}));
  ASSERT_TRUE(h.display->meter_label.has_value());
  EXPECT_EQ(h.display->meter_label->left_text.back(), 's');
  // The frame between measurements has the same meter and no banner: equal to the measured
  // frame here, as no banner is shown yet.
  ASSERT_EQ(h.previews.size(), 2u);
  EXPECT_TRUE(same(h.previews[0], h.previews[1])) << cv::norm(h.previews[0], h.previews[1], cv::NORM_INF);
}

TEST(DisplayState, MultipleFacesNeedMoreThanOneFace) {
  struct Case {
    Whole face_count;
    bool multiple;
  };
  // Two forms of a missing count and the counts 0 and 1 must not give the message; 2 is the lowest
  // count that does.
  for (const Case& c : {Case{Whole::none(), false}, Case{Whole(), false}, Case{0, false}, Case{1, false},
                        Case{2, true}}) {
    // Built anew for each case, as the banner carries its state from one measurement to the next.
    Harness h(true, false);
    phys_data_dict d = phys_data_dict::create(0, 15.0);
    d.face_count = c.face_count;
    // The face is bad in every case, so the count alone makes the difference.
    d.bad_face = true;
    display_dict bad;
    bad.bad_data = true;
    // Two seconds of bad face data: past the banner's show delay.
    for (double t = 0; t <= 2.0; t += 0.5) h.display->apply_measurement(d, bad, t);
    const auto message = h.display->quality_banner.message();
    EXPECT_EQ(message == std::optional<std::string>(std::string(util::CAUSE_COPY.at("multiple_faces"))), c.multiple)
        << message.value_or("none");
  }
}

TEST(DisplayState, EachCaptureConditionReachesTheBannerOnce) {
  Harness h(true, false);
  for (int i = 0; i < 10; ++i) h.display->note_capture_condition("dark_scene");
  h.display->note_capture_condition("too_bright");
  // An empty or absent condition is neither remembered nor clears the one on the banner.
  h.display->note_capture_condition(std::string());
  h.display->note_capture_condition(std::nullopt);
  EXPECT_EQ(h.display->capture_conditions_shown, (std::set<std::string>{"dark_scene", "too_bright"}));
  EXPECT_EQ(h.display->quality_banner.capture_condition, "too_bright");
  // A second "dark_scene" after "too_bright" is not given again.
  h.display->note_capture_condition("dark_scene");
  EXPECT_EQ(h.display->quality_banner.capture_condition, "too_bright");
}

TEST(DisplayState, ShouldSurfaceCapture) {
  const std::set<std::string> empty, shown{"dark_scene"};
  // This call passes; each call below changes one argument of it and must give false.
  EXPECT_TRUE(should_surface_capture("dark_scene", empty, true, true));
  EXPECT_FALSE(should_surface_capture("dark_scene", shown, true, true));
  EXPECT_FALSE(should_surface_capture("", empty, true, true));
  EXPECT_FALSE(should_surface_capture(std::nullopt, empty, true, true));
  EXPECT_FALSE(should_surface_capture("dark_scene", empty, false, true));
  EXPECT_FALSE(should_surface_capture("dark_scene", empty, true, false));
}

TEST(TelemetrySummary, ParentDepthsThenTheWorkersThatReported) {
  // direct is left unset and pipeline[3] is empty: both print as n/a, whereas the known depth 0
  // prints as 0.
  QueueDepths depths;
  depths.pipeline[0] = 2;
  depths.pipeline[1] = 0;
  depths.pipeline[2] = 1;
  depths.pipeline[3] = std::nullopt;
  WorkerTelemetry workers;
  // Added out of order, yet Process0 is printed before ProcessC. ProcessB reported no figures and
  // is left out. Fractions get two decimals (30.0 becomes 30.00) and whole numbers none.
  workers["ProcessC"] = {{"input_fps", 14.96}, {"output_q", 0}};
  workers["Process0"] = {{"fps", 30.0}};
  workers["ProcessB"] = {};
  EXPECT_EQ(telemetry_summary(depths, workers),
            "Parent direct_q=n/a p0_q=2 pa_q=0 pb_q=1 pc_q=n/a || Process0 fps=30.00 || ProcessC input_fps=14.96 "
            "output_q=0");
  // With no workers the line ends after the parent's part, without a separator.
  EXPECT_EQ(telemetry_summary(depths, {}), "Parent direct_q=n/a p0_q=2 pa_q=0 pb_q=1 pc_q=n/a");
}

}  // namespace
}  // namespace kestrovia
