/*
 * Maps the three states of a Whole onto the wire: an integer as itself, none as a bare tag, and
 * unset as a real NaN. Reading picks the state by peeking at the tag.
 */
#include "kestrovia/records/record_codec.h"

#include <cmath>

namespace interprocess {

void Codec<kestrovia::Whole>::write(Writer& out, const kestrovia::Whole& value) {
  if (value.has_value()) {
    encode(out, value.value());
  } else if (value.is_none()) {
    out.tag(Tag::None);
  } else {
    encode(out, std::nan(""));
  }
}

void Codec<kestrovia::Whole>::read(Reader& in, kestrovia::Whole& value) {
  switch (in.peek_tag()) {
    case Tag::None:
      in.expect(Tag::None);
      value = kestrovia::Whole::none();
      return;
    case Tag::Real: {
      double nan_value = 0.0;
      decode(in, nan_value);
      // NaN is the only real that write produces, so another real means damage.
      if (!std::isnan(nan_value)) throw Damaged("damaged message: a whole-number field holds a real number");
      value = kestrovia::Whole();
      return;
    }
    // Any other tag goes to the integer decoder, which consumes the tag itself.
    default: {
      long long integer = 0;
      decode(in, integer);
      value = integer;
    }
  }
}

}  // namespace interprocess
