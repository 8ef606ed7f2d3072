/*
 * Stores entries in a vector and finds keys by linear scan, which keeps insertion order and suits
 * small maps. Lookups compare the typed variants, while printing and the missing-key error go
 * through text_form, so two different keys can print alike.
 */
#include "alignkit/aligneddict.h"

#include <algorithm>
#include <stdexcept>

#include "textform/textform.h"

namespace alignkit {
namespace {

// Characters (code points) of UTF-8 text: every byte that does not continue a sequence.
std::size_t code_points(const std::string& text) {
  // Continuation bytes have the top bits 10. For "é", bytes C3 A9, the mask gives C0 and 80, so
  // one character is counted.
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

std::string text_form(const AlignedValue& value) {
  struct Visitor {
    std::string operator()(std::monostate) const { return textform::none(); }
    std::string operator()(bool v) const { return textform::str(v); }
    std::string operator()(long long v) const { return textform::str(v); }
    std::string operator()(double v) const { return textform::str(v); }
    std::string operator()(const std::string& v) const { return v; }
  };
  return std::visit(Visitor{}, value);
}

AlignedDict::AlignedDict(std::initializer_list<Entry> entries) {
  // Going through set means a repeated key keeps its first position and takes its last value: a=1,
  // b=2, a=3 becomes a=3, b=2.
  for (const auto& [k, v] : entries) set(k, v);
}

void AlignedDict::set(const AlignedValue& key, AlignedValue value) {
  for (auto& entry : entries_) {
    // Variants are equal only if they hold the same alternative, so integer 1, double 1.0 and true
    // are three separate keys.
    if (entry.first == key) {
      entry.second = std::move(value);
      return;
    }
  }
  entries_.emplace_back(key, std::move(value));
}

// The reference points into the vector, so a later set or erase may invalidate it.
const AlignedValue& AlignedDict::at(const AlignedValue& key) const {
  for (const auto& entry : entries_)
    if (entry.first == key) return entry.second;
  throw std::out_of_range("AlignedDict: no key " + text_form(key));
}

bool AlignedDict::contains(const AlignedValue& key) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == key; });
}

bool AlignedDict::erase(const AlignedValue& key) {
  const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == key; });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

std::string AlignedDict::debugDescription() const {
  if (entries_.empty()) return "<empty AlignedDict>";
  std::vector<std::string> keys;
  std::size_t width = 0;
  for (const auto& entry : entries_) {
    keys.push_back(text_form(entry.first));
    // The widest key must be known before any line is written, hence a first pass that also keeps
    // the key texts.
    width = std::max(width, code_points(keys.back()));
  }
  std::string out;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (i) out += '\n';
    out += keys[i];
    // With keys "a" and "été" the width is 3, so "a" gets two spaces; counting bytes would give 5
    // and misalign the colons.
    out.append(width - code_points(keys[i]), ' ');
    out += " : ";
    out += text_form(entries_[i].second);
  }
  return out;
}

}  // namespace alignkit
