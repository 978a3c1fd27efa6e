// The show table: human units at their edges, start times, terminal-safe texts and the layout.
#include "pelioctl-view/TableFormatter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

namespace pelio {
namespace {

TEST(TableFormatterTest, BytesInBinaryUnitsAtTheirEdges) {
  struct Case {
    std::uint64_t bytes;
    std::string expected;
  } cases[] = {
      {0, "0 B"},
      {1, "1 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1024 * 1024 - 52, "1023.9 KiB"},
      {1024 * 1024 - 1, "1.0 MiB"},  // 1023.999 KiB would round to 1024.0 KiB
      {1024 * 1024, "1.0 MiB"},
      {157286400, "150.0 MiB"},
      {1024ull * 1024 * 1024, "1.0 GiB"},
      {5ull << 40, "5.0 TiB"},
      {1ull << 60, "1.0 EiB"},
      {std::numeric_limits<std::uint64_t>::max(), "16.0 EiB"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatBytes(c.bytes), c.expected) << c.bytes;
}

TEST(TableFormatterTest, RatesOnTheSameScale) {
  struct Case {
    double rate;
    std::string expected;
  } cases[] = {
      {0, "0 B/s"},
      {0.4, "0 B/s"},
      {512, "512 B/s"},
      {1023.4, "1023 B/s"},
      {1023.6, "1.0 KiB/s"},  // rounds up past the unit
      {4096, "4.0 KiB/s"},
      {1.5 * 1024 * 1024, "1.5 MiB/s"},
      {-2048, "-2.0 KiB/s"},
      {-0.2, "0 B/s"},
      {-0.0, "0 B/s"},
      {1e30, "867361737988.4 EiB/s"},  // past the largest unit it keeps growing there
      {std::numeric_limits<double>::infinity(), "-"},
      {std::nan(""), "-"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatByteRate(c.rate), c.expected) << c.rate;
}

TEST(TableFormatterTest, StartTimesInUtc) {
  struct Case {
    Date started;
    std::string expected;
  } cases[] = {
      {Date{721692800.25}, "2023-11-14T22:13:20Z"},
      {Date{0}, "2001-01-01T00:00:00Z"},
      {Date{-0.5}, "2000-12-31T23:59:59Z"},  // a fraction before a second belongs to the one before
      {Date::fromTimeIntervalSince1970(0), "1970-01-01T00:00:00Z"},
      {Date::distantPast(), "-"},
      {Date{1e300}, "-"},
      {Date{-1e300}, "-"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatStarted(c.started), c.expected) << c.started.timeIntervalSinceReferenceDate;
  }
}

TEST(TableFormatterTest, TextsCannotDriveTheTerminal) {
  struct Case {
    std::string text;
    std::string expected;
    const char* why;
  } cases[] = {
      {"Editor", "Editor", "plain text"},
      {"kworker/0:1-events", "kworker/0:1-events", "punctuation stays"},
      {"caf\xc3\xa9", "caf\xc3\xa9", "UTF-8 stays"},
      {"\x1b[2Jgone", "\\x1b[2Jgone", "an escape sequence"},
      {"two\nlines", "two\\x0alines", "a newline would break the row"},
      {"tab\there", "tab\\x09here", "a tab would break the alignment"},
      {"del\x7f", "del\\x7f", "DEL"},
      {"c1\xc2\x9b", "c1\\xc2\\x9b", "a C1 control (CSI) in UTF-8"},
      {"bad\xff\xfe", "bad\\xff\\xfe", "bytes that are not UTF-8"},
      {"cut\xe2\x82", "cut\\xe2\\x82", "a truncated sequence"},
      {"evil\xe2\x80\xaegpj.exe", "evil\\xe2\\x80\\xaegpj.exe", "a right-to-left override (U+202E)"},
      {"\xe2\x81\xa6sshd\xe2\x81\xa9", "\\xe2\\x81\\xa6sshd\\xe2\\x81\\xa9", "a bidi isolate and its end"},
      {"ss\xe2\x80\x8bhd", "ss\\xe2\\x80\\x8bhd", "a zero-width space makes a look-alike name"},
      {"a\xe2\x80\x8d" "b", "a\\xe2\\x80\\x8db", "a zero-width joiner"},
      {"\xef\xbb\xbf" "bom", "\\xef\\xbb\\xbfbom", "a byte order mark"},
      {"soft\xc2\xadhyphen", "soft\\xc2\\xadhyphen", "a soft hyphen"},
      {"line\xe2\x80\xa8sep", "line\\xe2\\x80\\xa8sep", "a line separator"},
      {"\xe6\x97\xa5\xcc\x81", "\xe6\x97\xa5\xcc\x81", "a wide character and a combining mark stay"},
  };
  for (const Case& c : cases) EXPECT_EQ(escapeForTerminal(c.text), c.expected) << c.why;
}

TEST(TableFormatterTest, DisplayWidthCountsColumnsNotBytes) {
  EXPECT_EQ(displayWidth("abc"), 3u);
  EXPECT_EQ(displayWidth("caf\xc3\xa9"), 4u);           // é precomposed
  EXPECT_EQ(displayWidth("cafe\xcc\x81"), 4u);          // e and a combining acute
  EXPECT_EQ(displayWidth("\xe6\x97\xa5\xe6\x9c\xac"), 4u);  // two wide CJK characters
}

ProcessRow sampleRow() {
  ProcessRow row;
  row.pid = 812;
  row.ppid = 1;
  row.name = "Editor";
  row.user = "admin";
  row.uid = 501;
  row.path = "/Applications/Editor.app/Contents/MacOS/Editor";
  row.cpu = 12.5;
  row.memory = 157286400;
  row.threads = 14;
  row.diskReadPerSec = 4096;
  row.diskWritePerSec = 0;
  row.watts = 0.75;
  row.wakeupsPerSec = 20;
  row.isStopped = false;
  row.started = Date{721692800.25};
  row.cpuTimeSeconds = 93.4;
  row.status = "Running";
  return row;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) out.push_back(line);
  return out;
}

TEST(TableFormatterTest, TableLinesUpItsColumns) {
  ProcessRow second = sampleRow();
  second.pid = 31337;
  second.ppid = 812;
  second.name = "nested (helper) \xe6\x97\xa5";
  second.user = "\xe6\x97\xa5\xe6\x9c\xac";  // wide: 4 columns in 6 bytes
  second.memory = 512;
  second.cpu = 150.25;
  second.status = "Stopped";
  second.isStopped = true;
  second.started = Date::distantPast();
  std::vector<ProcessRow> rows = {sampleRow(), second};

  std::vector<std::string> table = lines(formatProcessTable(rows));
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table[0],
            "  PID  PPID  USER    %CPU        MEM  THR     READ/s  WRITE/s     W  WAKE/s  STATUS   STARTED               NAME");
  EXPECT_EQ(table[1],
            "  812     1  admin   12.5  150.0 MiB   14  4.0 KiB/s    0 B/s  0.75    20.0  Running  2023-11-14T22:13:20Z  Editor");
  EXPECT_EQ(table[2],
            "31337   812  \xe6\x97\xa5\xe6\x9c\xac   150.2      512 B   14  4.0 KiB/s    0 B/s  0.75    20.0  Stopped  -                     nested (helper) \xe6\x97\xa5");
}

TEST(TableFormatterTest, WithheldFiguresPrintAsADash) {
  // Another user's process, as the helper reduces it: the disk rates need a trace.
  ProcessRow reduced = sampleRow();
  reduced.diskReadPerSec = 0;
  reduced.path = "";
  reduced.noAccess = true;
  // Listed only (hidepid=noaccess): everything but the pid and the owner is withheld.
  ProcessRow listed;
  listed.pid = 4242;
  listed.user = "nobody";
  listed.uid = 65534;
  listed.status = "";
  listed.noAccess = true;
  const std::vector<ProcessRow> rows = {reduced, listed};
  const std::vector<std::string> table = lines(formatProcessTable(rows));
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table[1],
            " 812     1  admin   12.5  150.0 MiB   14       -        -  0.75    20.0  Running  2023-11-14T22:13:20Z  Editor");
  EXPECT_EQ(table[2],
            "4242     -  nobody     -          -    -       -        -     -       -  -        -                     -");
}

TEST(TableFormatterTest, ThePowerColumnIsLeftOutWhereThePlatformHasNone) {
  ProcessRow row = sampleRow();
  row.watts = 0;
  std::vector<ProcessRow> rows = {row};
  std::vector<std::string> table = lines(formatProcessTable(rows, PowerColumn::leftOut));
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0], "PID  PPID  USER   %CPU        MEM  THR     READ/s  WRITE/s  WAKE/s  STATUS   STARTED               NAME");
  EXPECT_EQ(table[1], "812     1  admin  12.5  150.0 MiB   14  4.0 KiB/s    0 B/s    20.0  Running  2023-11-14T22:13:20Z  Editor");

