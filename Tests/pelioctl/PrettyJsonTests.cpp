// The pretty printer: layout, scalars kept byte for byte, and texts that are not JSON.
#include "pelioctl-view/PrettyJson.h"

#include <gtest/gtest.h>

#include "PelioShared/ProcessRow.h"

namespace pelio {
namespace {

TEST(PrettyJsonTest, IndentsMembersAndElements) {
  auto pretty = prettyPrintJson(R"([{"pid":812,"name":"Editor","tags":[],"extra":{},"nested":[1,[2]]},{}])");
  ASSERT_TRUE(pretty.ok()) << pretty.error().message;
  EXPECT_EQ(*pretty,
            "[\n"
            "  {\n"
            "    \"pid\": 812,\n"
            "    \"name\": \"Editor\",\n"
            "    \"tags\": [],\n"
            "    \"extra\": {},\n"
            "    \"nested\": [\n"
            "      1,\n"
            "      [\n"
            "        2\n"
            "      ]\n"
            "    ]\n"
            "  },\n"
            "  {}\n"
            "]\n");
  EXPECT_EQ(*prettyPrintJson(" [ ] \n"), "[]\n");
  EXPECT_EQ(*prettyPrintJson("true"), "true\n");
}

TEST(PrettyJsonTest, KeepsEveryNumberAndStringAsSent) {
  // Forms a parse-and-print round trip would change: exponents, trailing zeros, more digits than a
  // double holds, escapes, a 64-bit integer, whitespace between tokens dropped only.
  std::string compact =
      R"([{"memory":18446744073709551615,"cpu":12.50,"started":7.216928e8,"watts":-0.0,)"
      R"("exact":0.1000000000000000055511151231257827,"name":"a\"b\\c\u00e9\/","u":"\u2028é"}])";
  auto pretty = prettyPrintJson(compact);
  ASSERT_TRUE(pretty.ok()) << pretty.error().message;
  for (const char* token : {"18446744073709551615", "12.50", "7.216928e8", "-0.0", "0.1000000000000000055511151231257827",
                            R"("a\"b\\c\u00e9\/")", R"("\u2028é")"}) {
    EXPECT_NE(pretty->find(token), std::string::npos) << token;
  }
  // Taking the whitespace back out gives the bytes that came in.
  std::string squeezed;
  bool inString = false;
  for (std::size_t i = 0; i < pretty->size(); ++i) {
    char c = (*pretty)[i];
    if (inString && c == '\\') {
      squeezed += c;
      squeezed += (*pretty)[++i];
      continue;
    }
    if (c == '"') inString = !inString;
    if (!inString && (c == ' ' || c == '\n')) continue;
    squeezed += c;
  }
  EXPECT_EQ(squeezed, compact);
}

TEST(PrettyJsonTest, ASnapshotStillReadsTheSame) {
  ProcessRow row;
  row.pid = 812;
  row.name = "Editor (helper) \"x\"";
  row.cpu = 0.1 + 0.2;  // a double whose shortest text is long
  row.memory = 157286400;
  row.started = Date{721692800.25};
  std::vector<ProcessRow> rows = {row, row};
  std::string document = *JSONEncoder().encode(rows);
  auto pretty = prettyPrintJson(document);
  ASSERT_TRUE(pretty.ok()) << pretty.error().message;
  auto back = JSONDecoder().decodeSnapshot(*pretty);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, rows);
}

TEST(PrettyJsonTest, RefusesTextThatIsNotOneJsonValue) {
  struct Case {
    std::string text;
    std::string expectedStart;
  } cases[] = {
      {"", "not JSON at byte 0: expected a value, found the end"},  // nothing at all
      {"   ", "not JSON at byte 3: expected a value, found the end"},
      {"[1,]", "not JSON at byte 3: expected a value"},             // trailing comma
      {"[1 2]", "not JSON at byte 3: expected ',' or ']'"},        // missing comma
      {"[1", "not JSON at byte 2: expected ',' or ']', found the end"},
      {"{\"a\" 1}", "not JSON at byte 5: expected ':'"},           // missing colon
      {"{1:2}", "not JSON at byte 1: expected a member name"},     // name not a string
      {"[\"abc]", "not JSON at byte 6: unterminated string"},
      {"[\"a\nb\"]", "not JSON at byte 3: control character"},     // raw newline in a string
      {"[\"\\x\"]", "not JSON at byte 3: bad escape"},
      {"[\"\\u12g4\"]", "not JSON at byte 3: bad \\u escape"},
      {"[\"\\u12\"]", "not JSON at byte 3: bad \\u escape"},        // too short
      {"[01]", "not JSON at byte 2: a number may not start with 0"},
      {"[1.]", "not JSON at byte 3: expected a digit after '.'"},
      {"[1e]", "not JSON at byte 3: expected a digit in the exponent"},
      {"[-]", "not JSON at byte 2: expected a digit"},
      {"[+1]", "not JSON at byte 1: expected a value"},            // no plus sign in JSON
      {"[NaN]", "not JSON at byte 1: expected a value"},
      {"[tru]", "not JSON at byte 1: expected a value"},
      {"[] []", "not JSON at byte 3: unexpected text after the document"},
      {std::string(513, '[') + std::string(513, ']'), "not JSON at byte 512: nested deeper than 512 levels"},
  };
  for (const Case& c : cases) {
    auto pretty = prettyPrintJson(c.text);
    ASSERT_FALSE(pretty.ok()) << c.text;
    EXPECT_EQ(pretty.error().message.substr(0, c.expectedStart.size()), c.expectedStart) << c.text;
  }
  // The deepest nesting allowed still prints.
  EXPECT_TRUE(prettyPrintJson(std::string(512, '[') + std::string(512, ']')).ok());
}

}  // namespace
}  // namespace pelio
