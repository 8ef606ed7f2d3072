// Switchable verbose print of the worker loops.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

struct DprintOptions {
  std::string sep = " ";
  std::string end = "\n";
  std::FILE* file = stdout;
  bool flush = false;
};

struct DebugTools {
  // True when the program loads; the worker module switches it off before any thread starts.
  static inline bool verbose = true;

  // Writes the texts joined by sep and followed by end, only while verbose is set.
  static void dprint(const std::vector<std::string>& values, const DprintOptions& options = {});
  static void dprint(const std::string& text) { dprint(std::vector<std::string>{text}); }
};
