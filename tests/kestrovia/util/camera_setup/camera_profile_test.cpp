// Camera profiles, blocked input cameras and the Windows camera listing.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kestrovia/util/camera_setup/camera_listing.h"
#include "kestrovia/util/camera_setup/camera_profile.h"
#include "standin/avfoundation/device_discovery.h"
#include "standin/avfoundation/fake_capture_device.h"
#include "standin/camera_list/camera_list.h"

namespace {

using kestrovia::CameraProfile;
using kestrovia::CameraSource;
using standin::camera_list::CameraInfo;

// Sets exactly one platform flag, so the code under test takes either the macOS or the Windows
// branch. A test that needs an unsupported platform has to clear the remaining flag itself.
Constants persona(bool mac) {
  Constants c;
  c.IS_MACOS = mac;
  c.IS_WINDOWS = !mac;
  return c;
}

TEST(NormalizeCameraName, TrimAndFullCaseFolding) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, ""},
      {"  OBS Virtual Camera \t", "obs virtual camera"},
      {"Logitech BRIO", "logitech brio"},
      {"Stra\u00dfenkamera", "strassenkamera"},         // sharp s folds to ss
      {"\u00c9CRAN \u0130", "\u00e9cran i\u0307"},        // dotted capital I folds to i + combining dot
      {"\u2003\u041a\u0430\u043c\u0435\u0440\u0430\u00a0", "\u043a\u0430\u043c\u0435\u0440\u0430"},  // Unicode blanks
      {"\u1e9e", "ss"},                                  // capital sharp s
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(kestrovia::normalize_camera_name(name), expected);
}

// Runs the matcher directly on names that are already lower case, with the real Windows table, so
// changing a row there can break these expectations. The fallback carries a gain cap of 50 but no
// red range, hence nullopt for face_red_low.
TEST(MatchProfile, FirstFragmentWinsElseDefault) {
  const Constants c = persona(false);
  struct Case {
    std::string name;
    std::string matched;
    std::optional<double> red_low;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"hd pro webcam c920", "c920", 140.0,
       "resolve_camera_profile() - camera 'hd pro webcam c920' -> profile 'c920' (gain_cap=50)\n"},
      {"logitech brio 101", "brio 101", 70.0,
       "resolve_camera_profile() - camera 'logitech brio 101' -> profile 'brio 101' (gain_cap=50)\n"},
      {"brio 101 c920", "c920", 140.0, "-> profile 'c920'"},  // table order, not name order
      {"", "DEFAULT", std::nullopt, "resolve_camera_profile() - camera '' unrecognized -> DEFAULT profile\n"},
      {"default cam", "DEFAULT", std::nullopt, "unrecognized -> DEFAULT profile"},  // the key DEFAULT is no fragment
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::ostringstream out;
    const CameraProfile p = kestrovia::_match_profile(k.name, c.WINDOWS_CAMERA_PROFILES, "gain_cap", out);
    EXPECT_EQ(p._matched, k.matched);
    EXPECT_EQ(p.gain_cap, 50);
    EXPECT_EQ(p.face_red_low, k.red_low);
    // Looks for a substring because some cases give just the tail of the log line; the streamed
    // text shows the whole output on failure.
    EXPECT_NE(out.str().find(k.line), std::string::npos) << out.str();
  }
  // Upper-case table keys are folded before the test; a later row never changes an earlier match.
  CameraProfileMap table = {{"BRIO", {40, 1.0, 2.0}}, {"brio 101", {10, 3.0, 4.0}}, {"DEFAULT", {50, {}, {}}}};
  std::ostringstream out;
  // "BRIO" stands before "brio 101" and also occurs in the name, so the cap is 40 and not 10,
  // although the later key is more specific. The result keeps the key as spelled in the table, in
  // upper case.
  EXPECT_EQ(kestrovia::_match_profile("logitech brio 101", table, "gain_cap", out),
            (CameraProfile{40, 1.0, 2.0, "BRIO"}));
}

