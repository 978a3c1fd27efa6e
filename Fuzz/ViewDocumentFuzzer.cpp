// Fuzzes what pelioctl's view commands make of a document a user hands them: the pretty printer,
// `pelioctl show` reading it from standard input, the live view's one-shot table (`top` without a
// terminal), the live view's table lines and tree, and clipping text to a width.
//
// Byte 0 is a terminal width (0 to 255); the rest is the document. Besides crashes, leaks and
// undefined behaviour:
// - a pretty-printed document is the same JSON: the same bytes outside whitespace, printing it again
//   changes nothing, and it reads as the same rows (or fails as the original does);
// - show and the one-shot table succeed exactly when the document reads, write one line per row
//   and a header, and never write a control character but the line ends;
// - the tree places every row exactly once, and no table line is wider than the terminal;
// - clipping keeps the longest start of the text that fits the width.
#include <utf8proc.h>

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzCheck.h"
#include "PelioShared/ProcessRow.h"
#include "pelioctl/Pelioctl.h"
#include "pelioctl/PelioctlCommands.h"
#include "pelioctl-view/PelioctlViews.h"
#include "pelioctl-view/PrettyJson.h"
#include "pelioctl-view/TableFormatter.h"
#include "pelioctl-view/TopTable.h"
#include "pelioctl-view/TopTree.h"
#include "pelioctl-view/TopView.h"

namespace {

using pelio::ProcessRow;
using pelio::fuzz::check;

// The document without the whitespace between tokens; strings kept whole.
std::string withoutSpace(std::string_view json) {
  std::string out;
  bool inString = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (inString) {
      out += c;
      if (c == '\\' && i + 1 < json.size()) {
        out += json[++i];
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') inString = true;
    out += c;
  }
  return out;
}

std::size_t lineCount(std::string_view text) {
  std::size_t lines = 0;
  for (char c : text) lines += c == '\n' ? 1 : 0;
  return lines;
}

bool onlyPrintable(std::string_view text) {
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\n') || byte == 0x7f) return false;
  }
  return true;
}

void checkPretty(std::string_view document, const pelio::Result<std::vector<ProcessRow>>& rows) {
  auto pretty = pelio::prettyPrintJson(document);
  if (!pretty) {
    check(!pretty.error().message.empty(), "a refusal says why");
    return;
  }
  check(!pretty->empty() && pretty->back() == '\n', "a printed document ends its last line");
  check(withoutSpace(*pretty) == withoutSpace(document), "printing changes only the whitespace between tokens");
  auto again = pelio::prettyPrintJson(*pretty);
  check(again.ok() && *again == *pretty, "printing a printed document changes nothing");
  auto reread = pelio::JSONDecoder().decodeSnapshot(*pretty);
  check(reread.ok() == rows.ok(), "a printed document reads exactly when the original does");
  if (rows) check(*reread == *rows, "a printed document reads back as the same rows");
}

void checkShow(std::string_view document, const pelio::Result<std::vector<ProcessRow>>& rows) {
  std::string out;
  std::string err;
  pelio::PelioctlStreams streams;
  streams.out = [&](std::string_view bytes) {
    out.append(bytes);
    return true;
  };
  streams.err = [&](std::string_view bytes) {
    err.append(bytes);
    return true;
  };
  streams.readInput = [&]() -> pelio::Result<std::string> { return std::string(document); };
  pelio::PelioctlInvocation invocation;
  invocation.command = pelio::PelioctlCommand::show;
  invocation.file = "-";
  int status = pelio::runPelioctlView(invocation, streams);
  check((status == pelio::kPelioctlSuccess) == rows.ok(), "show succeeds exactly when the document reads");
  if (rows) {
    check(lineCount(out) == rows->size() + 1, "show writes a header and one line per row");
    check(onlyPrintable(out), "show writes no control character");
    check(err.empty(), "show complains of nothing it showed");
  } else {
    check(out.empty() && !err.empty(), "show says why it showed nothing");
    check(onlyPrintable(err), "show's complaint holds no control character");
  }
}

void checkTopOnce(std::string_view document, const pelio::Result<std::vector<ProcessRow>>& rows) {
  std::ostringstream out;
  int pauses = 0;
  auto source = [&]() -> pelio::Result<std::optional<std::string>> { return std::optional<std::string>(document); };
  auto error = pelio::printTopOnce(out, source, [&] { ++pauses; });
  check(pauses == 1, "one pause between the two snapshots");
  check(error.has_value() != rows.ok(), "the table fails exactly when the document does not read");
  if (rows) {
    check(lineCount(out.str()) == rows->size() + 2, "the header line, the column header and one line per row");
    check(onlyPrintable(out.str()), "the table writes no control character");
  } else {
    check(error->failure == pelio::TopFailure::badDocument, "a document that does not read is a bad document");
  }
}

void checkLayout(const std::vector<ProcessRow>& rows, std::size_t width) {
  std::vector<pelio::TopTreeLine> tree = pelio::layOutTopTree(rows);
  check(tree.size() == rows.size(), "the tree has a line for each row");
  std::vector<char> seen(rows.size(), 0);
  for (const pelio::TopTreeLine& line : tree) {
    check(line.row < rows.size() && seen[line.row] == 0, "each row once in the tree");
    seen[line.row] = 1;
  }
  for (bool power : {false, true}) {
    std::vector<pelio::TopColumn> columns = pelio::topColumnsFor(width, power);
    check(!columns.empty() && columns.back() == pelio::TopColumn::name, "the name is the last column");
    check(pelio::displayWidth(pelio::topColumnHeader(columns, width)) <= width, "the column header fits");
    for (const pelio::TopTreeLine& line : tree) {
      pelio::TopRowExtras extras;
      extras.commandLine = rows[line.row].path;
      extras.unit = rows[line.row].status;
      std::string text = pelio::topRowLine(rows[line.row], columns, width, pelio::topTreePrefix(line), extras);
      check(pelio::displayWidth(text) <= width, "a table line fits the terminal");
      check(onlyPrintable(text), "a table line holds no control character");
    }
  }
}

void checkClip(std::string_view text, std::size_t width) {
  std::string clipped = pelio::clipToWidth(text, width);
  check(text.substr(0, clipped.size()) == clipped, "clipping keeps the start of the text");
  check(pelio::displayWidth(clipped) <= width, "clipped text fits the width");
  if (clipped.size() < text.size()) {
    // It stops only where the next character (or a byte that starts none, one column) would not fit.
    const std::string_view rest = text.substr(clipped.size());
    utf8proc_int32_t codePoint = -1;
    utf8proc_ssize_t length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(rest.data()),
                                               static_cast<utf8proc_ssize_t>(rest.size()), &codePoint);
    const std::string_view next = rest.substr(0, length > 0 ? static_cast<std::size_t>(length) : 1);
    check(pelio::displayWidth(clipped) + pelio::displayWidth(next) > width,
          "clipping keeps every character that fits");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t width = data[0];
  const std::string_view document(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto rows = pelio::JSONDecoder().decodeSnapshot(document);
  checkPretty(document, rows);
  checkShow(document, rows);
  checkTopOnce(document, rows);
  if (rows) checkLayout(*rows, width);
  checkClip(document, width);
  return 0;
}
