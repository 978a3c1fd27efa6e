// Tests of the requirement parser and of evaluating a requirement against a signature.
#include "PelioPlatform/CodeRequirement.h"

#include <gtest/gtest.h>

#include "PelioShared/HelperProtocol.h"

namespace pelio {
namespace {

using Kind = CodeRequirement::ClauseKind;
using Clause = CodeRequirement::Clause;

// Clauses are compared as whole vectors, so kind, text and order must all match. An anchor clause
// carries no string, which is why its expected text is empty. Whitespace around tokens and the
// backslashes of escapes are gone from the parsed text.
TEST(CodeRequirementParse, ValidFormsGiveTheirClauses) {
  struct Case {
    std::string_view text;
    std::vector<Clause> clauses;
  };
  const std::vector<Case> cases = {
      {R"(identifier "com.example.pelio")", {{Kind::identifier, "com.example.pelio"}}},
      {"anchor apple generic", {{Kind::anchorTrusted, ""}}},
      {R"(certificate leaf[subject.OU] = "DEVTEAM000")", {{Kind::leafOrganizationalUnit, "DEVTEAM000"}}},
      {R"(identifier "a" and anchor apple generic and certificate leaf[subject.OU] = "T")",
       {{Kind::identifier, "a"}, {Kind::anchorTrusted, ""}, {Kind::leafOrganizationalUnit, "T"}}},
      // Any whitespace separates tokens, and there may be any amount of it at either end.
      {"\t identifier\n\"x\"\r\nand  anchor apple generic  ", {{Kind::identifier, "x"}, {Kind::anchorTrusted, ""}}},
      // The two escapes a string may hold.
      {R"(identifier "a\"b\\c")", {{Kind::identifier, R"(a"b\c)"}}},
      // A chain of any length, repeated clauses included, is kept in order.
      {R"(identifier "a" and identifier "b" and identifier "c" and anchor apple generic)",
       {{Kind::identifier, "a"}, {Kind::identifier, "b"}, {Kind::identifier, "c"}, {Kind::anchorTrusted, ""}}},
  };
  // A failed parse ends the test at once, because the next check reads through the result. A wrong
  // clause list is recorded and the loop goes on to the next row.
  for (const Case& c : cases) {
    auto parsed = CodeRequirement::parse(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error().message;
    EXPECT_EQ(parsed->clauses(), c.clauses) << c.text;
  }
}

// Most rows are a valid form with one thing changed, so a parser that became lenient in one place
// fails on the row for that place. The second string of a row says what is wrong with the first
// and is printed on failure.
TEST(CodeRequirementParse, RejectsEverythingElse) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"", "empty text"},
      {"   \n\t", "only whitespace"},
      {R"(identifier com.example.pelio)", "identifier without quotes"},
      {R"(identifier "com.example.pelio)", "string without its closing quote"},
      {R"(identifier)", "identifier without its string"},
      {R"(identifier "")", "empty string"},
      {R"(identifier "a\nb")", "unknown escape"},
      {"identifier \"a\x01\"", "control character in a string"},
      {R"(identifier "a\)", "backslash at the end of the text"},
      {R"(identifier"a")", "string touching its keyword"},
      {R"(identifier "a"and anchor apple generic)", "string touching the next word"},
      {R"(identifier "a" "b")", "two strings"},
      {R"(Identifier "a")", "keywords are case sensitive"},
      {R"(identifier "a" or identifier "b")", "or is not part of the language"},
      {R"(identifier "a" and)", "and without a following clause"},
      {R"(and identifier "a")", "and without a preceding clause"},
      {R"(identifier "a" and and anchor apple generic)", "two ands"},
      {R"(identifier "a" anchor apple generic)", "clauses without and between them"},
      {R"(identifier "a" trailing)", "trailing word"},
      {R"(identifier "a" ")", "trailing lone quote"},
      {"anchor apple", "anchor clause cut short"},
      {"anchor apple generic extra", "anchor clause with an extra word"},
      {"anchor trusted", "another kind of anchor"},
      {R"(certificate leaf[subject.OU] "T")", "OU clause without ="},
      {R"(certificate leaf[subject.OU]="T")", "OU clause without whitespace around ="},
      {R"(certificate leaf[subject.CN] = "T")", "another certificate field"},
      {R"(certificate root[subject.OU] = "T")", "another certificate"},
      {R"(certificate leaf[subject.OU] = T)", "OU without quotes"},
      {R"(certificate leaf[subject.OU] = )", "OU clause without its string"},
      {R"("com.example.pelio")", "a string alone"},
      {R"(!identifier "a")", "negation is not part of the language"},
      {R"((identifier "a"))", "parentheses are not part of the language"},
  };
  for (const auto& [text, why] : cases) {
    auto parsed = CodeRequirement::parse(text);
    EXPECT_FALSE(parsed.ok()) << why << ": " << text;
    // EXPECT_FALSE does not stop the test, so the error is read only when there is one. The prefix
    // tells a reader of a log which parser the message came from, and it may stand anywhere in the
    // message.
    if (!parsed.ok()) {
      EXPECT_NE(parsed.error().message.find("requirement: "), std::string::npos) << why;
    }
  }
}

