// Writes JSON values straight into a caller-sized character buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pelio {

// Room that each writer below may need; callers make sure of it before writing.
constexpr std::size_t kMaxJsonNumberBytes = 32;
constexpr std::size_t maxJsonStringBytes(std::size_t textBytes) { return 6 * textBytes + 2; }

// A quoted JSON string. `"`, `\` and control characters are escaped; each ill-formed UTF-8
// sequence (maximal subpart) becomes U+FFFD, so the output is always valid UTF-8 and valid JSON.
// Returns the end of what was written.
char* writeJsonString(char* out, std::string_view text);

// A double in the shortest form that reads back as the same value, always with a fraction or an
// exponent (4096.0, -0.0, 12.5, 1e+19), so every reader takes it as a double. Magnitudes of 1e16
// and more use an exponent, so no reader meets an integer literal above 2^64 - 1. Returns nullptr
// (and writes nothing useful) for NaN and the infinities, which JSON cannot hold.
char* writeJsonDouble(char* out, double value);

// Integers with all their digits.
char* writeJsonUnsigned(char* out, std::uint64_t value);
char* writeJsonSigned(char* out, std::int64_t value);

}  // namespace pelio
