// Exact reading of JSON number tokens.
#include "PelioShared/JsonNumber.h"

#include <cstddef>

namespace pelio {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where the parts of a number token lie, found by the JSON grammar
// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
struct NumberParts {
  bool negative = false;
  std::string_view integerDigits;
  std::string_view fractionDigits;
  bool exponentNegative = false;
  std::string_view exponentDigits;
};

bool splitNumber(std::string_view token, NumberParts& parts) {
  std::size_t i = 0;
  const std::size_t n = token.size();
  if (i < n && token[i] == '-') {
    parts.negative = true;
    ++i;
  }
  const std::size_t intStart = i;
  if (i < n && token[i] == '0') {
    ++i;
  } else if (i < n && token[i] >= '1' && token[i] <= '9') {
    while (i < n && isDigit(token[i])) ++i;
  } else {
    return false;
  }
  parts.integerDigits = token.substr(intStart, i - intStart);
  if (i < n && token[i] == '.') {
    const std::size_t start = ++i;
    while (i < n && isDigit(token[i])) ++i;
    if (i == start) return false;
    parts.fractionDigits = token.substr(start, i - start);
  }
  if (i < n && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    if (i < n && (token[i] == '+' || token[i] == '-')) {
      parts.exponentNegative = token[i] == '-';
      ++i;
    }
    const std::size_t start = i;
    while (i < n && isDigit(token[i])) ++i;
    if (i == start) return false;
    parts.exponentDigits = token.substr(start, i - start);
  }
  while (i < n && isJsonSpace(token[i])) ++i;
  return i == n;
}

}  // namespace

bool isJsonNumberToken(std::string_view token) {
  NumberParts parts;
  return splitNumber(token, parts);
}

JsonIntegerForm parseJsonInteger(std::string_view token, JsonInteger& out) {
  out = JsonInteger{};
  NumberParts parts;
  if (!splitNumber(token, parts)) return JsonIntegerForm::malformed;

  // Fast path: a plain integer of up to 19 digits cannot overflow 64 bits.
  if (parts.fractionDigits.empty() && parts.exponentDigits.empty() && parts.integerDigits.size() <= 19) {
    std::uint64_t value = 0;
    for (char c : parts.integerDigits) value = value * 10 + static_cast<std::uint64_t>(c - '0');
    out.negative = parts.negative && value != 0;
    out.magnitude = value;
    return JsonIntegerForm::integral;
  }

  // The exponent saturates: beyond this any nonzero digit is far out of every range, or far below 1.
  constexpr long long kExponentCap = 100000000;
  long long exponent = 0;
  for (char c : parts.exponentDigits) {
    exponent = exponent * 10 + (c - '0');
    if (exponent > kExponentCap) {
      exponent = kExponentCap;
      break;
    }
  }
  if (parts.exponentNegative) exponent = -exponent;

  // The digits as one sequence; the digit at index k has place value 10^(intLen - 1 - k + exponent).
  const std::size_t intLen = parts.integerDigits.size();
  const std::size_t total = intLen + parts.fractionDigits.size();
  auto digitAt = [&](std::size_t k) { return k < intLen ? parts.integerDigits[k] : parts.fractionDigits[k - intLen]; };
  std::size_t first = 0;
  while (first < total && digitAt(first) == '0') ++first;
  if (first == total) return JsonIntegerForm::integral;  // zero, whatever its sign and exponent
  std::size_t last = total - 1;
  while (digitAt(last) == '0') --last;

  // Place value of the last nonzero digit; below 10^0 means a fraction.
  const long long lastPlace = static_cast<long long>(intLen) - 1 - static_cast<long long>(last) + exponent;
  if (lastPlace < 0) return JsonIntegerForm::fractional;
  const long long digitCount = static_cast<long long>(last - first + 1) + lastPlace;
  if (digitCount > 20) return JsonIntegerForm::tooLarge;

  constexpr std::uint64_t kMax = ~std::uint64_t{0};
  std::uint64_t value = 0;
  for (std::size_t k = first; k <= last; ++k) {
    const auto digit = static_cast<std::uint64_t>(digitAt(k) - '0');
    if (value > (kMax - digit) / 10) return JsonIntegerForm::tooLarge;
    value = value * 10 + digit;
  }
  for (long long k = 0; k < lastPlace; ++k) {
    if (value > kMax / 10) return JsonIntegerForm::tooLarge;
    value *= 10;
  }
  out.negative = parts.negative;
  out.magnitude = value;
  return JsonIntegerForm::integral;
}

}  // namespace pelio
