// UTF-8 checks and repair, and canonical (NFC) comparison of texts.
#include "PelioShared/UnicodeText.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <utf8proc.h>

namespace pelio {

bool isAscii(std::string_view text) {
  const char* p = text.data();
  std::size_t n = text.size();
  // Eight bytes at a time: names and paths are mostly ASCII.
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    if (word & 0x8080808080808080ull) return false;
  }
  for (; n > 0; ++p, --n) {
    if (static_cast<unsigned char>(*p) & 0x80) return false;
  }
  return true;
}

Utf8Sequence scanUtf8Sequence(const unsigned char* first, const unsigned char* last) {
  const unsigned char lead = *first;
  if (lead < 0x80) return {1, true};
  std::size_t need;
  // The second byte's range narrows for E0, ED, F0 and F4 (overlongs, surrogates, > U+10FFFF).
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {1, false};  // stray continuation byte, C0, C1 or F5..FF
  }
  for (std::size_t k = 1; k < need; ++k) {
    if (first + k >= last) return {k, false};
    const unsigned char c = first[k];
    if (c < low || c > high) return {k, false};
    low = 0x80;
    high = 0xBF;
  }
  return {need, true};
}

bool isValidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    if (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      if (!(word & 0x8080808080808080ull)) {
        p += 8;
        continue;
      }
    }
    const Utf8Sequence seq = scanUtf8Sequence(p, end);
    if (!seq.valid) return false;
    p += seq.length;
  }
  return true;
}

std::string repairUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* begin = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = begin + bytes.size();
  const auto* p = begin;
  while (p < end) {
    // Copy a run of ASCII at once: names and paths are mostly ASCII.
    const auto* run = p;
    while (run < end && *run < 0x80) ++run;
    out.append(bytes.data() + (p - begin), static_cast<std::size_t>(run - p));
    p = run;
    if (p == end) break;
    const Utf8Sequence seq = scanUtf8Sequence(p, end);
    if (seq.valid) {
      out.append(bytes.data() + (p - begin), seq.length);
    } else {
      out.append("\xEF\xBF\xBD");
    }
    p += seq.length;
  }
  return out;
}

std::string canonicalForm(std::string_view text) {
  if (isAscii(text) || !isValidUtf8(text)) return std::string(text);
  utf8proc_uint8_t* mapped = nullptr;
  const utf8proc_ssize_t length =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()), static_cast<utf8proc_ssize_t>(text.size()),
                   &mapped, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owner(mapped, &std::free);
  // Only an allocation failure gets here with valid input; the bytes are then the best we have.
  if (length < 0 || mapped == nullptr) return std::string(text);
  return std::string(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(length));
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // ASCII is its own canonical form, and a text that is not UTF-8 compares bytewise.
  if (isAscii(a) && isAscii(b)) return false;
  if (!isValidUtf8(a) || !isValidUtf8(b)) return false;
  return canonicalForm(a) == canonicalForm(b);
}

}  // namespace pelio
