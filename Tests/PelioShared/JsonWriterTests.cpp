// Tests of the JSON value writers and of writing whole snapshots.
#include "PelioShared/JsonWriter.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PelioShared/ProcessRow.h"
#include "PelioShared/UnicodeText.h"

namespace pelio {
namespace {

// Sizes the buffer by maxJsonStringBytes, lets the writer fill it, then cuts it to the distance
// between the returned end pointer and the start. writeJsonString is handed a bare pointer and no
// capacity, so the bound has to hold before the call.
std::string jsonText(std::string_view text) {
  std::string out(maxJsonStringBytes(text.size()), '\0');
  out.resize(static_cast<std::size_t>(writeJsonString(out.data(), text) - out.data()));
  return out;
}

// A null end pointer means the value has no JSON form and becomes nullopt, so a test can compare
// success and refusal with the same EXPECT_EQ. The text is the range from buffer to end; no
// terminating NUL is relied on.
std::optional<std::string> number(double value) {
  char buffer[kMaxJsonNumberBytes];
  char* end = writeJsonDouble(buffer, value);
  if (!end) return std::nullopt;
  return std::string(buffer, end);
}

// Every double here is finite, so the row encodes until a test spoils a field. The values are
// positional: neighbours of one type, such as the disk rates, could be swapped without a compile
// error.
ProcessRow editorRow() {
  return ProcessRow{812, 1, "Editor", "admin", 501, "/Applications/Editor.app/Contents/MacOS/Editor", 12.5,
                    157286400, 14, 4096, 0, 0.75, 20, false, Date{721692800.25}, 93.4, "Running", false, false};
}

TEST(JsonStringTest, EscapesAndReplacements) {
  struct Case {
    std::string_view text;
    std::string_view json;
    const char* why;
  };
  // The view with an explicit length keeps its leading NUL, which would otherwise end the text.
  // Literals such as "a\xFF" "b" are split because b is a hex digit and would be read as part of
  // the escape.
  const Case cases[] = {
      {"Editor", "\"Editor\"", "plain"},
      {"", "\"\"", "empty"},
      {"a\"b\\c/d", "\"a\\\"b\\\\c/d\"", "quote and backslash escaped, slash not"},
      {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\"", "short escapes"},
      {std::string_view("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\"", "other controls as \\u; DEL may stand"},
      {"Caf\xC3\xA9 \xF0\x9F\x98\x80", "\"Caf\xC3\xA9 \xF0\x9F\x98\x80\"", "valid UTF-8 kept as it is"},
      {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\"", "a byte that never occurs"},
      {"\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\"", "each stray continuation byte"},
      {"\xE2\x82", "\"\xEF\xBF\xBD\"", "a truncated sequence is one maximal subpart"},
      {"\xE2\x82x", "\"\xEF\xBF\xBDx\"", "truncated before ASCII, which survives"},
      {"\xF0\x9F\x98" "\xC3\xA9", "\"\xEF\xBF\xBD\xC3\xA9\"", "truncated before a valid sequence, which survives"},
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\"", "overlong: C0 is never a lead, AF then stray"},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"", "surrogate: ED refuses A0, so three units"},
      {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"", "above U+10FFFF"},
  };
  for (const Case& c : cases) {
    const std::string json = jsonText(c.text);
    EXPECT_EQ(json, c.json) << c.why;
    // Checked for the ill-formed inputs too: a lone FF comes out as EF BF BD, so the document
    // stays valid UTF-8 whatever bytes went in.
    EXPECT_TRUE(isValidUtf8(json)) << c.why;
  }
}

TEST(JsonStringTest, SpecialBytesAtEveryPositionOfALongRun) {
  // Plain runs are copied several bytes at a time; a special byte must be caught wherever it sits.
  struct Case {
    std::string_view special;
    std::string_view written;
  };
  // 1F is the last control that needs an escape and the space right after it is copied, so the
  // pair pins the boundary. DEL is copied as well.
  const Case cases[] = {
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"\x01", "\\u0001"},
      {"\x1f", "\\u001f"},
      {"\n", "\\n"},
      {std::string_view("\0", 1), "\\u0000"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xFF", "\xEF\xBF\xBD"},
      {" ", " "},
      {"\x7f", "\x7f"},
  };
  for (const Case& c : cases) {
    // Twenty offsets put the special byte at each place of two successive eight-byte blocks and a
    // little beyond. The eleven letters after it check that plain copying resumes at the right
    // byte.
    for (std::size_t position = 0; position < 20; ++position) {
      const std::string text = std::string(position, 'a') + std::string(c.special) + std::string(11, 'b');
      const std::string expected =
          "\"" + std::string(position, 'a') + std::string(c.written) + std::string(11, 'b') + "\"";
      EXPECT_EQ(jsonText(text), expected) << "special " << c.written << " at " << position;
    }
  }
}

TEST(JsonIntegerWriterTest, AllDigitsAtEveryLength) {
  // The values sit on both sides of a change in length, such as 99999999 with eight digits and
  // 100000000 with nine. 100000001 has zeros inside, which a writer working in groups of digits
  // must not drop.
  std::vector<std::uint64_t> values = {0, 9, 10, 99, 100, 9999999, 99999999, 100000000, 100000001,
                                       9999999999999999ull, 10000000000000000ull, 10000000000000001ull,
                                       std::numeric_limits<std::uint64_t>::max()};
  // The last pass uses 10^18. The step after it gives 10^19, which still fits in 64 bits, so the
  // condition ends the loop without a wrap; power * 7 + 3 peaks at 7000000000000000003 and fits
  // too.
  for (std::uint64_t power = 1; power <= 1000000000000000000ull; power *= 10) {
    values.push_back(power);
    values.push_back(power - 1);
    values.push_back(power * 7 + 3);
  }
  for (std::uint64_t value : values) {
    char buffer[kMaxJsonNumberBytes];
    EXPECT_EQ(std::string(buffer, writeJsonUnsigned(buffer, value)), std::to_string(value));
  }
  // The minimum is the delicate one: 9223372036854775808 has no positive int64_t, so its magnitude
  // can't be had by plain negation.
  for (std::int64_t value : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{-100000000},
                             std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}) {
    char buffer[kMaxJsonNumberBytes];
    EXPECT_EQ(std::string(buffer, writeJsonSigned(buffer, value)), std::to_string(value));
  }
}

