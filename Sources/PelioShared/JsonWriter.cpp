// Writes JSON values straight into a caller-sized character buffer.
#include "PelioShared/JsonWriter.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include <dragonbox/dragonbox.h>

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

constexpr std::array<char, 200> kDigitPairs = [] {
  std::array<char, 200> table{};
  for (int i = 0; i < 100; ++i) {
    table[2 * i] = static_cast<char>('0' + i / 10);
    table[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return table;
}();

// Exactly `count` digits of `value` (< 10^count), filled from the right two at a time in 32 bits.
void writeFixedDigits(char* out, std::uint32_t value, int count) {
  char* p = out + count;
  while (count >= 2) {
    p -= 2;
    std::memcpy(p, &kDigitPairs[2 * (value % 100)], 2);
    value /= 100;
    count -= 2;
  }
  if (count) *--p = static_cast<char>('0' + value);
}

int digitCount(std::uint32_t value) {
  if (value < 10000) return value < 100 ? (value < 10 ? 1 : 2) : (value < 1000 ? 3 : 4);
  return value < 1000000 ? (value < 100000 ? 5 : 6) : (value < 10000000 ? 7 : 8);
}

char* writeSmallDigits(char* out, std::uint32_t value) {
  const int count = digitCount(value);
  writeFixedDigits(out, value, count);
  return out + count;
}

// All digits of a 64-bit value, in chunks of eight so the arithmetic stays 32-bit.
char* writeDigits(char* out, std::uint64_t value) {
  constexpr std::uint64_t kChunk = 100000000;
  if (value < kChunk) return writeSmallDigits(out, static_cast<std::uint32_t>(value));
  if (value < kChunk * kChunk) {
    out = writeSmallDigits(out, static_cast<std::uint32_t>(value / kChunk));
  } else {
    const std::uint64_t high = value / kChunk;
    out = writeSmallDigits(out, static_cast<std::uint32_t>(high / kChunk));
    writeFixedDigits(out, static_cast<std::uint32_t>(high % kChunk), 8);
    out += 8;
  }
  writeFixedDigits(out, static_cast<std::uint32_t>(value % kChunk), 8);
  return out + 8;
}

// True when any of the eight bytes needs a look: below 0x20, '"', '\\' or not ASCII.
bool needsLook(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  auto hasZeroByte = [](std::uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  const std::uint64_t below = (word - kOnes * 0x20) & ~word & kHighs;
  return ((word & kHighs) | below | hasZeroByte(word ^ (kOnes * '"')) | hasZeroByte(word ^ (kOnes * '\\'))) != 0;
}

}  // namespace

char* writeJsonString(char* out, std::string_view text) {
  *out++ = '"';
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    // Eight plain bytes at a time, then byte by byte up to the next one that needs a look.
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      if (needsLook(word)) break;
      std::memcpy(out, p, 8);
      out += 8;
      p += 8;
    }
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
  // Rates of idle processes are zero and counts are whole: both are common and need no digit search.
  if (value == 0) {
    if (std::signbit(value)) *out++ = '-';
    std::memcpy(out, "0.0", 3);
    return out + 3;
  }
  if (value > -1e15 && value < 1e15) {
    const auto whole = static_cast<std::int64_t>(value);
    if (static_cast<double>(whole) == value) {
      out = writeJsonSigned(out, whole);
      *out++ = '.';
      *out++ = '0';
      return out;
    }
  }
  // Shortest round-trip digits (Dragonbox, ties to even, trailing zeros removed): value =
  // significand * 10^exponent. The sign is written here, so the library need not report it.
  const auto decimal = jkj::dragonbox::to_decimal(std::fabs(value), jkj::dragonbox::policy::sign::ignore,
                                                  jkj::dragonbox::policy::trailing_zero::remove);
  if (value < 0) *out++ = '-';
  char digits[24];
  char* digitsEnd = writeDigits(digits, decimal.significand);
  const int count = static_cast<int>(digitsEnd - digits);
  // Digits before the decimal point; fixed notation for 1e-5 <= |value| < 1e16, an exponent outside.
  const int point = count + decimal.exponent;
  if (point > 16 || point < -4) {
    *out++ = digits[0];
    if (count > 1) {
      *out++ = '.';
      std::memcpy(out, digits + 1, static_cast<std::size_t>(count - 1));
      out += count - 1;
    }
    *out++ = 'e';
    int exponent = point - 1;
    if (exponent < 0) {
      *out++ = '-';
      exponent = -exponent;
    } else {
      *out++ = '+';
    }
    return writeDigits(out, static_cast<std::uint64_t>(exponent));
  }
  if (point <= 0) {
    *out++ = '0';
    *out++ = '.';
    std::memset(out, '0', static_cast<std::size_t>(-point));
    out += -point;
    std::memcpy(out, digits, static_cast<std::size_t>(count));
    return out + count;
  }
  if (point < count) {
    std::memcpy(out, digits, static_cast<std::size_t>(point));
    out += point;
    *out++ = '.';
    std::memcpy(out, digits + point, static_cast<std::size_t>(count - point));
    return out + count - point;
  }
  // A whole number (the fast path above misses those from 1e15 on).
  std::memcpy(out, digits, static_cast<std::size_t>(count));
  out += count;
  std::memset(out, '0', static_cast<std::size_t>(point - count));
  out += point - count;
  *out++ = '.';
  *out++ = '0';
  return out;
}

char* writeJsonUnsigned(char* out, std::uint64_t value) { return writeDigits(out, value); }

char* writeJsonSigned(char* out, std::int64_t value) {
  if (value >= 0) return writeDigits(out, static_cast<std::uint64_t>(value));
  *out++ = '-';
  // In unsigned arithmetic, so the most negative value has a magnitude too.
  return writeDigits(out, 0 - static_cast<std::uint64_t>(value));
}

}  // namespace pelio
