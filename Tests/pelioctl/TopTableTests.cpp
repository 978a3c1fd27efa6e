// The live view's table: compact units, fixed widths and the columns a narrow terminal keeps.
#include "pelioctl-view/TopTable.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "pelioctl-view/TableFormatter.h"

namespace pelio {
namespace {

TEST(TopTableTest, CompactUnitsFitFiveColumns) {
  struct Case {
    double bytes;
    const char* expected;
  } cases[] = {
      {0, "0B"},           {999, "999B"},         {999.6, "1.0K"},      {1024, "1.0K"},
      {1536, "1.5K"},      {10189, "10K"},        {15 * 1024, "15K"},   {1023.9 * 1024, "1.0M"},
      {1.5 * (1 << 20), "1.5M"}, {120.0 * (1ull << 30), "120G"},      {16.0 * (1ull << 60), "16E"},
      {-1, "-"},           {std::nan(""), "-"},   {std::numeric_limits<double>::infinity(), "-"},
  };
  for (const Case& c : cases) {
    std::string shown = compactBytes(c.bytes);
    EXPECT_EQ(shown, c.expected) << c.bytes;
    EXPECT_LE(shown.size(), 5u) << c.bytes;
  }
}

TEST(TopTableTest, CpuTimeIsMinutesSecondsAndHundredthsThenHours) {
  struct Case {
    double seconds;
    const char* expected;
  } cases[] = {
      {0, "0:00.00"},   {1.239, "0:01.23"}, {61.5, "1:01.50"}, {5999.99, "99:59.99"},
      {6000, "1h40:00"}, {360000, "100h00:00"}, {-1, "-"}, {std::nan(""), "-"},
      // The largest still shown, and past it what would overflow the hundredths.
      {8.99e16, "24972222222222h13:20"}, {9e16, "-"}, {1.8148e17, "-"}, {1e300, "-"},
  };
  for (const Case& c : cases) EXPECT_EQ(compactCpuTime(c.seconds), c.expected) << c.seconds;
}

TEST(TopTableTest, WithheldFiguresPrintAsADash) {
  const std::vector<TopColumn> columns = topColumnsFor(200, false);
  ProcessRow row;
  row.pid = 31337;
  row.user = "root";
  row.name = "kworker";
  row.cpu = 99.3;
  row.memory = 2048;
  row.threads = 1;
  row.cpuTimeSeconds = 61.5;
  row.status = "Running";
  row.noAccess = true;  // another's process: the disk rates are withheld, the rest is as root sees it
  EXPECT_EQ(topRowLine(row, columns, 200),
            "  31337 root        -   - R  99.3  2.0K     -    -    1      -       -    0.0   1:01.50 -                      "
            "kworker");
  row.status = "";  // listed only
  EXPECT_EQ(topRowLine(row, columns, 200),
            "  31337 root        -   - -     -     -     -    -    -      -       -      -         - -                      "
            "-");
}

TEST(TopTableTest, ColumnsDropFromTheMiddleAndNameStays) {
  auto has = [](const std::vector<TopColumn>& columns, TopColumn id) {
    return std::find(columns.begin(), columns.end(), id) != columns.end();
  };
  std::vector<TopColumn> wide = topColumnsFor(200, false);
  EXPECT_FALSE(has(wide, TopColumn::power)) << "never shown where the platform has no figures";
  EXPECT_TRUE(has(topColumnsFor(200, true), TopColumn::power));
  EXPECT_EQ(wide.back(), TopColumn::name);
  EXPECT_EQ(wide.size(), 16u);

  std::vector<TopColumn> narrow = topColumnsFor(40, false);
  EXPECT_EQ(narrow.front(), TopColumn::pid);
  EXPECT_TRUE(has(narrow, TopColumn::cpu));
  EXPECT_FALSE(has(narrow, TopColumn::read));
  EXPECT_FALSE(has(narrow, TopColumn::wakeups));
  EXPECT_EQ(narrow.back(), TopColumn::name);
  EXPECT_EQ(topColumnsFor(0, false), std::vector<TopColumn>{TopColumn::name});
  // Every width in between keeps the order of the wide table.
  for (std::size_t width = 0; width <= 200; ++width) {
    std::vector<TopColumn> columns = topColumnsFor(width, false);
    ASSERT_EQ(columns.back(), TopColumn::name) << width;
    for (std::size_t i = 1; i < columns.size(); ++i) EXPECT_LT(columns[i - 1], columns[i]) << width;
  }
}

TEST(TopTableTest, RowsKeepTheirColumnsWhateverTheValues) {
  std::vector<TopColumn> columns = topColumnsFor(120, false);
  ProcessRow small;
  small.pid = 1;
  small.user = "root";
  small.name = "init";
  ProcessRow big = small;
  big.pid = 4194304;
  big.user = "a-very-long-user-name";
  big.cpu = 1499.5;
  big.memory = 5ull << 40;
  big.threads = 9999;
  big.cpuTimeSeconds = 1e7;
  big.name = "name\x1b[2J";
  std::string header = topColumnHeader(columns, 120);
  std::string a = topRowLine(small, columns, 120);
  std::string b = topRowLine(big, columns, 120, "└─ ");
  // The name starts at the same column in the header and in both rows.
  EXPECT_EQ(displayWidth(header.substr(0, header.find("NAME"))), displayWidth(a.substr(0, a.find("init"))));
  EXPECT_EQ(displayWidth(a.substr(0, a.find("init"))), displayWidth(b.substr(0, b.find("└─ "))));
  EXPECT_NE(b.find("a-very-l+"), std::string::npos) << b;
  EXPECT_NE(b.find("└─ name\\x1b[2J"), std::string::npos) << "the name is escaped: " << b;
  EXPECT_LE(displayWidth(topRowLine(big, topColumnsFor(30, false), 30)), 30u);
}

// The view's own figures and texts: "-" where it could not read them; the command line in place of
// the name (a kernel thread's name in brackets), escaped like the name; a long unit cut and marked.
TEST(TopTableTest, TheViewsOwnFiguresAndTextsHaveTheirColumns) {
  std::vector<TopColumn> columns = {TopColumn::pid,      TopColumn::priority,    TopColumn::nice,
                                    TopColumn::resident, TopColumn::memoryShare, TopColumn::unit,
                                    TopColumn::name};
  ProcessRow row;
  row.pid = 42;
  row.name = "worker";
  EXPECT_EQ(topColumnHeader(columns, 200, "COMMAND"),
            "    PID PRI  NI   RES MEM% UNIT                   COMMAND");
  EXPECT_EQ(topRowLine(row, columns, 200), "     42   -   -     -    - -                      worker");

  TopRowExtras extras;
  extras.priority = 39;
  extras.nice = 19;
  extras.residentBytes = 3220 * 1024;
  extras.memoryShare = 0.04;
  extras.unit = "a-long-service-name-for-tests.service";
  extras.commandLine = "/usr/bin/worker --jobs 4 \x1b[2J";
  EXPECT_EQ(topRowLine(row, columns, 200, "", extras),
            "     42  39  19  3.1M  0.0 a-long-service-name-f+ /usr/bin/worker --jobs 4 \\x1b[2J");
  extras.commandLine = "";
  EXPECT_TRUE(topRowLine(row, columns, 200, "", extras).ends_with(" [worker]")) << "a kernel thread";
  extras.commandLine.reset();
  extras.unit = "ssh.service";
  EXPECT_TRUE(topRowLine(row, columns, 200, "", extras).ends_with(" ssh.service            worker"));
}


TEST(TopTableTest, TheStateIsOneLetterAndNeverARawByte) {
  struct Case {
    const char* status;
    const char* letter;
  } cases[] = {
      {"Running", "R"}, {"Sleeping", "S"}, {"Stopped", "T"}, {"Zombie", "Z"}, {"Idle", "I"}, {"", "?"},
      {"\x1b[2J", "?"}, {"\x1c", "?"}, {"\x7f", "?"}, {"\xc3\xa9tat", "?"}, {" space", "?"},
  };
  for (const Case& c : cases) {
    ProcessRow row;
    row.status = c.status;
    EXPECT_EQ(topRowLine(row, {TopColumn::state, TopColumn::name}, 20).substr(0, 2), std::string(c.letter) + " ")
        << c.status;
  }
}

}  // namespace
}  // namespace pelio
