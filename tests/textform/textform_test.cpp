/*
 * Checks the conversions between values and text against what Python prints: floats in shortest
 * and fixed form, scalars, tuples and quoted strings, and the reading of numbers back from text.
 * Most tests walk a table of inputs with their expected texts, and a failing row is reported
 * without stopping the rows after it. Writing and reading are tied together by a round trip, in
 * which the output of str goes through to_double and must give the same value.
 */
#include "textform/textform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

namespace {

struct FloatCase {
  double value;
  const char* text;
};

// Each expected text is what Python 3 prints for repr(value).
TEST(TextForm, FloatsPrintLikePython) {
  // The rows sit on both sides of the switch to exponent form: 0.0001 stays plain and 1e-05 does
  // not, 1e15 stays plain and 1e16 does not. An exponent has a sign and at least two digits. 0.1 +
  // 0.2 needs 17 digits to be told from 0.3, while 65.91796875 stops at its last needed digit.
  const FloatCase cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-6.0, "-6.0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {1e-05, "1e-05"},
      {1.5e-07, "1.5e-07"},
      {100000.0, "100000.0"},
      {123456789012345.6, "123456789012345.6"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {1.2345e20, "1.2345e+20"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {65.91796875, "65.91796875"},
      {-2.5, "-2.5"},
      {std::nan(""), "nan"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(textform::str(c.value), c.text) << "value " << c.value;
  }
}

struct FixedCase {
  double value;
  int decimals;
  const char* text;
};

// Python's "%.<n>f" % value, rounded from the exact binary value.
TEST(TextForm, FixedPointRoundsTheBinaryValue) {
  // 2.675 and 1.005 are stored slightly below their decimal spelling and round down, while 0.05 is
  // stored slightly above and rounds up. 0.125, 0.375, 2.5, 3.5 and 0.25 are exact in binary, so
  // they are true ties and go to the even digit: 0.12, 0.38, 2, 4, 0.2. A negative value that
  // rounds to zero keeps its sign.
  const FixedCase cases[] = {
      {2.675, 2, "2.67"},   {0.125, 2, "0.12"}, {0.375, 2, "0.38"}, {1.005, 2, "1.00"},
      {2.5, 0, "2"},        {3.5, 0, "4"},      {0.05, 1, "0.1"},   {0.25, 1, "0.2"},
      {-0.004, 2, "-0.00"}, {1e20, 2, "100000000000000000000.00"},   {72.0, 1, "72.0"},
      {std::nan(""), 2, "nan"}, {-std::numeric_limits<double>::infinity(), 2, "-inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(textform::fixed(c.value, c.decimals), c.text) << "value " << c.value;
  }
}

// An empty value means that the text must be refused.
struct ReadCase {
  const char* text;
  std::optional<double> value;
};

// The whole text must be a number; a point, never a comma, separates the decimals.
TEST(TextForm, ReadsDecimalTextsWhole) {
  // Spaces on either side, a leading plus and an empty text are refused. So is 1e400, which is
  // beyond the range of a double, although the word "inf" is accepted. Leading zeros do not change
  // the base: "0000000016" is 16.
  const ReadCase cases[] = {
      {"29.97", 29.97},
      {"-2.5", -2.5},
      {"1e-05", 1e-05},
      {"0000000016", 16.0},
      {"240.0000000001", 240.0000000001},
      {"5e-324", 5e-324},
      {"inf", std::numeric_limits<double>::infinity()},
      {"29,97", std::nullopt},
      {"29.97 ", std::nullopt},
      {" 29.97", std::nullopt},
      {"+1", std::nullopt},
      {"", std::nullopt},
      {"1e400", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(textform::to_double(c.text), c.value) << "text '" << c.text << "'";
  }
  // NaN equals nothing, itself included, so it cannot be a row of the table. The fallback 0 makes
  // a refused text fail here.
  EXPECT_TRUE(std::isnan(textform::to_double("nan").value_or(0)));
  // The text of every double reads back as that double.
  for (double value : {0.1 + 0.2, 1e16, 1.7976931348623157e+308, -0.0}) {
    // 1e16 is written as "1e+16", so the reader has to take a plus in the exponent even though it
    // refuses one in front of the number.
    EXPECT_EQ(textform::to_double(textform::str(value)), value);
  }
}

TEST(TextForm, ScalarsAndTuples) {
  EXPECT_EQ(textform::str(true), "True");
  EXPECT_EQ(textform::str(false), "False");
  EXPECT_EQ(textform::str(42), "42");
  EXPECT_EQ(textform::str(-7LL), "-7");
  EXPECT_EQ(textform::str(std::optional<double>{}), "None");
  EXPECT_EQ(textform::str(std::optional<double>{2.0}), "2.0");
  EXPECT_EQ(textform::str(std::optional<int>{3}), "3");
  // tuple joins texts that are already formatted, so each element goes through str first.
  EXPECT_EQ(textform::tuple({textform::str(1280), textform::str(720)}), "(1280, 720)");
  // A single element keeps a trailing comma, as in Python, where (1) would be just a number in
  // parentheses.
  EXPECT_EQ(textform::tuple({"1"}), "(1,)");
  EXPECT_EQ(textform::tuple({}), "()");
}

struct ReprCase {
  const char* text;
  const char* expected;
};

// Python's repr(str): quote choice, backslash escapes and unprintable characters.
TEST(TextForm, TextReprEscapesLikePython) {
  // Single quotes are the default; double quotes are used when the text has a single quote and no
  // double one, and with both the single quote is escaped. Printable characters beyond ASCII stay
  // as they are, but the no-break space and U+2028 are escaped by code point. The byte 0xff is not
  // valid UTF-8 and is shown as a byte.
  const ReprCase cases[] = {
      {"plain", "'plain'"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"both ' and \"", "'both \\' and \"'"},
      {"back\\slash", "'back\\\\slash'"},
      {"tab\tnew\nret\r", "'tab\\tnew\\nret\\r'"},
      {"bell\x07", "'bell\\x07'"},
      {"del\x7f", "'del\\x7f'"},
      {"caf\xc3\xa9", "'caf\xc3\xa9'"},
      {"em \xe2\x80\x94 dash", "'em \xe2\x80\x94 dash'"},
      {"nbsp\xc2\xa0", "'nbsp\\xa0'"},
      {"line\xe2\x80\xa8sep", "'line\\u2028sep'"},
      {"bad\xff", "'bad\\xff'"},
      {"", "''"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(textform::repr(c.text), c.expected) << "text " << c.text;
  }
}

}  // namespace