TEST(JsonStringTest, WorstCaseFitsTheBound) {
  // Every byte a control character or an ill-formed byte: the most a text can grow.
  std::string text;
  for (int i = 0; i < 64; ++i) text += (i % 2) ? '\x01' : '\xFF';
  EXPECT_LE(jsonText(text).size(), maxJsonStringBytes(text.size()));
}

TEST(JsonDoubleTest, ShortestFormThatStaysADouble) {
  struct Case {
    double value;
    const char* json;
  };
  // A whole value gets ".0" so that it still reads as a double, while an exponent already marks
  // one: 4096.0 but 1e+19. Comparing text also tells -0.0 from 0.0, which compare equal as
  // numbers.
  const Case cases[] = {
      {12.5, "12.5"},
      {4096, "4096.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {721692800.25, "721692800.25"},
      {-63114076800, "-63114076800.0"},
      {5e-324, "5e-324"},
      {1e19, "1e+19"},
      {-1e19, "-1e+19"},
      {1.8446744073709552e19, "1.8446744073709552e+19"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const Case& c : cases) EXPECT_EQ(number(c.value), c.json) << c.json;
}

TEST(JsonDoubleTest, EveryFormReadsBackExactlyAndNeverAsABigInteger) {
  // 9007199254740993 is 2^53 + 1, which no double holds; the literal itself rounds to
  // 9007199254740992, and that is the value that must survive.
  std::vector<double> values = {1e15, 1e16, 9007199254740993.0, 123456789012345678.0, 1.2345678901234567e19,
                                std::numeric_limits<double>::min(), std::numeric_limits<double>::denorm_min(),
                                std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(), 1e-7, 93.4};
  // A spread of magnitudes, with full-precision mantissas.
  for (double v = 1.0 / 3.0; v < 1e300; v *= 7.3) values.push_back(v);
  for (double v = 2.0 / 3.0; v > 1e-300; v /= 9.1) values.push_back(-v);
  // And doubles from random bit patterns: every exponent, every mantissa shape.
  std::mt19937_64 random(42);
  // Bit patterns that are NaN or infinite are dropped, so the loop runs until the list holds
  // 200000 finite values. The fixed seed gives the same values on each run, so a failure can be
  // repeated.
  while (values.size() < 200000) {
    const double value = std::bit_cast<double>(random());
    if (std::isfinite(value)) values.push_back(value);
  }
  for (double value : values) {
    const auto json = number(value);
    ASSERT_TRUE(json) << value;
    double back = 0;
    const auto [end, error] = std::from_chars(json->data(), json->data() + json->size(), back);
    EXPECT_EQ(error, std::errc()) << *json;
    // Parsing must stop exactly at the end of the text; from_chars would otherwise report success
    // for a valid number followed by leftovers.
    EXPECT_EQ(end, json->data() + json->size()) << *json;
    // Compares bits, since == would accept 0.0 where -0.0 was written.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(value)) << *json;
    EXPECT_TRUE(json->find_first_of(".e") != std::string::npos) << *json << " would read as an integer";
  }
}

// JSON has no notation for NaN or the infinities, so the writer returns null and writes no
// substitute.
TEST(JsonDoubleTest, NonFiniteIsRefused) {
  for (double value : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(number(value), std::nullopt) << value;
  }
}

TEST(JsonEncoderTest, WritesCompactMembersInDeclarationOrder) {
  const auto json = JSONEncoder().encode(editorRow());
  ASSERT_TRUE(json);
  // Comparing the whole text fixes the member order, the absence of spaces and the number forms:
  // the integer memory stays 157286400, while the double diskReadPerSec of 4096 becomes 4096.0.
  EXPECT_EQ(*json,
            "{\"pid\":812,\"ppid\":1,\"name\":\"Editor\",\"user\":\"admin\",\"uid\":501,"
            "\"path\":\"/Applications/Editor.app/Contents/MacOS/Editor\",\"cpu\":12.5,\"memory\":157286400,"
            "\"threads\":14,\"diskReadPerSec\":4096.0,\"diskWritePerSec\":0.0,\"watts\":0.75,"
            "\"wakeupsPerSec\":20.0,\"isStopped\":false,\"started\":721692800.25,\"cpuTimeSeconds\":93.4,"
            "\"status\":\"Running\",\"noAccess\":false,\"isApp\":false}");
}

TEST(JsonEncoderTest, WritesExtremeIntegersWithAllTheirDigits) {
  ProcessRow row = editorRow();
  row.pid = std::numeric_limits<std::int32_t>::min();
  row.ppid = std::numeric_limits<std::int32_t>::max();
  row.uid = std::numeric_limits<std::uint32_t>::max();
  row.memory = std::numeric_limits<std::uint64_t>::max();
  row.threads = -1;
  row.isStopped = row.noAccess = row.isApp = true;
  const auto json = JSONEncoder().encode(row);
  ASSERT_TRUE(json);
  // The delimiter after each value belongs to the search text, so a number with extra digits would
  // not match. isApp ends with a brace because it is the last member. The memory value would turn
  // into 18446744073709551616 if it passed through a double.
  for (const char* member : {"\"pid\":-2147483648,", "\"ppid\":2147483647,", "\"uid\":4294967295,",
                             "\"memory\":18446744073709551615,", "\"threads\":-1,", "\"isStopped\":true,",
                             "\"noAccess\":true,", "\"isApp\":true}"}) {
    EXPECT_NE(json->find(member), std::string::npos) << member << " in " << *json;
  }
}

TEST(JsonEncoderTest, DefaultStartIsTheDistantPast) {
  // Stops after isStopped, so started, cpuTimeSeconds, status, noAccess and isApp take their
  // defaults.
  const ProcessRow row{7, 1, "worker", "root", 0, "", 0, 0, 1, 0, 0, 0, 0, false};
  const auto json = JSONEncoder().encode(row);
  ASSERT_TRUE(json);
  EXPECT_NE(json->find("\"started\":-63114076800.0,"), std::string::npos) << *json;
  EXPECT_NE(json->find("\"status\":\"Sleeping\""), std::string::npos) << *json;
}

TEST(JsonEncoderTest, SnapshotIsOneArray) {
  EXPECT_EQ(JSONEncoder().encode(std::span<const ProcessRow>()), "[]");
  const std::vector<ProcessRow> rows(3, editorRow());
  const auto one = JSONEncoder().encode(editorRow());
  const auto all = JSONEncoder().encode(rows);
  ASSERT_TRUE(one && all);
  // Pins that a row is written the same alone and inside an array, joined by bare commas.
  EXPECT_EQ(*all, "[" + *one + "," + *one + "," + *one + "]");
}

TEST(JsonEncoderTest, ManyRowsWithLongTextsGrowTheBuffer) {
  // Rows far above the first size guess, several escaping to six bytes a byte.
  std::vector<ProcessRow> rows(200, editorRow());
  // Every third row, starting with the first, gets control characters. Row 198 has 100 + 198 * 20
  // = 4060 of them, which take 24360 bytes once escaped.
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i].path = std::string(100 + i * 20, i % 3 ? 'x' : '\x01');
  const auto json = JSONEncoder().encode(rows);
  ASSERT_TRUE(json);
  const auto back = JSONDecoder().decodeSnapshot(*json);
  ASSERT_TRUE(back.ok()) << back.error().message;
  // Full equality works because the doubles read back to the same value and the control characters
  // are unescaped to the original bytes.
  EXPECT_EQ(*back, rows);
}

TEST(JsonEncoderTest, NonFiniteAnywhereFailsTheWholeSnapshot) {
  using Spoil = void (*)(ProcessRow&);
  // Covers the seven double values of a row, counting the one inside started. The lambdas capture
  // nothing, which is what lets them convert to plain function pointers.
  const Spoil spoils[] = {
      [](ProcessRow& r) { r.cpu = std::numeric_limits<double>::quiet_NaN(); },
      [](ProcessRow& r) { r.diskReadPerSec = std::numeric_limits<double>::infinity(); },
      [](ProcessRow& r) { r.diskWritePerSec = -std::numeric_limits<double>::infinity(); },
      [](ProcessRow& r) { r.watts = std::numeric_limits<double>::quiet_NaN(); },
      [](ProcessRow& r) { r.wakeupsPerSec = std::numeric_limits<double>::infinity(); },
      [](ProcessRow& r) { r.started = Date{std::numeric_limits<double>::quiet_NaN()}; },
      [](ProcessRow& r) { r.started = Date{-std::numeric_limits<double>::infinity()}; },
      [](ProcessRow& r) { r.cpuTimeSeconds = std::numeric_limits<double>::infinity(); },
  };
  for (std::size_t i = 0; i < std::size(spoils); ++i) {
    // Built anew for each case, so that a failure is due to this spoiled field and not to one left
    // over from the case before.
    std::vector<ProcessRow> rows(5, editorRow());
    spoils[i](rows[3]);  // a bad row after good ones: no partial document either
    EXPECT_EQ(JSONEncoder().encode(rows), std::nullopt) << "case " << i;
    EXPECT_EQ(JSONEncoder().encode(rows[3]), std::nullopt) << "case " << i;
  }
}

}  // namespace
}  // namespace pelio
