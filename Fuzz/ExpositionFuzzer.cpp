// Fuzzes the metrics page with hostile process names, users and units, and the Accept header:
// whatever a process is called, every sample line must still read as one sample whose label values
// end where they should, so that no name can add lines or labels of its own.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzCheck.h"
#include "pelio-exporter/Exposition.h"

namespace {

using pelio::fuzz::check;

bool isNameChar(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// One sample line: NAME, optionally {LABEL="VALUE",...}, a space and a value without spaces.
void checkSampleLine(std::string_view line) {
  std::size_t at = 0;
  while (at < line.size() && isNameChar(line[at])) ++at;
  check(at > 0, "a sample line starts with its metric's name");
  if (at < line.size() && line[at] == '{') {
    ++at;
    for (;;) {
      const std::size_t nameStart = at;
      while (at < line.size() && isNameChar(line[at])) ++at;
      check(at > nameStart && at + 1 < line.size() && line[at] == '=' && line[at + 1] == '"', "label=\"");
      at += 2;
      for (;;) {
        check(at < line.size(), "a label value ends on its line");
        if (line[at] == '\\') {
          check(at + 1 < line.size() && (line[at + 1] == '\\' || line[at + 1] == '"' || line[at + 1] == 'n'),
                "only \\\\, \\\" and \\n are escapes");
          at += 2;
        } else if (line[at] == '"') {
          ++at;
          break;
        } else {
          ++at;
        }
      }
      check(at < line.size(), "the label list goes on");
      if (line[at] == '}') {
        ++at;
        break;
      }
      check(line[at] == ',', "labels are separated by commas");
      ++at;
    }
  }
  check(at < line.size() && line[at] == ' ', "a space before the value");
  const std::string_view value = line.substr(at + 1);
  check(!value.empty() && value.find(' ') == std::string_view::npos, "one value after the space");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto format = (data[0] & 1) ? pelio::ExpositionFormat::openMetrics : pelio::ExpositionFormat::prometheusText;
  const auto grouping = static_cast<pelio::Grouping>((data[0] >> 1) % 3);
  std::vector<std::string> parts(4);
  std::size_t part = 0;
  for (std::size_t i = 1; i < size; ++i) {
    if (data[i] == 0 && part + 1 < parts.size()) {
      ++part;
    } else {
      parts[part] += static_cast<char>(data[i]);
    }
  }
  (void)pelio::negotiateFormat(parts[3]);

  pelio::GroupTable table;
  pelio::GroupFigures& group = table.groups.emplace_back();
  group.key = {parts[0], parts[1], parts[2], 42};
  group.processes = 1;
  group.usageReported = 1;
  group.diskReported = 1;
  pelio::ExporterFigures self;
  self.version = parts[3];
  self.grouping = grouping;
  const std::string page = pelio::writeExposition(&table, self, format);

  check(!page.empty() && page.back() == '\n', "the page ends with a line feed");
  if (format == pelio::ExpositionFormat::openMetrics) check(page.ends_with("\n# EOF\n"), "OpenMetrics ends with # EOF");
  std::size_t start = 0;
  while (start < page.size()) {
    const std::size_t end = page.find('\n', start);
    const std::string_view line(page.data() + start, end - start);
    if (line.starts_with("# ")) {
      check(line.starts_with("# HELP ") || line.starts_with("# TYPE ") || line == "# EOF", "known comments only");
    } else {
      checkSampleLine(line);
    }
    start = end + 1;
  }
  return 0;
}
