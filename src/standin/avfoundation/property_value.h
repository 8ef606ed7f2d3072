// Property-list values (numbers, booleans, texts, arrays, dictionaries), as the platform's
// attachment dictionaries carry them.
#pragma once

#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace standin {

struct PropertyValue;
using PropertyArray = std::vector<PropertyValue>;
// Entries in the dictionary's enumeration order; keys need not be texts.
using PropertyDictionary = std::vector<std::pair<PropertyValue, PropertyValue>>;

struct PropertyValue {
  // An integer-kind number, a floating-point number, a boolean, a text, an array, a dictionary.
  using Variant = std::variant<long long, double, bool, std::string, PropertyArray, PropertyDictionary>;
  Variant value;

  PropertyValue() : value(0LL) {}
  PropertyValue(int v) : value(static_cast<long long>(v)) {}
  PropertyValue(long long v) : value(v) {}
  PropertyValue(double v) : value(v) {}
  PropertyValue(bool v) : value(v) {}
  PropertyValue(const char* v) : value(std::string(v)) {}
  PropertyValue(std::string v) : value(std::move(v)) {}
  PropertyValue(PropertyArray v) : value(std::move(v)) {}
  PropertyValue(PropertyDictionary v) : value(std::move(v)) {}

  bool operator==(const PropertyValue& other) const { return value == other.value; }

  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }

  // Text form, in the Python style of the console: 7, 0.5, True, text, [1, 2], {'a': 1}.
  std::string description() const;
};

}  // namespace standin
