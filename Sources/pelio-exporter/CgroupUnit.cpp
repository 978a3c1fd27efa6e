// Finds a process's systemd unit in its cgroup path.
#include "pelio-exporter/CgroupUnit.h"

#include <array>

namespace pelio {
namespace {

constexpr std::size_t kMaxUnitName = 255;
constexpr std::array<std::string_view, 5> kUnitSuffixes{".service", ".scope", ".socket", ".mount", ".swap"};

bool isUnitNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '-' ||
         c == '_' || c == '.' || c == '\\' || c == '@';
}

bool isUnitName(std::string_view component) {
  if (component.empty() || component.size() > kMaxUnitName) return false;
  for (char c : component) {
    if (!isUnitNameChar(c)) return false;
  }
  for (std::string_view suffix : kUnitSuffixes) {
    if (component.size() > suffix.size() && component.ends_with(suffix)) return true;
  }
  return false;
}

// The path of the line whose hierarchy field matches, if any: "ID:CONTROLLERS:PATH".
std::optional<std::string_view> pathOfHierarchy(std::string_view text, bool unified) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    const std::size_t first = line.find(':');
    if (first == std::string_view::npos) continue;
    const std::size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const bool matches = unified ? (id == "0" && controllers.empty()) : controllers == "name=systemd";
    if (matches) return line.substr(second + 1);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> systemdUnitFromCgroup(std::string_view cgroupText) {
  std::optional<std::string_view> path = pathOfHierarchy(cgroupText, true);
  if (!path) path = pathOfHierarchy(cgroupText, false);
  if (!path || !path->starts_with('/')) return std::nullopt;
  // The last component that names a unit; components below it are the unit's own sub-cgroups.
  std::optional<std::string_view> unit;
  std::string_view rest = *path;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view component = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (component.empty()) continue;
    if (component.ends_with(".slice")) continue;
    if (isUnitName(component)) {
      unit = component;
    } else if (unit) {
      // A sub-cgroup of the unit (a delegated unit's own tree): the unit stands.
      continue;
    }
  }
  if (!unit) return std::nullopt;
  return std::string(*unit);
}

}  // namespace pelio
