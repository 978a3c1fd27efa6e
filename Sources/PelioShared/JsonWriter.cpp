// Writes JSON values straight into a caller-sized character buffer.
#include "PelioShared/JsonWriter.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/compile.h>

#include "PelioShared/UnicodeText.h"

namespace pelio {
namespace {

// 0: copied as it is; 1: printable ASCII that needs a backslash or a control character; 2: the
// lead of a multi-byte sequence (or a stray byte) that must be checked.
constexpr std::array<unsigned char, 256> kByteClass = [] {
  std::array<unsigned char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 1;
  table['"'] = 1;
  table['\\'] = 1;
  for (int c = 0x80; c < 0x100; ++c) table[c] = 2;
  return table;
}();

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

char* writeJsonString(char* out, std::string_view text) {
  *out++ = '"';
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const auto* run = p;
    while (p < end && kByteClass[*p] == 0) ++p;
    std::memcpy(out, run, static_cast<std::size_t>(p - run));
    out += p - run;
    if (p == end) break;
    const unsigned char c = *p;
    if (c < 0x80) {
      *out++ = '\\';
      switch (c) {
        case '"': *out++ = '"'; break;
        case '\\': *out++ = '\\'; break;
        case '\b': *out++ = 'b'; break;
        case '\f': *out++ = 'f'; break;
        case '\n': *out++ = 'n'; break;
        case '\r': *out++ = 'r'; break;
        case '\t': *out++ = 't'; break;
        default:
          *out++ = 'u';
          *out++ = '0';
          *out++ = '0';
          *out++ = kHex[c >> 4];
          *out++ = kHex[c & 0xF];
      }
      ++p;
      continue;
    }
    const Utf8Sequence seq = scanUtf8Sequence(p, end);
    if (seq.valid) {
      std::memcpy(out, p, seq.length);
      out += seq.length;
    } else {
      // U+FFFD REPLACEMENT CHARACTER, once per maximal subpart.
      *out++ = static_cast<char>(0xEF);
      *out++ = static_cast<char>(0xBF);
      *out++ = static_cast<char>(0xBD);
    }
    p += seq.length;
  }
  *out++ = '"';
  return out;
}

char* writeJsonDouble(char* out, double value) {
  if (!std::isfinite(value)) return nullptr;
  // Shortest round-trip digits; fmt switches to an exponent from 1e16 on.
  char* end = fmt::format_to(out, FMT_COMPILE("{}"), value);
  bool integral = true;
  for (char* p = out; p < end; ++p) {
    if (*p == '.' || *p == 'e') {
      integral = false;
      break;
    }
  }
  if (integral) {
    // Keeps the value a double for every reader and the sign of -0.0, which "-0" loses in most.
    *end++ = '.';
    *end++ = '0';
  }
  return end;
}

char* writeJsonUnsigned(char* out, std::uint64_t value) {
  return std::to_chars(out, out + kMaxJsonNumberBytes, value).ptr;
}

char* writeJsonSigned(char* out, std::int64_t value) {
  return std::to_chars(out, out + kMaxJsonNumberBytes, value).ptr;
}

}  // namespace pelio
