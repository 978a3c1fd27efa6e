// The live view's tree: each process under its parent, walked without recursion, in time and
// memory linear in the rows however deep a chain of processes goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "PelioShared/ProcessRow.h"

namespace pelio {

// Levels of indentation the tree draws. A process deeper than this is drawn at this level with its
// depth in brackets before its branch ("[40] └─ "), so no row's prefix grows with the depth: any
// user can fork a chain of thousands of processes, and every user's view lists it.
inline constexpr std::size_t kTopTreeIndentLevels = 8;

// One line of the tree: the index of its row and what its branches are drawn from, a few bytes
// whatever the depth (only the lines on screen are drawn).
struct TopTreeLine {
  std::size_t row = 0;
  std::size_t depth = 0;  // 0 for a row that starts a tree
  // Bit k - 1 for each drawn level k (1 to kTopTreeIndentLevels - 1): set where the row's ancestor
  // at depth k has siblings still to come below it, so a "│" runs past this line.
  std::uint8_t continuing = 0;
  bool last = true;  // no sibling of the row's own comes after it
  friend bool operator==(const TopTreeLine&, const TopTreeLine&) = default;
};
static_assert(kTopTreeIndentLevels - 1 <= 8, "the drawn levels fit TopTreeLine::continuing");

// The branches drawn before the line's name: "" for a tree's first row, else "│  " or "   " for
// each drawn level above it, the depth in brackets when it lies deeper than those, and "├─ " or
// "└─ ". At most 7 levels of 5 bytes, the depth and a branch, however deep the row.
std::string topTreePrefix(const TopTreeLine& line);

// Every row exactly once, each under the first row that has its parent's PID, siblings in the order
// they come in rows; a row whose parent is not among them (or is itself) starts a tree of its own.
// Rows whose parents form a cycle (a PID reused mid-snapshot, or a crafted document) start a tree
// at the first of them, so a cycle never loops.
std::vector<TopTreeLine> layOutTopTree(std::span<const ProcessRow> rows);
// The same, of rows held elsewhere.
std::vector<TopTreeLine> layOutTopTree(std::span<const ProcessRow* const> rows);

}  // namespace pelio
