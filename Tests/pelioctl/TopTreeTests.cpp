// The live view's tree layout: its shape, rows whose parents are missing, repeated or in a cycle,
// and a chain of processes as deep as a user can fork.
#include "pelioctl-view/TopTree.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace pelio {
namespace {

std::vector<ProcessRow> rowsOf(const std::vector<std::pair<std::int32_t, std::int32_t>>& pidAndParent) {
  std::vector<ProcessRow> rows;
  for (auto [pid, ppid] : pidAndParent) {
    ProcessRow row;
    row.pid = pid;
    row.ppid = ppid;
    row.name = "p" + std::to_string(pid);
    rows.push_back(row);
  }
  return rows;
}

// "PID prefix" for each line, in order.
std::vector<std::string> drawn(const std::vector<ProcessRow>& rows) {
  std::vector<std::string> out;
  for (const TopTreeLine& line : layOutTopTree(rows)) out.push_back(std::to_string(rows[line.row].pid) + " " + topTreePrefix(line));
  return out;
}

TEST(TopTreeTest, EachRowOnceUnderItsParentWhateverThePids) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::int32_t, std::int32_t>> rows;
    std::vector<std::string> expected;
  } cases[] = {
      {"siblings in the rows' order, branches drawn for the ancestors that have more to come",
       {{1, 0}, {2, 1}, {4, 2}, {3, 2}, {5, 1}, {6, 4}},
       {"1 ", "2 ├─ ", "4 │  ├─ ", "6 │  │  └─ ", "3 │  └─ ", "5 └─ "}},
      {"a parent listed after its child still takes it", {{7, 3}, {3, 1}}, {"3 ", "7 └─ "}},
      {"a parent not listed, or the row itself, starts a tree", {{9, 9}, {8, 42}, {10, 9}}, {"9 ", "10 └─ ", "8 "}},
      {"two rows that are each other's parent start at the first of them", {{5, 6}, {6, 5}, {7, 6}},
       {"5 ", "6 └─ ", "7    └─ "}},
      {"a longer cycle, and a tree hanging from it", {{1, 3}, {2, 1}, {3, 2}, {4, 2}},
       {"1 ", "2 └─ ", "3    ├─ ", "4    └─ "}},
      {"a PID listed twice: both rows shown, the children under the first",
       {{5, 1}, {5, 1}, {6, 5}, {1, 0}},
       {"1 ", "5 ├─ ", "6 │  └─ ", "5 └─ "}},
      {"nothing", {}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(drawn(rowsOf(c.rows)), c.expected) << c.what;
}

// A chain as deep as pid_max allows here: every process the only child of the one before.
std::vector<ProcessRow> chain(std::int32_t depth) {
  std::vector<std::pair<std::int32_t, std::int32_t>> links;
  for (std::int32_t pid = 1; pid <= depth; ++pid) links.emplace_back(pid, pid - 1);
  return rowsOf(links);
}

TEST(TopTreeTest, ADeepChainIsIndentedToAFixedDepthAndSaysHowDeepItGoes) {
  constexpr std::int32_t kDepth = 30000;
  std::vector<ProcessRow> rows = chain(kDepth);
  std::vector<TopTreeLine> lines = layOutTopTree(rows);
  ASSERT_EQ(lines.size(), rows.size());
  std::size_t prefixBytes = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    ASSERT_EQ(lines[i].row, i) << "the chain in order";
    prefixBytes += topTreePrefix(lines[i]).size();
  }
  // Every row's prefix has at most 7 levels of "│  " (5 bytes each), the depth and a branch: under
  // 96 bytes a row, where a prefix as long as the depth would take 3 bytes a level, 1.35 GB in all.
  EXPECT_LT(prefixBytes, std::size_t{96} * rows.size());

  const std::string indent(3 * (kTopTreeIndentLevels - 1), ' ');
  EXPECT_EQ(topTreePrefix(lines[kTopTreeIndentLevels]), indent + "└─ ") << "the deepest level drawn";
  EXPECT_EQ(topTreePrefix(lines[kTopTreeIndentLevels + 1]), indent + "[9] └─ ");
  EXPECT_EQ(topTreePrefix(lines.back()), indent + "[29999] └─ ");
}

TEST(TopTreeTest, AWideFamilyBelowTheIndentedDepthKeepsItsBranches) {
  // Below the drawn depth the ancestors' branches stop, the row's own stays: siblings still show
  // which of them is last.
  std::vector<ProcessRow> rows = chain(20);
  for (std::int32_t pid = 100; pid < 103; ++pid) rows.push_back(rowsOf({{pid, 20}})[0]);
  std::vector<TopTreeLine> lines = layOutTopTree(rows);
  ASSERT_EQ(lines.size(), rows.size());
  const std::string indent(3 * (kTopTreeIndentLevels - 1), ' ');
  EXPECT_EQ(topTreePrefix(lines[20]), indent + "[20] ├─ ");
  EXPECT_EQ(topTreePrefix(lines[21]), indent + "[20] ├─ ");
  EXPECT_EQ(topTreePrefix(lines[22]), indent + "[20] └─ ");
}

TEST(TopTreeTest, ADeepRowKeepsTheBranchesOfTheLevelsDrawn) {
  // The first child of the root has a chain ten deep below it and a sibling after it: its "│" runs
  // down past every row of the chain, deep ones included.
  std::vector<ProcessRow> rows = chain(11);
  rows.push_back(rowsOf({{50, 1}})[0]);
  std::vector<TopTreeLine> lines = layOutTopTree(rows);
  ASSERT_EQ(lines.size(), rows.size());
  EXPECT_EQ(topTreePrefix(lines[10]), "│  " + std::string(3 * (kTopTreeIndentLevels - 2), ' ') + "[10] └─ ");
  EXPECT_EQ(topTreePrefix(lines[11]), "└─ ");
  EXPECT_EQ(rows[lines[11].row].pid, 50);
}

}  // namespace
}  // namespace pelio
