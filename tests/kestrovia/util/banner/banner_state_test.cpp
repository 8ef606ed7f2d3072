/*
 * Plays simulated timelines into a WarningBannerState and checks which text it gives after each
 * input. Small factories wrap the state's setters as actions, play applies them one by one, and
 * the expected key of each step is looked up in CAUSE_COPY and compared with message(). The
 * timeline tests pin when the text appears and goes away, the later ones which cause wins and how
 * long a lighting condition stays latched. Time enters through the first argument of update, so
 * nothing waits for a real clock.
 */
#include "kestrovia/util/banner/banner_state.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

using kestrovia::util::CAUSE_COPY;
using kestrovia::util::WarningBannerState;

namespace {

using Action = std::function<void(WarningBannerState&)>;

struct Step {
  Action action;
  // Key of CAUSE_COPY the banner shows after this step, or "" while it is hidden.
  std::string shows;
};

struct Flags {
  bool bad_face = false, bad_ibi = false, bad_rsa = false, multiple_faces = false;
};

// Captures by value, since the action runs after the parameters are gone. With the default flags,
// update(t, true) is trouble without a named cause.
Action update(double now, bool bad_data, Flags flags = {}) {
  return [=](WarningBannerState& s) {
    s.update(now, bad_data, flags.bad_face, flags.bad_ibi, flags.bad_rsa, flags.multiple_faces);
  };
}
Action quality(std::optional<std::string> state, std::optional<std::string> cause = std::nullopt) {
  return [=](WarningBannerState& s) { s.set_pulse_quality(state, cause); };
}
Action condition(std::string cond) {
  return [=](WarningBannerState& s) { s.set_capture_condition(cond); };
}
Action lag(bool on) {
  return [=](WarningBannerState& s) { s.set_video_lag(on); };
}

// Plays the steps in order, asking for the message after each one as the display loop does.
void play(const std::vector<Step>& steps, WarningBannerState state = WarningBannerState()) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    steps[i].action(state);
    const std::optional<std::string> message = state.message();
    // Hidden is reported as nullopt, not as an empty string, so the empty key needs its own check.
    if (steps[i].shows.empty()) {
      EXPECT_EQ(message, std::nullopt) << "step " << i;
    } else {
      // A misspelt key makes at() throw, so it fails the test instead of matching by accident.
      EXPECT_EQ(message, std::string(CAUSE_COPY.at(steps[i].shows))) << "step " << i;
    }
  }
}

// Trouble (bad IBI) every 0.1 s over [from, to] with the expected text at each step.
std::vector<Step> trouble_run(int from_tenths, int to_tenths, int shows_from_tenths) {
  // trouble_run(0, 20, 15) yields 21 steps from 0.0 to 2.0 s, hidden up to 1.4 s and "weak_signal"
  // from 1.5 s on.
  std::vector<Step> steps;
  // Counting whole tenths keeps each time a single division: 15 gives exactly 1.5, while repeated
  // adding of 0.1 could land just beside the delay's limit.
  for (int t = from_tenths; t <= to_tenths; ++t) {
    steps.push_back({update(t / 10.0, true, {.bad_ibi = true}), t >= shows_from_tenths ? "weak_signal" : ""});
  }
  return steps;
}

TEST(CauseCopy, TextsWithEmDashes) {
  const std::vector<std::pair<std::string_view, std::string_view>> expected = {
      {"face", "Can't find a face \xE2\x80\x94 please face the camera"},
      {"multiple_faces", "More than one face in view \xE2\x80\x94 one person only, please"},
      {"too_bright", "Too much light on the face \xE2\x80\x94 dim it or move it back"},
      {"dark_scene", "Room is too dark \xE2\x80\x94 add a light in front of you"},
      {"video_lag", "Video is lagging \xE2\x80\x94 try closing other apps"},
      {"weak_signal", "Pulse reading is unsteady \xE2\x80\x94 holding still will help"},
  };
  // Comparing whole vectors pins the order and number of the entries as well as their texts.
  EXPECT_EQ(std::vector(CAUSE_COPY.entries.begin(), CAUSE_COPY.entries.end()), expected);
  // "noise" does occur as a verdict cause below but has no text of its own, so the state must fall
  // back to "weak_signal" before any lookup.
  EXPECT_THROW(CAUSE_COPY.at("noise"), std::out_of_range);
}