TEST(CodeRequirementEvaluate, EveryClauseMustHold) {
  auto requirement = CodeRequirement::parse(
      R"(identifier "com.example.pelio" and anchor apple generic and certificate leaf[subject.OU] = "DEVTEAM000")");
  ASSERT_TRUE(requirement.ok());
  // The fields are the identifier, the leaf's OU, whether the chain reached the anchor, and the
  // reason when it did not. This one meets all three clauses and is the base for the rows below.
  const platform::SigningInfo right{"com.example.pelio", "DEVTEAM000", true, ""};
  EXPECT_TRUE(requirement->isSatisfiedBy(right));

  struct Case {
    platform::SigningInfo info;
    std::string_view why;
  };
  // Apart from the last row, the identifier, the OU or the anchor flag departs from the matching
  // signature while the other two stay right, so a skipped clause shows up as one wrongly accepted
  // row. The longer and shorter names catch a comparison that stops at the end of the shorter
  // string.
  const std::vector<Case> cases = {
      {{"com.example.pelio.other", "DEVTEAM000", true, ""}, "another identifier"},
      {{"com.example.peli", "DEVTEAM000", true, ""}, "a prefix of the identifier"},
      {{"COM.EXAMPLE.PELIO", "DEVTEAM000", true, ""}, "identifier differing in case"},
      {{"com.example.pelio", "OTHERTEAM1", true, ""}, "another OU"},
      {{"com.example.pelio", "DEVTEAM00", true, ""}, "a prefix of the OU"},
      {{"com.example.pelio", "", true, ""}, "no OU"},
      {{"com.example.pelio", "DEVTEAM000", false, "certificate has expired"}, "untrusted anchor"},
      {{"", "", false, ""}, "nothing at all"},
  };
  for (const Case& c : cases) EXPECT_FALSE(requirement->isSatisfiedBy(c.info)) << c.why;
}

// The requirement names an identifier alone. A signature with an unknown anchor and some other OU
// therefore passes, so whoever writes a requirement must spell out the anchor and OU clauses to
// have them checked.
TEST(CodeRequirementEvaluate, AClauseLeftOutIsNotChecked) {
  auto requirement = CodeRequirement::parse(R"(identifier "com.example.pelio")");
  ASSERT_TRUE(requirement.ok());
  EXPECT_TRUE(requirement->isSatisfiedBy({"com.example.pelio", "ANYTEAM000", false, "unknown anchor"}));
}

// A plain loop over no clauses would find nothing that fails and say yes. The empty requirement
// has to be refused explicitly, so that a default-constructed object does not admit everyone.
TEST(CodeRequirementEvaluate, AnEmptyRequirementAdmitsNobody) {
  EXPECT_FALSE(CodeRequirement{}.isSatisfiedBy({"com.example.pelio", "DEVTEAM000", true, ""}));
}

// This ties three constants together: the requirement text must parse to exactly the bundle
// identifier, the anchor clause and the team ID, in that order. Changing one constant without the
// others fails here.
TEST(CodeRequirementEvaluate, TheClientRequirementAdmitsExactlyTheMakersClient) {
  auto requirement = CodeRequirement::parse(HelperConstants::clientRequirement);
  ASSERT_TRUE(requirement.ok()) << requirement.error().message;
  const std::string identifier(HelperConstants::bundleIdentifier);
  const std::string team(HelperConstants::teamID);
  EXPECT_EQ(requirement->clauses(),
            (std::vector<Clause>{{Kind::identifier, identifier}, {Kind::anchorTrusted, ""},
                                 {Kind::leafOrganizationalUnit, team}}));
  EXPECT_TRUE(requirement->isSatisfiedBy({identifier, team, true, ""}));
  // Each of the three refusals breaks one clause: a longer identifier, an anchor that was not
  // reached, another OU.
  EXPECT_FALSE(requirement->isSatisfiedBy({identifier + ".helper", team, true, ""}));
  EXPECT_FALSE(requirement->isSatisfiedBy({identifier, team, false, "unknown anchor"}));
  EXPECT_FALSE(requirement->isSatisfiedBy({identifier, "OTHERTEAM1", true, ""}));
}

}  // namespace
}  // namespace pelio
