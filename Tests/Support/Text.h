// Text helpers for tests: a program's output as lines, bytes as hex for a command line.
#pragma once

#include <string>
#include <vector>

namespace pelio::testing {

// The lines of text without their newlines; a last line without one still counts.
inline std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> result;
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    result.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return result;
}

// bytes as lower-case hex, two digits a byte.
inline std::string hexOf(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex.push_back(digits[c >> 4]);
    hex.push_back(digits[c & 15]);
  }
  return hex;
}

}  // namespace pelio::testing
