// Tests of reading a stream of snapshots with the unchanged rows taken from the one before.
#include "PelioShared/SnapshotStreamDecoder.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PelioShared/ProcessRow.h"

namespace pelio {
namespace {

ProcessRow row(std::int32_t pid, double cpu = 0, std::string path = "/usr/bin/sleep") {
  ProcessRow row;
  row.pid = pid;
  row.ppid = 1;
  row.name = "sleep";
  row.user = "root";
  row.path = std::move(path);
  row.cpu = cpu;
  row.memory = 4096u * static_cast<std::uint64_t>(pid);
  row.threads = 1;
  row.started = Date{700000000.5};
  row.cpuTimeSeconds = 0.25;
  return row;
}

// The text of one row as the helper writes it.
std::string text(const ProcessRow& row) { return *JSONEncoder().encode(row); }

std::string document(const std::vector<ProcessRow>& rows) {
  return *JSONEncoder().encode(std::span<const ProcessRow>(rows));
}

// Reads document both ways and checks they agree, rows or error; the error, if any.
std::optional<std::string> readBothWays(SnapshotStreamDecoder& decoder, const std::string& document) {
  const std::vector<ProcessRow> before = decoder.rows();
  Status read = decoder.decode(document);
  Result<std::vector<ProcessRow>> whole = JSONDecoder().decodeSnapshot(document);
  EXPECT_EQ(read.ok(), whole.ok()) << document;
  if (!read || !whole) {
    if (!read && !whole) {
      EXPECT_EQ(read.error().message, whole.error().message) << document;
    }
    // A document that does not read leaves the last snapshot's rows as they were.
    EXPECT_EQ(decoder.rows(), before) << document;
    return read ? std::nullopt : std::optional<std::string>(read.error().message);
  }
  EXPECT_EQ(decoder.rows(), *whole) << document;
  return std::nullopt;
}

TEST(SnapshotStreamDecoderTest, ReadsOnlyTheRowsThatChanged) {
  const std::vector<ProcessRow> first = {row(1), row(5), row(9), row(12)};
  struct Step {
    std::vector<ProcessRow> rows;
    std::size_t read;  // rows read afresh
    const char* why;
  } steps[] = {
      {first, 4, "the first snapshot is read whole"},
      {first, 0, "the same rows again: none read"},
      // The same length of text as before, but not the same bytes.
      {{row(1), row(5, 1.5), row(9), row(12)}, 1, "one process ran"},
      {{row(1), row(5, 1.5), row(12)}, 0, "one process ended"},
      {{row(1), row(3), row(5, 1.5), row(12), row(40)}, 2, "two started, one before and one after the rest"},
      {{row(1), row(3), row(5, 1.5), row(12), row(40, 0, "/usr/bin/sleep-renamed")}, 1, "a row longer than before"},
      {{row(1), row(3), row(5, 1.5), row(12), row(40, 0, "/usr/bin/slee")}, 1, "a row shorter than before"},
      {{}, 0, "no rows at all"},
      {first, 4, "after an empty snapshot, nothing to take"},
      {{row(12), row(9), row(5), row(1)}, 3, "out of order: right, if slower"},
      {{row(1), row(1), row(5)}, 3, "a PID twice"},
      {{row(1), row(1), row(5)}, 0, "a PID twice again: both taken"},
  };
  SnapshotStreamDecoder decoder;
  for (const Step& step : steps) {
    EXPECT_EQ(readBothWays(decoder, document(step.rows)), std::nullopt) << step.why;
    EXPECT_EQ(decoder.rows(), step.rows) << step.why;
    EXPECT_EQ(decoder.rowsRead(), step.read) << step.why;
  }
}

TEST(SnapshotStreamDecoderTest, TextTheHelperDoesNotWriteIsReadWhole) {
  const std::vector<ProcessRow> rows = {row(1), row(5), row(9)};
  const std::string a = text(rows[0]), b = text(rows[1]), c = text(rows[2]);
  struct Case {
    std::string document;
    std::size_t read;
    const char* why;
  } cases[] = {
      {"[" + a + "," + b + "," + c + "]\n", 3, "a line's end after it"},
      {"[" + a + "," + b + "," + c + "]  \r\n", 0, "whitespace after it, the rows the same"},
      {"[" + a + ", " + b + "," + c + "]", 3, "a space between rows: read whole"},
      {"[" + a + "," + b + "," + c + "]", 3, "after a whole read, no row's text is known"},
      {" [" + a + "," + b + "," + c + "]", 3, "whitespace before it"},
      {"[" + a + "," + b + "," + c + "]", 3, "then as the helper writes it"},
      {"[" + a.substr(0, a.size() - 1) + ",\"extra\":[1,{\"}\":\"]\"}]}," + b + "," + c + "]", 1,
       "a member the reader does not know, with brackets in its strings"},
  };
  SnapshotStreamDecoder decoder;
  for (const Case& c : cases) {
    EXPECT_EQ(readBothWays(decoder, c.document), std::nullopt) << c.why;
    EXPECT_EQ(decoder.rows(), rows) << c.why;
    EXPECT_EQ(decoder.rowsRead(), c.read) << c.why;
  }
}

TEST(SnapshotStreamDecoderTest, AnErrorIsTheWholeReadersAndKeepsTheLastRows) {
  const std::vector<ProcessRow> rows = {row(1), row(5), row(9)};
  const std::string good = document(rows);
  const std::string a = text(rows[0]), b = text(rows[1]), c = text(rows[2]);
  std::string missing = c;
  missing.replace(missing.find("\"isApp\":false"), 13, "\"isapp\":false");
  struct Case {
    std::string document;
    const char* why;
  } cases[] = {
      {"[" + a + "," + b + "," + c, "cut off after the rows, each of which is taken"},
      {"[" + a + "," + b + "," + c + ",]", "a comma and no row after it"},
      {"[" + a + "," + b + c + "]", "two rows without a comma between them"},
      {"[" + a + "," + b + "," + c + "] x", "text after the array"},
      {"[" + a + "," + b + "," + c + "]]", "a bracket too many"},
      {"[" + a + "," + b + "," + missing + "]", "a member missing from the last row"},
      {"[" + a + "," + b + ",{\"pid\":9}]", "a row with only its PID"},
      {"[" + a + "," + b + ",7]", "an element that is not an object"},
      {"[" + a + "," + b.substr(0, b.size() - 1) + ",\"x\":\"\xff\"}]", "a row that is not UTF-8"},
      {"[" + a + "," + b.substr(0, 20), "cut off in a row's middle"},
      {"[" + a + "," + b.substr(0, b.size() - 1) + ",\"x\":\"}\"]", "a brace inside a string, the row unclosed"},
      {"[" + a + "," + b + "," + c.substr(0, c.size() - 1) + ",\"pid\":9}]", "a member given twice"},
      {"{\"pid\":1}", "an object, not an array"},
      {"", "nothing at all"},
      {"[", "an array opened only"},
  };
  for (const Case& c : cases) {
    SnapshotStreamDecoder decoder;
    ASSERT_EQ(readBothWays(decoder, good), std::nullopt);
    EXPECT_NE(readBothWays(decoder, c.document), std::nullopt) << c.why;
    // Rows taken for the failed document are back: the next one takes them again.
    EXPECT_EQ(readBothWays(decoder, good), std::nullopt) << c.why;
    EXPECT_EQ(decoder.rows(), rows) << c.why;
    EXPECT_EQ(decoder.rowsRead(), 0u) << c.why;
  }
}

}  // namespace
}  // namespace pelio
