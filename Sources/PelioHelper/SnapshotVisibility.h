// What of a snapshot a peer may see that may not see every process whole: what the kernel's /proc
// shows that user, field by field, as kProcessRowFields declares it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "PelioShared/ProcMountOptions.h"
#include "PelioShared/ProcessRow.h"
#include "PelioShared/ProcessSampler.h"

namespace pelio {

// A peer that asks for a snapshot without the right to see every process whole.
struct Viewer {
  std::int32_t pid = 0;  // its own process, which it always sees whole
  // Its user's ids as the kernel checks a file system access: the uid it connected with and its
  // real gid (the client may run set-group-ID, its user does not).
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::vector<std::uint32_t> groups;  // supplementary
  ProcMountOptions proc;              // its mount namespace's /proc
};

// How much of one process the viewer's /proc shows it, from least to most.
enum class Sight : std::uint8_t {
  hidden,      // not listed
  listedOnly,  // its pid and owner only (Visibility::listed)
  readable,    // what its world-readable files say as well (Visibility::readable)
  whole,       // everything (Visibility::traceable)
};

// The kernel's ptrace read check (ptrace_may_access, PTRACE_MODE_READ_FSCREDS) with no capability
// in play: the viewer's uid is the process's real, effective and saved uid, its gid the real,
// effective and saved gid, and the process is dumpable.
bool mayTrace(const Viewer& viewer, const ProcessAccess& process);

// How the viewer's /proc shows the process of pid (has_pid_permissions and the files' modes).
Sight sightOf(const Viewer& viewer, std::int32_t pid, const ProcessAccess& process);

// The row as sight allows: each field kProcessRowFields declares above it holds its withheld form
// (0, false, the empty text, Date::distantPast()), except the name, which becomes the process's own
// name while it may be read; noAccess is true once anything is withheld.
ProcessRow redactRow(ProcessRow row, Sight sight, const ProcessAccess& process);

// The snapshot as viewer receives it: each row redacted to its sight, hidden ones left out.
// access holds each row's facts in row order; a row without them is seen as if nobody but root
// could trace it.
std::vector<ProcessRow> redactSnapshot(std::vector<ProcessRow> rows, std::span<const ProcessAccess> access,
                                       const Viewer& viewer);
// The same snapshot written into out, whatever it held before: its rows and their texts' room are
// written over rather than allocated anew, so a buffer kept from one snapshot to the next costs no
// allocation.
void redactSnapshotInto(std::span<const ProcessRow> rows, std::span<const ProcessAccess> access, const Viewer& viewer,
                        std::vector<ProcessRow>& out);

}  // namespace pelio