TEST(BannerTimeline, ShowDelay) {
  // Short trouble runs ended by good data never show.
  play({{update(0.0, true), ""}, {update(0.5, true), ""}, {update(1.0, true), ""}, {update(1.4, true), ""},
        {update(1.5, false), ""}});
  // Uninterrupted trouble shows at the update at 1.5 s.
  play(trouble_run(0, 20, 15));
  // One good update restarts the delay: trouble again from 1.2 s shows at 2.7 s.
  std::vector<Step> restarted = trouble_run(0, 10, 99);
  // The 99 above lies beyond the last step, so the whole first run expects a hidden banner.
  // Without the reset by this update the text would already show at 1.5 s.
  restarted.push_back({update(1.1, false), ""});
  for (const Step& step : trouble_run(12, 30, 27)) restarted.push_back(step);
  play(restarted);
}

// The verdict by itself shows nothing; the next update does, even at time 0.0 with good data.
// After the change to "marginal" the hide delay has only begun, so the text stays.
TEST(BannerTimeline, InsufficientVerdictShowsAtOnce) {
  play({{quality("insufficient", "noise"), ""}, {update(0.0, false), "weak_signal"},
        {quality("marginal", "noise"), "weak_signal"}, {update(0.1, false), "weak_signal"}});
}

// The hide delay is 2.5 s, hence 2.0 + 2.5 = 4.5. In the second half the trouble at 3.0 s moves
// the start to 3.5 s, so 5.75 s still shows and 6.0 s does not. Quarter seconds are exact in
// binary, which keeps these limits sharp.
TEST(BannerTimeline, HideDelay) {
  std::vector<Step> steps = trouble_run(0, 15, 15);
  // Good from 2.0 s: still shown until the first update at or after 4.5 s ...
  steps.push_back({update(2.0, false), "weak_signal"});
  steps.push_back({update(4.25, false), "weak_signal"});
  steps.push_back({update(4.5, false), ""});
  play(steps);

  steps = trouble_run(0, 15, 15);
  // ... and a single update with trouble in between restarts the hide delay.
  steps.push_back({update(2.0, false), "weak_signal"});
  steps.push_back({update(3.0, true, {.bad_ibi = true}), "weak_signal"});
  steps.push_back({update(3.5, false), "weak_signal"});
  steps.push_back({update(5.75, false), "weak_signal"});
  steps.push_back({update(6.0, false), ""});
  play(steps);
}

TEST(BannerTimeline, ZeroDelays) {
  play({{update(0.0, true), "weak_signal"}, {update(0.1, false), ""}}, WarningBannerState(0.0, 0.0));
}

// Trouble from 5.0 to 6.5 s carries no flag. If "face" survived the hiding at 4.5 s, it would
// wrongly come back here.
TEST(BannerTimeline, LastCauseHeldDuringHideDelayThenForgotten) {
  play({
      {update(0.0, true, {.bad_face = true}), ""},
      {update(1.5, true, {.bad_face = true}), "face"},
      {update(2.0, false), "face"},  // face found again: the text is held
      {update(4.0, false), "face"},
      {update(4.5, false), ""},
      {update(5.0, true), ""},
      {update(6.5, true), "weak_signal"},  // a new visible period with no cause
  });
}

// Flags count only along with bad data: the last step sets two of them with bad_data false and the
// banner stays hidden.
TEST(BannerTimeline, LightingAndLagNeverShowByThemselves) {
  play({{condition("dark_scene"), ""}, {lag(true), ""}, {update(0.0, false), ""}, {update(10.0, false), ""},
        {quality("marginal"), ""}, {update(20.0, false, {.bad_face = true, .multiple_faces = true}), ""}});
}

