// Tests of the strict JSON reader and of round trips through writer and reader.
#include "PelioShared/JsonNumber.h"

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "PelioShared/ProcessRow.h"

namespace pelio {
namespace {

// The members of a valid row, as raw JSON values, so cases can swap, drop or add one.
using Members = std::vector<std::pair<std::string, std::string>>;

Members validMembers() {
  return {{"pid", "812"},
          {"ppid", "1"},
          {"name", "\"Editor\""},
          {"user", "\"admin\""},
          {"uid", "501"},
          {"path", "\"/Applications/Editor.app/Contents/MacOS/Editor\""},
          {"cpu", "12.5"},
          {"memory", "157286400"},
          {"threads", "14"},
          {"diskReadPerSec", "4096"},
          {"diskWritePerSec", "0"},
          {"watts", "0.75"},
          {"wakeupsPerSec", "20"},
          {"isStopped", "false"},
          {"started", "721692800.25"},
          {"cpuTimeSeconds", "93.4"},
          {"status", "\"Running\""},
          {"noAccess", "false"},
          {"isApp", "false"}};
}

std::string objectText(const Members& members) {
  std::string text = "{";
  for (const auto& [key, value] : members) {
    if (text.size() > 1) text += ", ";
    text += "\"" + key + "\": " + value;
  }
  return text + "}";
}

Members with(Members members, const std::string& key, const std::string& value) {
  for (auto& member : members) {
    if (member.first == key) {
      member.second = value;
      return members;
    }
  }
  members.emplace_back(key, value);
  return members;
}

Members without(Members members, const std::string& key) {
  std::erase_if(members, [&](const auto& member) { return member.first == key; });
  return members;
}

ProcessRow editorRow() {
  return ProcessRow{812, 1, "Editor", "admin", 501, "/Applications/Editor.app/Contents/MacOS/Editor", 12.5,
                    157286400, 14, 4096, 0, 0.75, 20, false, Date{721692800.25}, 93.4, "Running", false, false};
}

TEST(JsonIntegerTest, ReadsTokensExactly) {
  struct Case {
    std::string_view token;
    JsonIntegerForm form;
    bool negative;
    std::uint64_t magnitude;
    const char* why;
  };
  using F = JsonIntegerForm;
  const Case cases[] = {
      {"812", F::integral, false, 812, "plain"},
      {"-812 \n", F::integral, true, 812, "negative, trailing whitespace"},
      {"812.0", F::integral, false, 812, "integral fraction"},
      {"8.12e2", F::integral, false, 812, "exponent moves the point"},
      {"81200E-2", F::integral, false, 812, "negative exponent over trailing zeros"},
      {"0.812e+3", F::integral, false, 812, "leading zero before the point"},
      {"-0", F::integral, false, 0, "negative zero is zero"},
      {"0e999999999999", F::integral, false, 0, "zero with a huge exponent"},
      {"18446744073709551615", F::integral, false, 18446744073709551615ull, "2^64 - 1"},
      {"1.8446744073709551615e19", F::integral, false, 18446744073709551615ull, "2^64 - 1 with an exponent"},
      {"18446744073709551616", F::tooLarge, false, 0, "2^64"},
      {"1e20", F::tooLarge, false, 0, "21 digits"},
      {"1e99999999999999999999", F::tooLarge, false, 0, "exponent beyond any width"},
      {"812.5", F::fractional, false, 0, "a real fraction"},
      {"2147483647.00000000001", F::fractional, false, 0, "a double would round this to an integer"},
      {"1e-400", F::fractional, false, 0, "tiny"},
      {"01", F::malformed, false, 0, "leading zero"},
      {"+1", F::malformed, false, 0, "plus sign"},
      {"1.", F::malformed, false, 0, "point without digits"},
      {".5", F::malformed, false, 0, "no integer part"},
      {"1e", F::malformed, false, 0, "exponent without digits"},
      {"-", F::malformed, false, 0, "sign alone"},
      {"1x", F::malformed, false, 0, "trailing letter"},
      {"", F::malformed, false, 0, "empty"},
  };
  for (const Case& c : cases) {
    JsonInteger value;
    EXPECT_EQ(parseJsonInteger(c.token, value), c.form) << c.why;
    if (c.form == F::integral) {
      EXPECT_EQ(value.negative, c.negative) << c.why;
      EXPECT_EQ(value.magnitude, c.magnitude) << c.why;
    }
  }
}

TEST(JsonDecoderTest, ReadsAValidRow) {
  const auto row = JSONDecoder().decodeRow(objectText(validMembers()));
  ASSERT_TRUE(row.ok()) << row.error().message;
  EXPECT_EQ(*row, editorRow());
  EXPECT_EQ(row->appBundlePath(), "/Applications/Editor.app");
}

TEST(JsonDecoderTest, AcceptsEveryFormJsonAllows) {
  struct Case {
    Members members;
    const char* why;
  };
  Members reversed = validMembers();
  std::reverse(reversed.begin(), reversed.end());
  const Case cases[] = {
      {reversed, "members in any order"},
      {with(validMembers(), "pid", "812.0"), "integral fraction for an integer"},
      {with(validMembers(), "pid", "8.12e2"), "exponent for an integer"},
      {with(validMembers(), "pid", "81200e-2"), "negative exponent for an integer"},
      {with(validMembers(), "cpu", "1.25e1"), "exponent for a double"},
      {with(validMembers(), "path", "\"\\/Applications\\/Editor.app\\/Contents\\/MacOS\\/Editor\""), "escaped slashes"},
      {with(with(validMembers(), "id", "812"), "appBundlePath", "\"/Applications/Editor.app\""), "extra members"},
      {with(validMembers(), "extra", "{\"a\": [1, -2.5e3, \"\\u00e9\", true, false, null, {}, []]}"),
       "a nested extra member"},
  };
  for (const Case& c : cases) {
    const auto row = JSONDecoder().decodeRow(objectText(c.members));
    ASSERT_TRUE(row.ok()) << c.why << ": " << row.error().message;
    EXPECT_EQ(*row, editorRow()) << c.why;
  }
  // Keys with escapes name the same members.
  std::string escapedKey = objectText(validMembers());
  escapedKey.replace(escapedKey.find("\"pid\""), 5, "\"p\\u0069d\"");
  const auto row = JSONDecoder().decodeRow(escapedKey);
  ASSERT_TRUE(row.ok()) << row.error().message;
  EXPECT_EQ(row->pid, 812);
  // Whitespace of every JSON kind around every token.
  const auto spaced = JSONDecoder().decodeSnapshot(" \t\n[ \r\n" + objectText(validMembers()) + " ]\n");
  ASSERT_TRUE(spaced.ok()) << spaced.error().message;
}

TEST(JsonDecoderTest, RefusesBadMembers) {
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      // Required although it has a default.
      {objectText(without(validMembers(), "isApp")), "\"isApp\": missing"},
      {objectText(with(validMembers(), "isApp", "null")), "\"isApp\": null"},
      // Declaration order decides, not text order: pid is written last here.
      {objectText(with(without(without(validMembers(), "pid"), "isApp"), "pid", "null")), "\"pid\": null"},
      {objectText(without(without(validMembers(), "pid"), "isApp")), "\"pid\": missing"},
      {objectText(with(with(validMembers(), "isApp", "1"), "name", "7")), "\"name\": expected a string"},
      // Wrong kinds.
      {objectText(with(validMembers(), "pid", "\"812\"")), "\"pid\": expected a number"},
      {objectText(with(validMembers(), "cpu", "true")), "\"cpu\": expected a number"},
      {objectText(with(validMembers(), "started", "\"2023-11-14\"")), "\"started\": expected a number"},
      {objectText(with(validMembers(), "status", "[]")), "\"status\": expected a string"},
      {objectText(with(validMembers(), "isStopped", "0")), "\"isStopped\": expected a boolean"},
      {objectText(with(validMembers(), "noAccess", "\"false\"")), "\"noAccess\": expected a boolean"},
      // Widths of each integer member.
      {objectText(with(validMembers(), "pid", "2147483648")), "\"pid\": out of range"},
      {objectText(with(validMembers(), "ppid", "-2147483649")), "\"ppid\": out of range"},
      {objectText(with(validMembers(), "threads", "1e10")), "\"threads\": out of range"},
      {objectText(with(validMembers(), "uid", "4294967296")), "\"uid\": out of range"},
      {objectText(with(validMembers(), "uid", "-1")), "\"uid\": out of range"},
      {objectText(with(validMembers(), "memory", "18446744073709551616")), "\"memory\": out of range"},
      {objectText(with(validMembers(), "memory", "-1")), "\"memory\": out of range"},
      // Not integers.
      {objectText(with(validMembers(), "pid", "812.5")), "\"pid\": expected an integer"},
      {objectText(with(validMembers(), "pid", "2147483647.00000000001")), "\"pid\": expected an integer"},
      // A literal that overflows a double to infinity.
      {objectText(with(validMembers(), "cpu", "1e400")), "\"cpu\": out of range"},
      {objectText(with(validMembers(), "started", "-1e309")), "\"started\": out of range"},
      // Given twice: refused rather than guessing which one counts.
      {objectText(with(validMembers(), "pid\": 812, \"pid", "813")), "\"pid\": duplicate member"},
      // Not objects.
      {"[]", "expected an object"},
      {"812", "expected an object"},
      {"\"row\"", "expected an object"},
  };
  for (const Case& c : cases) {
    const auto row = JSONDecoder().decodeRow(c.text);
    ASSERT_FALSE(row.ok()) << c.text;
    EXPECT_EQ(row.error().message, c.error) << c.text;
  }
}

TEST(JsonDecoderTest, RefusesTextThatIsNotJson) {
  struct Case {
    std::string text;
    const char* why;
  };
  const std::string valid = objectText(validMembers());
  const Case cases[] = {
      {objectText(with(validMembers(), "extra", "tru")), "bad atom in an extra member"},
      {objectText(with(validMembers(), "extra", "01")), "leading zero in an extra member"},
      {objectText(with(validMembers(), "extra", "\"\\q\"")), "bad escape in an extra member"},
      {objectText(with(validMembers(), "extra", "[1, nul]")), "bad atom nested in an extra member"},
      {objectText(with(validMembers(), "extra", "{\"a\\x\": 1}")), "bad escape in a nested key"},
      {objectText(with(validMembers(), "pid", "tru")), "bad atom in a member we read"},
      {objectText(with(validMembers(), "pid", "01")), "leading zero in a member we read"},
      {objectText(with(validMembers(), "cpu", "1.5.2")), "two points in a double"},
      {objectText(with(validMembers(), "isApp", "falsey")), "bad boolean"},
      {objectText(with(validMembers(), "isApp", "nulll")), "bad null"},
      {objectText(with(validMembers(), "name", "\"\\ud800\"")), "lone surrogate escape"},
      {objectText(with(validMembers(), "name", "\"a\x01z\"")), "raw control character in a string"},
      {objectText(with(validMembers(), "name", "\"Caf\xC3\"")), "invalid UTF-8 in a member we read"},
      {objectText(with(validMembers(), "extra", "\"\xFF\"")), "invalid UTF-8 in an extra member"},
      {objectText(with(validMembers(), "extra", std::string(300, '[') + std::string(300, ']'))), "nested too deep"},
      {valid + "}", "trailing brace"},
      {"{\"pid\": 1}}", "trailing brace after a row that also lacks members"},
      {valid + " x", "trailing garbage"},
      {valid.substr(0, valid.size() - 1), "unclosed object"},
      {valid.substr(0, valid.size() - 1) + ",}", "trailing comma"},
      {"", "empty text"},
      {"{\"pid\" 812}", "missing colon"},
  };
  for (const Case& c : cases) {
    const auto row = JSONDecoder().decodeRow(c.text);
    ASSERT_FALSE(row.ok()) << c.why;
    // Either the parser's own word for it, or a member error for text simdjson stops at later.
    EXPECT_EQ(row.error().message.rfind("invalid JSON", 0), 0u) << c.why << ": " << row.error().message;
  }
}

TEST(JsonDecoderTest, SnapshotErrorsNameTheRow) {
  const std::string good = objectText(validMembers());
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"[" + good + "," + good + "," + good + "," + objectText(without(validMembers(), "isApp")) + "]",
       "row 3: \"isApp\": missing"},
      {"[" + good + ", 5]", "row 1: expected an object"},
      {"[" + good + ", [1, 2]]", "row 1: expected an object"},
      {"[" + objectText(with(validMembers(), "uid", "-1")) + "," + objectText(without(validMembers(), "pid")) + "]",
       "row 0: \"uid\": out of range"},
      {good, "expected an array"},
      {"null", "expected an array"},
  };
  for (const Case& c : cases) {
    const auto rows = JSONDecoder().decodeSnapshot(c.text);
    ASSERT_FALSE(rows.ok()) << c.text;
    EXPECT_EQ(rows.error().message, c.error) << c.text;
  }
  for (const std::string& text : {"[" + good + "] ]", "[" + good, "[" + good + ",]", "[" + good + ", tru]"}) {
    const auto rows = JSONDecoder().decodeSnapshot(text);
    ASSERT_FALSE(rows.ok()) << text;
    EXPECT_NE(rows.error().message.find("invalid JSON"), std::string::npos) << rows.error().message;
  }
  const auto empty = JSONDecoder().decodeSnapshot(" [ ] ");
  ASSERT_TRUE(empty.ok()) << empty.error().message;
  EXPECT_TRUE(empty->empty());
}

