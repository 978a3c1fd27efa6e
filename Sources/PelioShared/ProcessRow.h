// One process in one snapshot, and the snapshot's JSON form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Result.h"

namespace pelio {

// A point in time: seconds from 2001-01-01T00:00:00Z, negative before it.
struct Date {
  static constexpr double kDistantPastSeconds = -63114076800.0;
  // Seconds from 1970-01-01T00:00:00Z to the reference date.
  static constexpr double kReferenceFrom1970 = 978307200.0;

  double timeIntervalSinceReferenceDate = 0;

  static constexpr Date distantPast() { return Date{kDistantPastSeconds}; }
  static constexpr Date fromTimeIntervalSince1970(double seconds) { return Date{seconds - kReferenceFrom1970}; }
  constexpr double timeIntervalSince(Date earlier) const {
    return timeIntervalSinceReferenceDate - earlier.timeIntervalSinceReferenceDate;
  }
  friend constexpr bool operator==(Date a, Date b) {
    return a.timeIntervalSinceReferenceDate == b.timeIntervalSinceReferenceDate;
  }
};

// Stored fields in declaration order; construction, writing, reading, equality and hash follow it.
// The last five have defaults, so a row can be built from its first fourteen fields alone.
struct ProcessRow {
  std::int32_t pid = 0;
  std::int32_t ppid = 0;
  std::string name;
  std::string user;
  std::uint32_t uid = 0;
  std::string path;
  double cpu = 0;
  std::uint64_t memory = 0;
  std::int32_t threads = 0;
  double diskReadPerSec = 0;
  double diskWritePerSec = 0;
  double watts = 0;
  double wakeupsPerSec = 0;
  bool isStopped = false;
  Date started = Date::distantPast();
  double cpuTimeSeconds = 0;
  std::string status = "Sleeping";
  bool noAccess = false;
  bool isApp = false;

  std::int32_t id() const { return pid; }
  // The outermost application bundle holding the executable: path up to the first ".app/", plus ".app".
  std::optional<std::string> appBundlePath() const;

  // All 19 fields; texts under canonical equivalence, doubles by IEEE value (0 == -0, NaN != NaN).
  friend bool operator==(const ProcessRow& a, const ProcessRow& b);
};

// The member names of a row's JSON object, in declaration order.
struct CodingKeys {
  static constexpr std::size_t kCount = 19;
  static constexpr std::string_view kNames[kCount] = {
      "pid",    "ppid",           "name",            "user",  "uid",           "path",      "cpu",
      "memory", "threads",        "diskReadPerSec",  "diskWritePerSec",  "watts", "wakeupsPerSec",
      "isStopped", "started",     "cpuTimeSeconds",  "status", "noAccess",     "isApp"};
  // The key position of an exact name (case-sensitive), or none.
  static std::optional<std::size_t> fromString(std::string_view text);
};

// Writes snapshots as JSON; stands in for the platform's default JSON encoder.
class JSONEncoder {
 public:
  // The whole array as one compact document, or no buffer when any double (or `started`) is not finite.
  std::optional<std::string> encode(std::span<const ProcessRow> rows);
  // One row as one object, on the same terms.
  std::optional<std::string> encode(const ProcessRow& row);
};

// Reads snapshots strictly: every member required, of its kind and width; other members ignored.
// Errors name the first bad member in declaration order, e.g. `row 3: "isApp": missing`.
class JSONDecoder {
 public:
  Result<std::vector<ProcessRow>> decodeSnapshot(std::string_view json);
  Result<ProcessRow> decodeRow(std::string_view json);
};

}  // namespace pelio

template <>
struct std::hash<pelio::ProcessRow> {
  // Agrees with ==: canonically equivalent texts and both zeros hash alike.
  std::size_t operator()(const pelio::ProcessRow& row) const noexcept;
};
