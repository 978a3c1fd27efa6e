// Reads a process's unit and container from its control group path.
#include "PelioShared/CgroupPlacement.h"

#include <array>
#include <vector>

namespace pelio {
namespace {

bool endsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

bool startsWith(std::string_view text, std::string_view start) { return text.substr(0, start.size()) == start; }

// The kinds of unit that hold processes; a slice only groups other units.
bool isProcessUnit(std::string_view name) {
  static constexpr std::array<std::string_view, 5> kSuffixes = {".service", ".scope", ".socket", ".mount", ".swap"};
  std::size_t dot = name.rfind('.');
  // A unit name has a name before its suffix ("@" alone does not make one).
  if (dot == std::string_view::npos || dot == 0) return false;
  for (std::string_view suffix : kSuffixes) {
    if (name.substr(dot) == suffix) return true;
  }
  return false;
}

bool isSlice(std::string_view name) { return name.size() > 6 && endsWith(name, ".slice"); }

bool isContainerId(std::string_view text) {
  if (text.size() < 12) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The id in "PREFIX<id>.scope", or empty.
std::string_view scopeId(std::string_view component, std::string_view prefix) {
  if (!startsWith(component, prefix) || !endsWith(component, ".scope")) return {};
  std::string_view id = component.substr(prefix.size(), component.size() - prefix.size() - 6);
  return isContainerId(id) ? id : std::string_view{};
}

// systemd writes a '-' inside a machine's name as "\x2d" in its scope's name.
std::string unescapeUnitText(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' && hex(text[i + 2]) >= 0 && hex(text[i + 3]) >= 0) {
      char decoded = static_cast<char>(hex(text[i + 2]) * 16 + hex(text[i + 3]));
      // Only printable ASCII comes back out; anything else stays escaped.
      if (decoded >= 0x20 && decoded < 0x7f) {
        out += decoded;
        i += 3;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string containerOf(const std::vector<std::string_view>& components) {
  for (std::size_t i = 0; i < components.size(); ++i) {
    std::string_view component = components[i];
    std::string_view parent = i > 0 ? components[i - 1] : std::string_view{};
    // Ids are shown at 12 digits, as the engines themselves show them.
    if (auto id = scopeId(component, "docker-"); !id.empty()) return "docker " + std::string(id.substr(0, 12));
    if (auto id = scopeId(component, "libpod-"); !id.empty()) return "podman " + std::string(id.substr(0, 12));
    if (auto id = scopeId(component, "cri-containerd-"); !id.empty()) return "containerd " + std::string(id.substr(0, 12));
    if (auto id = scopeId(component, "crio-"); !id.empty()) return "cri-o " + std::string(id.substr(0, 12));
    // The cgroupfs layouts: /docker/<id>, /kubepods/<class>/pod<uid>/<id>.
    if (parent == "docker" && isContainerId(component)) return "docker " + std::string(component.substr(0, 12));
    if (isContainerId(component) && !components.empty() && startsWith(components[0], "kubepods")) {
      return "kubernetes " + std::string(component.substr(0, 12));
    }
    if (startsWith(component, "lxc.payload.") && component.size() > 12) return "lxc " + std::string(component.substr(12));
    if (parent == "lxc" && !component.empty()) return "lxc " + std::string(component);
    if (parent == "machine.slice" && startsWith(component, "machine-") && endsWith(component, ".scope") &&
        component.size() > 14) {
      return "machine " + unescapeUnitText(component.substr(8, component.size() - 14));
    }
  }
  return {};
}

}  // namespace

std::string CgroupPlacement::label() const {
  if (!container.empty()) return container;
  if (!userUnit.empty()) return userUnit;
  return unit;
}

CgroupPlacement placementOfCgroupPath(std::string_view path) {
  CgroupPlacement placement;
  // A group removed while the process still sits in it reads with this mark after its path.
  constexpr std::string_view kDeleted = " (deleted)";
  if (endsWith(path, kDeleted)) path.remove_suffix(kDeleted.size());
  placement.path = std::string(path);

  std::vector<std::string_view> components;
  std::string_view rest = path;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view component = rest.substr(0, slash);
    if (!component.empty()) components.push_back(component);
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
  }

  // The unit is the first group below the slices, when it is a unit at all (a group made by hand
  // at the top, such as /docker, is none).
  std::size_t at = 0;
  while (at < components.size() && isSlice(components[at])) ++at;
  if (at < components.size() && isProcessUnit(components[at])) {
    placement.unit = std::string(components[at]);
    // A user's manager runs its own units below user@UID.service, after its own slices.
    if (startsWith(placement.unit, "user@") && endsWith(placement.unit, ".service")) {
      std::size_t below = at + 1;
      while (below < components.size() && isSlice(components[below])) ++below;
      if (below < components.size() && isProcessUnit(components[below])) placement.userUnit = std::string(components[below]);
    }
  }
  placement.container = containerOf(components);
  return placement;
}

CgroupPlacement parseCgroupPlacement(std::string_view text) {
  std::string_view unified, systemd, first;
  bool haveUnified = false, haveSystemd = false, haveFirst = false;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // "ID:CONTROLLERS:PATH"; the path may itself hold colons.
    std::size_t firstColon = line.find(':');
    if (firstColon == std::string_view::npos || firstColon == 0) continue;
    std::size_t secondColon = line.find(':', firstColon + 1);
    if (secondColon == std::string_view::npos) continue;
    std::string_view id = line.substr(0, firstColon);
    std::string_view controllers = line.substr(firstColon + 1, secondColon - firstColon - 1);
    std::string_view path = line.substr(secondColon + 1);
    if (path.empty() || path[0] != '/') continue;
    bool digits = true;
    for (char c : id) digits = digits && c >= '0' && c <= '9';
    if (!digits) continue;
    if (id == "0" && controllers.empty() && !haveUnified) {
      unified = path;
      haveUnified = true;
    }
    if (controllers == "name=systemd" && !haveSystemd) {
      systemd = path;
      haveSystemd = true;
    }
    if (!haveFirst) {
      first = path;
      haveFirst = true;
    }
  }
  // On a hybrid system the unified line and the systemd line name the same place; systemd's
  // own hierarchy is the one that follows units when there is no unified line.
  if (haveUnified) return placementOfCgroupPath(unified);
  if (haveSystemd) return placementOfCgroupPath(systemd);
  if (haveFirst) return placementOfCgroupPath(first);
  return {};
}

}  // namespace pelio