TEST(JsonRoundTripTest, EdgeValuesComeBackEqual) {
  std::vector<ProcessRow> rows;
  ProcessRow extremes = editorRow();
  extremes.pid = std::numeric_limits<std::int32_t>::max();
  extremes.ppid = std::numeric_limits<std::int32_t>::min();
  extremes.uid = std::numeric_limits<std::uint32_t>::max();
  extremes.memory = std::numeric_limits<std::uint64_t>::max();
  extremes.threads = 0;
  extremes.cpu = 5e-324;
  extremes.diskReadPerSec = 1e19;
  extremes.diskWritePerSec = 1.7976931348623157e308;
  extremes.watts = -1.7976931348623157e308;
  extremes.wakeupsPerSec = 1.8446744073709552e19;
  extremes.cpuTimeSeconds = 0.1 + 0.2;
  extremes.isStopped = extremes.noAccess = extremes.isApp = true;
  rows.push_back(extremes);
  rows.push_back(ProcessRow{7, 1, "worker", "root", 0, "", 0, 0, 1, 0, 0, 0, 0, false});  // defaults
  ProcessRow texts = editorRow();
  texts.name = "Caf\xC3\xA9 \xF0\x9F\x98\x80 \"quoted\" back\\slash";
  texts.user = std::string("tab\tnew\nline\x01\x1f", 15) + std::string(1, '\0') + "end";
  texts.path = "/Users/\xE5\x90\x8D\xE5\x89\x8D/Editor.app/Contents/MacOS/\xD0\x98";
  texts.status = "";
  rows.push_back(texts);
  for (const auto& row : rows) {
    const auto json = JSONEncoder().encode(row);
    ASSERT_TRUE(json);
    const auto back = JSONDecoder().decodeRow(*json);
    ASSERT_TRUE(back.ok()) << back.error().message << " in " << *json;
    EXPECT_EQ(*back, row) << *json;
  }
  const auto json = JSONEncoder().encode(rows);
  ASSERT_TRUE(json);
  const auto back = JSONDecoder().decodeSnapshot(*json);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, rows);
  EXPECT_EQ(back->at(0).memory, 18446744073709551615ull);
  EXPECT_EQ(back->at(1).started, Date::distantPast());
}

