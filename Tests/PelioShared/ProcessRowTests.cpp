// Tests of ProcessRow's defaults, bundle path, keys, equality and hash.
#include "PelioShared/ProcessRow.h"

#include <cmath>
#include <functional>
#include <limits>
#include <unordered_set>

#include <gtest/gtest.h>

#include "PelioShared/UnicodeText.h"

namespace pelio {
namespace {

// The unnamed namespace keeps this apart from helpers of the same name in other test files. Tests
// copy this row and change one thing, so whatever differs afterwards comes from that change.
ProcessRow editorRow() {
  return ProcessRow{812, 1, "Editor", "admin", 501, "/Applications/Editor.app/Contents/MacOS/Editor", 12.5,
                    157286400, 14, 4096, 0, 0.75, 20, false, Date{721692800.25}, 93.4, "Running", false, false};
}

// Uses the std::hash specialisation that an unordered_set of rows picks up by default, so these
// checks speak for the container as well.
std::size_t hashOf(const ProcessRow& row) { return std::hash<ProcessRow>{}(row); }

TEST(ProcessRowTest, FourteenFieldConstructionTakesTheDefaults) {
  // The last argument given is isStopped; the five members after it come from their initialisers.
  const ProcessRow row{7, 1, "worker", "root", 0, "/usr/libexec/worker", 1.5, 4096, 3, 0, 0, 0, 0, true};
  EXPECT_EQ(row.started.timeIntervalSinceReferenceDate, -63114076800.0);
  EXPECT_EQ(row.started, Date::distantPast());
  EXPECT_EQ(row.cpuTimeSeconds, 0.0);
  EXPECT_EQ(row.status, "Sleeping");
  EXPECT_FALSE(row.noAccess);
  EXPECT_FALSE(row.isApp);
  EXPECT_EQ(row.id(), 7);
}

TEST(DateTest, ConvertsFromUnixTime) {
  // The two epochs lie 978307200 seconds apart: 1700000000.25 - 978307200 = 721692800.25. A
  // quarter is exact in binary, so the comparison needs no tolerance.
  EXPECT_EQ(Date::fromTimeIntervalSince1970(1700000000.25).timeIntervalSinceReferenceDate, 721692800.25);
  EXPECT_EQ(Date::fromTimeIntervalSince1970(0).timeIntervalSinceReferenceDate, -978307200.0);
  // The two zeros differ in their sign bit but compare equal, so hashing the raw bits would break
  // the rule that equal values hash alike.
  EXPECT_EQ(std::hash<Date>{}(Date{0.0}), std::hash<Date>{}(Date{-0.0}));
}

TEST(ProcessRowTest, AppBundlePath) {
  struct Case {
    const char* path;
    std::optional<std::string> expected;
  };
  // The path is cut at the first ".app" that a slash follows, and that slash is left out. So
  // "my.application/" does not match, because "l" follows ".app", while a bare ".app/run" gives
  // ".app".
  const Case cases[] = {
      {"/Applications/Editor.app/Contents/MacOS/Editor", "/Applications/Editor.app"},
      // Nested bundles: the outermost one.
      {"/Applications/Suite.app/Contents/Helpers/Agent.app/Contents/MacOS/Agent", "/Applications/Suite.app"},
      // ".app" with nothing after it is no bundle path.
      {"/Applications/Editor.app", std::nullopt},
      // Letter case is significant.
      {"/Applications/EDITOR.APP/Contents/MacOS/Editor", std::nullopt},
      {"/opt/tools/my.application/bin/run", std::nullopt},
      {"/usr/libexec/worker", std::nullopt},
      {"", std::nullopt},
      {".app/run", ".app"},
      {"/Volumes/Data/.app/run", "/Volumes/Data/.app"},
  };
  for (const Case& c : cases) {
    ProcessRow row = editorRow();
    row.path = c.path;
    EXPECT_EQ(row.appBundlePath(), c.expected) << "path: " << c.path;
  }
}

TEST(CodingKeysTest, ExactNamesOnly) {
  for (std::size_t i = 0; i < CodingKeys::kCount; ++i) {
    // Looking a name up must give back its own index, so this also fails if two entries share a
    // name.
    EXPECT_EQ(CodingKeys::fromString(CodingKeys::kNames[i]), i) << CodingKeys::kNames[i];
  }
  // Pins three positions of the table, among them the first key. The equality test labels its
  // failures by the same index, so its list of changes has to follow this order.
  EXPECT_EQ(CodingKeys::kNames[0], "pid");
  EXPECT_EQ(CodingKeys::kNames[14], "started");
  EXPECT_EQ(CodingKeys::kNames[18], "isApp");
  // Near misses: other letter case, stray spaces, the empty text, and id and appBundlePath, which
  // are methods of the row and not coded members.
  for (const char* text : {"PID", "Pid", "pid ", " pid", "", "id", "appBundlePath", "isapp"}) {
    EXPECT_EQ(CodingKeys::fromString(text), std::nullopt) << '"' << text << '"';
  }
  // 0 is a valid index into kNames, yet an integer is not accepted as a key.
  EXPECT_EQ(CodingKeys::fromInt(0), std::nullopt);
}

TEST(ProcessRowEqualityTest, EachFieldTakesPart) {
  using Change = void (*)(ProcessRow&);
  // One change per member, in the order of CodingKeys::kNames. The cpu value 12.500000000000002 is
  // the next double after 12.5, so a comparison with even the slightest tolerance would fail here.
  const Change changes[] = {
      [](ProcessRow& r) { r.pid = 813; },
      [](ProcessRow& r) { r.ppid = 2; },
      [](ProcessRow& r) { r.name = "Editor2"; },
      [](ProcessRow& r) { r.user = "root"; },
      [](ProcessRow& r) { r.uid = 0; },
      [](ProcessRow& r) { r.path = "/bin/sh"; },
      [](ProcessRow& r) { r.cpu = 12.500000000000002; },
      [](ProcessRow& r) { r.memory += 1; },
      [](ProcessRow& r) { r.threads = 15; },
      [](ProcessRow& r) { r.diskReadPerSec = 4097; },
      [](ProcessRow& r) { r.diskWritePerSec = 1; },
      [](ProcessRow& r) { r.watts = 0.5; },
      [](ProcessRow& r) { r.wakeupsPerSec = 21; },
      [](ProcessRow& r) { r.isStopped = true; },
      [](ProcessRow& r) { r.started = Date{721692800.5}; },
      [](ProcessRow& r) { r.cpuTimeSeconds = 93.5; },
      [](ProcessRow& r) { r.status = "Stopped"; },
      [](ProcessRow& r) { r.noAccess = true; },
      [](ProcessRow& r) { r.isApp = true; },
  };
  const ProcessRow base = editorRow();
  EXPECT_EQ(base, editorRow());
  EXPECT_EQ(hashOf(base), hashOf(editorRow()));
  for (std::size_t i = 0; i < std::size(changes); ++i) {
    // Starts from a fresh copy, so just one member differs and a failure names the right one.
    ProcessRow changed = base;
    changes[i](changed);
    EXPECT_NE(base, changed) << "field " << CodingKeys::kNames[i];
    // Not guaranteed in general, but a hash that ignores a field would collide here every time.
    EXPECT_NE(hashOf(base), hashOf(changed)) << "field " << CodingKeys::kNames[i];
  }
}

TEST(ProcessRowEqualityTest, BothZerosAreEqualAndHashAlike) {
  ProcessRow positive = editorRow();
  ProcessRow negative = editorRow();
  positive.cpu = 0.0;
  negative.cpu = -0.0;
  positive.started = Date{0.0};
  negative.started = Date{-0.0};
  EXPECT_EQ(positive, negative);
  EXPECT_EQ(hashOf(positive), hashOf(negative));
}

TEST(ProcessRowEqualityTest, NaNEqualsNothingNotEvenItself) {
  // Pointers to members run the same check over the six plain double fields; started wraps its
  // double in a Date and is checked after the loop.
  for (double ProcessRow::*field : {&ProcessRow::cpu, &ProcessRow::diskReadPerSec, &ProcessRow::diskWritePerSec,
                                    &ProcessRow::watts, &ProcessRow::wakeupsPerSec, &ProcessRow::cpuTimeSeconds}) {
    ProcessRow row = editorRow();
    row.*field = std::numeric_limits<double>::quiet_NaN();
    // Compares the object with itself, so a shortcut that calls a row equal because the addresses
    // match would fail.
    EXPECT_NE(row, row);
    EXPECT_NE(row, editorRow());
    EXPECT_EQ(hashOf(row), hashOf(row)) << "hashing NaN is still deterministic";
  }
  ProcessRow row = editorRow();
  row.started = Date{std::numeric_limits<double>::quiet_NaN()};
  EXPECT_NE(row, row);
}

TEST(ProcessRowEqualityTest, CanonicallyEquivalentTextsAreEqualAndHashAlike) {
  struct Case {
    const char* precomposed;
    const char* decomposed;
  };
  // The pairs differ in bytes and often in length: "Café" takes five bytes precomposed and six
  // decomposed. The hash must therefore come from a form both spellings share, not from the raw
  // bytes.
  const Case cases[] = {
      {"Caf\xC3\xA9", "Cafe\xCC\x81"},                     // é vs e + combining acute
      {"\xC3\x85ngstr\xC3\xB6m", "A\xCC\x8Angstro\xCC\x88m"},  // Å, ö
      {"\xEA\xB0\x80", "\xE1\x84\x80\xE1\x85\xA1"},            // Hangul syllable vs its jamo
      // Combining marks in another order that canonical ordering puts right: dot below, then dot above.
      {"\xE1\xB8\x8B\xCC\xA3", "d\xCC\xA3\xCC\x87"},
      // Singletons whose canonical form is plain ASCII: KELVIN SIGN is K, GREEK QUESTION MARK is ';'.
      {"K", "\xE2\x84\xAA"},
      {"a;b", "a\xCD\xBE" "b"},
  };
  for (const Case& c : cases) {
    ProcessRow a = editorRow();
    ProcessRow b = editorRow();
    a.name = c.precomposed;
    b.name = c.decomposed;
    // Places the text between ASCII parts as well, so equivalence has to hold in the middle of a
    // longer string and not just for a whole name.
    a.path = std::string("/Users/") + c.precomposed + "/run";
    b.path = std::string("/Users/") + c.decomposed + "/run";
    EXPECT_EQ(a, b) << c.precomposed;
    EXPECT_EQ(hashOf(a), hashOf(b)) << c.precomposed;
  }
  // Compatibility forms are not canonical ones: the ligature ﬁ is not "fi".
  ProcessRow ligature = editorRow();
  ProcessRow letters = editorRow();
  ligature.user = "\xEF\xAC\x81";
  letters.user = "fi";
  // Folding compatibility forms as well would make these two users equal.
  EXPECT_NE(ligature, letters);
}

TEST(ProcessRowEqualityTest, InvalidUtf8ComparesBytewiseWithoutCrashing) {
  ProcessRow a = editorRow();
  ProcessRow b = editorRow();
  // FF occurs in no UTF-8 text, and the C3 at the end lacks its continuation byte.
  a.name = "bad\xFF\xC3";
  b.name = "bad\xFF\xC3";
  EXPECT_EQ(a, b);
  EXPECT_EQ(hashOf(a), hashOf(b));
  // The bytes of é followed by a stray byte do not equal the decomposed é followed by it.
  a.name = "Caf\xC3\xA9\xFF";
  b.name = "Cafe\xCC\x81\xFF";
  EXPECT_NE(a, b);
  a.name = "x\xED\xA0\x80";  // an encoded surrogate
  b.name = "x";
  // Bytes that can't be decoded still count: dropping them before the comparison would make these
  // names equal.
  EXPECT_NE(a, b);
}

TEST(ProcessRowEqualityTest, EqualRowsCollapseInASet) {
  ProcessRow precomposed = editorRow();
  ProcessRow decomposed = editorRow();
  precomposed.name = "Caf\xC3\xA9";
  decomposed.name = "Cafe\xCC\x81";
  ProcessRow other = editorRow();
  other.pid = 900;
  // The set keeps one of the two spellings plus pid 900. That takes both equal hashes and
  // equality; if either failed, three rows would remain.
  std::unordered_set<ProcessRow> rows{precomposed, decomposed, other};
  EXPECT_EQ(rows.size(), 2u);
}

TEST(UnicodeTextTest, Utf8Validity) {
  struct Case {
    std::string_view text;
    bool valid;
    const char* why;
  };
  // F4 8F BF BF and F4 90 80 80 stand on the two sides of U+10FFFF. The last case puts the bad
  // byte right after eight ASCII bytes, where a check that skips ahead by words has to go back to
  // single bytes.
  const Case cases[] = {
      {"", true, "empty"},
      {"plain ascii text longer than eight bytes", true, "ASCII"},
      {"\xC3\xA9", true, "two bytes"},
      {"\xF0\x9F\x98\x80", true, "four bytes, U+1F600"},
      {"\xF4\x8F\xBF\xBF", true, "U+10FFFF, the last code point"},
      {std::string_view("a\0b", 3), true, "NUL is a character"},
      {"\xC0\xAF", false, "overlong /"},
      {"\xE0\x80\xAF", false, "overlong three-byte"},
      {"\xED\xA0\x80", false, "surrogate U+D800"},
      {"\xF4\x90\x80\x80", false, "above U+10FFFF"},
      {"\xC3", false, "truncated at the end"},
      {"\x80", false, "stray continuation"},
      {"abcdefgh\xFF", false, "bad byte after an ASCII word"},
  };
  for (const Case& c : cases) EXPECT_EQ(isValidUtf8(c.text), c.valid) << c.why;
}

TEST(UnicodeTextTest, RepairReplacesEachMaximalSubpartAndKeepsTheRest) {
  // The UTF-8 form of U+FFFD, the replacement character.
  const std::string R = "\xEF\xBF\xBD";
  const std::string longAscii(70, 'a');
  struct Case {
    std::string bytes;
    std::string expected;
    const char* why;
  };
  // A maximal subpart is the longest start of a sequence that could still have become valid. E2 82
  // is one, so it gives one mark; ED can't be followed by A0, so ED A0 80 gives three.
  const Case cases[] = {
      {"", "", "empty"},
      {longAscii + "\xC3\xA9" + longAscii, longAscii + "\xC3\xA9" + longAscii, "well-formed: unchanged"},
      {std::string("a\0b", 3), std::string("a\0b", 3), "NUL kept"},
      {longAscii + "\xFF" + longAscii, longAscii + R + longAscii, "bad byte between long ASCII runs"},
      {"\xE2\x82" "a", R + "a", "cut sequence: one replacement, the next byte kept"},
      {"\xF0\x9F\x98", R, "cut at the end"},
      {"\xED\xA0\x80", R + R + R, "surrogate: each byte alone"},
      {"\xC3\xA9\xC3", "\xC3\xA9" + R, "good then cut"},
  };
  for (const Case& c : cases) {
    const std::string repaired = repairUtf8(c.bytes);
    EXPECT_EQ(repaired, c.expected) << c.why;
    EXPECT_TRUE(isValidUtf8(repaired)) << c.why;
  }
}

}  // namespace
}  // namespace pelio
