// The live view's tree, laid out with an explicit stack and parent links held by index.
#include "pelioctl-view/TopTree.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>

namespace pelio {
namespace {

constexpr std::size_t kNoParent = std::numeric_limits<std::size_t>::max();

// The rows' children, all in one array: those of row i are children[start[i]] to
// children[start[i + 1]], in the order of rows.
struct Children {
  std::vector<std::size_t> start;
  std::vector<std::size_t> children;
  std::vector<std::size_t> parent;  // kNoParent for a row that starts a tree
};

// rowAt(i) is the row at index i of count.
template <typename RowAt>
Children childrenOf(std::size_t count, RowAt rowAt) {
  std::unordered_map<std::int32_t, std::size_t> firstWithPid;
  firstWithPid.reserve(count);
  for (std::size_t i = 0; i < count; ++i) firstWithPid.try_emplace(rowAt(i).pid, i);
  Children out;
  std::vector<std::size_t>& parent = out.parent;
  parent.assign(count, kNoParent);
  out.start.assign(count + 1, 0);
  for (std::size_t i = 0; i < count; ++i) {
    const ProcessRow& row = rowAt(i);
    if (row.ppid == row.pid) continue;
    auto found = firstWithPid.find(row.ppid);
    if (found == firstWithPid.end()) continue;
    parent[i] = found->second;
    ++out.start[parent[i] + 1];
  }
  for (std::size_t i = 0; i < count; ++i) out.start[i + 1] += out.start[i];
  out.children.resize(out.start[count]);
  std::vector<std::size_t> next(out.start.begin(), out.start.end() - 1);
  for (std::size_t i = 0; i < count; ++i) {
    if (parent[i] != kNoParent) out.children[next[parent[i]]++] = i;
  }
  return out;
}

// Which of the drawn levels 1 to depth - 1 have an ancestor with siblings to come (lastAt[k] is
// set where the path's row at depth k is its parent's last child).
std::uint8_t continuingLevels(std::size_t depth, const std::vector<char>& lastAt) {
  std::uint8_t bits = 0;
  if (depth == 0) return bits;
  const std::size_t drawn = std::min(depth - 1, kTopTreeIndentLevels - 1);
  for (std::size_t level = 1; level <= drawn; ++level) {
    if (lastAt[level] == 0) bits = static_cast<std::uint8_t>(bits | (1u << (level - 1)));
  }
  return bits;
}

}  // namespace

std::string topTreePrefix(const TopTreeLine& line) {
  std::string prefix;
  if (line.depth == 0) return prefix;
  const std::size_t drawn = std::min(line.depth - 1, kTopTreeIndentLevels - 1);
  prefix.reserve(drawn * 5 + 16);
  for (std::size_t level = 1; level <= drawn; ++level) {
    prefix += (line.continuing & (1u << (level - 1))) != 0 ? "│  " : "   ";
  }
  if (line.depth > kTopTreeIndentLevels) {
    prefix += '[';
    prefix += std::to_string(line.depth);
    prefix += "] ";
  }
  prefix += line.last ? "└─ " : "├─ ";
  return prefix;
}

namespace {

// Each row once, in the order of the rows, as layOutTopTree says.
std::vector<TopTreeLine> layOut(const Children& tree) {
  const std::size_t count = tree.parent.size();
  std::vector<TopTreeLine> lines;
  lines.reserve(count);
  std::vector<char> placed(count, 0);

  // The path from the tree's first row to the row whose children are being placed: each row and
  // the place of the next of its children to look at.
  struct Step {
    std::size_t row;
    std::size_t next;
  };
  std::vector<Step> path;
  std::vector<char> lastAt;
  // The next child of a step not placed yet, from its place on; its end when none is left. Only a
  // row that began a tree at a cycle is met placed here, so the skipping stays linear.
  auto unplacedFrom = [&](std::size_t at, std::size_t end) {
    while (at < end && placed[tree.children[at]] != 0) ++at;
    return at;
  };
  auto layOutFrom = [&](std::size_t first) {
    placed[first] = 1;
    lines.push_back({first, 0, 0, true});
    path.assign(1, Step{first, tree.start[first]});
    lastAt.assign(1, 1);
    while (!path.empty()) {
      Step& step = path.back();
      const std::size_t end = tree.start[step.row + 1];
      step.next = unplacedFrom(step.next, end);
      if (step.next == end) {
        path.pop_back();
        continue;
      }
      const std::size_t child = tree.children[step.next];
      step.next = unplacedFrom(step.next + 1, end);
      const bool last = step.next == end;
      const std::size_t depth = path.size();
      lastAt.resize(depth + 1);
      lastAt[depth] = last ? 1 : 0;
      placed[child] = 1;
      lines.push_back({child, depth, continuingLevels(depth, lastAt), last});
      path.push_back(Step{child, tree.start[child]});
    }
  };
  for (std::size_t i = 0; i < count; ++i) {
    if (tree.parent[i] == kNoParent) layOutFrom(i);
  }
  // What is left hangs from a cycle of parents: each cycle starts a tree at its first row.
  for (std::size_t i = 0; i < count; ++i) {
    if (placed[i] == 0) layOutFrom(i);
  }
  return lines;
}

}  // namespace

std::vector<TopTreeLine> layOutTopTree(std::span<const ProcessRow> rows) {
  return layOut(childrenOf(rows.size(), [rows](std::size_t i) -> const ProcessRow& { return rows[i]; }));
}

std::vector<TopTreeLine> layOutTopTree(std::span<const ProcessRow* const> rows) {
  return layOut(childrenOf(rows.size(), [rows](std::size_t i) -> const ProcessRow& { return *rows[i]; }));
}

}  // namespace pelio
