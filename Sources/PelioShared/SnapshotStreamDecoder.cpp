// Reads a stream of snapshots row by row, taking unchanged rows from the snapshot before.
#include "PelioShared/SnapshotStreamDecoder.h"

#include <cstdint>
#include <cstring>
#include <string_view>

namespace pelio {
namespace {

constexpr std::size_t kUnknown = static_cast<std::size_t>(-1);

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// One past the '}' that closes the object opening at text[start], or kUnknown when the text ends
// first. Strings are stepped over with their escapes, so a brace inside one does not count. The
// object found is only where the strict reading of one row is tried: text that is not JSON fails it.
std::size_t endOfObject(std::string_view text, std::size_t start) {
  std::size_t depth = 0;
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return kUnknown;
}

// The PID a row written as {"pid":N,... starts with, to find the row of the snapshot before that
// may be the same text; none for anything else. It only chooses which text to compare with: a row
// is taken only when its bytes are the same.
bool leadingPid(std::string_view text, std::size_t start, std::int64_t& pid) {
  constexpr std::string_view kLead = "{\"pid\":";
  if (text.compare(start, kLead.size(), kLead) != 0) return false;
  std::size_t at = start + kLead.size();
  const bool negative = at < text.size() && text[at] == '-';
  if (negative) ++at;
  std::int64_t value = 0;
  std::size_t digits = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 12; ++at, ++digits) {
    value = value * 10 + (text[at] - '0');
  }
  if (digits == 0) return false;
  pid = negative ? -value : value;
  return true;
}

}  // namespace

bool SnapshotStreamDecoder::readRows(const std::string& document) {
  const std::string_view text = document;
  next_.clear();
  nextTexts_.clear();
  taken_.clear();
  std::size_t read = 0;
  // Puts the rows taken from rows_ back, for the whole reading that follows.
  auto giveBack = [this] {
    for (std::size_t i = 0; i < next_.size(); ++i) {
      if (taken_[i] != kUnknown) rows_[taken_[i]] = std::move(next_[i]);
    }
    next_.clear();
    return false;
  };
  // The helper writes "[", the rows joined by ",", then "]", with no whitespace but at the end.
  if (text.size() < 2 || text[0] != '[') return false;
  std::size_t at = 1;
  std::size_t previous = 0;  // the next row of the snapshot before to compare with, in its order
  if (text[at] != ']') {
    for (;;) {
      if (at >= text.size() || text[at] != '{') return giveBack();
      bool taken = false;
      std::int64_t pid = 0;
      if (leadingPid(text, at, pid)) {
        // Both snapshots list processes in the same order, as the kernel walks them: move past the
        // rows of processes that have ended. Out of order, a row is only read afresh.
        while (previous < rows_.size() && rows_[previous].pid < pid) ++previous;
        if (previous < rows_.size() && rows_[previous].pid == pid) {
          const RowText& before = texts_[previous];
          const std::size_t length = before.length;
          // The same bytes: the same row. (What follows them is checked as for any row.)
          if (length > 0 && at + length <= text.size() &&
              std::memcmp(text.data() + at, document_.data() + before.offset, length) == 0) {
            next_.push_back(std::move(rows_[previous]));
            nextTexts_.push_back({at, length});
            taken_.push_back(previous);
            ++previous;
            at += length;
            taken = true;
          }
        }
      }
      if (!taken) {
        const std::size_t end = endOfObject(text, at);
        if (end == kUnknown) return giveBack();
        Result<ProcessRow> row = JSONDecoder().decodeRow(text.substr(at, end - at));
        if (!row) return giveBack();
        next_.push_back(std::move(*row));
        nextTexts_.push_back({at, end - at});
        taken_.push_back(kUnknown);
        ++read;
        at = end;
      }
      if (at < text.size() && text[at] == ',') {
        ++at;
        continue;
      }
      if (at < text.size() && text[at] == ']') break;
      return giveBack();
    }
  }
  // Nothing but whitespace may follow the closing bracket.
  for (++at; at < text.size(); ++at) {
    if (!isJsonSpace(text[at])) return giveBack();
  }
  rows_.swap(next_);
  texts_.swap(nextTexts_);
  rowsRead_ = read;
  return true;
}

Status SnapshotStreamDecoder::decode(std::string document) {
  if (readRows(document)) {
    document_ = std::move(document);
    return success();
  }
  // Not as the helper writes it: read whole, so that the rows or the error are decodeSnapshot's.
  Result<std::vector<ProcessRow>> whole = JSONDecoder().decodeSnapshot(document);
  if (!whole) return whole.error();
  rows_ = std::move(*whole);
  texts_.assign(rows_.size(), RowText{});
  rowsRead_ = rows_.size();
  document_.clear();
  return success();
}

}  // namespace pelio
