// The live view's tree: each process under its parent, walked without recursion, in time and
// memory linear in the rows however deep a chain of processes goes.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "PelioShared/ProcessRow.h"

namespace pelio {

// Levels of indentation the tree draws. A process deeper than this is drawn at this level with its
// depth in brackets before its branch ("[40] └─ "), so no row's prefix grows with the depth: any
// user can fork a chain of thousands of processes, and every user's view lists it.
inline constexpr std::size_t kTopTreeIndentLevels = 8;

// One line of the tree: the index of its row and the branches drawn before its name.
struct TopTreeLine {
  std::size_t row = 0;
  std::string prefix;
  friend bool operator==(const TopTreeLine&, const TopTreeLine&) = default;
};

// Every row exactly once, each under the first row that has its parent's PID, siblings in the order
// they come in rows; a row whose parent is not among them (or is itself) starts a tree of its own.
// Rows whose parents form a cycle (a PID reused mid-snapshot, or a crafted document) start a tree
// at the first of them, so a cycle never loops.
std::vector<TopTreeLine> layOutTopTree(std::span<const ProcessRow> rows);

}  // namespace pelio
