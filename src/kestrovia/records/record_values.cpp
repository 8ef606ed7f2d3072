/*
 * Carries the three states of a Whole into FieldValue and from there into Python's text. Unset
 * becomes a NaN real and prints "nan", none becomes monostate and prints "None", and an integer
 * stays an integer, so 1 prints "1" and not "1.0".
 */
#include "kestrovia/records/record_values.h"

#include <cmath>
#include <stdexcept>

#include "textform/textform.h"

namespace kestrovia {

Whole Whole::none() {
  Whole w;
  w.state_ = std::monostate{};
  return w;
}

long long Whole::value() const {
  if (!has_value()) {
    throw std::logic_error(is_nan() ? "whole-number field holds nan" : "whole-number field holds None");
  }
  return std::get<long long>(state_);
}

// Folds none and unset into the same NaN, so the two can't be told apart afterwards.
double Whole::to_double() const { return has_value() ? static_cast<double>(value()) : std::nan(""); }

FieldValue to_field_value(double value) { return value; }

FieldValue to_field_value(const Whole& value) {
  if (value.has_value()) return value.value();
  if (value.is_none()) return std::monostate{};
  // Neither integer nor none leaves only the unset state.
  return std::nan("");
}

FieldValue to_field_value(bool value) { return value; }

FieldValue to_field_value(const std::string& value) { return value; }

std::string python_str(const FieldValue& value) {
  struct Visitor {
    std::string operator()(std::monostate) const { return textform::none(); }
    std::string operator()(bool v) const { return textform::str(v); }
    std::string operator()(long long v) const { return textform::str(v); }
    std::string operator()(double v) const { return textform::str(v); }
    // Text passes through without quotes, as str() does and repr() does not.
    std::string operator()(const std::string& v) const { return v; }
  };
  return std::visit(Visitor{}, value);
}

}  // namespace kestrovia
