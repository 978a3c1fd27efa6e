// UTF-8 checks and repair, and canonical (NFC) comparison of texts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pelio {

// True when every byte is below 0x80.
bool isAscii(std::string_view text);

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or values above U+10FFFF).
bool isValidUtf8(std::string_view text);

// The sequence that starts at `first`: its length and whether it is well-formed. For an ill-formed
// one the length is that of its maximal subpart (at least 1), the unit that U+FFFD replaces.
struct Utf8Sequence {
  std::size_t length;
  bool valid;
};
Utf8Sequence scanUtf8Sequence(const unsigned char* first, const unsigned char* last);

// The bytes as UTF-8, each maximal subpart of an ill-formed sequence replaced by one U+FFFD (the
// Unicode standard's recommended practice). Well-formed input comes back unchanged.
std::string repairUtf8(std::string_view bytes);

// The text in the form that equality and hashing use: NFC for valid non-ASCII UTF-8, the bytes
// unchanged for ASCII and for text that is not valid UTF-8 (such text compares bytewise).
std::string canonicalForm(std::string_view text);

// Canonical equivalence; bytewise for text that is not valid UTF-8. Never fails.
bool canonicallyEqual(std::string_view a, std::string_view b);

}  // namespace pelio
