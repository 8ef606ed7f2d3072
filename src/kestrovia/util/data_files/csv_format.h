// CSV rows in the spreadsheet dialect of Python's csv module: comma separator, minimal
// quoting with doubled quotes, CRLF after every row.
#pragma once

#include <string>
#include <vector>

#include "kestrovia/records/record_values.h"

namespace kestrovia {

// A cell's text: empty for none, otherwise Python's str() of the value.
std::string csv_cell(const FieldValue& value);

// One row, terminated by "\r\n". A cell is quoted only when it holds a comma, a double
// quote, a carriage return or a line feed (or when it is the row's only cell and empty).
std::string csv_row(const std::vector<std::string>& cells);

}  // namespace kestrovia
