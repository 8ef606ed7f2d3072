// The capture session, the sample-buffer delegate and the one-frame slot.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <opencv2/imgproc.hpp>

#include "camera_fixture.h"

namespace camera_test {
namespace {

using namespace standin;
using kestrovia::platform::macos::FrameMetadata;

// Pushes hand-made sample buffers through a fake device into a capturing MacCamera and reads the
// outcome back from its one-frame slot. The tests start from a camera whose fake device is already
// selected; start() opens the session, deliver() runs the delegate, and get_frame(),
// get_metadata() and get_new_frame() show what was kept. Checks follow deliver() directly, so they
// rely on the delegate having finished when it returns. Noise pictures carry a seed in the blue
// byte of pixel (0, 0), which tells a later check which delivery the slot holds.
cv::Mat pattern(int width, int height, int seed) {
  cv::Mat m(height, width, CV_8UC3);
  // The upper bound of randu is exclusive, so 256 lets bytes reach 255.
  cv::randu(m, cv::Scalar::all(0), cv::Scalar::all(256));
  m.at<cv::Vec3b>(0, 0) = cv::Vec3b(static_cast<uchar>(seed), 1, 2);
  return m;
}

// The camera is a member of the derived class, so it is destroyed before the device and
// camera-list providers held by the base.
class CaptureTest : public CameraTest {
 protected:
  void SetUp() override {
    device = selected_device(camera);
  }
  // ASSERT_TRUE returns from the function it stands in, which must be void. A failed start
  // therefore ends this helper but not the test that called it.
  void start() { ASSERT_TRUE(camera.start_capture()); }

