/*
 * Turns a property value into text by visiting its variant, recursing through nested for the
 * contents of arrays and dictionaries. nested quotes texts, but a text at the top level stays
 * bare: the text a gives a, while an array holding it gives ['a'].
 */
#include "standin/avfoundation/property_value.h"

#include "textform/textform.h"

namespace standin {
namespace {

std::string nested(const PropertyValue& v) {
  if (const auto* text = v.get_if<std::string>()) return textform::repr(*text);
  return v.description();
}

}  // namespace

std::string PropertyValue::description() const {
  struct Visitor {
    std::string operator()(long long v) const { return textform::str(v); }
    std::string operator()(double v) const { return textform::str(v); }
    std::string operator()(bool v) const { return textform::str(v); }
    std::string operator()(const std::string& v) const { return v; }
    std::string operator()(const PropertyArray& a) const {
      std::string out = "[";
      // The separator precedes every element but the first, so an empty array gives [].
      for (size_t i = 0; i < a.size(); ++i) out += (i ? ", " : "") + nested(a[i]);
      return out + "]";
    }
    std::string operator()(const PropertyDictionary& d) const {
      std::string out = "{";
      for (size_t i = 0; i < d.size(); ++i) out += (i ? ", " : "") + nested(d[i].first) + ": " + nested(d[i].second);
      return out + "}";
    }
  };
  return std::visit(Visitor{}, value);
}

}  // namespace standin
