// Fuzzes the code-signing requirement parser and its evaluation.
//
// A text that parses must print back to a text that parses to the same clauses, and must be
// satisfied by exactly the signing facts it names: facts built from its own clauses satisfy it
// (when its clauses agree with each other), and changing any one named fact makes it fail.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "PelioPlatform/CodeRequirement.h"

namespace {

using pelio::CodeRequirement;
using pelio::fuzz::check;
using Kind = CodeRequirement::ClauseKind;

std::string quoted(const std::string& value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string print(const CodeRequirement& requirement) {
  std::string out;
  for (const CodeRequirement::Clause& clause : requirement.clauses()) {
    if (!out.empty()) out += " and ";
    switch (clause.kind) {
      case Kind::identifier:
        out += "identifier " + quoted(clause.value);
        break;
      case Kind::anchorTrusted:
        out += "anchor apple generic";
        break;
      case Kind::leafOrganizationalUnit:
        out += "certificate leaf[subject.OU] = " + quoted(clause.value);
        break;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = CodeRequirement::parse(text);
  if (!parsed) {
    check(!parsed.error().message.empty(), "a refusal says why");
    return 0;
  }
  const CodeRequirement& requirement = *parsed;
  check(!requirement.clauses().empty(), "a requirement that parses holds at least one clause");

  auto reparsed = CodeRequirement::parse(print(requirement));
  check(reparsed.ok(), "a printed requirement parses");
  check(reparsed->clauses() == requirement.clauses(), "printing and parsing again keeps the clauses");

  // The facts that the clauses name; a requirement naming two identifiers (or OUs) can never hold.
  pelio::platform::SigningInfo facts;
  bool consistent = true;
  bool seenIdentifier = false;
  bool seenUnit = false;
  for (const CodeRequirement::Clause& clause : requirement.clauses()) {
    check(clause.kind == Kind::anchorTrusted ? clause.value.empty() : !clause.value.empty(),
          "strings are never empty; the anchor clause has none");
    switch (clause.kind) {
      case Kind::identifier:
        consistent = consistent && (!seenIdentifier || facts.identifier == clause.value);
        facts.identifier = clause.value;
        seenIdentifier = true;
        break;
      case Kind::anchorTrusted:
        facts.anchorTrusted = true;
        break;
      case Kind::leafOrganizationalUnit:
        consistent = consistent && (!seenUnit || facts.leafOrganizationalUnit == clause.value);
        facts.leafOrganizationalUnit = clause.value;
        seenUnit = true;
        break;
    }
  }
  check(requirement.isSatisfiedBy(facts) == consistent, "satisfied by the facts its clauses name");

  for (const CodeRequirement::Clause& clause : requirement.clauses()) {
    pelio::platform::SigningInfo changed = facts;
    switch (clause.kind) {
      case Kind::identifier:
        changed.identifier += "x";
        break;
      case Kind::anchorTrusted:
        changed.anchorTrusted = false;
        break;
      case Kind::leafOrganizationalUnit:
        changed.leafOrganizationalUnit = "";
        break;
    }
    check(!requirement.isSatisfiedBy(changed), "changing a named fact fails the requirement");
  }
  return 0;
}
