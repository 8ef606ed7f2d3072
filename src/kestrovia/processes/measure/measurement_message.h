// One item of the queues "PB->C" and "PC->display": a frame's completed records.
#pragma once

#include "kestrovia/records/display_dict.h"
#include "kestrovia/records/phys_data_dict.h"
#include "kestrovia/records/record_codec.h"

namespace kestrovia {

struct MeasurementMessage {
  phys_data_dict phys;
  display_dict display;

  template <typename F>
  void fields(F& f) {
    f(phys, display);
  }
};

}  // namespace kestrovia
