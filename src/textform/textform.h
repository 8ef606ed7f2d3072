// Python-compatible text forms of values, for console lines and CSV cells.
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace textform {

// Shortest text that reads back to the same double, as Python's repr(float):
// "1.0", "0.1", "1e-05", "1e+16", "nan", "inf", "-inf", "-0.0".
std::string str(double value);

// Integers as plain digits.
std::string str(long long value);
std::string str(unsigned long long value);
template <std::integral T>
  requires(!std::same_as<T, bool>)
std::string str(T value) {
  if constexpr (std::is_signed_v<T>) {
    return str(static_cast<long long>(value));
  } else {
    return str(static_cast<unsigned long long>(value));
  }
}

// "True" / "False".
std::string str(bool value);

// A text as it stands (Python's str of a text).
inline std::string str(std::string_view value) { return std::string(value); }
inline std::string str(const char* value) { return std::string(value); }

// "None" for an absent value, otherwise the value's own form.
inline std::string none() { return "None"; }
template <typename T>
std::string str(const std::optional<T>& value) {
  return value ? str(*value) : none();
}

// A text in quotes with Python's escapes (Python's repr of a str). The input is UTF-8;
// a byte that is not part of a valid UTF-8 sequence is shown as "\xNN".
std::string repr(std::string_view text);

// "(a, b)" from the parts' text forms; a single part gives "(a,)".
std::string tuple(const std::vector<std::string>& parts);

// Fixed-point with the given number of decimals, correctly rounded from the binary value
// (Python's "%.2f" % value): 2.675 -> "2.67", 0.125 -> "0.12", nan -> "nan".
std::string fixed(double value, int decimals);

// The double a decimal text stands for, read alike in every locale: an optional '-', digits
// with an optional point and exponent ("29.97", "1e-05", ".5"), "inf" or "nan", filling the
// whole text. None for any other text and for values beyond a double's range.
std::optional<double> to_double(std::string_view text);

}  // namespace textform