  EXPECT_EQ(powerColumnFor(rows, false), PowerColumn::leftOut);
  EXPECT_EQ(powerColumnFor(rows, true), PowerColumn::shown) << "a platform with figures keeps the column";
  EXPECT_EQ(powerColumnFor({}, false), PowerColumn::leftOut);
  rows.push_back(sampleRow());  // 0.75 W: a document from a platform that has power
  EXPECT_EQ(powerColumnFor(rows, false), PowerColumn::shown) << "a row's figure is never hidden";
}

TEST(TableFormatterTest, AnEmptySnapshotIsTheHeaderAlone) {
  std::vector<std::string> table = lines(formatProcessTable({}));
  ASSERT_EQ(table.size(), 1u);
  EXPECT_TRUE(table[0].starts_with("PID  PPID  USER  %CPU  MEM")) << table[0];
  EXPECT_TRUE(table[0].ends_with("NAME")) << "no trailing spaces";
}

TEST(TableFormatterTest, ANameWithANewlineStaysOnItsRow) {
  ProcessRow row = sampleRow();
  row.name = "evil\n  999     1  root";
  std::vector<std::string> table = lines(formatProcessTable(std::vector<ProcessRow>{row}));
  ASSERT_EQ(table.size(), 2u);
  EXPECT_TRUE(table[1].ends_with("evil\\x0a  999     1  root")) << table[1];
}

}  // namespace
}  // namespace pelio