// While the banner is shown, the first rule that applies picks the text.
TEST(BannerMessage, PriorityOfCauses) {
  struct Case {
    Flags flags;
    std::optional<std::string> quality_cause;
    std::string condition;
    bool video_lag;
    std::string shows;
  };
  // Neighbouring rows show the limits of each rule: multiple_faces needs bad_face beside it,
  // "saturated" beats a latched "dark_scene", and an empty or unlisted quality cause falls through
  // to the next rule.
  const Case cases[] = {
      {{.bad_face = true, .multiple_faces = true}, std::nullopt, "dark_scene", true, "multiple_faces"},
      {{.bad_face = true}, "saturated", "too_bright", true, "face"},
      {{.multiple_faces = true}, "face", "", false, "face"},
      {{.multiple_faces = true}, std::nullopt, "", false, "weak_signal"},
      {{}, "saturated", "dark_scene", true, "too_bright"},
      {{}, std::nullopt, "too_bright", true, "too_bright"},
      {{}, "noise", "dark_scene", true, "dark_scene"},
      {{.bad_rsa = true}, "noise", "", true, "video_lag"},
      {{.bad_rsa = true}, "", "", false, "weak_signal"},
      {{}, "unknown", "", false, "weak_signal"},
  };
  for (const Case& c : cases) {
    WarningBannerState state;
    if (!c.condition.empty()) state.set_capture_condition(c.condition);
    state.set_video_lag(c.video_lag);
    // "insufficient" bypasses the show delay, so the single update at 0.0 is enough to make the
    // text visible.
    state.set_pulse_quality("insufficient", c.quality_cause);
    state.update(0.0, true, c.flags.bad_face, c.flags.bad_ibi, c.flags.bad_rsa, c.flags.multiple_faces);
    EXPECT_EQ(state.message(), std::string(CAUSE_COPY.at(c.shows))) << "expected " << c.shows;
  }
}

TEST(BannerMessage, HiddenIsAlwaysNone) {
  WarningBannerState state;
  state.set_capture_condition("too_bright");
  state.set_video_lag(true);
  state.set_pulse_quality("marginal", "face");
  // Every flag is set, yet one update cannot complete the show delay and "marginal" does not skip
  // it.
  state.update(0.0, true, true, true, true, true);
  EXPECT_FALSE(state.visible());
  EXPECT_EQ(state.message(), std::nullopt);
}

TEST(BannerCondition, LatchReplaceAndClearOnGood) {
  WarningBannerState state;
  state.set_capture_condition("dark_scene");
  state.set_capture_condition("too_bright");
  // An unlisted condition and an empty one are both ignored: they neither replace the latched
  // value nor clear it.
  state.set_capture_condition("glare");
  state.set_capture_condition("");
  EXPECT_EQ(state.capture_condition, "too_bright");

  state.set_capture_condition("dark_scene");
  testing::internal::CaptureStdout();
  state.set_pulse_quality("good", std::nullopt);
  // The second "good" finds nothing latched, so the line is expected once.
  state.set_pulse_quality("good", std::nullopt);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[QualityBanner] Pulse quality is good; clearing latched lighting condition 'dark_scene' so later "
            "dips are not blamed on it\n");
  EXPECT_EQ(state.capture_condition, std::nullopt);

  // Other verdicts, none included, leave the latch alone.
  state.set_capture_condition("too_bright");
  testing::internal::CaptureStdout();
  // "GOOD" is among the other verdicts because the comparison is case-sensitive.
  for (const std::optional<std::string>& verdict :
       {std::optional<std::string>("marginal"), std::optional<std::string>(), std::optional<std::string>("GOOD")}) {
    state.set_pulse_quality(verdict, "noise");
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(state.capture_condition, "too_bright");
}

}  // namespace
