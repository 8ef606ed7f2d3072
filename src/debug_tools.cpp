/*
 * Joins the given texts in memory first, so that one line goes out in one write, flushed only on
 * request.
 */
#include "debug_tools.h"

void DebugTools::dprint(const std::vector<std::string>& values, const DprintOptions& options) {
  if (!verbose) return;
  std::string line;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) line += options.sep;
    line += values[i];
  }
  line += options.end;
  std::fwrite(line.data(), 1, line.size(), options.file);
  if (options.flush) std::fflush(options.file);
}
