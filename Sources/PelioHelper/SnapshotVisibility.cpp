// The kernel's rules on who sees what of a process in /proc, applied to snapshot rows.
#include "PelioHelper/SnapshotVisibility.h"

#include <algorithm>
#include <string>
#include <type_traits>
#include <utility>

namespace pelio {
namespace {

bool inGroup(const Viewer& viewer, std::uint32_t gid) {
  return viewer.gid == gid || std::find(viewer.groups.begin(), viewer.groups.end(), gid) != viewer.groups.end();
}

Sight leastSightOf(Visibility visibility) {
  switch (visibility) {
    case Visibility::listed:
      return Sight::listedOnly;
    case Visibility::readable:
      return Sight::readable;
    case Visibility::undeclared:
    case Visibility::traceable:
    case Visibility::traceableElseProcessName:
      break;
  }
  return Sight::whole;
}

template <typename T>
T withheld() {
  if constexpr (std::is_same_v<T, Date>) {
    return Date::distantPast();
  } else {
    return T{};
  }
}

}  // namespace

bool mayTrace(const Viewer& viewer, const ProcessAccess& process) {
  const std::uint32_t uid = viewer.uid;
  const std::uint32_t gid = viewer.gid;
  return process.realUid == uid && process.effectiveUid == uid && process.savedUid == uid &&
         process.realGid == gid && process.effectiveGid == gid && process.savedGid == gid && process.dumpable;
}

Sight sightOf(const Viewer& viewer, std::int32_t pid, const ProcessAccess& process) {
  // A process always reads its own /proc/PID, whatever its ids.
  if (pid == viewer.pid || mayTrace(viewer, process)) return Sight::whole;
  const bool exempt = viewer.proc.gid && inGroup(viewer, *viewer.proc.gid);
  switch (viewer.proc.hidePid) {
    case HidePid::off:
      return Sight::readable;
    case HidePid::noAccess:
      return exempt ? Sight::readable : Sight::listedOnly;
    case HidePid::invisible:
      return exempt ? Sight::readable : Sight::hidden;
    case HidePid::notPtraceable:
      return Sight::hidden;
  }
  return Sight::hidden;
}

void redactRowInPlace(ProcessRow& row, Sight sight, const ProcessAccess& process) {
  if (sight == Sight::whole) return;
  forEachField(kProcessRowFields, [&](const auto& field) {
    using F = std::remove_cvref_t<decltype(field)>;
    if (sight >= leastSightOf(field.visibility)) return;
    if constexpr (std::is_same_v<typename F::Type, std::string>) {
      if (field.visibility == Visibility::traceableElseProcessName && sight >= Sight::readable) {
        F::of(row).assign(process.processName);
      } else {
        // Emptied, keeping its room for the next row written there.
        F::of(row).clear();
      }
    } else {
      F::of(row) = withheld<typename F::Type>();
    }
  });
  row.noAccess = true;
}

ProcessRow redactRow(ProcessRow row, Sight sight, const ProcessAccess& process) {
  redactRowInPlace(row, sight, process);
  return row;
}

std::vector<ProcessRow> redactSnapshot(std::vector<ProcessRow> rows, std::span<const ProcessAccess> access,
                                       const Viewer& viewer) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const ProcessAccess& process = i < access.size() ? access[i] : ProcessAccess{};
    const Sight sight = sightOf(viewer, rows[i].pid, process);
    if (sight == Sight::hidden) continue;
    if (kept != i) rows[kept] = std::move(rows[i]);
    redactRowInPlace(rows[kept++], sight, process);
  }
  rows.resize(kept);
  return rows;
}

void redactSnapshotInto(std::span<const ProcessRow> rows, std::span<const ProcessAccess> access, const Viewer& viewer,
                        std::vector<ProcessRow>& out) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const ProcessAccess& process = i < access.size() ? access[i] : ProcessAccess{};
    const Sight sight = sightOf(viewer, rows[i].pid, process);
    if (sight == Sight::hidden) continue;
    ProcessRow& row = kept < out.size() ? out[kept] : out.emplace_back();
    ++kept;
    // Copied over what the row held, into its texts' room.
    row = rows[i];
    redactRowInPlace(row, sight, process);
  }
  out.resize(kept);
}

}  // namespace pelio
