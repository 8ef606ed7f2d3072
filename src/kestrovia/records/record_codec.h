// The records as queue messages: each field in its order, through the interprocess codec.
// Including this header makes Whole, phys_data_dict and display_dict sendable.
#pragma once

#include <string_view>

#include "interprocess/codec.h"
#include "kestrovia/records/display_dict.h"
#include "kestrovia/records/phys_data_dict.h"

namespace interprocess {

// none, NaN or an integer, each kept as what it is.
template <>
struct Codec<kestrovia::Whole> {
  static void write(Writer& out, const kestrovia::Whole& value);
  static void read(Reader& in, kestrovia::Whole& value);
};

namespace detail {

// A record of fixed fields: their number, then each field; the number is checked on reading.
template <typename Record, std::size_t N>
struct FixedRecordCodec {
  static void write(Writer& out, const Record& value) {
    out.tag(Tag::Record);
    out.u32(static_cast<std::uint32_t>(N));
    kestrovia::for_each_field(value, [&](std::string_view, const auto& member) { encode(out, member); });
  }
  static void read(Reader& in, Record& value) {
    in.expect(Tag::Record);
    if (in.u32() != N) throw Damaged("damaged message: wrong number of record fields");
    kestrovia::for_each_field(value, [&](std::string_view, auto& member) { decode(in, member); });
  }
};

}  // namespace detail

template <>
struct Codec<kestrovia::phys_data_dict>
    : detail::FixedRecordCodec<kestrovia::phys_data_dict, kestrovia::phys_data_dict::field_names.size()> {};

template <>
struct Codec<kestrovia::display_dict>
    : detail::FixedRecordCodec<kestrovia::display_dict, kestrovia::display_dict::field_names.size()> {};

}  // namespace interprocess
