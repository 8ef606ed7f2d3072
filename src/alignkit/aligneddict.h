// AlignedDict: an insertion-ordered map that prints as aligned "key : value" lines.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace alignkit {

// A key or value: none, a boolean, an integer, a floating-point number or a text.
using AlignedValue = std::variant<std::monostate, bool, long long, double, std::string>;

// Text form of a key or value: the text itself, "True"/"False", "None", decimal digits, or
// the shortest round-trip form of a double ("15.0", "1e-05", "nan").
std::string text_form(const AlignedValue& value);

class AlignedDict {
 public:
  using Entry = std::pair<AlignedValue, AlignedValue>;

  AlignedDict() = default;
  AlignedDict(std::initializer_list<Entry> entries);
  virtual ~AlignedDict() = default;
  AlignedDict(const AlignedDict&) = default;
  AlignedDict& operator=(const AlignedDict&) = default;

  // Inserts at the end, or replaces the value of an existing key in place.
  void set(const AlignedValue& key, AlignedValue value);
  // Throws std::out_of_range for a missing key.
  const AlignedValue& at(const AlignedValue& key) const;
  bool contains(const AlignedValue& key) const;
  // True when the key was there.
  bool erase(const AlignedValue& key);
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }
  bool operator==(const AlignedDict& other) const { return entries_ == other.entries_; }

  // One line per entry in insertion order: the key padded with spaces to the longest key's
  // length in characters, " : ", the value; lines joined by "\n", no newline at the end.
  // "<empty AlignedDict>" for an empty map.
  virtual std::string debugDescription() const;
  // What printing the map writes: debugDescription().
  std::string to_string() const { return debugDescription(); }
  // "AlignedDict(\n" + debugDescription() + "\n)".
  std::string to_repr() const { return "AlignedDict(\n" + debugDescription() + "\n)"; }

 private:
  std::vector<Entry> entries_;
};

}  // namespace alignkit