TEST(JsonRoundTripTest, NegativeZeroKeepsItsSign) {
  ProcessRow row = editorRow();
  row.cpu = -0.0;
  row.started = Date{-0.0};
  const auto json = JSONEncoder().encode(row);
  ASSERT_TRUE(json);
  const auto back = JSONDecoder().decodeRow(*json);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_TRUE(std::signbit(back->cpu)) << *json;
  EXPECT_TRUE(std::signbit(back->started.timeIntervalSinceReferenceDate)) << *json;
}

TEST(JsonRoundTripTest, InvalidUtf8IsReplacedAndStillReads) {
  ProcessRow row = editorRow();
  row.name = "bad\xFF" "name\xE2\x82";
  row.path = "/tmp/\xC0\xAF" "x";
  const auto json = JSONEncoder().encode(row);
  ASSERT_TRUE(json);
  const auto back = JSONDecoder().decodeRow(*json);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(back->name, "bad\xEF\xBF\xBDname\xEF\xBF\xBD");
  EXPECT_EQ(back->path, "/tmp/\xEF\xBF\xBD\xEF\xBF\xBDx");
}

TEST(JsonRoundTripTest, DecoderIsReusableAfterAnError) {
  // The reader keeps its parse buffers between calls; a failed parse must not spoil the next one.
  JSONDecoder decoder;
  EXPECT_FALSE(decoder.decodeRow("{\"pid\": tru").ok());
  const std::string big = "[" + objectText(validMembers()) + std::string(20000, ' ') + "]";
  EXPECT_TRUE(decoder.decodeSnapshot(big).ok());
  const auto row = decoder.decodeRow(objectText(validMembers()));
  ASSERT_TRUE(row.ok()) << row.error().message;
  EXPECT_EQ(*row, editorRow());
}