  MacCamera camera;
  std::shared_ptr<FakeCaptureDevice> device;
};

TEST_F(CaptureTest, EmptySlotBeforeTheFirstFrame) {
  EXPECT_FALSE(camera.get_frame());
  EXPECT_FALSE(camera.get_metadata());
  EXPECT_FALSE(camera.get_latest_frame_dimensions());
  EXPECT_FALSE(camera.get_new_frame());
  EXPECT_EQ(camera.frame_sequence(), 0u);
  start();
  // Starting alone stores nothing; the slot fills on the first delivery.
  EXPECT_FALSE(camera.get_frame());
}

TEST_F(CaptureTest, StartBuildsOneRunningSessionAndStopReleasesIt) {
  const auto lines = debug_lines(true, [&] { start(); });
  EXPECT_EQ(lines, std::vector<std::string>{"MacCamera.start_capture() - Capture started successfully"});
  EXPECT_TRUE(camera.is_capturing());
  ASSERT_TRUE(camera._output);
  EXPECT_EQ(camera._output->videoSettings().at(kCVPixelBufferPixelFormatTypeKey),
            PropertyValue(static_cast<long long>(kCVPixelFormatType_32BGRA)));
  EXPECT_TRUE(camera._output->alwaysDiscardsLateVideoFrames());
  ASSERT_EQ(camera._session->inputs().size(), 1u);
  EXPECT_EQ(camera._session->inputs()[0]->device(), device);

  // This copy lets the second start be compared by identity. It also keeps the session alive
  // through the stop below, so streaming() turning false there comes from stopping the session,
  // not from destroying it.
  const auto session = camera._session;
  EXPECT_EQ(debug_lines(true, [&] { EXPECT_TRUE(camera.start_capture()); }),
            std::vector<std::string>{"MacCamera.start_capture() - Capture already running"});
  EXPECT_EQ(camera._session, session);

  EXPECT_EQ(debug_lines(true, [&] { camera.stop_capture(); }),
            std::vector<std::string>{"MacCamera.stop_capture() - Capture stopped"});
  EXPECT_FALSE(camera._session);
  EXPECT_FALSE(camera._output);
  EXPECT_FALSE(camera._delegate);
  EXPECT_FALSE(camera.is_capturing());
  EXPECT_FALSE(device->streaming());
  // A second stop finds no session and prints nothing.
  EXPECT_TRUE(debug_lines(true, [&] { camera.stop_capture(); }).empty());
}

TEST_F(CaptureTest, StartFailures) {
  MacCamera unselected;
  EXPECT_EQ(debug_lines(true, [&] { EXPECT_FALSE(unselected.start_capture()); }),
            std::vector<std::string>{"MacCamera.start_capture() - ERROR: No active device"});
  EXPECT_FALSE(unselected._session);

  device->input_failure = NSError{-11814, "Cannot Open"};
  EXPECT_EQ(debug_lines(true, [&] { EXPECT_FALSE(camera.start_capture()); }),
            std::vector<std::string>{"MacCamera.start_capture() - ERROR: Failed to create device input: Cannot Open"});
  // The session object remains after the input failure, so callers have to ask is_capturing() or
  // isRunning() and not merely whether a session exists.
  ASSERT_TRUE(camera._session);
  EXPECT_FALSE(camera._session->isRunning());
  EXPECT_FALSE(device->streaming());
  device->input_failure.reset();

  // A failure while re-applying the frame duration ends the start after the unlock.
  ASSERT_TRUE(camera.set_format(1280, 720, 15));
  // Armed after set_format(), which must succeed to leave a frame duration for start_capture() to
  // re-apply.
  device->fail_on("setActiveVideoMinFrameDuration:", "duration rejected");
  EXPECT_EQ(debug_lines(true, [&] { EXPECT_FALSE(camera.start_capture()); }),
            std::vector<std::string>{"MacCamera.start_capture() - ERROR: duration rejected"});
  EXPECT_EQ(device->lock_balance(), 0);
  EXPECT_FALSE(camera.is_capturing());

  // A refused lock skips the re-application and the start goes on.
  device->properties.lockRefusal = NSError{-11852, "busy"};
  EXPECT_TRUE(camera.start_capture());
  EXPECT_TRUE(camera.is_capturing());
}

TEST_F(CaptureTest, StopOfSessionThePlatformEndedDoesNotStopItAgain) {
  start();
  device->end_stream();
  EXPECT_FALSE(camera.is_capturing());
  // A second owner, so that the call counters can still be read once the camera has dropped the
  // session.
  auto ended = camera._session;
  camera.stop_capture();
  EXPECT_FALSE(camera._session);
  EXPECT_EQ(ended->stop_running_calls(), 0);
  EXPECT_EQ(ended->start_running_calls(), 1);
  // Released, the session lets go of the device: nothing can reach the old delegate.
  EXPECT_TRUE(device->streaming());
  // Drops the last reference; destroying the session is what ends the streaming here, since
  // nothing stopped it.
  ended.reset();
  EXPECT_FALSE(device->streaming());
  // A new start builds a new session.
  start();
  EXPECT_TRUE(camera.is_capturing());
}

// One picture size with its row padding, and the size the stored frame must have.
struct ConvertCase {
  const char* name;
  int width, height;
  std::size_t padding;
  int out_width, out_height;
};
// GoogleTest finds this overload by argument type and prints the case name in failure messages
// instead of raw bytes.
void PrintTo(const ConvertCase& c, std::ostream* os) { *os << c.name; }


class Conversion : public CaptureTest, public ::testing::WithParamInterface<ConvertCase> {};

TEST_P(Conversion, StoresContiguousBgrWithoutPaddingReducingOnlyFullHd) {
  const auto& c = GetParam();
  start();
  const cv::Mat source = pattern(c.width, c.height, 1);
  auto buffer = make_sample_buffer(source, c.padding);
  ASSERT_TRUE(device->deliver(buffer));
  const auto frame = camera.get_frame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->type(), CV_8UC3);
  EXPECT_TRUE(frame->isContinuous());
  EXPECT_EQ(camera.get_latest_frame_dimensions(), std::make_pair(c.out_width, c.out_height));
  cv::Mat expected = source;
  // The same reduction with the same interpolation as the delegate is expected to use; another
  // filter would give other bytes and break the exact comparison below.
  if (c.out_width != c.width) cv::resize(source, expected, cv::Size(c.out_width, c.out_height), 0, 0, cv::INTER_AREA);
  // NORM_INF is the largest absolute difference, so 0.0 means that every byte agrees.
  EXPECT_EQ(cv::norm(*frame, expected, cv::NORM_INF), 0.0);
  // The pixel buffer was locked for the copy and given back.
  EXPECT_EQ(buffer->image_buffer->lock_count(), 1);
  EXPECT_EQ(buffer->image_buffer->unlock_count(), 1);
}

// Only exactly 1920x1080 is reduced: 1920x1088 has the same width and stays as it is. The 641x3
// case has an odd width and padded rows, so a copy that took the rows as tightly packed would
// shift the second and third row.
INSTANTIATE_TEST_SUITE_P(Cases, Conversion,
                         ::testing::Values(ConvertCase{"hd", 1280, 720, 0, 1280, 720},
                                           ConvertCase{"full_hd_reduced", 1920, 1080, 0, 1280, 720},
                                           ConvertCase{"full_hd_padded_reduced", 1920, 1080, 64, 1280, 720},
                                           ConvertCase{"tall_full_hd_kept", 1920, 1088, 0, 1920, 1088},
                                           ConvertCase{"padded_rows", 641, 3, 12, 641, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// An expected nullopt means no metadata at all, which differs from an empty map.
struct MetadataCase {
  const char* name;
  std::vector<std::pair<std::string, PropertyValue>> attachments;
  std::optional<FrameMetadata> expected;
};
void PrintTo(const MetadataCase& c, std::ostream* os) { *os << c.name; }


class Metadata : public CaptureTest, public ::testing::WithParamInterface<MetadataCase> {};

TEST_P(Metadata, ChosenFromTheAttachments) {
  const auto& c = GetParam();
  start();
  // A frame with metadata first, so that replacing it by none shows.
  device->deliver(make_sample_buffer(pattern(8, 8, 0), 0, {{"MetadataDictionary", PropertyDictionary{{"old", 1}}}}));
  ASSERT_TRUE(device->deliver(make_sample_buffer(pattern(8, 8, 1), 0, c.attachments)));
  EXPECT_EQ(camera.get_metadata(), c.expected);
  ASSERT_TRUE(camera.get_frame());
  // The new picture is stored even when its metadata is missing or malformed.
  EXPECT_EQ(camera.get_frame()->at<cv::Vec3b>(0, 0)[0], 1);
}

// Holds both booleans because this dictionary turns them into 1 and 0. Both dictionaries must be
// defined above the instantiation, which copies them while the file's globals are being
// initialised.
const PropertyDictionary kCustom = {{"AGC", 7}, {"Flag", true}, {"Off", false}, {"Ratio", 0.5}, {"Name", "x"}};
// The integer key 7 has to come out as the text "7", while the boolean stays a boolean.
const PropertyDictionary kPlain = {{"LuxLevel", 120}, {"Lit", true}, {7, "seven"}};

// The custom dictionary is chosen by being present, whatever the order of the attachments. An
// empty one still hides the plain dictionary, and a malformed one gives none instead of falling
// back.
INSTANTIATE_TEST_SUITE_P(
    Cases, Metadata,
    ::testing::Values(
        MetadataCase{"custom_wins_and_booleans_become_integers",
                     {{"MetadataDictionary", kPlain}, {"CustomCameraMetadata", kCustom}},
                     FrameMetadata{{"AGC", 7LL}, {"Flag", 1LL}, {"Off", 0LL}, {"Ratio", 0.5}, {"Name", "x"}}},
        MetadataCase{"plain_dictionary_kept_unchanged",
                     {{"MetadataDictionary", kPlain}},
                     FrameMetadata{{"LuxLevel", 120LL}, {"Lit", true}, {"7", "seven"}}},
        MetadataCase{"empty_custom_gives_empty_map",
                     {{"CustomCameraMetadata", PropertyDictionary{}}, {"MetadataDictionary", kPlain}}, FrameMetadata{}},
        MetadataCase{"neither_gives_none", {}, std::nullopt},
        MetadataCase{"custom_not_a_dictionary_gives_none",
                     {{"CustomCameraMetadata", "broken"}, {"MetadataDictionary", kPlain}}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CaptureTest, UnusableBuffersLeaveTheSlotAlone) {
  start();
  device->deliver(make_sample_buffer(pattern(16, 8, 5), 0, {{"MetadataDictionary", PropertyDictionary{{"k", 1}}}}));
  const auto sequence = camera.frame_sequence();

  auto no_image = std::make_shared<CMSampleBuffer>();
  // Metadata without a picture must not replace the stored metadata, or the slot would pair it
  // with the wrong frame.
  no_image->attachments = {{"MetadataDictionary", PropertyDictionary{{"other", 2}}}};
  auto null_base = make_sample_buffer(pattern(16, 8, 6));
  null_base->image_buffer->simulate_null_base_address();
  auto short_rows = make_sample_buffer(pattern(16, 8, 7));
  // Sixteen BGRA pixels need 64 bytes a row, and these rows have 40.
  short_rows->image_buffer = std::make_shared<CVPixelBuffer>(16, 8, 40, kCVPixelFormatType_32BGRA);

  for (const auto& bad : {no_image, null_base, short_rows}) {
    // True says that the buffer was delivered, not that it was stored.
    ASSERT_TRUE(device->deliver(bad));
    EXPECT_EQ(camera.frame_sequence(), sequence);
    EXPECT_EQ(camera.get_frame()->at<cv::Vec3b>(0, 0)[0], 5);
    EXPECT_EQ(camera.get_metadata(), (FrameMetadata{{"k", 1LL}}));
  }
  EXPECT_EQ(null_base->image_buffer->unlock_count(), null_base->image_buffer->lock_count());
  EXPECT_EQ(short_rows->image_buffer->unlock_count(), 1);
}

TEST_F(CaptureTest, CopiesAreIndependentAndTheSlotOutlivesStopAndRestart) {
  start();
  device->deliver(make_sample_buffer(pattern(32, 16, 9)));
  // Copying a cv::Mat shares its pixels, so the independence checked here has to come from
  // get_frame() handing out separate data each time.
  auto a = *camera.get_frame();
  auto b = *camera.get_frame();
  EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0.0);
  a.setTo(cv::Scalar::all(0));
  EXPECT_EQ(b.at<cv::Vec3b>(0, 0)[0], 9);
  EXPECT_EQ(camera.get_frame()->at<cv::Vec3b>(0, 0)[0], 9);

  const auto fresh = camera.get_new_frame();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->sequence, 1u);
  // The argument is the last sequence number the reader has seen; only a higher one counts as new.
  EXPECT_FALSE(camera.get_new_frame(fresh->sequence));

  camera.stop_capture();
  EXPECT_EQ(camera.get_frame()->at<cv::Vec3b>(0, 0)[0], 9);
  start();
  // The old picture is still there, but it is not new to this capture.
  EXPECT_EQ(camera.get_frame()->at<cv::Vec3b>(0, 0)[0], 9);
  EXPECT_FALSE(camera.get_new_frame());
  // Sequence 1 is above 0, yet the frame is held back because it was stored before this start.
  EXPECT_FALSE(camera.get_new_frame(0));
  device->deliver(make_sample_buffer(pattern(32, 16, 10)));
  const auto next = camera.get_new_frame(fresh->sequence);
  ASSERT_TRUE(next);
  // The sequence goes on across the restart, so a reader may keep its last number.
  EXPECT_EQ(next->sequence, 2u);
  EXPECT_EQ(next->frame.at<cv::Vec3b>(0, 0)[0], 10);
}

TEST_F(CaptureTest, DelegateDiagnosticsOnlyWhileSwitchedOn) {
  start();
  const auto buffer = make_sample_buffer(pattern(1920, 1080, 3));
  const auto lines = debug_lines(true, [&] { device->deliver(buffer); });
  ASSERT_EQ(lines.size(), 7u);
  // 1920 pixels of 4 bytes make 7680 bytes per row.
  EXPECT_EQ(lines[0], "_VideoDelegate - Got frame: 1920x1080, bpr=7680");
  // The address changes from run to run, so only the start of the line is compared.
  EXPECT_EQ(lines[1].rfind("_VideoDelegate - Pointer: 0x", 0), 0u);
  EXPECT_EQ(lines[3], "_VideoDelegate - Converting BGRA to BGR...");
  EXPECT_EQ(lines[4], "_VideoDelegate - Downscaled to 1280x720");
  EXPECT_EQ(lines[5], "_VideoDelegate - Storing frame...");
  // Rows come first here, then columns and channels, unlike the width x height of the other lines.
  EXPECT_EQ(lines[6], "_VideoDelegate - Frame stored: (720, 1280, 3)");
  EXPECT_TRUE(debug_lines(false, [&] { device->deliver(buffer); }).empty());

  auto no_image = std::make_shared<CMSampleBuffer>();
  EXPECT_EQ(debug_lines(true, [&] { device->deliver(no_image); }),
            std::vector<std::string>{"_VideoDelegate - No pixel buffer"});
  auto broken = make_sample_buffer(pattern(4, 4, 3), 0, {{"MetadataDictionary", 5}});
  const auto broken_lines = debug_lines(true, [&] { device->deliver(broken); });
  ASSERT_FALSE(broken_lines.empty());
  EXPECT_EQ(broken_lines[0], "_VideoDelegate - Metadata extraction error: MetadataDictionary is not a dictionary");
}

// The flag stays true on the device from here on, so each later false comes from a property that
// is missing or fails to read.
TEST_F(CaptureTest, InUseFlag) {
  MacCamera unselected;
  EXPECT_FALSE(unselected.is_in_use_by_another_app());
  EXPECT_FALSE(camera.is_in_use_by_another_app());
  device->properties.inUseByAnotherApplication = true;
  EXPECT_TRUE(camera.is_in_use_by_another_app());
  device->properties.unavailable.insert("isInUseByAnotherApplication");
  EXPECT_FALSE(camera.is_in_use_by_another_app());
  device->properties.unavailable.clear();
  device->fail_on("isInUseByAnotherApplication", "gone");
  EXPECT_FALSE(camera.is_in_use_by_another_app());
}

TEST_F(CaptureTest, ReadersNeverSeeHalfFramesOrMismatchedMetadata) {
  start();
  std::atomic<bool> done{false};
  std::thread producer([&] {
    for (int i = 1; i <= 300; ++i) {
      // The whole picture has one value, repeated in its metadata, so a torn frame or a wrong
      // pairing shows. The modulus keeps the value within a byte: delivery 300 carries 49.
      cv::Mat f(120, 160, CV_8UC3, cv::Scalar::all(i % 251));
      device->deliver_nowait(make_sample_buffer(
          f, 16, {{"CustomCameraMetadata", PropertyDictionary{{"value", static_cast<long long>(i % 251)}}}}));
    }
    done = true;
  });
  std::uint64_t last = 0;
  int reads = 0;
  // The second condition covers a producer that finishes before the first read; the last frame is
  // still in the slot then.
  while (!done || reads == 0) {
    if (auto r = camera.get_new_frame(last)) {
      EXPECT_GT(r->sequence, last);
      last = r->sequence;
      double lo, hi;
      // minMaxLoc wants a single channel, so the three are laid side by side.
      cv::minMaxLoc(r->frame.reshape(1), &lo, &hi);
      EXPECT_EQ(lo, hi) << "a frame mixes two deliveries";
      ASSERT_TRUE(r->metadata);
      EXPECT_EQ(kestrovia::platform::macos::metadata_number(*r->metadata, "value"), lo);
      ++reads;
    }
    if (auto f = camera.get_frame()) {
      EXPECT_EQ(f->cols, 160);
    }
  }
  // Joined before the stop, so that no delivery is still being made while the session is taken
  // down.
  producer.join();
  EXPECT_GT(reads, 0);
  camera.stop_capture();
}

}  // namespace
}  // namespace camera_test
