/*
 * Checks the listing of AlignedDict, its map behaviour and how a derived class changes its text.
 * The listing cases are a table run through three text functions, so one expected string covers
 * debugDescription, to_string and the body of to_repr.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "alignkit/aligneddict.h"

namespace {

using alignkit::AlignedDict;
using alignkit::AlignedValue;

TEST(AlignedDict, Listings) {
  struct Case {
    const char* name;
    AlignedDict dict;
    std::string listing;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Keys are padded to the longest one, counted in characters: "äöü" is 6 bytes in UTF-8 but gets
  // two blanks to match the 5 of "abcde". The float cases straddle the switches to exponent form,
  // at 0.0001 against 1e-05 and 1e15 against 1e16.
  const std::vector<Case> cases = {
      {"empty", {}, "<empty AlignedDict>"},
      {"single", {{"a", 1LL}}, "a : 1"},
      {"insertion_order", {{"iso", 100.0}, {"exposure", 0.5}}, "iso      : 100.0\nexposure : 0.5"},
      {"non_ascii_key_pads_by_characters", {{"äöü", 1LL}, {"abcde", 2LL}}, "äöü   : 1\nabcde : 2"},
      {"integer_key", {{7LL, "seven"}, {"ab", true}}, "7  : seven\nab : True"},
      {"kinds",
       {{"none", std::monostate{}}, {"f", false}, {"neg", -3LL}, {"text", std::string("two\nlines")}},
       "none : None\nf    : False\nneg  : -3\ntext : two\nlines"},
      {"floats",
       {{"a", 15.0}, {"b", 0.0001}, {"c", 1.0 / 30}, {"d", 1e15}, {"e", 1e-05}, {"f", 1.5e-05}, {"g", 1e16},
        {"h", 1.2345678901234568e+17}, {"i", inf}, {"j", -inf}, {"k", std::nan("")}, {"l", -0.0}},
       "a : 15.0\nb : 0.0001\nc : 0.03333333333333333\nd : 1000000000000000.0\ne : 1e-05\nf : 1.5e-05\n"
       "g : 1e+16\nh : 1.2345678901234568e+17\ni : inf\nj : -inf\nk : nan\nl : -0.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.dict.debugDescription(), c.listing) << c.name;
    EXPECT_EQ(c.dict.to_string(), c.listing) << c.name;
    EXPECT_EQ(c.dict.to_repr(), "AlignedDict(\n" + c.listing + "\n)") << c.name;
  }
}

TEST(AlignedDict, BehavesAsAnOrderedMap) {
  AlignedDict d{{"b", 1LL}, {"a", 2LL}};
  d.set("b", 3LL);  // replaced in place
  d.set("c", "x");
  EXPECT_EQ(d.size(), 3u);
  EXPECT_EQ(d.at("b"), AlignedValue(3LL));
  EXPECT_EQ(d.at("c"), AlignedValue(std::string("x")));
  EXPECT_THROW(d.at("zz"), std::out_of_range);
  EXPECT_TRUE(d.erase("a"));
  // A second erase of the same key reports false instead of throwing, unlike at() with a missing
  // key.
  EXPECT_FALSE(d.erase("a"));
  // "b" still comes first although its value was replaced after "a" was added.
  EXPECT_EQ(d.debugDescription(), "b : 3\nc : x");
  EXPECT_EQ(d, (AlignedDict{{"b", 3LL}, {"c", "x"}}));
}

// Overriding debugDescription alone must reach both other forms, while to_repr keeps the name
// AlignedDict even for the derived type.
TEST(AlignedDict, DerivedListingChangesBothTextForms) {
  struct Custom : AlignedDict {
    std::string debugDescription() const override { return "custom"; }
  };
  Custom c;
  EXPECT_EQ(c.to_string(), "custom");
  EXPECT_EQ(c.to_repr(), "AlignedDict(\ncustom\n)");
}

}  // namespace
