/*
 * Turns cell texts into CSV rows; csv_cell makes the text of a value and csv_row joins and quotes
 * it.
 */
#include "kestrovia/util/data_files/csv_format.h"

namespace kestrovia {
namespace {

bool needs_quotes(const std::string& cell) { return cell.find_first_of(",\"\r\n") != std::string::npos; }

void append_cell(std::string& out, const std::string& cell, bool only_cell) {
  // A row whose single cell is empty would otherwise be a bare line end, which CSV readers take as
  // a row without cells.
  if (!needs_quotes(cell) && !(only_cell && cell.empty())) {
    out += cell;
    return;
  }
  out += '"';
  for (char c : cell) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

}  // namespace

std::string csv_cell(const FieldValue& value) {
  if (std::holds_alternative<std::monostate>(value)) return {};
  return python_str(value);
}

std::string csv_row(const std::vector<std::string>& cells) {
  std::string out;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) out += ',';
    append_cell(out, cells[i], cells.size() == 1);
  }
  out += "\r\n";
  return out;
}

}  // namespace kestrovia
