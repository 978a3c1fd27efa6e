// Code-signing requirements: parsing the requirement language and checking a signature against it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "PelioPlatform/CodeSignature.h"
#include "PelioShared/Result.h"

namespace pelio {

// A conjunction of clauses, each one of:
//   identifier "ID"                         the signed identifier equals ID
//   anchor apple generic                    the leaf chains to the compiled-in trust anchor
//   certificate leaf[subject.OU] = "OU"     the leaf's single subject OU equals OU
// joined by `and`. Tokens are separated by whitespace; a quoted string may hold \" and \\ and no
// other escape, and no control character.
class CodeRequirement {
 public:
  enum class ClauseKind : uint8_t { identifier = 1, anchorTrusted = 2, leafOrganizationalUnit = 3 };
  struct Clause {
    ClauseKind kind;
    std::string value;  // empty for anchorTrusted
    bool operator==(const Clause&) const = default;
  };

  // Parses the requirement language; anything else (unknown words, `or`, a missing quote, trailing
  // text, an empty text) is an error, so a text that does not parse admits nobody.
  static Result<CodeRequirement> parse(std::string_view text);

  // True only when every clause holds for info.
  bool isSatisfiedBy(const platform::SigningInfo& info) const;

  const std::vector<Clause>& clauses() const { return clauses_; }

 private:
  std::vector<Clause> clauses_;
};

}  // namespace pelio
