/*
 * Creates measurement records and lists their fields as name and value pairs, taking the order
 * from for_each_field so that it is kept in one place.
 */
#include "kestrovia/records/phys_data_dict.h"

namespace kestrovia {

phys_data_dict phys_data_dict::create(double time, double fps) {
  phys_data_dict r;
  r.time = time;
  r.fps = fps;
  return r;
}

std::vector<Field> fields(const phys_data_dict& record) {
  std::vector<Field> out;
  out.reserve(phys_data_dict::field_names.size());
  for_each_field(record, [&](std::string_view name, const auto& member) {
    out.push_back({name, to_field_value(member)});
  });
  return out;
}

}  // namespace kestrovia
