/*
 * Fixes the layout and the default values of the measurement and display records. The names are
 * reached by visiting the fields, by the static name list and, for measurements, by the fields()
 * list, and these must agree in content and order. Values are compared by their text and, where it
 * matters, by their kind, because an absent count, a NaN and a zero mean different things.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "kestrovia/records/display_dict.h"
#include "kestrovia/records/phys_data_dict.h"

namespace kestrovia {
namespace {

// The session file's column order, written out independently of the record's own list.
const std::vector<std::string> kColumns = {
    "time", "fps", "pulse_wave", "hr", "pulse_amplitude", "pulse_slope", "lf_hrv",
    "vasomotor_mag", "rsa_mag", "rsa_freq", "rsa_base", "rsa_std", "ibi", "color_red",
    "color_green", "bad_face", "bad_ibi", "bad_rsa", "face_confidence", "face_count",
    "skin_red", "skin_mask_px", "pulse_quality", "pulse_quality_state", "pulse_quality_cause",
    "rsa_quality", "rsa_quality_state", "rsa_quality_cause", "rsa_conf_p10", "rsa_step_count",
    "rsa_contam_frac"};

// Collects the names in visiting order. The visitor is generic because the fields have different
// types.
std::vector<std::string> visited_names(const phys_data_dict& r) {
  std::vector<std::string> names;
  for_each_field(r, [&](std::string_view name, const auto&) { names.emplace_back(name); });
  return names;
}

std::string text_of(const phys_data_dict& r, std::string_view name) {
  for (const auto& f : fields(r)) {
    if (f.name == name) return python_str(f.value);
  }
  // A missing name is recorded as a failure without leaving the test, because the fatal ASSERT
  // forms cannot be used in a function that returns a value.
  ADD_FAILURE() << "no field " << name;
  return {};
}

TEST(PhysDataDict, HasThe31FieldsInColumnOrder) {
  const phys_data_dict r;
  EXPECT_EQ(visited_names(r), kColumns);
  std::vector<std::string> listed(phys_data_dict::field_names.begin(), phys_data_dict::field_names.end());
  EXPECT_EQ(listed, kColumns);
  std::vector<std::string> enumerated;
  for (const auto& f : fields(r)) enumerated.emplace_back(f.name);
  EXPECT_EQ(enumerated, kColumns);
  // The comparisons above would still hold if a name stood twice in every list, so the set size
  // shows that all 31 are distinct.
  EXPECT_EQ(std::set<std::string>(kColumns.begin(), kColumns.end()).size(), 31u);
}

TEST(PhysDataDict, DefaultsAndCreation) {
  const auto r = phys_data_dict::create(1.5, 15.0);
  const std::set<std::string> flags = {"bad_face", "bad_ibi", "bad_rsa"};
  const std::set<std::string> states = {"pulse_quality_state", "rsa_quality_state"};
  const std::set<std::string> causes = {"pulse_quality_cause", "rsa_quality_cause"};
  for (const auto& name : kColumns) {
    // Every column is taken to be nan unless a rule below replaces it: hr stays nan, bad_ibi
    // becomes False and rsa_quality_state becomes warmup.
    std::string expected = "nan";
    if (name == "time") expected = "1.5";
    if (name == "fps") expected = "15.0";
    if (flags.count(name)) expected = "False";
    if (states.count(name)) expected = "warmup";
    if (causes.count(name)) expected = "";
    EXPECT_EQ(text_of(r, name), expected) << name;
  }
  // A default record has NaN even in time and fps until the analysis pass sets them.
  EXPECT_TRUE(std::isnan(phys_data_dict{}.time));
}

// Two values can print alike and still differ in kind, so each case checks both. A Whole that was
// never set, such as color_green, is listed as the real NaN with kind 3, while a set one has kind
// 2 and none has kind 0.
TEST(PhysDataDict, KeepsNoneNanIntegerAndRealApart) {
  phys_data_dict r;
  r.color_red = 255;
  r.face_count = 0;
  r.skin_mask_px = Whole::none();
  r.hr = 65.0;
  r.ibi = 910.2222222222222;
  r.bad_ibi = true;
  r.pulse_quality_cause = "noise";

  struct Case {
    const char* name;
    const char* text;
    // The cases below show the order: 0 none, 1 flag, 2 whole number, 3 real, 4 text. Reordering
    // the alternatives of FieldValue would break these numbers.
    std::size_t kind;  // index into FieldValue
  };
  const Case cases[] = {
      {"color_red", "255", 2},       {"face_count", "0", 2},          {"skin_mask_px", "None", 0},
      {"color_green", "nan", 3},     {"rsa_step_count", "nan", 3},    {"hr", "65.0", 3},
      {"ibi", "910.2222222222222", 3}, {"bad_ibi", "True", 1},        {"pulse_quality_cause", "noise", 4},
  };
  const auto all = fields(r);
  for (const auto& c : cases) {
    const auto it = std::find_if(all.begin(), all.end(), [&](const Field& f) { return f.name == c.name; });
    // Fatal, because the lines below dereference the iterator.
    ASSERT_NE(it, all.end()) << c.name;
    EXPECT_EQ(it->value.index(), c.kind) << c.name;
    EXPECT_EQ(python_str(it->value), c.text) << c.name;
  }
}

TEST(Whole, StatesAndAccess) {
  // Checked when the test is compiled, so an added constructor that lets either type in stops the
  // build.
  static_assert(!std::is_constructible_v<Whole, double>, "a real is not silently truncated");
  static_assert(!std::is_constructible_v<Whole, bool>, "a flag is not a count");
  const Whole nan_value;
  const Whole none_value = Whole::none();
  const Whole three = 3;
  EXPECT_TRUE(nan_value.is_nan());
  EXPECT_TRUE(none_value.is_none());
  EXPECT_TRUE(three.has_value());
  EXPECT_NE(nan_value, none_value);
  EXPECT_EQ(three, Whole(3LL));
  EXPECT_EQ(three.value(), 3);
  EXPECT_EQ(none_value.value_or(0), 0);
  // Both empty states turn into NaN as a real, so the difference between none and NaN is lost
  // after to_double().
  EXPECT_TRUE(std::isnan(nan_value.to_double()));
  EXPECT_TRUE(std::isnan(none_value.to_double()));
  EXPECT_EQ(Whole(-7).to_double(), -7.0);
  // Reading a number from an empty state throws, so callers have to test has_value() first or use
  // value_or(). The cast only discards the unused result.
  EXPECT_THROW((void)nan_value.value(), std::logic_error);
  EXPECT_THROW((void)none_value.value(), std::logic_error);
}

TEST(DisplayDict, StartsBlankWithMeterDefaults) {
  const display_dict d;
  const cv::Mat* images[] = {&d.camera, &d.face, &d.mask, &d.kestrovia_output};
  for (const cv::Mat* img : images) {
    EXPECT_EQ(img->rows, 300);
    EXPECT_EQ(img->cols, 300);
    EXPECT_EQ(img->type(), CV_8UC3);
    // countNonZero takes one channel only, so the image is viewed as 300 rows of 900 single values
    // without copying.
    EXPECT_EQ(cv::countNonZero(img->reshape(1)), 0);
    // Equal data pointers mean that writing pixels in place through one image changes all four.
    // Giving an image a new matrix separates it from the rest.
    EXPECT_EQ(img->data, d.camera.data) << "the four start as one shared image";
  }
  EXPECT_EQ(d.scale, 0);
  EXPECT_EQ(d.marker_color, (BgrColor{0, 0, 0}));
  EXPECT_FALSE(d.bad_data);
  EXPECT_EQ(d.rsa_fill + d.rsa_size + d.baseline_fill + d.baseline_size, 0);
  EXPECT_FALSE(d.pulse_quality_state.has_value());
  EXPECT_FALSE(d.pulse_quality_cause.has_value());

  std::vector<std::string_view> names;
  for_each_field(d, [&](std::string_view name, const auto&) { names.push_back(name); });
  // With both ends given, std::equal also fails when one list is longer than the other.
  EXPECT_TRUE(std::equal(names.begin(), names.end(), display_dict::field_names.begin(),
                         display_dict::field_names.end()));
}

}  // namespace
}  // namespace kestrovia
