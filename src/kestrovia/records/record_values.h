// Value kinds shared by the per-frame records.
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <variant>

namespace kestrovia {

// A whole-number field: not measured yet (NaN, the default), an integer, or no value (none).
// The three stay apart, so an integer prints "1" while an unset field prints "nan".
class Whole {
 public:
  Whole() = default;
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Whole(T value) : state_(static_cast<long long>(value)) {}  // NOLINT: implicit by design
  // A real number is not a whole number; convert explicitly where one is meant.
  Whole(double) = delete;

  static Whole none();

  bool is_nan() const { return std::holds_alternative<Nan>(state_); }
  bool is_none() const { return std::holds_alternative<std::monostate>(state_); }
  bool has_value() const { return std::holds_alternative<long long>(state_); }
  // The integer; throws std::logic_error when the field holds NaN or none.
  long long value() const;
  long long value_or(long long fallback) const { return has_value() ? value() : fallback; }
  // The integer as a double; NaN when the field holds NaN or none.
  double to_double() const;

  bool operator==(const Whole&) const = default;

 private:
  struct Nan {
    bool operator==(const Nan&) const = default;
  };
  std::variant<Nan, long long, std::monostate> state_;
};

// One field value as enumerated from a record: none, flag, integer, real or text.
using FieldValue = std::variant<std::monostate, bool, long long, double, std::string>;

FieldValue to_field_value(double value);
FieldValue to_field_value(const Whole& value);
FieldValue to_field_value(bool value);
FieldValue to_field_value(const std::string& value);

// Python's str() of the value: "None", "True", "12", "1.0", "nan", or the text itself.
std::string python_str(const FieldValue& value);

// A named field of a record, in the record's order.
struct Field {
  std::string_view name;
  FieldValue value;
};

}  // namespace kestrovia