TEST(JsonRoundTripTest, MutatedTextNeverCrashesOrPassesInvalidJson) {
  // Random edits of a valid snapshot: whatever the reader accepts must be valid JSON (RapidJSON
  // serves as the referee) and survive another round trip; what it calls "not JSON" must not be JSON.
  std::vector<ProcessRow> rows(2, editorRow());
  rows[1].name = "Caf\xC3\xA9";
  std::string document = *JSONEncoder().encode(rows);
  document.insert(2, "\"extra\":[1,{\"y\":null},\"\\u00e9\"],");
  const char alphabet[] = "{}[],:\"\\0123456789.eE+-tfnrul \xC3\xA9\xFF\x01";
  std::mt19937_64 random(7);
  int accepted = 0;
  for (int i = 0; i < 4000; ++i) {
    std::string text = document;
    for (int edit = 0; edit < 1 + static_cast<int>(random() % 3); ++edit) {
      const std::size_t at = random() % text.size();
      const char c = alphabet[random() % (sizeof alphabet - 1)];
      switch (random() % 4) {
        case 0: text[at] = c; break;
        case 1: text.erase(at, 1 + random() % 4); break;
        case 2: text.insert(at, 1, c); break;
        default: text.resize(at); break;
      }
      if (text.empty()) text = "[";
    }
    const auto result = JSONDecoder().decodeSnapshot(text);
    rapidjson::Document referee;
    referee.Parse<rapidjson::kParseValidateEncodingFlag>(text.data(), text.size());
    if (result.ok()) {
      ++accepted;
      ASSERT_FALSE(referee.HasParseError()) << "accepted text that is not JSON: " << text;
      const auto again = JSONEncoder().encode(*result);
      ASSERT_TRUE(again) << text;
      const auto back = JSONDecoder().decodeSnapshot(*again);
      ASSERT_TRUE(back.ok()) << back.error().message;
      EXPECT_EQ(*back, *result) << text;
    } else if (result.error().message.find("invalid JSON") != std::string::npos) {
      ASSERT_TRUE(referee.HasParseError()) << result.error().message << " for valid JSON: " << text;
    }
  }
  EXPECT_GT(accepted, 0) << "the edits should leave some documents valid";
}

}  // namespace
}  // namespace pelio