// Replaces device discovery and the camera list with the vectors below. The providers capture this
// and read the fields at call time, so a test can add devices or switch on failure after
// construction. They are declared last and thus destroyed first, so their callbacks are gone
// before the fields they read.
class MacProfileTest : public ::testing::Test {
 protected:
  // Passing nullopt as the index makes a device that discovery finds but the camera list lacks,
  // which lets a test tell the two sources apart.
  void add(const std::string& name, const std::string& uid, std::optional<int> listed_index) {
    devices_.push_back(std::make_shared<standin::FakeCaptureDevice>(name, uid));
    if (listed_index) listed_.push_back({*listed_index, name, uid});
  }
  std::optional<CameraProfile> resolve(const CameraSource& source) {
    // Empties the log first, so a check after the call sees that call's lines alone and cannot
    // pass on text left from an earlier one.
    out_.str("");
    return kestrovia::resolve_camera_profile(source, constants_, out_);
  }
  std::vector<std::shared_ptr<standin::FakeCaptureDevice>> devices_;
  std::vector<CameraInfo> listed_;
  bool listing_fails_ = false;
  Constants constants_ = persona(true);
  std::ostringstream out_;

 private:
  standin::ScopedDeviceProvider devices_provider_{[this] {
    if (listing_fails_) throw std::runtime_error("device listing failed");
    return std::vector<standin::AVCaptureDeviceRef>(devices_.begin(), devices_.end());
  }};
  standin::camera_list::ScopedCameraListProvider list_provider_{[this](int) { return listed_; }};
};

// A source may be a unique id or a number. Number 1 finds the BRIO by its position among the
// discovered devices, since no listed camera has index 1. The built-in camera, an unknown id, an
// unknown number and an empty source all give no profile, while an external camera without a
// matching fragment gets DEFAULT.
TEST_F(MacProfileTest, ExternalWebcamsOnly) {
  add("FaceTime HD Camera", "builtin-uid", 0);
  add("Logitech BRIO", "0x1400046d085e", std::nullopt);  // second in the list, no capture index 1
  add("HD Pro Webcam C920", "0x2200046d082d", 2);
  struct Case {
    CameraSource source;
    std::optional<std::string> matched;
    std::string line;
  };
  const std::vector<Case> cases = {
      {std::string("builtin-uid"), std::nullopt,
       "resolve_camera_profile() - Mac camera 'facetime hd camera' not external -> no profile\n"},
      {1LL, "brio", "camera 'logitech brio' -> profile 'brio' (gain_cap=50)"},
      {std::string("0x2200046d082d"), "DEFAULT", "camera 'hd pro webcam c920' unrecognized -> DEFAULT profile"},
      {2LL, "DEFAULT", "'hd pro webcam c920'"},
      {std::string("no-such-uid"), std::nullopt, "Mac camera '' not external -> no profile"},
      {7LL, std::nullopt, "Mac camera '' not external"},
      {CameraSource{}, std::nullopt, "Mac camera '' not external"},
  };
  for (const Case& c : cases) {
    const std::optional<CameraProfile> p = resolve(c.source);
    // Maps the result to an optional name so that "no profile" and a profile named DEFAULT stay
    // distinct outcomes.
    EXPECT_EQ(p ? std::optional<std::string>(p->_matched) : std::nullopt, c.matched) << out_.str();
    EXPECT_NE(out_.str().find(c.line), std::string::npos) << out_.str();
  }
  EXPECT_EQ(resolve(1LL), (CameraProfile{50, 70.0, 150.0, "brio"}));
}

// A discovery error does not escape: it is logged, the name is then treated as empty, and the
// result is no profile. The log quotes a text id, as in 'abc', but prints a number bare, as in 3.
TEST_F(MacProfileTest, ListingFailureAndMissingTable) {
  listing_fails_ = true;
  EXPECT_EQ(resolve(std::string("abc")), std::nullopt);
  EXPECT_EQ(out_.str(),
            "resolve_camera_profile() - could not read Mac camera name for 'abc': device listing failed\n"
            "resolve_camera_profile() - Mac camera '' not external -> no profile\n");
  EXPECT_EQ(resolve(3LL), std::nullopt);
  EXPECT_NE(out_.str().find("could not read Mac camera name for 3: "), std::string::npos);
  listing_fails_ = false;
  // With an empty table the result is nullopt and nothing is logged, even though the BRIO added
  // next would match the usual table.
  constants_.MACOS_CAMERA_PROFILES.clear();
  add("Logitech BRIO", "brio", 0);
  EXPECT_EQ(resolve(0LL), std::nullopt);
  EXPECT_EQ(out_.str(), "");
}

// Serves names_ as the camera list, with the position in the vector as the camera index. As the
// provider reads the fields on demand, tests may refill names_ or set fails_ between calls.
class WindowsListTest : public ::testing::Test {
 protected:
  std::vector<std::string> names_;
  bool fails_ = false;
  Constants constants_ = persona(false);

