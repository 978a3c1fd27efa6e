// Exact reading of JSON number tokens.
#pragma once

#include <cstdint>
#include <string_view>

namespace pelio {

// True when the token is one JSON number, optionally followed by JSON whitespace only.
bool isJsonNumberToken(std::string_view token);

// What a number token holds, read exactly from its digits (no double in between, so 64-bit values
// keep every bit and 2147483647.00000000001 is not taken for an integer).
enum class JsonIntegerForm : std::uint8_t {
  integral = 0,    // an integer of magnitude below 2^64: `negative` and `magnitude` hold it
  fractional = 1,  // a valid number that is not an integer (812.5, 1e-3)
  tooLarge = 2,    // an integer of magnitude 2^64 or more (1e20, 18446744073709551616)
  malformed = 3,   // not a JSON number (01, 1., +1, -, 1e)
};
struct JsonInteger {
  bool negative = false;  // never set for zero, so -0 reads as 0
  std::uint64_t magnitude = 0;
};
// Reads a token as above; trailing JSON whitespace is allowed. 812, 812.0, 8.12e2 and 81200e-2 are
// all the integer 812.
JsonIntegerForm parseJsonInteger(std::string_view token, JsonInteger& out);

}  // namespace pelio