 private:
  standin::camera_list::ScopedCameraListProvider provider_{[this](int) {
    if (fails_) throw std::runtime_error("enumeration failed");
    std::vector<CameraInfo> cams;
    for (std::size_t i = 0; i < names_.size(); ++i) cams.push_back({static_cast<int>(i), names_[i], ""});
    return cams;
  }};
};

// The keys must remain the indices of the original list, because callers select a camera by them.
// Dropping entries 1 and 3 leaves keys 0 and 2; closing the gap would make key 1 point at the
// blocked camera.
TEST_F(WindowsListTest, ListingLeavesBlockedCamerasOutWithoutRenumbering) {
  names_ = {"Integrated Camera", "OBS Virtual Camera", "Logitech BRIO 101", "Kestrovia"};
  std::ostringstream out;
  const auto cams = kestrovia::get_available_cameras(3, constants_, out);
  EXPECT_EQ(cams, (std::map<int, std::string>{{0, "Integrated Camera"}, {2, "Logitech BRIO 101"}}));
  EXPECT_EQ(out.str(), "main.get_available_cameras() - Detected Windows\n");
  names_.clear();
  EXPECT_TRUE(kestrovia::get_available_cameras(10, constants_, out).empty());

  std::ostringstream quiet;
  // On macOS this function returns an empty map and prints nothing, although the provider is still
  // installed.
  EXPECT_TRUE(kestrovia::get_available_cameras(10, persona(true), quiet).empty());
  EXPECT_EQ(quiet.str(), "");
  Constants other = persona(false);
  // persona(false) already has the macOS flag off, so clearing this one leaves no supported
  // platform.
  other.IS_WINDOWS = false;
  try {
    kestrovia::get_available_cameras(10, other, quiet);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "util.get_available_cameras() - Error: Unsupported platform -> cannot list cameras");
  }
}

// On Windows a profile comes back even when no name is found. Index 1 is a blocked camera and
// index 9 is not in the list, and both end at DEFAULT, unlike macOS, where an unknown camera
// yields nullopt.
TEST_F(WindowsListTest, ProfileFromTheListing) {
  names_ = {"HD Pro Webcam C920", "OBS Virtual Camera", "Logitech BRIO 101"};
  struct Case {
    CameraSource index;
    std::string matched;
  };
  for (const Case& c : std::vector<Case>{{0LL, "c920"}, {2LL, "brio 101"}, {1LL, "DEFAULT"}, {9LL, "DEFAULT"}}) {
    std::ostringstream out;
    const auto p = kestrovia::resolve_camera_profile(c.index, constants_, out);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->_matched, c.matched) << out.str();
  }
  // The enumeration error is caught and logged, then the empty name goes through the normal
  // matching. The order of the three lines shows that the platform line is printed before the
  // cameras are listed.
  fails_ = true;
  std::ostringstream out;
  const auto p = kestrovia::resolve_camera_profile(4LL, constants_, out);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->_matched, "DEFAULT");
  EXPECT_EQ(out.str(),
            "main.get_available_cameras() - Detected Windows\n"
            "resolve_camera_profile() - could not read camera name for index 4: enumeration failed\n"
            "resolve_camera_profile() - camera '' unrecognized -> DEFAULT profile\n");
}

// Matching ignores case and outer blanks. The product's own name blocks a camera wherever it
// occurs, as in "my kEsTrOvIa cam", but a shortened "OBS Virtual" is not enough. Empty and absent
// names pass.
TEST(BlockedCameras, NamesAndFilters) {
  const Constants c = persona(true);
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {" OBS Virtual Camera ", true}, {"KESTROVIA", true},  {"my kEsTrOvIa cam", true},
      {"My Webcam", false},           {"", false},          {std::nullopt, false},
      {"OBS Virtual", false},
  };
  for (const auto& [name, blocked] : cases) EXPECT_EQ(kestrovia::is_blocked_input_camera(name, c), blocked);
  EXPECT_EQ(kestrovia::filter_blocked_camera_dict({{0, "FaceTime HD Camera"}, {1, "OBS Virtual Camera"}}, c),
            (std::map<int, std::string>{{0, "FaceTime HD Camera"}}));
  using kestrovia::platform::macos::DeviceInfo;
  // The unnamed device must survive the filter, and the kept entries retain their order and their
  // indices 1 and 2.
  const std::vector<DeviceInfo> devices = {{"Kestrovia", "k", 0}, {"", "unnamed", 1}, {"BRIO", "b", 2}};
  EXPECT_EQ(kestrovia::filter_blocked_device_dicts(devices, c), (std::vector<DeviceInfo>{devices[1], devices[2]}));
}

}  // namespace
